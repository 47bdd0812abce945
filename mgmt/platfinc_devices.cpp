// The platform layer's device-installation steps of managing and unmanaging one array device:
// pseudo disks removed, the native disks behind them disabled and marked with zqInstallState, and
// later every marked disk enabled again. A mark is written only for a disk whose disable
// succeeded, so re-enabling never touches a disk this layer did not disable.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bin_encode.h"
#include "libmp_snapshot.h"
#include "platfinc.h"
#include "win32/win_base.h"

namespace {

// The walks below go through both classes, in this order.
const GUID* const kDeviceClasses[] = {&GUID_DEVINTERFACE_DISK, &GUID_DEVCLASS_DISKDRIVE};

const char kRebootWarning[] =
    "\nWarning: management of this device will be fully disabled\nupon reboot, or after closing all applications "
    "using the\ndevice and issuing another torvcli unmanage.\n";

// The callback is read once into a local, so the pointer tested is the pointer called. With no
// callback set, the message is dropped.
template <typename... Args>
void Print(const char* format, Args... args) {
    LibmpPrintFunc print = LibmpPrintCallback();
    if (print != nullptr)
        print(LibmpPrintContext(), format, args...);
}

// The callers here treat 0 as success, so a failure that left no error code still has to give a
// nonzero status. A disable that only waits for a reboot may leave the last error at 0, and then
// 0x0EBAD009 is reported.
u32 LastErrorOr(u32 fallback) {
    DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

// Calls visit(set, device, objectName) for every device of the class; false when the class cannot
// be listed. visit answers false to end the walk.
template <typename Visit>
bool EachDevice(const GUID* guid, Visit visit) {
    // DIGCF_PRESENT limits the set to devices present in the system now. Failure is
    // INVALID_HANDLE_VALUE, not NULL, and a set that was opened must be destroyed at the end.
    HDEVINFO set = SetupDiGetClassDevsA(guid, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVINFO_DATA device{};
    // SetupAPI rejects the structure unless its size is filled in first.
    device.cbSize = sizeof device;
    bool going = true;
    // The enumeration call answers false past the last index, which ends the loop. The same
    // structure is refilled each round, so a visitor must not keep the pointer.
    for (DWORD index = 0; going && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        DWORD type = 0;
        // A device without an object name is passed over and the walk goes on. The name is freed
        // right after the visit, so a visitor that needs it later must copy it.
        BYTE* name = PlatfGetDeviceProperty(set, &device, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, &type);
        if (name != nullptr)
            going = visit(set, &device, reinterpret_cast<const char*>(name));
        std::free(name);
    }
    SetupDiDestroyDeviceInfoList(set);
    // Also true for a class with no devices and for a walk that visit ended early. A visitor that
    // stops for a reason has to report it through its own captured variable.
    return true;
}

bool IsPseudo(const char* name) { return std::strstr(name, PLATF_PSEUDO_MARK) != nullptr; }

// A pseudo disk whose array module names it by the id.
bool IsPseudoOf(const char* name, const UlkDeviceId* id) {
    UlkDeviceId named;
    // The tests run in this order because named is filled in only when LibmpDeviceExtId gives 0.
    // The comparison then covers the whole structure, so two ids that differ in any byte do not
    // match.
    return IsPseudo(name) && LibmpDeviceExtId(name, &named, nullptr) == 0 && std::memcmp(&named, id, sizeof named) == 0;
}

bool ChangeState(HDEVINFO set, SP_DEVINFO_DATA* device, DI_FUNCTION function, SP_CLASSINSTALL_HEADER* params,
                 DWORD size) {
    // The parameters must be attached to the device before the installer runs, since the installer
    // reads them from there.
    if (!SetupDiSetClassInstallParamsA(set, device, params, size) || !SetupDiCallClassInstaller(function, set, device))
        return false;
    SP_DEVINSTALL_PARAMS_A install{};
    install.cbSize = sizeof install;
    // The installer can succeed and still leave the change pending, which shows only in the flags
    // read back here. Flags that cannot be read count as a failed change.
    return SetupDiGetDeviceInstallParamsA(set, device, &install) && (install.Flags & DI_NEEDREBOOT) == 0;
}

bool PropertyChange(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD state) {
    // The header carries its own size, not that of the whole structure; the whole size goes to
    // ChangeState separately. DICS_FLAG_GLOBAL makes the change in all hardware profiles.
    SP_PROPCHANGE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, state, DICS_FLAG_GLOBAL, 0};
    return ChangeState(set, device, DIF_PROPERTYCHANGE, &params.ClassInstallHeader, sizeof params);
}

// Disables a native disk and marks it: 0, or the error of the first failing step.
u32 DisableAndMark(HDEVINFO set, SP_DEVINFO_DATA* device) {
    // A disable that waits for a reboot also counts as failed, so the disk gets no mark.
    if (!PlatfDisableDevice(set, device)) {
        Print(kRebootWarning);
        return LastErrorOr(PLATF_NOT_UNDONE);
    }
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_SET_VALUE);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
        return LastErrorOr(PLATF_NOT_UNDONE);
    HKEY mark = nullptr;
    // The mark is a subkey holding a DWORD of the same name with the value 1, and Marked looks for
    // both. An existing subkey is simply opened, so marking a disk twice does no harm.
    LSTATUS result = RegCreateKeyExA(key, PLATF_INSTALL_STATE, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &mark, nullptr);
    if (result == ERROR_SUCCESS) {
        const DWORD marked = 1;
        result = RegSetValueExW(mark, u"" PLATF_INSTALL_STATE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&marked),
                                sizeof marked);
        RegCloseKey(mark);
    }
    RegCloseKey(key);
    // Registry calls return their error directly, so GetLastError is not consulted here.
    return static_cast<u32>(result);
}

// The native-path id of the path a disk's SCSI address names: false when it names none.
bool NativeIdAt(const char* objectName, UlkDeviceId* native) {
    char* address = nullptr;
    if (PlatfGetScsiAddressName(objectName, &address) != 1)
        return false;
    int port, path, target, lun;
    bool named = std::strstr(address, "port") != nullptr &&
                 std::sscanf(address, "port%d\\path%d\\tgt%d\\lun%d", &port, &path, &target, &lun) == 4;
    // Port and path share one 16-bit word, the port in the low byte and the path above it. For
    // "port2\path1\tgt3\lun0" that is 2 + 256 * 1 = 258, or 0x0102, with target 3 and lun 0.
    if (named)
        PlatfMakeNativeId(VYRE_BASE_EXTENSION_NAME, static_cast<u32>(port + 256 * path) & 0xFFFF,
                          static_cast<u64>(target) & 0xFFFF, static_cast<u64>(lun) & 0xFFFF, native);
    std::free(address);
    return named;
}

// The native disk a disk's SCSI address names, through the base's list for that path; "" when the
// address or the base does not name exactly one.
std::string NativeAt(const char* objectName) {
    UlkDeviceId id;
    if (!NativeIdAt(objectName, &id))
        return "";
    auto list = std::make_unique<VyreNativeDeviceList>();
    u32 status = 0;
    if (PlatfGetNativeDevices(&id, list.get(), &status) != LIBMP_OK || status != 0 || list->Count != 1)
        return "";
    return list->Devices[0].Name;
}

// NeedsReboot is kept apart from Refused because the callers may still go on after a refusal:
// disabling the native path can take the disk away, while a removal waiting for a reboot cannot be
// finished that way.
enum class Removal { Done, NeedsReboot, Refused };

Removal Remove(HDEVINFO set, SP_DEVINFO_DATA* device) {
    SP_REMOVEDEVICE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_REMOVE}, DI_REMOVEDEVICE_GLOBAL, 0};
    if (!SetupDiSetClassInstallParamsA(set, device, &params.ClassInstallHeader, sizeof params) ||
        !SetupDiCallClassInstaller(DIF_REMOVE, set, device))
        return Removal::Refused;
    SP_DEVINSTALL_PARAMS_A install{};
    install.cbSize = sizeof install;
    // When the flags cannot be read, nobody knows whether a reboot is due, so the removal is not
    // reported as done.
    if (!SetupDiGetDeviceInstallParamsA(set, device, &install))
        return Removal::Refused;
    return (install.Flags & DI_NEEDREBOOT) == 0 ? Removal::Done : Removal::NeedsReboot;
}

bool Listed(const VyreNativeDeviceList* list, const char* name) {
    // The count comes back from the driver, so it is also held to the capacity of the array.
    for (u32 i = 0; i < list->Count && i < VYRE_NATIVE_DEVICES_MAX; ++i)
        if (std::strcmp(list->Devices[i].Name, name) == 0)
            return true;
    return false;
}

// Disables and marks every native disk that names() accepts: the error of the last failure, 0, or
// 0x0EBAD002 when a class cannot be listed.
template <typename Names>
u32 DisableNatives(Names names, u32 status) {
    // The incoming status survives successful disables and is replaced only by a later failure.
    // Starting from 5, two successes leave 5, while a disable that fails with 32 gives 32. A class
    // that cannot be listed ends the work at once.
    for (const GUID* guid : kDeviceClasses) {
        bool listed = EachDevice(guid, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const char* name) {
            if (!IsPseudo(name) && names(name)) {
                u32 outcome = DisableAndMark(set, device);
                if (outcome != 0)
                    status = outcome;
            }
            // The walk goes on after a failure, so one stubborn disk does not keep the others from
            // being disabled.
            return true;
        });
        if (!listed)
            return 0x0EBAD002;
    }
    return status;
}

// 1 when the device carries this layer's mark.
bool Marked(HDEVINFO set, SP_DEVINFO_DATA* device, HKEY* key) {
    *key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_SET_VALUE);
    if (*key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE))
        return false;
    HKEY mark = nullptr;
    DWORD value = 0, size = sizeof value;
    // Both the subkey and a value of exactly 1 are required; a subkey without the value does not
    // count as a mark.
    bool marked = RegOpenKeyExA(*key, PLATF_INSTALL_STATE, 0, KEY_QUERY_VALUE, &mark) == ERROR_SUCCESS &&
                  RegQueryValueExA(mark, PLATF_INSTALL_STATE, nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                   &size) == ERROR_SUCCESS &&
                  value == 1;
    if (mark != nullptr)
        RegCloseKey(mark);
    // The device key stays open only when the answer is true. The caller then deletes the mark
    // through it and must close it.
    if (!marked)
        RegCloseKey(*key);
    return marked;
}

}  // namespace

BYTE* PlatfGetDeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* type) {
    DWORD size = 0;
    // This first call has no buffer and is expected to fail; it only fetches the size, so its
    // result is ignored. A size of 0 means there is nothing to read.
    SetupDiGetDeviceRegistryPropertyA(set, device, property, type, nullptr, 0, &size);
    if (size == 0)
        return nullptr;
    // The extra zeroed byte keeps text terminated even if the stored data is not: for 20 bytes of
    // data 21 are allocated and the last stays 0. The caller frees the buffer.
    auto* buffer = static_cast<BYTE*>(std::calloc(1, size + 1));
    if (buffer != nullptr && !SetupDiGetDeviceRegistryPropertyA(set, device, property, type, buffer, size, nullptr)) {
        std::free(buffer);
        buffer = nullptr;
    }
    return buffer;
}

// The caller owns the text only when the answer is 1. In the other two cases *text is NULL and
// there is nothing to free.
int PlatfGetScsiAddressName(const char* objectName, char** text) {
    *text = static_cast<char*>(std::calloc(1, LAM_SCSI_ADDRESS_TEXT_SIZE));
    if (*text == nullptr)
        return LIBMP_NO_MEMORY;
    if (LamGetScsiAddress(objectName, *text) != 0) {
        std::free(*text);
        *text = nullptr;
        return 0;
    }
    return 1;
}

LibmpStatus PlatfGetNativeDevices(const UlkDeviceId* id, VyreNativeDeviceList* list, u32* status) {
    // The list is both question and answer: it is cleared, given the id, and sent as the command's
    // buffer. Clearing it first keeps entries of an earlier query from being taken for this one's.
    std::memset(list, 0, sizeof *list);
    list->Id = *id;
    u32 answer = 0;
    // The status is always collected here, because PlatfIocmd without a status pointer turns a
    // nonzero status into 0, as if the command had not arrived. LIBMP_OK therefore says only that
    // it arrived, and callers must look at the status too.
    int reached = PlatfIocmd(VYRE_BASE_EXTENSION_NAME, VYRE_IOC_NATIVE_DEVICES, list, sizeof *list, &answer);
    if (status != nullptr)
        *status = answer;
    return reached == 1 ? LIBMP_OK : LIBMP_FAILED;
}

bool PlatfRemoveDevice(HDEVINFO set, SP_DEVINFO_DATA* device) { return Remove(set, device) == Removal::Done; }

bool PlatfDisableDevice(HDEVINFO set, SP_DEVINFO_DATA* device) { return PropertyChange(set, device, DICS_DISABLE); }
bool PlatfEnableDevice(HDEVINFO set, SP_DEVINFO_DATA* device) { return PropertyChange(set, device, DICS_ENABLE); }

LibmpStatus PlatfUnmanageDevice(const UlkDeviceId* id, u32* status) {
    u32 local;
    status = status != nullptr ? status : &local;
    // The list starts zeroed, so Count is 0 when no pseudo disk matches the id, and no native disk
    // is then disabled.
    auto list = std::make_unique<VyreNativeDeviceList>();
    u32 outcome = 0;
    bool asked = false, refused = false;
    for (const GUID* guid : kDeviceClasses) {
        bool listed = EachDevice(guid, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const char* name) {
            if (!IsPseudoOf(name, id))
                return true;
            // The natives are asked for while the volume's disk is still there to name them.
            if (!asked)
                PlatfGetNativeDevices(id, list.get(), &outcome);
            // Set even if the query failed, and kept across both classes: once a pseudo disk has
            // been removed, the question is not put again.
            asked = true;
            Removal removal = Remove(set, device);
            // A driver's disk over one of the volume's paths is not removed by itself: it goes when
            // its path is disabled below.
            if (removal == Removal::Refused && Listed(list.get(), NativeAt(name).c_str()))
                return true;
            // Any other refusal, or a wait for a reboot, ends everything before a native disk is
            // disabled, so the paths under a pseudo disk that is still there stay enabled.
            if (removal != Removal::Done) {
                Print(kRebootWarning);
                outcome = LastErrorOr(PLATF_NOT_UNDONE);
                refused = true;
                return false;
            }
            return true;
        });
        // EachDevice answers true for a walk that was cut short, so the stop has to be seen
        // through this flag.
        if (refused) {
            *status = outcome;
            return LIBMP_FAILED;
        }
        if (!listed)
            outcome = 0x0EBAD002;
    }
    if (list->Count > 0)
        outcome = DisableNatives([&](const char* name) { return Listed(list.get(), name); }, outcome);
    *status = outcome;
    return outcome != 0 ? LIBMP_FAILED : LIBMP_OK;
}

LibmpStatus PlatfManageDevice(const UlkDeviceId* id, u32* status) {
    u32 local;
    status = status != nullptr ? status : &local;
    // Tested before any device is touched, so a refused volume is left exactly as it was.
    if (PlatfInSnapshot(id)) {
        *status = LAM_ERR_BAD_ARGUMENT;
        return LIBMP_FAILED;
    }
    auto list = std::make_unique<VyreNativeDeviceList>();
    // Names are held as copies because list is overwritten by the query for the next pseudo disk.
    std::vector<std::string> removed;  // the native disks of the pseudo disks taken away
    u32 outcome = 0;
    for (const GUID* guid : kDeviceClasses) {
        bool listed = EachDevice(guid, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const char* name) {
            UlkDeviceId native;
            if (!IsPseudoOf(name, id) || !NativeIdAt(name, &native))
                return true;
            // The question uses the id of the one path in the disk's SCSI address, not the
            // volume's id as in PlatfUnmanageDevice, so a single native disk is the expected
            // answer.
            PlatfGetNativeDevices(&native, list.get(), &outcome);
            // A disk over that one path that is not removed by itself (a driver's disk over the
            // path) goes when the path is disabled below; one that waits for a reboot stays.
            if (list->Count == 1) {
                if (Remove(set, device) != Removal::NeedsReboot)
                    removed.push_back(list->Devices[0].Name);
                else
                    outcome = LastErrorOr(PLATF_NOT_UNDONE);
            }
            return true;
        });
        if (!listed) {
            *status = 0x0EBAD002;
            return LIBMP_FAILED;
        }
    }
    // Native disks are disabled only after both classes have been walked, when the names are
    // complete. A name recorded twice does no harm, since the names are only compared.
    outcome = DisableNatives(
        [&](const char* name) {
            for (const std::string& native : removed)
                if (!native.empty() && native == name)
                    return true;
            return false;
        },
        outcome);
    *status = outcome;
    return outcome != 0 ? LIBMP_FAILED : LIBMP_OK;
}

LibmpStatus PlatfReenableDevices(u32* status) {
    u32 local;
    status = status != nullptr ? status : &local;
    u32 outcome = 0;
    // Native disks first, so that the pseudo disks over them can come back.
    for (bool pseudo : {false, true}) {
        for (const GUID* guid : kDeviceClasses) {
            bool listed = EachDevice(guid, [&](HDEVINFO set, SP_DEVINFO_DATA* device, const char* name) {
                HKEY key;
                // The kind is tested first, so no registry key is opened for a disk that belongs
                // to the other round. After Marked gives true, the key is open and is closed
                // below.
                if (IsPseudo(name) != pseudo || !Marked(set, device, &key))
                    return true;
                // The mark goes only after the enable succeeded. A disk that could not be enabled
                // keeps it, and the next call finds and tries that disk again.
                if (PlatfEnableDevice(set, device))
                    outcome = static_cast<u32>(RegDeleteKeyA(key, PLATF_INSTALL_STATE));
                else
                    outcome = LastErrorOr(PLATF_NOT_UNDONE);
                RegCloseKey(key);
                return true;
            });
            if (!listed) {
                *status = outcome;
                return LIBMP_FAILED;
            }
        }
    }
    *status = outcome;
    return outcome != 0 ? LIBMP_FAILED : LIBMP_OK;
}

// ---- The pseudo disks the snapshot does not hold ----------------------------------------------
namespace {

#define PLATF_NEW_NAME_SIZE 260u
#define PLATF_UNKNOWN_DISK 99999u

struct NewDevices {
    char** Names = nullptr;
    u32 Count = 0;
};
// Owns the array and texts that PlatfListNewDevices hands out. Callers only borrow them, until
// PlatfFreeDeviceNames or a later listing frees them.
NewDevices gNewDevices;

bool InPathRecords(const StrList& paths, const char* address) {
    for (u32 i = 0; i < paths.Count; ++i)
        if (LibmpRecordFieldEquals(paths.Items[i], 3, address) == 1)
            return true;
    return false;
}

}  // namespace

// May be called repeatedly or before any listing: the count is then 0 and freeing NULL does
// nothing.
int PlatfFreeDeviceNames(void) {
    for (u32 i = 0; i < gNewDevices.Count; ++i)
        std::free(gNewDevices.Names[i]);
    std::free(gNewDevices.Names);
    gNewDevices = NewDevices{};
    return 1;
}

// Reports pseudo disks whose SCSI address is in no path record of the snapshot. They are gathered
// first by object name, and then turned into harddisk names.
LibmpStatus PlatfListNewDevices(char*** devices, u32* count) {
    if (devices == nullptr || count == nullptr)
        return LIBMP_INVALID_PARAMETER;
    StrList lists[2] = {};
    if (LibmpCopyRecordLists(lists, 2, 0) == 0)
        return LIBMP_FAILED;
    std::vector<std::string> found;
    for (const GUID* guid : kDeviceClasses) {
        bool listed = EachDevice(guid, [&](HDEVINFO, SP_DEVINFO_DATA*, const char* name) {
            UlkDeviceId id;
            char* address = nullptr;
            // The address query comes last, so leaving here never drops an allocated text; it is
            // allocated only when all three tests pass.
            if (!IsPseudo(name) || LibmpDeviceExtId(name, &id, nullptr) != 0 ||
                PlatfGetScsiAddressName(name, &address) != 1)
                return true;
            if (!InPathRecords(lists[LIBMP_LIST_PATHS], address))
                found.push_back(name);
            std::free(address);
            return true;
        });
        if (!listed) {
            LibmpFreeLists(lists, 2);
            return LIBMP_FAILED;
        }
    }
    LibmpFreeLists(lists, 2);
    // The previous list is freed only now, so a failure up to this point leaves the array handed
    // out earlier usable.
    PlatfFreeDeviceNames();
    // One slot more than needed avoids a zero-size allocation and leaves a NULL after the last
    // name: three disks take four slots.
    gNewDevices.Names = static_cast<char**>(std::calloc(found.size() + 1, sizeof(char*)));
    if (gNewDevices.Names == nullptr)
        return LIBMP_NO_MEMORY;
    for (const std::string& name : found) {
        // Preset because the result of the call below is not checked; if it stores no number, the
        // name becomes harddisk99999.
        u32 number = PLATF_UNKNOWN_DISK;
        LamGetDeviceNumber(name.c_str(), &number);
        char* text = static_cast<char*>(std::calloc(1, PLATF_NEW_NAME_SIZE));
        if (text == nullptr)
            break;
        std::snprintf(text, PLATF_NEW_NAME_SIZE, "harddisk%u", number);
        // The count grows only with a stored text, so PlatfFreeDeviceNames frees exactly the
        // filled slots.
        gNewDevices.Names[gNewDevices.Count++] = text;
    }
    *devices = gNewDevices.Names;
    *count = gNewDevices.Count;
    return LIBMP_OK;
}

bool PlatfInSnapshot(const UlkDeviceId* id) {
    // The 40 bytes from Kind onward become 80 hex digits, and the last character is for the
    // terminator. Field 5 of the path records is compared with this text.
    char text[81];
    HexEncode(reinterpret_cast<const u8*>(id) + offsetof(UlkDeviceId, Kind), 40, text);
    StrList lists[2] = {};
    if (LibmpCopyRecordLists(lists, 2, 0) == 0)
        return false;
    bool known = false;
    for (u32 i = 0; !known && i < lists[LIBMP_LIST_PATHS].Count; ++i)
        known = LibmpRecordFieldEquals(lists[LIBMP_LIST_PATHS].Items[i], 5, text) == 1;
    LibmpFreeLists(lists, 2);
    return known;
}
