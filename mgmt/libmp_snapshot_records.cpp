// The snapshot's text records: version, extension settings, paths, volumes, adapters and array
// ports.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bin_encode.h"
#include "libmp_snapshot_internal.h"
#include "platfinc.h"
#include "vyre_lam.h"

namespace {

// Lower bound for the volume text of a class 0 path, read as a hexadecimal number: "1FFF" stays
// below it, while "2000" reaches it and marks the path and its volume unknown.
#define HIGH_VOLUME_TEXT 0x2000ul
#define SERIAL_DEFAULT_LENGTH 16u
// The policy under which field 33 of a class 0 path record carries the path's active flag; under
// other policies the field stays empty.
#define ACTIVE_PAIR_POLICY 7u
#define NAME_SIZE 64u

// One path's decoded identity, kept for the array ports of its class.
struct PortSeen {
    u8 Serial[16];
    u8 Port[4];
    char Vendor[9], Product[17];
    std::string SerialHex, PortText, ClassName;
};
// Filled path by path in AppendVolumeRecords and emptied by AppendArrayPorts, which sends all it
// finds here under the one class it was given. So the volumes of a class have to be appended, and
// then its array ports, before the volumes of the next class.
std::vector<PortSeen> gPortsSeen;

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Cuts the result at 4095 characters, since vsnprintf keeps the last place of the buffer for the
// NUL. The attribute on the declaration lets the compiler check the arguments against the format.
std::string Printf(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Hex(const u8* bytes, u32 count) {
    std::string text(count * 2, '0');
    HexDigits(bytes, count, text.data());
    return text;
}

// A text of the decoded identity: from offset, at most max characters, up to its NUL.
std::string TextAt(const char* text, u32 offset, u32 max) { return std::string(text + offset, strnlen(text + offset, max)); }

// Uses memcpy because the offset into a raw buffer need not be aligned for a u32. The value is
// taken in the host's byte order, and the caller must have checked that offset + 4 bytes exist.
u32 Word(const u8* bytes, u32 offset) {
    u32 value;
    std::memcpy(&value, bytes + offset, 4);
    return value;
}

std::string DeviceName(u32 userDev) {
    char name[32] = {};
    // Here 0 is the failure answer; the placeholder keeps the name field of the record from being
    // empty.
    if (PlatfDeviceName(static_cast<i32>(userDev), name) == 0)
        std::snprintf(name, sizeof name, "harddisk??");
    return name;
}

// The array record of volume entry v, or NULL.
const SnapshotArrayRecord* ArrayRecordOf(u32 v) {
    for (const SnapshotArrayRecord& record : LibmpSnapshotExtras().ArrayRecords)
        if (record.Volume == v)
            return &record;
    return nullptr;
}

// LamDecodeIds, with the array-module library opened again once when it fails.
bool Decode(const u8* inquiry, u8* id, char* text) {
    u32 status = 0;
    if (LamDecodeIds(LibmpLamContext(), inquiry, id, text, &status) == 0)
        return true;
    // The results of closing and reopening are not examined: the second decode alone decides what
    // the caller gets.
    LamClose(LibmpLamContext(), &status);
    LamOpen(LibmpLamContext(), 0, &status);
    return LamDecodeIds(LibmpLamContext(), inquiry, id, text, &status) == 0;
}

std::string ClassNameOf(const u8* inquiry) {
    char name[LAM_CLASS_NAME_SIZE] = {};
    u32 status = 0;
    // The result is not examined. The zeroed buffer makes the name empty when the call writes
    // nothing.
    LamGetClassName(LibmpLamContext(), inquiry, name, &status);
    return name;
}

std::string SerialHex(const u8* id) {
    // The word at offset 16 gives the number of serial bytes at the start of the id record. A
    // length of 12 gives 24 digits; 0 or 20 is out of range and gives the full 16 bytes, 32
    // digits.
    u32 length = Word(id, 16);
    if (length == 0 || length > 16)
        length = SERIAL_DEFAULT_LENGTH;
    return Hex(id, length);
}

// Path field 33.
std::string ControllerField(u32 c, const MpVolInfo& info, u32 p, const SnapshotArrayRecord* array) {
    // Class 1 reads a table of 16-byte entries at offset 216, one per path, and takes the second
    // word of entry p. For p = 2 the record must hold 256 bytes and the word is read at 252; a
    // shorter record leaves the field empty.
    if (c == 1 && array != nullptr && 216 + 16 * p + 8 <= array->Bytes.size())
        return Printf("%08X", Word(array->Bytes.data(), 216 + 16 * p + 4));
    if (c == 0 && info.mode.policy == ACTIVE_PAIR_POLICY)
        return info.paths[p].active != 0 ? "1" : "0";
    return "";
}

// Volume field 15.
std::string OwnerField(u32 c, const SnapshotArrayRecord* array) {
    // Both owner words, at 64 and 68, must lie inside the record, hence 72 bytes.
    if (array == nullptr || array->Bytes.size() < 72)
        return "";
    i32 first = static_cast<i32>(Word(array->Bytes.data(), 64)), second = static_cast<i32>(Word(array->Bytes.data(), 68));
    if (c == 1)
        return Printf("%08X%08X", static_cast<u32>(first), static_cast<u32>(second));
    // Outside class 1 the two numbers are written one-based and without a separator: words 0 and 1
    // give "12", and a word of -1 gives 0.
    return Printf("%d%d", first + 1, second + 1);
}

std::string NameField(const SnapshotArrayRecord* array, u32 offset) {
    // A name takes 65 bytes. The two offsets in use adjoin: the name at 84 ends at 148 and the
    // next one starts at 149, which needs a record of at least 214 bytes.
    if (array == nullptr || array->Bytes.size() < offset + 65)
        return "";
    // One byte longer than what is copied, so the text handed to LibmpSanitizeField ends in a NUL
    // even if all 65 bytes are in use.
    char raw[66] = {}, clean[65];
    std::memcpy(raw, array->Bytes.data() + offset, 65);
    LibmpSanitizeField(raw, clean);
    return clean;
}

}  // namespace

// The kind selects which bytes of the id become hex digits: 8 bytes from offset 32 for kinds 2 and
// 3, 16 for kind 5, 40 bytes from offset 24 for kinds 6 to 9, and 32 from offset 32 for the rest.
// The longest form has 80 digits, so out needs 81 characters.
void LibmpVolumeIdText(const UlkDeviceId* id, char* out) {
    const u8* bytes = reinterpret_cast<const u8*>(id);
    u32 kind = id->Kind, from = 32, count = 32;
    if (kind == 2 || kind == 3)
        count = 8;
    else if (kind == 5)
        count = 16;
    else if (kind >= 6 && kind <= 9)
        from = 24, count = 40;
    HexEncode(bytes + from, count, out);
}

// Answers 1 when the array text begins with KW4 and the vendor field of the INQUIRY data, at byte
// 8, begins with NYX. A failed lookup and a mismatch both give the caller's own default, so only a
// default other than 1 tells a match apart.
int LibmpIsKw4Array(const u8* inquiry, int otherwise) {
    char text[LAM_ARRAY_TEXT_SIZE + 1] = {};
    u32 status = 0;
    if (LamGetArrayText(LibmpLamContext(), inquiry, text, &status) != 0)
        return otherwise;
    return std::strncmp(text, "KW4", 3) == 0 && std::memcmp(inquiry + 8, "NYX", 3) == 0 ? 1 : otherwise;
}

std::string VersionRecord(void) {
    VyreCoreVersion version{};
    LibmpGetCoreVersion(&version);
    return Printf("global:version:%d.%d.%d:%s", version.Major, version.Minor, version.Patch, LIBMP_INTERFACE_VERSION);
}

std::string SettingRecord(u32 c, u32 noDeadPathTests, const char* module) {
    return Printf("mpext_cfg%s:unused:%s:%d:%s", LibmpClassSuffixes[c], LibmpClassExtensions[c],
                  static_cast<int>(noDeadPathTests), module);
}

// Adds up the counters of all classes for one adapter. Index w + 1 skips the present flag in front
// of each block: outstanding counts of 3 in class 0 and 2 in class 1 give a first total of 5.
std::string AdapterRecord(const SnapshotAdapter& adapter) {
    u32 totals[4] = {};
    for (u32 c = 0; c < LIBMP_CLASS_COUNT; ++c)
        for (u32 w = 0; w < 4; ++w)
            totals[w] += adapter.Blocks[c][w + 1];
    char path[64];
    PlatfPathName(adapter.Bus, 0, 0, 0, path);
    return Printf("adapter:%3d:%3d:%s:0x%x:%d:%d:%d:%d:%d", adapter.Bus, adapter.Bus, path, adapter.FirstUserDev, 1,
                  totals[0], totals[1], totals[2], totals[3]);
}

// Appends one path record per path, then the volume record built from what the loop gathered. On
// the way it adds the path counters to the adapter table and leaves the port identities for
// AppendArrayPorts. A failed decode or append ends it with false, and records already appended
// stay in the list.
bool AppendVolumeRecords(u32 v) {
    const LibmpVolumeEntry& entry = LibmpCurrentSnapshot()->Volumes[v];
    const MpVolInfo& info = entry.Info;
    u32 c = entry.ClassIndex;
    const char* ext = LibmpClassExtensions[c];
    const SnapshotArrayRecord* array = ArrayRecordOf(v);
    char volumeId[81];
    LibmpVolumeIdText(&info.deviceId, volumeId);
    // Declared outside the loop because the volume record uses them too: it gets the texts of the
    // last path, and empty ones when the volume has no paths.
    std::string volumeName = DeviceName(info.userDev), volumeText, serialText, className, unknown;
    u32 sums[3] = {};
    for (u32 p = 0; p < info.pathCount; ++p) {
        const MpPathInfo& path = info.paths[p];
        u8 inquiry[LAM_INQUIRY_SIZE];
        std::memcpy(inquiry, reinterpret_cast<const u8*>(&path) + offsetof(MpPathInfo, addInquiry), LAM_INQUIRY_SIZE);
        char encoded[BIN_ENCODED_LENGTH(LAM_INQUIRY_SIZE) + 1];
        BinEncode6(inquiry, LAM_INQUIRY_SIZE, encoded);
        u8 id[LAM_ID_RECORD_SIZE] = {};
        char text[LAM_ID_TEXT_SIZE + 1] = {};
        if (!Decode(inquiry, id, text))
            return false;
        volumeText = TextAt(text, LAM_TEXT_VOLUME_AT, 36);
        serialText = TextAt(text, LAM_TEXT_SERIAL_AT, 32);
        className = ClassNameOf(inquiry);
        // Text that does not start with a hexadecimal number parses as 0 and stays below the
        // bound. Once set, the mark is kept for the later paths and for the volume record.
        if (c == 0 && std::strtoul(volumeText.c_str(), nullptr, 16) >= HIGH_VOLUME_TEXT)
            unknown = "unknown";
        std::string name = DeviceName(path.userDev);
        char pathName[64];
        PlatfPathName(path.bus, static_cast<u32>(path.target), static_cast<u32>(path.lun), 1, pathName);
        std::string record = Printf(
            "path%s:%s:%s:%s:0x%llx:%s:%3d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:0x%x:%d:", LibmpClassSuffixes[c],
            name.c_str(), name.c_str(), pathName, static_cast<unsigned long long>(path.userDev), volumeId,
            static_cast<int>(path.bus), 1, path.standby, path.bCurrentInfoValid == 0, 0, 0, static_cast<u32>(path.target),
            static_cast<u32>(path.lun), path.dead == 0, path.seenAlive == 0, path.arrivalCounter, path.arrivalBlocks,
            path.arrivalsDone, path.outstanding, path.pathBlocks, path.deadCount, path.pathDone, 0u,
            static_cast<int>(path.bus));
        // The remaining fields are joined as strings, so the encoded INQUIRY data does not count
        // against the limit of Printf's buffer.
        record += Hex(id + LAM_ID_PORT_AT, 4) + ":" + encoded + ":" + ext + ":" + serialText + ":" +
                  TextAt(text, LAM_TEXT_PORT_AT, 16) + ":" + SerialHex(id) + ":" + Hex(id + LAM_ID_DEVICE_AT, 16) +
                  ":" + Hex(reinterpret_cast<const u8*>(&path.deviceId), sizeof path.deviceId) + ":" +
                  ControllerField(c, info, p, array) + ":" + className + ":" +
                  Printf("%d:%d:%s:%d", path.reservationConflict, path.lastTestResult, unknown.c_str(), 1);
        if (!SnapshotAppend(LIBMP_LIST_PATHS, c, record.c_str()))
            return false;
        SnapshotAdapter* adapter = nullptr;
        for (SnapshotAdapter& a : LibmpSnapshotExtras().Adapters)
            if (a.Bus == static_cast<u16>(path.bus))
                adapter = &a;
        // A path whose bus has no entry in the adapter table still gets its record, but its
        // counters are added to no adapter.
        if (adapter != nullptr) {
            u32* block = adapter->Blocks[c];
            block[0] = 1;
            block[1] += path.outstanding;
            block[2] += path.pathBlocks;
            block[3] += path.deadCount;
            block[4] += path.pathDone;
        }
        sums[0] += path.arrivalCounter;
        sums[1] += path.arrivalBlocks;
        sums[2] += path.arrivalsDone;
        // Zeroed first, so that Vendor and Product, one byte longer than what is copied into them,
        // end in a NUL.
        PortSeen seen{};
        std::memcpy(seen.Serial, id + LAM_ID_SERIAL_AT, 16);
        std::memcpy(seen.Port, id + LAM_ID_PORT_AT, 4);
        std::memcpy(seen.Vendor, inquiry + 8, 8);
        std::memcpy(seen.Product, inquiry + 16, 16);
        seen.SerialHex = SerialHex(id);
        seen.PortText = TextAt(text, LAM_TEXT_PORT_AT, 16);
        seen.ClassName = className;
        gPortsSeen.push_back(seen);
    }
    int kw4 = 0;
    if (c == 1 && info.pathCount > 0) {
        u8 first[LAM_INQUIRY_SIZE];
        std::memcpy(first, reinterpret_cast<const u8*>(&info.paths[0]) + offsetof(MpPathInfo, addInquiry), LAM_INQUIRY_SIZE);
        kw4 = LibmpIsKw4Array(first, 0);
        // Accumulates over the volumes: one match keeps the flag set whatever later volumes
        // answer.
        LibmpSnapshotExtras().Kw4Seen |= kw4 != 0;
    }
    // The strings returned by OwnerField and NameField live until the end of this statement, which
    // is what keeps their c_str pointers valid. Storing such a pointer in a variable beforehand
    // would leave it dangling.
    std::string record = Printf(
        "volume%s:%s:%s:%d:%d:%d:%d:%d:%d:%d:%s:%d:%d:%s:%s:%s:%s:%s:%s:%u:%s:%d:%d:%d:%d", LibmpClassSuffixes[c],
        volumeId, volumeText.c_str(), info.mode.policy, info.mode.priority, info.unused132 == 0, info.notReady == 0,
        sums[0], sums[1], sums[2], volumeName.c_str(), 0, info.mode.flag24, ext, serialText.c_str(),
        OwnerField(c, array).c_str(), c == 1 ? NameField(array, 149).c_str() : "",
        c == 1 ? NameField(array, 84).c_str() : "", className.c_str(), static_cast<u32>(kw4), unknown.c_str(), 1,
        info.unused224, info.mode.logFlags, info.mode.NAIAPD);
    return SnapshotAppend(LIBMP_LIST_VOLUMES, c, record.c_str());
}

// Reduces the gathered paths to distinct ports, asks the class's driver for the limit of each port
// and appends one record per port. A failure ends the run with the earlier records left in the
// list.
LibmpStatus AppendArrayPorts(u32 c) {
    std::vector<PortSeen> seen;
    // Taken before the class is checked, so the list starts empty for the next class even when
    // this call returns early.
    seen.swap(gPortsSeen);
    if (LibmpCurrentSnapshot()->First[c] < 0)
        return LIBMP_RESTORE_FAILED;
    // Each port of each array once, in the order met.
    std::vector<const PortSeen*> ports;
    for (const PortSeen& path : seen) {
        bool known = false;
        // Serial and port number together identify a port. Two paths through the same port give
        // one record, with the texts of the first path; the same port number on another array
        // gives a second record.
        for (const PortSeen* port : ports)
            known |= std::memcmp(port->Serial, path.Serial, 16) == 0 && std::memcmp(port->Port, path.Port, 4) == 0;
        // The pointers stay valid because seen is not changed after the swap.
        if (!known)
            ports.push_back(&path);
    }
    for (const PortSeen* port : ports) {
        MpPortLimit limit{};
        // The key is 44 bytes without gaps: vendor at 0, product at 8, serial at 24 and port at
        // 40. The copies take fixed widths, so shorter texts keep their padding.
        std::memcpy(limit.key, port->Vendor, 8);
        std::memcpy(limit.key + 8, port->Product, 16);
        std::memcpy(limit.key + 24, port->Serial, 16);
        std::memcpy(limit.key + 40, port->Port, 4);
        u32 status = 0;
        // A zero return counts as failure here, the reverse of the VyreCore functions; a nonzero
        // driver status is a failure as well.
        if (LibmpIocmd(LibmpClassExtensions[c], MP_IOCMD_GET_PORT_LIMIT, &limit, sizeof limit, &status) == 0 || status != 0)
            return LIBMP_INIT_ERROR;
        std::string portHex = Hex(port->Port, 4);
        std::string record = Printf("arrPort%s:%s:%s:%d:%.8s:%.16s:%s:%s:%s", LibmpClassSuffixes[c], portHex.c_str(),
                                    portHex.c_str(), static_cast<int>(limit.limit), port->Vendor, port->Product,
                                    port->SerialHex.c_str(), port->PortText.c_str(), port->ClassName.c_str());
        if (!SnapshotAppend(LIBMP_LIST_PORTS, c, record.c_str()))
            return LIBMP_NO_MEMORY;
    }
    return LIBMP_OK;
}
