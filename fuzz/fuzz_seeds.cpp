// Writes the seed corpus of every fuzz target: fuzz_seeds <folder> makes <folder>/<target>/ with
// the valid records the tests send (the command records filled from a machine booted as the
// targets boot it, host requests as the disk stack shapes them, the co-installer's values as
// the installer writes them, the example network files).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cg2_iocmd.h"
#include "fuzz_coinst.h"
#include "fuzz_host_request.h"
#include "fuzz_machine.h"
#include "fuzz_mpap_hphsx.h"
#include "fuzz_tul_inquiry.h"
#include "jw_iocmd.h"
#include "mp_excluded.h"
#include "mp_iocmd.h"
#include "mpm_iocmd.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "sim_hphsx.h"
#include "torv_host.h"
#include "torv_iocmd.h"
#include "torv_machine.h"
#include "tul.h"
#include "tulsysc.h"
#include "varx_ktul.h"

namespace fs = std::filesystem;

namespace {

// Set by main before the first seed is written; Write puts its target folders below it.
fs::path gRoot;

// Makes the target's folder on demand and replaces a file of the same name, so the program can run
// again over an existing corpus. Binary mode keeps the bytes as given on platforms that would
// otherwise translate line ends.
void Write(const char* target, const std::string& name, const std::vector<u8>& bytes) {
    fs::path dir = gRoot / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the record's memory as it stands, in the byte order and padding of the building machine,
// so T must be trivially copyable. Callers start from zeroed records, which makes the fields they
// do not set zero in the seed.
template <typename T>
std::vector<u8> Bytes(const T& record) {
    std::vector<u8> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// An Iocmd target's input: command, length, buffer; variant tells apart seeds of one size.
void WriteIocmd(const char* target, u32 command, const std::vector<u8>& buffer, const char* variant = "") {
    // The reverse of FuzzReadIocmd: two native u32 values, then the buffer. Command 2 with four
    // bytes gives 12 bytes in a file named cmd2-4. The reader takes the length modulo
    // FUZZ_IOCMD_MAX_LENGTH + 1, so a buffer above that limit would not come back at its own size.
    std::vector<u8> bytes(2 * sizeof(u32));
    u32 length = static_cast<u32>(buffer.size());
    std::memcpy(bytes.data(), &command, sizeof command);
    std::memcpy(bytes.data() + sizeof command, &length, sizeof length);
    bytes.insert(bytes.end(), buffer.begin(), buffer.end());
    Write(target, "cmd" + std::to_string(command) + "-" + std::to_string(length) + variant, bytes);
}

// The multipath command set's records for the extension name's target, filled from volume
// instance 0 of the booted machine.
void MpSeeds(const char* name, const char* target) {
    auto WriteMp = [target](u32 command, const auto& record) { WriteIocmd(target, command, Bytes(record)); };
    auto answer = std::make_unique<MpVolInfoFromInstance>();
    // The zeroed record asks for instance 0. A volume without paths is refused as well, because
    // paths[0] supplies the handles and ids for many of the records below.
    if (VyreIocmd(name, MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, answer.get(), sizeof *answer) != VYRE_OK ||
        answer->info.pathCount == 0) {
        std::fprintf(stderr, "%s has no volume 0 to take seeds from\n", name);
        std::exit(1);
    }
    // vol and path refer into the answer, which therefore has to live until the last record is
    // written.
    const MpVolInfo& vol = answer->info;
    const MpPathInfo& path = vol.paths[0];
    // A fresh zeroed record, not the filled answer, so that the seed is the request as a caller
    // would send it. The lookups below work the same way: only the field that selects the volume
    // or path is filled in.
    auto fromInstance = std::make_unique<MpVolInfoFromInstance>();
    WriteMp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, *fromInstance);
    auto fromPath = std::make_unique<MpVolInfoFromPath>();
    fromPath->userDev = path.userDev;
    WriteMp(MP_IOCMD_GET_VOL_INFO_FROM_PATH, *fromPath);
    auto fromId = std::make_unique<MpGetVolInfo>();
    fromId->volId = vol.deviceId;
    WriteMp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, *fromId);
    MpPathInfo pathInfo{};
    pathInfo.userDev = path.userDev;
    WriteMp(MP_IOCMD_GET_PATH_INFO, pathInfo);
    MpSetVolMode mode{};
    mode.volId = vol.deviceId;
    // Asks for the mode the volume already reports, so the seed carries a value taken from the
    // machine.
    mode.mode = vol.mode;
    WriteMp(MP_IOCMD_SET_VOL_MODE, mode);
    MpPathMode pathMode{};
    pathMode.userDev = path.userDev;
    pathMode.standby = 1;
    WriteMp(MP_IOCMD_SET_PATH_MODE, pathMode);
    auto volInfo = std::make_unique<MpVolInfo>();
    volInfo->userDev = vol.userDev;
    WriteMp(MP_IOCMD_GET_VOL_INFO, *volInfo);
    MpRestorePath restore{};
    restore.userDev = path.userDev;
    WriteMp(MP_IOCMD_RESTORE_PATH, restore);
    MpResurrectVol resurrect{};
    resurrect.volId = vol.deviceId;
    WriteMp(MP_IOCMD_RESURRECT_VOL, resurrect);
    MpExtMode ext{};
    // Reads the settings in force first, so that the SET seed below carries them instead of zeros
    // and a mutation starts from a plausible record.
    VyreIocmd(name, MP_IOCMD_GET_EXT_MODE, &ext, sizeof ext);
    WriteMp(MP_IOCMD_GET_EXT_MODE, ext);
    WriteMp(MP_IOCMD_SET_EXT_MODE, ext);
    MpDirectedIo io{};
    // The CDB itself needs no filling: opcode 0 is TEST UNIT READY and its other five bytes are
    // zero too.
    io.userDev = path.userDev;
    io.cdbLength = 6;  // TEST UNIT READY
    WriteMp(MP_IOCMD_DIRECTED_IO, io);
    MpDirectedIo32 io32{};
    io32.userDev = path.userDev;
    io32.cdbLength = 6;
    io32.cdb[0] = 0x12;  // INQUIRY, with data the caller cannot hand over from user mode
    // The allocation length in the CDB and dataLength below must tell the same size, here 96
    // bytes.
    io32.cdb[4] = 96;
    io32.dataLength = 96;
    io32.dataAddress = 0x10000;
    io32.direction = 1;
    WriteMp(MP_IOCMD_DIRECTED_IO, io32);
    MpPathConfig config{};
    config.pathId = path.deviceId;
    // The size is that of the source array, so config.inquiry has to be at least as large as
    // addInquiry.
    std::memcpy(config.inquiry, path.addInquiry, sizeof path.addInquiry);
    WriteMp(MP_IOCMD_ADD_PATH, config);
    WriteMp(MP_IOCMD_REMOVE_PATH, config);
    // This command takes the bare device id, with no record around it.
    WriteMp(MP_IOCMD_FORWARD, vol.deviceId);
    WriteIocmd(target, MP_IOCMD_SIGNAL_CONFIG_CHANGE, {});
    MpPortLimit limit{};
    // In standard INQUIRY data the vendor fills bytes 8 to 15 and the product bytes 16 to 31; the
    // 24 bytes together form the key.
    std::memcpy(limit.key, path.addInquiry + 8, 24);
    limit.limit = 17;
    WriteMp(MP_IOCMD_GET_PORT_LIMIT, limit);
    WriteMp(MP_IOCMD_SET_PORT_LIMIT, limit);
    u32 mask = 0;
    WriteMp(MP_IOCMD_GET_LOG_MASK, mask);
    // The GET seed went out with 0; the SET seed asks for all 32 bits.
    mask = 0xFFFFFFFFu;
    WriteMp(MP_IOCMD_SET_LOG_MASK, mask);
}

// Mpm's own records: array and ownership information of volume 0 and the SP of its first path.
void MpmSeeds() {
    auto answer = std::make_unique<MpVolInfoFromInstance>();
    // The same condition as in MpSeeds: the volume's id and its first path are both used below, so
    // neither may be missing.
    if (VyreIocmd("Mpm", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, answer.get(), sizeof *answer) != VYRE_OK ||
        answer->info.pathCount == 0) {
        std::fprintf(stderr, "Mpm has no volume 0 to take seeds from\n");
        std::exit(1);
    }
    auto arrayVol = std::make_unique<MpmArrayVolInfo>();
    // The destination's size sets the count, so only as much of the device id is taken as the
    // record has room for.
    std::memcpy(arrayVol->volId, answer->info.deviceId.Id, sizeof arrayVol->volId);
    WriteIocmd("fuzz_mpm_iocmd", MPM_IOCMD_GET_ARRAY_VOL_INFO, Bytes(*arrayVol));
    MpMeridanePathInfo path{};
    path.userDev = answer->info.paths[0].userDev;
    WriteIocmd("fuzz_mpm_iocmd", MPM_IOCMD_GET_MERIDANE_PATH_INFO, Bytes(path));
    WriteIocmd("fuzz_mpm_iocmd", MPM_IOCMD_ENABLE_DEFER_EXPORT, {});
    WriteIocmd("fuzz_mpm_iocmd", MPM_IOCMD_REFRESH_ARRAY_NAMES, {});
}

// Mpaa's array-module and excluded-device records, on the machine whose arrays the modules claim.
void LamSeeds() {
    const char* target = "fuzz_mpaa_iocmd";
    // Only the device id of this answer is used, further down in the excluded-device entry, to
    // name a device that the machine really has.
    auto answer = std::make_unique<MpVolInfoFromInstance>();
    VyreIocmd("Mpaa", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, answer.get(), sizeof *answer);
    mpaa::MpLamStateRecord state{};
    // The count of 5 takes the four letters and their terminator.
    std::memcpy(state.name, "hpxp", 5);
    WriteIocmd(target, mpaa::MP_IOCMD_SET_LAM_STATE, Bytes(state));
    // Same command and size as the seed before, hence the suffix in the file name. The record is
    // then reused for the GET seed, which carries this value as well.
    state.value = mpaa::MP_LAM_DISABLED;
    WriteIocmd(target, mpaa::MP_IOCMD_SET_LAM_STATE, Bytes(state), "-disable");
    WriteIocmd(target, mpaa::MP_IOCMD_GET_LAM_EXT_MODE, Bytes(state));
    mpaa::MpLamInfo info{};
    WriteIocmd(target, mpaa::MP_IOCMD_GET_LAM_INFO, Bytes(info));
    mpaa::MpManagedArrayEntry managed{};
    managed.value = 1;
    // Both counts include the terminator: 4 + 1 for the vendor, 3 + 1 for the product.
    std::memcpy(managed.vendor, "ACME", 5);
    std::memcpy(managed.product, "BOX", 4);
    WriteIocmd(target, mpaa::MP_IOCMD_SET_MANAGED_ARRAY, Bytes(managed));
    WriteIocmd(target, mpaa::MP_IOCMD_GET_MANAGED_ARRAY, Bytes(managed));
    mpaa::MpExcludedDeviceEntry excluded{};
    std::memcpy(excluded.module, "hpxp", 5);
    excluded.id = answer->info.deviceId;
    WriteIocmd(target, mpaa::MP_IOCMD_EXCLUDE_DEVICE, Bytes(excluded));
    // The same entry with value 1 goes out under its own suffix; the value is put back to 0 before
    // the GET seed is built from the record.
    excluded.value = 1;
    WriteIocmd(target, mpaa::MP_IOCMD_EXCLUDE_DEVICE, Bytes(excluded), "-remove");
    excluded.value = 0;
    WriteIocmd(target, mpaa::MP_IOCMD_GET_EXCLUDED_DEVICE, Bytes(excluded));
}

// These seeds ask the machine nothing: two commands have an empty buffer, and command 2 gets four
// zero bytes.
void JwSeeds() {
    WriteIocmd("fuzz_jw_iocmd", JW_IOC_PROTECT_BRANTOR, {});
    WriteIocmd("fuzz_jw_iocmd", JW_IOC_UNPROTECT_BRANTOR, {});
    WriteIocmd("fuzz_jw_iocmd", 2, std::vector<u8>(4, 0));
}

void VyreSeeds() {
    VyreDeviceNumber byDisk{};
    byDisk.DeviceNumber = -1;
    byDisk.DiskNumber = 0;
    WriteIocmd("fuzz_vyre_iocmd", VYRE_IOC_DEVICE_NUMBER, Bytes(byDisk));
    VyreDeviceNumber byDevice{};
    byDevice.DeviceNumber = 1;
    byDevice.DiskNumber = -1;
    WriteIocmd("fuzz_vyre_iocmd", VYRE_IOC_DEVICE_NUMBER, Bytes(byDevice));
    VyreDeviceValue value{};
    // Copies the 12 letters without a terminator; what follows them in the field is zero from the
    // initialisation.
    std::memcpy(value.Name, "TimeOutValue", 12);
    value.Value = 60;
    WriteIocmd("fuzz_vyre_iocmd", VYRE_IOC_SET_DEVICE_VALUE, Bytes(value));
    // Both SET commands get the identical record and differ only in the command number.
    WriteIocmd("fuzz_vyre_iocmd", VYRE_IOC_SET_DEVICE_VALUE2, Bytes(value));
    VyreDeviceValueClear clear{};
    WriteIocmd("fuzz_vyre_iocmd", VYRE_IOC_CLEAR_DEVICE_VALUE, Bytes(clear));
    // A zero device id of the right length, so the input has the size of a real id without naming
    // a device taken from the machine.
    WriteIocmd("fuzz_vyre_iocmd", VYRE_IOC_REMOVE_DEVICE, std::vector<u8>(sizeof(UlkDeviceId), 0));
    WriteIocmd("fuzz_vyre_iocmd", VYRE_IOC_CORE_CALL, std::vector<u8>(VYRE_CORE_CALL_SIZE, 0));
}

// The KTUL records at their sizes; the device pointers a kernel client would put there mean
// nothing from user mode.
void VarxSeeds() {
    KtulIocInit init{};
    // The one field filled in here is the client's version, set to the TUL_VERSION this program is
    // built with.
    init.ClientVersion = TUL_VERSION;
    WriteIocmd("fuzz_varx_iocmd", KTUL_IOC_INIT, Bytes(init));
    WriteIocmd("fuzz_varx_iocmd", KTUL_IOC_OPEN_DEVICE, Bytes(KtulIocDevice{}));
    WriteIocmd("fuzz_varx_iocmd", KTUL_IOC_CLOSE_DEVICE, Bytes(KtulIocDevice{}));
    WriteIocmd("fuzz_varx_iocmd", KTUL_IOC_DEVLOCK, std::vector<u8>(8, 0));
    // Both commands take a buffer of the same 40 bytes, so one loop writes the two files; the
    // command number keeps their names apart.
    for (u32 command : {KTUL_IOC_PSCSYSINFO, KTUL_IOC_PSCMETAINFO})
        WriteIocmd("fuzz_varx_iocmd", command, std::vector<u8>(40, 0));
    WriteIocmd("fuzz_varx_iocmd", KTUL_IOC_PSCSYSXLNTB, std::vector<u8>(48, 0));
    WriteIocmd("fuzz_varx_iocmd", KTUL_IOC_ASCRASUSRES, std::vector<u8>(56, 0));
}

// ---- INQUIRY data of the arrays the library decodes ----------------------------------------------
// A VPD page whose byte i is i, with the page number and length in its header.
std::vector<u8> VpdPage(u8 page, size_t size) {
    // VpdPage(0x83, 60) starts with 0, 0x83, 0, 56 and goes on with 4, 5, 6 up to 59. As the
    // payload repeats its own offsets, a field decoded from the wrong place shows in its value.
    // The size must be from 4 to 259: the header takes four bytes, and the length is stored in a
    // single byte.
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<u8>(i);
    bytes[0] = 0;
    bytes[1] = page;
    bytes[2] = 0;
    bytes[3] = static_cast<u8>(size - 4);
    return bytes;
}

void TulInquirySeeds() {
    std::vector<u8> open = VpdPage(0x83, 60);
    // Replaces bytes 16 to 25 with readable text; the bytes around it keep the offset pattern.
    std::memcpy(open.data() + 16, "R40001E240", 10);
    std::vector<u8> midrange = VpdPage(0xC0, 68);
    // Byte 49 is the length of the text that follows it: the 9 characters of MIDRANGE1 fill bytes
    // 50 to 58.
    midrange[49] = 9;
    std::memcpy(midrange.data() + 50, "MIDRANGE1", 9);
    // A complete page 0x80: four header bytes, with 8 as the length, and the eight characters of
    // the serial number.
    std::vector<u8> serial = {0, 0x80, 0, 8, 'S', 'E', 'R', 'I', 'A', 'L', '8', '0'};
    // One simulated device: the target's flags, the text of its INQUIRY data and its VPD pages by
    // page number. The text has fixed columns, 8 for the vendor and 16 for the product, so short
    // names are padded with blanks. EUROLOGC fills its eight columns, and FC2502 follows without a
    // gap.
    struct Seed {
        const char* Name;
        u8 Flags;
        const char* VendorProduct;
        std::map<u8, std::vector<u8>> Pages;
    } seeds[] = {
        {"maker", FUZZ_TUL_TRACE, "QEL     SYMMETRIX       5669", {{0x83, VpdPage(0x83, 40)}}},
        {"midrange", FUZZ_TUL_TRACE | FUZZ_TUL_FORCE, "NYX     RAID 5",
         {{0x00, {0, 0, 0, 3, 0x80, 0x83, 0xC0}}, {0x80, serial}, {0x83, VpdPage(0x83, 44)}, {0xC0, midrange}}},
        {"hsg80", 0, "DEC     HSG80CCL", {{0x80, serial}, {0x83, VpdPage(0x83, 24)}}},
        {"hp", 0, "HP      OPEN-V      -CM", {{0x83, VpdPage(0x83, 60)}}},
        {"hitachi", FUZZ_TUL_TRACE, "HITACHI OPEN-3", {{0x83, open}}},
        {"eurologc", 0, "EUROLOGCFC2502", {{0x83, VpdPage(0x83, 64)}}},
    };
    for (const Seed& seed : seeds)
        Write("fuzz_tul_inquiry", seed.Name, FuzzTulInquiryInput(seed.Flags, seed.VendorProduct, seed.Pages));
}

// ---- Host requests ------------------------------------------------------------------------------
void WriteRequest(const std::string& name, const FuzzHostRequestInput& head, const std::vector<u8>& tail) {
    // The fixed head comes first and the request's data directly after it, with no length in
    // between.
    std::vector<u8> bytes = Bytes(head);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    Write("fuzz_host_request", name, bytes);
}

// Builds the head of an SRB request around a CDB. Callers may change the result before writing it,
// as the class-driver, paging, flush and WMI seeds do.
FuzzHostRequestInput Scsi(u8 disk, std::initializer_list<u8> cdb, u32 dataLength, u32 direction) {
    FuzzHostRequestInput head{};
    head.Disk = disk;
    head.Major = IRP_MJ_SCSI;
    head.SrbLength = sizeof(SCSI_REQUEST_BLOCK);
    head.Function = SRB_FUNCTION_EXECUTE_SCSI;
    // The direction counts only when there is data, so commands without a transfer can pass 0 for
    // it.
    head.SrbFlags = dataLength != 0 ? direction : SRB_FLAGS_NO_DATA_TRANSFER;
    head.TimeOut = 10;
    head.DataLength = dataLength;
    head.SenseLength = 32;
    // The length follows from the list, and the copy below is not bounded: head.Cdb must hold the
    // longest list, 16 bytes for the READ(16) seed.
    head.CdbLength = static_cast<u8>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), head.Cdb);
    return head;
}

// One body serves the three pass-through layouts, which share these field names but differ in
// size. The record is taken by value, so filling it leaves the caller's object alone.
template <typename T>
void WritePassThrough(const std::string& name, u8 disk, u32 code, T record) {
    FuzzHostRequestInput head{};
    head.Disk = disk;
    head.Major = IRP_MJ_DEVICE_CONTROL;
    head.IoControlCode = code;
    // Length is the size of the very type passed in, which is how the driver tells whether it was
    // given the layout it expects.
    record.Length = sizeof record;
    record.CdbLength = 6;
    // INQUIRY with an allocation length of 96, the same number as DataTransferLength below.
    record.Cdb[0] = 0x12;
    record.Cdb[4] = 96;
    record.DataIn = SCSI_IOCTL_DATA_IN;
    record.DataTransferLength = 96;
    record.SenseInfoLength = 32;
    // The sense area begins right behind the record.
    record.SenseInfoOffset = sizeof record;
    record.TimeOutValue = 10;
    std::vector<u8> tail = Bytes(record);
    // Grows the buffer with zeros by 32 bytes for the sense data and 96 for the INQUIRY data.
    // Input and output length are then both the full size, as one buffer goes in and comes back.
    tail.resize(sizeof record + 32 + 96);
    head.DataLength = static_cast<u32>(tail.size());
    head.OutputLength = head.DataLength;
    WriteRequest(name, head, tail);
}

// The loop writes a read and a write for each disk; the seeds after it go to disk 0 alone, as
// their interest lies in the kind of request.
void HostRequestSeeds(u32 disks) {
    for (u32 disk = 0; disk < disks; disk++) {
        std::string at = "-disk" + std::to_string(disk);
        // READ(10) holds the block address in bytes 2 to 5 and the count in bytes 7 and 8: one
        // block at address 8, which makes 512 bytes.
        WriteRequest("read10" + at, Scsi(disk, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, SRB_FLAGS_DATA_IN), {});
        FuzzHostRequestInput write = Scsi(disk, {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512, SRB_FLAGS_DATA_OUT);
        write.Shape = FUZZ_SHAPE_CLASS_ABOVE | FUZZ_SHAPE_ABOVE_WRITE;
        write.RwLength = 512;
        // Has to agree with the CDB: address 9 in blocks of 512 bytes is byte 4608. RwLength
        // likewise matches the one block written.
        write.ByteOffset = 9 * 512;
        WriteRequest("write10-class" + at, write, std::vector<u8>(512, 0x5A));
    }
    // READ(16) has an eight-byte address in bytes 2 to 9, here 16, and a four-byte count in bytes
    // 10 to 13, here 1.
    FuzzHostRequestInput piece = Scsi(0, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0}, 512, SRB_FLAGS_DATA_IN);
    piece.Shape = FUZZ_SHAPE_ASSOCIATED;
    piece.IrpFlags = IRP_PAGING_IO;
    // The paging mark is set at both levels, in the IRP's flags above and in the SRB's here; the
    // latter is added so that the data direction survives.
    piece.SrbFlags |= SRB_CLASS_FLAGS_PAGING;
    WriteRequest("read16-paging-piece", piece, {});
    WriteRequest("reserve6", Scsi(0, {0x16, 0, 0, 0, 0, 0}, 0, 0), {});
    WriteRequest("release6", Scsi(0, {0x17, 0, 0, 0, 0, 0}, 0, 0), {});
    // The parameter list of PERSISTENT RESERVE OUT is 24 bytes, with the current key in bytes 0 to
    // 7 and the new one in 8 to 15. The current key stays zero, as for a host that has not
    // registered yet.
    std::vector<u8> register_(24, 0);
    register_[15] = 0x42;  // the service action key
    // The low bits of byte 1 are the service action: 0x00 is REGISTER, and 0x06 in the next seed
    // is REGISTER AND IGNORE EXISTING KEY. Byte 8 gives the list's length, 24.
    WriteRequest("prout-register", Scsi(0, {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, 24, SRB_FLAGS_DATA_OUT), register_);
    WriteRequest("prout-register-ignore", Scsi(0, {0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0}, 24, SRB_FLAGS_DATA_OUT),
                 register_);
    // Bytes 3 to 5 are the buffer offset, 0x123400, and bytes 6 to 8 the length, 16. The READ
    // BUFFER seed below uses the same mode, offset and length.
    WriteRequest("writebuffer", Scsi(0, {0x3B, 0x01, 0, 0x12, 0x34, 0, 0, 0, 16, 0}, 16, SRB_FLAGS_DATA_OUT),
                 std::vector<u8>(16, 1));
    WriteRequest("readbuffer", Scsi(0, {0x3C, 0x01, 0, 0x12, 0x34, 0, 0, 0, 16, 0}, 16, SRB_FLAGS_DATA_IN), {});
    FuzzHostRequestInput flushSrb = Scsi(0, {}, 0, 0);
    // Scsi set the function to EXECUTE_SCSI; replacing it makes this an SRB whose work is told by
    // its function, with an empty CDB.
    flushSrb.Function = SRB_FUNCTION_FLUSH;
    WriteRequest("srb-flush", flushSrb, {});
    FuzzHostRequestInput wmi = Scsi(0, {}, 0, 0);
    wmi.Function = SRB_FUNCTION_WMI;
    WriteRequest("srb-wmi", wmi, {});
    WritePassThrough("spt-inquiry", 0, IOCTL_SCSI_PASS_THROUGH, SCSI_PASS_THROUGH{});
    // Sent with the same control code as the record before it; only the layout and its Length tell
    // the 32-bit caller apart.
    WritePassThrough("spt32-inquiry", 0, IOCTL_SCSI_PASS_THROUGH, SCSI_PASS_THROUGH32{});
    WritePassThrough("sptd-inquiry", 0, IOCTL_SCSI_PASS_THROUGH_DIRECT, SCSI_PASS_THROUGH_DIRECT{});
    // From here on the requests carry no SRB, so they start from a zeroed head instead of Scsi and
    // fill only what their major function needs.
    FuzzHostRequestInput usage{};
    usage.Major = IRP_MJ_PNP;
    usage.Minor = IRP_MN_DEVICE_USAGE_NOTIFICATION;
    usage.InPath = 1;
    usage.UsageType = DeviceUsageTypePaging;
    WriteRequest("usage-paging", usage, {});
    FuzzHostRequestInput flush{};
    flush.Major = IRP_MJ_FLUSH_BUFFERS;
    WriteRequest("flush", flush, {});
    FuzzHostRequestInput read{};
    read.Major = IRP_MJ_READ;
    read.RwLength = 1024;
    WriteRequest("read-irp", read, {});
    FuzzHostRequestInput geometry{};
    geometry.Major = IRP_MJ_DEVICE_CONTROL;
    geometry.IoControlCode = IOCTL_DISK_GET_DRIVE_GEOMETRY;
    // The size of DISK_GEOMETRY: eight bytes of cylinders and four fields of four bytes.
    geometry.OutputLength = 24;
    WriteRequest("geometry", geometry, {});
}

// ---- The co-installer ---------------------------------------------------------------------------
std::vector<u8> Wide(std::initializer_list<const char*> strings) {
    // Builds a REG_MULTI_SZ value in UTF-16LE: each string with its terminator, then one more zero
    // unit. Wide({"hp"}) gives 68 00 70 00 00 00 00 00. The high byte is fixed at zero, so the
    // texts have to be plain ASCII.
    std::vector<u8> bytes;
    for (const char* text : strings) {
        for (const char* c = text;; c++) {
            bytes.push_back(static_cast<u8>(*c));
            bytes.push_back(0);
            // Tested after the pushes, so that the terminator itself is part of the output.
            if (*c == 0) {
                break;
            }
        }
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// The position in values decides which registry value is meant, and an empty entry means that the
// value is absent. The file holds the head, the present values in order and then the hardware ids,
// which have no length of their own and take whatever remains.
void WriteCoinst(const std::string& name, const std::vector<std::vector<u8>>& values, const std::vector<u8>& ids) {
    FuzzCoinstInput head{};
    std::vector<u8> bytes;
    for (u32 i = 0; i < FUZZ_COINST_VALUES && i < values.size(); i++) {
        if (values[i].empty()) {
            continue;
        }
        // Bit i stands for value i: the managed seed, with entries 0 and 2, gets 5, and the
        // third-party seed, with entry 1 alone, gets 2.
        head.Present |= static_cast<u8>(1u << i);
        head.Type[i] = i == 2 ? 4 : 7;  // REG_DWORD for the override, REG_MULTI_SZ for the lists
        head.Length[i] = static_cast<u16>(values[i].size());
        bytes.insert(bytes.end(), values[i].begin(), values[i].end());
    }
    std::vector<u8> all = Bytes(head);
    all.insert(all.end(), bytes.begin(), bytes.end());
    all.insert(all.end(), ids.begin(), ids.end());
    Write("fuzz_coinst", name, all);
}

void CoinstSeeds() {
    std::vector<u8> corvanite = Wide({"SCSI\\DiskQEL_____Corvanite_______0100", "GenDisk"});
    std::vector<u8> command = Wide({"SCSI\\DiskHP______OPEN-V-CM_______5001", "GenDisk"});
    std::vector<u8> other = Wide({"SCSI\\DiskOTHERCO_PLAIN_DISK______0100", "GenDisk"});
    // A REG_DWORD of 1 in little-endian order.
    std::vector<u8> on = {1, 0, 0, 0};
    WriteCoinst("corvanite", {}, corvanite);
    WriteCoinst("command-device", {}, command);
    WriteCoinst("other", {}, other);
    WriteCoinst("managed", {Wide({"corv", "hp"}), {}, on}, corvanite);
    WriteCoinst("third-party", {{}, Wide({"OTHERCO,PLAIN_DISK,other,", "ACME,,acme,x"}), {}}, other);
}

// The group commands' records, about the volumes of the booted machine.
void CgSeeds() {
    const char* target = "fuzz_cg_iocmd";
    std::vector<u8> devices(8 + 4 * 8, 0);
    // A head of 8 bytes and room for 4 entries of 8 bytes, 40 in total.
    devices[0] = 8;
    // The call replaces the buffer with what the driver wrote back, so the seed below is the
    // answer and not the bare request. The later steps depend on it, as the first entry names the
    // volume they use.
    FuzzUserIocmd("Cg", CG_IOC_LIST_DEVICES, &devices);
    WriteIocmd(target, CG_IOC_LIST_DEVICES, devices);
    std::vector<u8> volId(CG_GET_VOL_ID_SIZE, 0);
    // The first four bytes behind the list's head identify the first device; they select the
    // volume whose id is asked for next.
    std::memcpy(volId.data() + CG_GET_VOL_ID_USERDEV_OFFSET, devices.data() + 8, 4);
    FuzzUserIocmd("Cg", CG_IOC_GET_VOL_ID, &volId);
    WriteIocmd(target, CG_IOC_GET_VOL_ID, volId);
    CgIocRequest request{};
    std::memcpy(request.Name, "g", 2);
    // The id is read from the answer at the offset it has in CgIocRequest, so the two layouts must
    // agree up to that field.
    std::memcpy(request.VolId, volId.data() + offsetof(CgIocRequest, VolId), CG_VOLID_LEN);
    // The commands are only written to files here, not sent, so creating, splitting and deleting
    // the same group in one loop leaves the machine as it was.
    for (u32 command : {CG_IOC_CREATE, CG_IOC_ADD_VOLUME, CG_IOC_SPLIT, CG_IOC_FIND, CG_IOC_REMOVE_VOLUME, CG_IOC_DELETE})
        WriteIocmd(target, command, Bytes(request));
    request.Flags = CG_DELETE_FORCE;
    WriteIocmd(target, CG_IOC_DELETE, Bytes(request), "-force");
    // Overwrites four characters of the id from offset 12, so that the record no longer names the
    // volume used above.
    std::memcpy(request.VolId + 12, "0FFF", 4);
    WriteIocmd(target, CG_IOC_ADD_META, Bytes(request));
    std::vector<u8> show(28 * (4 + 1 + 4), 0);
    std::memcpy(show.data(), "g", 2);
    show[88] = 4;
    show[92] = 1;
    WriteIocmd(target, CG_IOC_SHOW, show);
    std::vector<u8> list(65 * 2 + 108, 0);
    list[88] = 2;
    WriteIocmd(target, CG_IOC_LIST, list);
    CgIocTimeout timeout{};
    std::memcpy(timeout.Name, "g", 2);
    timeout.Timeout = 5;
    timeout.Policy = 1;
    WriteIocmd(target, CG_IOC_SET_TIMEOUT, Bytes(timeout));
    WriteIocmd(target, CG_IOC_GET_TIMEOUT, Bytes(timeout));
    WriteIocmd(target, CG_IOC_ENABLE, {1, 0, 0, 0});
}

// ---- The array-module library's list files and device records -------------------------------------
void WriteLam(const std::string& name, u8 reader, const std::vector<u8>& body) {
    // The leading byte selects the reader that gets the rest: the callers pass 0 for the module
    // list, 1 for the excluded list and 2 for a device record.
    std::vector<u8> bytes{reader};
    bytes.insert(bytes.end(), body.begin(), body.end());
    Write("fuzz_lam_records", name, bytes);
}

// The terminator is left out, so a reader gets the text as it would lie in a file.
std::vector<u8> TextBytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

void LamRecordSeeds() {
    WriteLam("lams", 0,
             TextBytes("global:version:4.5.0\nmanaged:hpxp\nmanage_incomplete:hitachi\nunmanaged:ess\n"
                       "managed:generic:HP:OPEN\nmanaged:omnivar\n"));
    WriteLam("excluded", 1, TextBytes("global:version:4.5.0\nhpxp:" + std::string(128, 'A') + "\n_ess:" +
                                      std::string(128, '0') + "\n"));
    std::vector<u8> hpxp(256, 0);
    // The additional length of INQUIRY data counts the bytes after byte 4: 91 + 5 makes 96 bytes.
    // The 28 characters copied next are vendor, product and revision in columns of 8, 16 and 4.
    hpxp[4] = 91;
    std::memcpy(hpxp.data() + 8, "HP      OPEN-V          0400", 28);
    // Three identification descriptors in a row, with the payload length in byte 3 of their
    // four-byte headers. The offsets follow from the lengths: 132 + 4 + 20 = 156 and 156 + 4 + 2 =
    // 162. A changed length moves the descriptors after it, so both have to be kept in step.
    for (u32 at : {132u, 156u, 162u}) {
        hpxp[at] = at == 162 ? 1 : 2;
        hpxp[at + 3] = at == 156 ? 2 : 20;
    }
    WriteLam("hpxp", 2, hpxp);
    std::vector<u8> corv(256 + 255, 0);
    corv[4] = 143;
    std::memcpy(corv.data() + 8, "QEL     CORVANITE       5670", 28);
    corv[0] = 1;
    corv[131] = 4;
    corv[135] = 8;
    WriteLam("corvanite-fallback", 2, corv);
}

// READ KEYS replies of two keys, one announcing 40 keys in a 30-key buffer, and a READ
// RESERVATION reply with a holder.
void PrReplySeeds() {
    // Lays out one input: 6 bytes for the target, then the reply with its 8-byte header and 8
    // bytes per key. The announced length is a separate argument, so a reply can claim more keys
    // than it carries.
    auto reply = [](u32 transferred, u16 room, u32 additional, u32 keys) {
        std::vector<u8> bytes(6 + 8 + 8 * keys, 0);
        std::memcpy(bytes.data(), &transferred, 4);
        std::memcpy(bytes.data() + 4, &room, 2);
        // SCSI lengths are big-endian: 320 becomes 00 00 01 40. The two numbers before the reply
        // are in native order, as the target reads them with memcpy.
        for (u32 i = 0; i < 4; i++) bytes[6 + 4 + i] = static_cast<u8>(additional >> (24 - 8 * i));
        for (u32 k = 0; k < keys; k++) bytes[6 + 8 + 8 * k] = 0x51, bytes[6 + 8 + 8 * k + 7] = static_cast<u8>(k);
        return bytes;
    };
    // Consistent numbers: 8 header bytes and two keys make the 24 transferred, and 16 is the
    // length of the keys alone.
    Write("fuzz_pr_reply", "two-keys", reply(24, 248, 16, 2));
    // The buffer of 248 bytes holds 8 + 30 * 8, while the announced 320 bytes stand for 40 keys.
    // The reader must stop at what arrived.
    Write("fuzz_pr_reply", "announces-40", reply(248, 248, 320, 30));
    // A reservation descriptor is 16 bytes long like two keys, so the same builder serves; its
    // first eight bytes are the holder's key.
    Write("fuzz_pr_reply", "reservation", reply(24, 24, 16, 2));
}

// A saved configuration with a record of each kind, as the library writes them.
void CustomSeeds() {
    // Both path records below use this same text and the same 128-digit id.
    std::string inquiry = "???C?ng???HPPSo_GA?_GCHQOSxSRtH^QTLBSsc_GA?oKB?p" + std::string(296, '?');
    std::string id(128, '0');
    // One record per line with fields between colons. Fields without a value stay as neighbouring
    // colons, because position alone tells what a field means. The path, volume and mpext_cfg
    // lines name Mp; their _aa forms name Mpaa. Keep the number of colons when editing a line.
    std::string text =
        "global:version:4.1.0:4.1.0\n"
        "path:harddisk1:harddisk1:port0\\path0\\tgt1\\lun0:0x1:2041180003190000:  0:1:0:0:0:0:1:0:1:0:5:0:0:0:0:"
        "0:0:0x0:0:00000000:" + inquiry + ":Mp:00019030014D:FA-7A:0001903001:0120:" + id + "::Corvanite:0:1::1\n"
        "path_aa:harddisk5:harddisk5:port0\\path0\\tgt3\\lun0:0x3:" + std::string(80, '0') +
        ":  0:1:0:0:0:0:3:0:1:0:7:0:0:0:0:0:0:0x0:0:30300000:" + inquiry + ":Mpaa:CL1A:00:434C31410000:0000:" + id +
        "::hpxp:0:1::1\n"
        "volume:2041180003190000:0000:3:700:1:1:10:0:0:harddisk0:0:0:Mp:00019030014D::::Corvanite:0::1:0:0:0\n"
        "volume_aa:" + std::string(80, '0') + ":41000000000000000000:0:0:1:1:28:0:0:harddisk4:0:0:Mpaa:CL1A::::hpxp:0::1:0:0:0\n"
        "adapter:  0:  0:port0\\path0:0x1:1:0:0:0:0\n"
        "arrPort_aa:30300000:30300000:17:HP      :OPEN-V          :434C3141000000000000000000000000:00:hpxp\n"
        "mpext_cfg:unused:Mp:1:\n"
        "mpext_cfg_aa:unused:Mpaa:1:hpxp\n";
    Write("fuzz_torvcli_custom", "custom", TextBytes(text));
    // A much shorter text with an older version number in its first line and a corvport record, a
    // kind that the text above does not have.
    Write("fuzz_torvcli_custom", "legacy", TextBytes("global:version:3.8.1\ncorvport:1:2\n"));
}

void NetworkSeeds() {
    // The folder is fixed when the program is built. The iterator throws if it cannot be opened,
    // which ends the run.
    for (const fs::directory_entry& file : fs::directory_iterator(TORV_NETWORKS_DIR)) {
        std::ifstream in(file.path(), std::ios::binary);
        // The parentheses around the first argument keep this from being parsed as a function
        // declaration. Stream buffer iterators take the raw bytes, white space included.
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Write("fuzz_sim_network", file.path().filename().string(), bytes);
    }
}

// What each controller of the simulated dual-controller arrays answers, one seed per path.
void HphsxSeeds() {
    // Works on a network of its own, with no machine booted, and destroys it at the end.
    SimNetworkDesc desc;
    SimHphsxNetwork(&desc);
    std::string error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    u32 host = SimAddInitiator(net, "seeds");
    for (const SimPathInfo& path : SimListPaths(net)) {
        // Takes the paths of a single initiator; the commands themselves are sent as the host
        // added above.
        if (path.Initiator != 0) continue;
        FuzzHphsxInput in{};
        auto inquiry = [&](u8 evpd, u8 page, u8* out) {
            // INQUIRY with an allocation length of 255 in bytes 3 and 4. That fills the two page
            // fields exactly and leaves the last byte of the 256-byte standard data zero.
            const u8 cdb[6] = {0x12, evpd, page, 0, 0xFF, 0};
            TorvTargetResult result;
            SimExecute(net, host, path.Array, path.Port, path.Lun, cdb, sizeof cdb, out, 255, TORV_TARGET_DATA_IN,
                       &result);
        };
        inquiry(0, 0, in.Inquiry);
        inquiry(1, 0x80, in.UnitSerialPage);
        inquiry(1, 0x83, in.IdentificationPage);
        // The field is big-endian, so the number goes into the second byte and the first stays
        // zero.
        in.Lun[1] = (u8)path.LunId;
        std::vector<u8> bytes(reinterpret_cast<const u8*>(&in), reinterpret_cast<const u8*>(&in) + sizeof in);
        Write("fuzz_mpap_hphsx", path.Name, bytes);
    }
    SimDestroyNetwork(net);
}

// The system-call replies target's inputs: a call, the microcode level's low byte, options
// (bit 0: the format-6 CRCs made right), the extended buffer's size, then replies each with a
// 2-byte length: a format-6 answer of two records, a legacy one, a synchronous inline answer.
void AppendReply(std::vector<u8>* input, const std::vector<u8>& reply) {
    // High byte first: the 176 bytes of Format6Records are announced as 00 B0. Two bytes limit a
    // reply to 65535.
    input->push_back(static_cast<u8>(reply.size() >> 8));
    input->push_back(static_cast<u8>(reply.size()));
    input->insert(input->end(), reply.begin(), reply.end());
}

std::vector<u8> Format6Records() {
    // An 8-byte head, the answer's own 8 bytes, 32 bytes of header and two records of 0x40 bytes:
    // 176 in all.
    std::vector<u8> reply(8 + 8 + 32 + 2 * 0x40, 0);
    u8* r = reply.data() + 8;
    std::memcpy(reply.data(), "QEL", 3);
    reply[3] = 4;
    r[3] = 6;
    // Counts what follows the answer's first 8 bytes: 32 + 128 = 160. It has to change together
    // with the number or size of the records.
    TulPut16(r + 6, 32 + 2 * 0x40);
    TulPut32(r + 20, 1);
    TulPut32(r + 24, 2);
    TulPut32(r + 28, 0x40);
    TulPut32(r + 36, 2);
    // The records start at 8 + 32 = 40 and hold the numbers 0 to 127, so their contents show where
    // a byte came from. No CRC is stored here; the inputs built from this reply set the option
    // that has the target put them right.
    for (u32 i = 0; i < 2 * 0x40; i++) r[40 + i] = static_cast<u8>(i);
    return reply;
}

std::vector<u8> LegacyRecords() {
    // The answer alone: a 16-byte head and two records of 0x40 bytes, 144 in total.
    u32 n = 16 + 2 * 0x40;
    // A 16-byte reply head before the answer and 4 bytes for the checksum after it: 164.
    std::vector<u8> reply(16 + n + 4, 0);
    std::memcpy(reply.data(), "QEL", 3);
    reply[3] = 4;
    // Counts everything behind the first 8 bytes: 164 - 8 = 156, which is n + 12.
    TulPut16(reply.data() + 6, n + 12);
    reply[8] = 0x17;
    TulPut16(reply.data() + 10, 0x101);
    reply[12] = 3;
    TulPut16(reply.data() + 14, n);
    u8* answer = reply.data() + 16;
    TulPut16(answer, 2);
    TulPut16(answer + 2, 0x40);
    TulPut16(answer + 6, 2);
    u32 sum = 0;
    // Stores the byte and adds it in one expression; the loop below adds the 16 head bytes, which
    // must be final by then. Records and head come to 10176 + 68 = 10244, or 0x2804, so the last
    // byte of the reply becomes 0x04.
    for (u32 i = 16; i < n; i++) sum += answer[i] = static_cast<u8>(i);
    for (u32 i = 0; i < 16; i++) sum += answer[i];
    reply[16 + n + 3] = static_cast<u8>(sum);
    return reply;
}

void TulReplySeeds() {
    const u32 kCalls = 13;
    // Pairs every call number from 0 to 12 with both reply formats, so that decoders also meet
    // answers in a format or shape not meant for them.
    for (u32 call = 0; call < kCalls; call++) {
        // The third byte asks for corrected CRCs, which the format-6 reply needs; the legacy input
        // leaves it 0, since its checksum is already computed.
        std::vector<u8> f6 = {static_cast<u8>(call), 0x69, 1, 0, 0};
        AppendReply(&f6, Format6Records());
        Write("fuzz_tul_replies", "format6-" + std::to_string(call), f6);
        std::vector<u8> legacy = {static_cast<u8>(call), 0x66, 0, 0x10, 0};
        AppendReply(&legacy, LegacyRecords());
        Write("fuzz_tul_replies", "legacy-" + std::to_string(call), legacy);
    }
    // 88 bytes precede the inline data, and 14 is the length of its text. The same 14 is stored at
    // offset 22, so a different text needs three changes.
    std::vector<u8> sync(88 + 14, 0);
    sync[3] = 4;
    sync[8] = 0x17;
    TulPut16(sync.data() + 22, 14);
    std::memcpy(sync.data() + 88, "INLINE F0 DONE", 14);
    std::vector<u8> input = {11, 0x66, 0, 0, 0};
    AppendReply(&input, sync);
    Write("fuzz_tul_replies", "sync-inline", input);
}

// The KTUL commands target's inputs: each command with a request for two entries.
void KtulSeeds() {
    for (u8 command = 0; command < 12; command++) {
        // Three leading bytes with the command first, the raw sys_parms record, then two closing
        // bytes. The only difference between the twelve files is the command number.
        std::vector<u8> input = {command, 0, 0};
        sys_parms parms{};
        parms.entry_count = 2;
        std::vector<u8> bytes = Bytes(parms);
        input.insert(input.end(), bytes.begin(), bytes.end());
        input.push_back(1);
        input.push_back(0);
        Write("fuzz_ktul_commands", "cmd-" + std::to_string(command), input);
    }
}

// Mpap's commands: its array view (a kind-9 volume id at +24), deferred export, the module and
// excluded-device records, the log mask and the trace dump.
void MpapSeeds() {
    const char* target = "fuzz_mpap_iocmd";
    // Like the other records here, built by offset in a zeroed buffer instead of from a struct, so
    // sizes and positions must be kept in step with the driver by hand.
    std::vector<u8> view(176, 0);
    view[24] = 9;
    WriteIocmd(target, 263, view);
    WriteIocmd(target, 264, {});
    std::vector<u8> state(68, 0);
    // Five letters at offset 4; the byte after them is zero already and ends the name.
    std::memcpy(state.data() + 4, "hphsx", 5);
    WriteIocmd(target, 60, state);
    WriteIocmd(target, 64, state);
    WriteIocmd(target, 61, std::vector<u8>(120, 0));
    // The device id starts at byte 72 and takes the remaining 64 bytes. Its fields are written
    // relative to that start, and the 9 at +24 is the same volume id kind as in the view above.
    std::vector<u8> excluded(136, 0);
    std::memcpy(excluded.data() + 4, "hphsx", 5);
    std::memcpy(excluded.data() + 72 + 4, "Mpap", 4);
    excluded[72 + 20] = 1;
    excluded[72 + 24] = 9;
    WriteIocmd(target, 70, excluded);
    WriteIocmd(target, 71, std::vector<u8>(136, 0));
    WriteIocmd(target, 72, std::vector<u8>(4, 0));
    WriteIocmd(target, 73, std::vector<u8>(4, 0));
    WriteIocmd(target, 17, std::vector<u8>(4120, 0));
    WriteIocmd(target, 50, std::vector<u8>(48, 0));
    // The module flag of the settings, for the module named and for every module.
    MpExtMode ext{};
    // Starts from the settings in force, so that only the module name and the two flags below
    // differ from what the driver reports.
    VyreIocmd("Mpap", MP_IOCMD_GET_EXT_MODE, &ext, sizeof ext);
    std::memcpy(ext.lamName, "hphsx", 6);
    ext.lamApply = 1;
    ext.noDeadPathTests = 1;
    WriteIocmd(target, MP_IOCMD_SET_EXT_MODE, Bytes(ext));
    // The count of 4 includes the terminator, which matters here: without it the rest of the
    // earlier name would show and the field would read allsx.
    std::memcpy(ext.lamName, "all", 4);
    WriteIocmd(target, MP_IOCMD_GET_EXT_MODE, Bytes(ext));
    WriteIocmd(target, MP_IOCMD_SET_EXT_MODE, Bytes(ext));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    // Has to come before the first seed function, as they all write below this folder.
    gRoot = argv[1];
    // The process has one machine at a time, so a seed function that talks to drivers must stand
    // between the boot that loads them and the matching shutdown.
    FuzzMachineBoot();
    MpSeeds("Mp", "fuzz_mp_iocmd");
    JwSeeds();
    VyreSeeds();
    VarxSeeds();
    TulInquirySeeds();
    KtulSeeds();
    TulReplySeeds();
    // Needs the machine still running: the number of its native disks decides how many per-disk
    // seeds are made.
    HostRequestSeeds(static_cast<u32>(TorvMachineNatives().size()));
    TorvMachineShutdown();
    FuzzMachineBootLam();
    MpSeeds("Mpaa", "fuzz_mpaa_iocmd");
    LamSeeds();
    TorvMachineShutdown();
    FuzzMachineBootMpm();
    MpSeeds("Mpm", "fuzz_mpm_iocmd");
    MpmSeeds();
    TorvMachineShutdown();
    // Writes a new registry file, and the one made for the Mpaa machine is removed on the way;
    // that machine has been shut down by then.
    FuzzMachineBootMpap();
    MpSeeds("Mpap", "fuzz_mpap_iocmd");
    MpapSeeds();
    TorvMachineShutdown();
    FuzzMachineBootCg();
    CgSeeds();
    TorvMachineShutdown();
    // The remaining functions build their seeds from constants, files or a network of their own
    // and need no booted machine.
    CoinstSeeds();
    PrReplySeeds();
    NetworkSeeds();
    HphsxSeeds();
    LamRecordSeeds();
    CustomSeeds();
    return 0;
}
