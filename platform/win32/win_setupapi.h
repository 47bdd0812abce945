// The SetupAPI part of the stand-in user mode: device information sets holding devices with
// their hardware ids, install parameters and driver lists; the co-installer protocol
// (SetupDiCallClassInstaller) with the default actions; an installation that runs the
// device-installation functions in Windows' order; failures injectable per call; and sets of
// the host's own devices, listed and changed (removed, disabled, enabled) over the control device.
//
// What stands in for the INF search: each device is added with the drivers its class and
// compatible lists are built from, each with its provider, description and rank.
#pragma once

#include <string>
#include <vector>

#include "win32/win_registry.h"
#include "win32/win_types.h"

typedef void* HDEVINFO;
typedef UINT DI_FUNCTION;

// Device-installation function codes.
enum : DI_FUNCTION {
    DIF_SELECTDEVICE = 0x01,
    DIF_INSTALLDEVICE = 0x02,
    DIF_ASSIGNRESOURCES = 0x03,
    DIF_PROPERTIES = 0x04,
    DIF_REMOVE = 0x05,
    DIF_FIRSTTIMESETUP = 0x06,
    DIF_FOUNDDEVICE = 0x07,
    DIF_SELECTCLASSDRIVERS = 0x08,
    DIF_VALIDATECLASSDRIVERS = 0x09,
    DIF_INSTALLCLASSDRIVERS = 0x0A,
    DIF_CALCDISKSPACE = 0x0B,
    DIF_DESTROYPRIVATEDATA = 0x0C,
    DIF_VALIDATEDRIVER = 0x0D,
    DIF_MOVEDEVICE = 0x0E,
    DIF_DETECT = 0x0F,
    DIF_INSTALLWIZARD = 0x10,
    DIF_DESTROYWIZARDDATA = 0x11,
    DIF_PROPERTYCHANGE = 0x12,
    DIF_ENABLECLASS = 0x13,
    DIF_DETECTVERIFY = 0x14,
    DIF_INSTALLDEVICEFILES = 0x15,
    DIF_UNREMOVE = 0x16,
    DIF_SELECTBESTCOMPATDRV = 0x17,
    DIF_ALLOW_INSTALL = 0x18,
    DIF_REGISTERDEVICE = 0x19,
    DIF_NEWDEVICEWIZARD_PRESELECT = 0x1A,
    DIF_NEWDEVICEWIZARD_SELECT = 0x1B,
    DIF_NEWDEVICEWIZARD_PREANALYZE = 0x1C,
    DIF_NEWDEVICEWIZARD_POSTANALYZE = 0x1D,
    DIF_NEWDEVICEWIZARD_FINISHINSTALL = 0x1E,
    DIF_UNUSED1 = 0x1F,
    DIF_INSTALLINTERFACES = 0x20,
    DIF_DETECTCANCEL = 0x21,
    DIF_REGISTER_COINSTALLERS = 0x22,
    DIF_ADDPROPERTYPAGE_ADVANCED = 0x23,
    DIF_ADDPROPERTYPAGE_BASIC = 0x24,
    DIF_RESERVED1 = 0x25,
    DIF_TROUBLESHOOTER = 0x26,
    DIF_POWERMESSAGEWAKE = 0x27,
};

// SetupAPI error codes.
enum : DWORD {
    ERROR_NO_DRIVER_SELECTED = 0xE0000203,
    ERROR_DI_POSTPROCESSING_REQUIRED = 0xE0000226,
    ERROR_NO_COMPAT_DRIVERS = 0xE0000228,
    ERROR_NO_SUCH_DEVINST = 0xE000020B,
    ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215,
};

enum : DWORD {
    SPDRP_HARDWAREID = 0x00000001,
    SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 0x0000000E,
    SPDIT_CLASSDRIVER = 0x00000001,
    SPDIT_COMPATDRIVER = 0x00000002,
    DI_COMPAT_FROM_CLASS = 0x00080000,  // build the compatible list from the class list
};

#define LINE_LEN 256

// Sets of the host's devices.
enum : DWORD {
    DIGCF_DEFAULT = 0x01,
    DIGCF_PRESENT = 0x02,
    DIGCF_ALLCLASSES = 0x04,
    DIGCF_PROFILE = 0x08,
    DIGCF_DEVICEINTERFACE = 0x10,
};

// Install-parameter flags.
enum : DWORD {
    DI_NEEDRESTART = 0x00000080,
    DI_NEEDREBOOT = 0x00000100,
    DI_CLASSINSTALLPARAMS = 0x00100000,
};

// Class-install parameters of DIF_REMOVE and DIF_PROPERTYCHANGE.
enum : DWORD {
    DI_REMOVEDEVICE_GLOBAL = 0x1,
    DI_REMOVEDEVICE_CONFIGSPECIFIC = 0x2,
    DICS_ENABLE = 1,
    DICS_DISABLE = 2,
    DICS_PROPCHANGE = 3,
    DICS_START = 4,
    DICS_STOP = 5,
    DICS_FLAG_GLOBAL = 0x1,
    DICS_FLAG_CONFIGSPECIFIC = 0x2,
    DICS_FLAG_CONFIGGENERAL = 0x4,
    DIREG_DEV = 1,
    DIREG_DRV = 2,
    DIREG_BOTH = 4,
};

// The two device classes whose sets list the host's devices: the disk interface lists the disks
// the drivers export (pseudo disks), the disk-drive class the native paths. Each device is in
// one set, so a pass over both classes meets it once.
inline constexpr GUID GUID_DEVINTERFACE_DISK = {0x53f56307, 0xb6bf, 0x11d0,
                                                {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
inline constexpr GUID GUID_DEVCLASS_DISKDRIVE = {0x4d36e967, 0xe325, 0x11ce,
                                                 {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
};
static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8);
static_assert(offsetof(SP_CLASSINSTALL_HEADER, InstallFunction) == 4);

struct SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
};
static_assert(sizeof(SP_REMOVEDEVICE_PARAMS) == 16);
static_assert(offsetof(SP_REMOVEDEVICE_PARAMS, Scope) == 8);
static_assert(offsetof(SP_REMOVEDEVICE_PARAMS, HwProfile) == 12);

struct SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
};
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20);
static_assert(offsetof(SP_PROPCHANGE_PARAMS, StateChange) == 8);
static_assert(offsetof(SP_PROPCHANGE_PARAMS, Scope) == 12);
static_assert(offsetof(SP_PROPCHANGE_PARAMS, HwProfile) == 16);

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(offsetof(SP_DEVINFO_DATA, ClassGuid) == 4);
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == 20);
static_assert(offsetof(SP_DEVINFO_DATA, Reserved) == 24);

struct SP_DEVINSTALL_PARAMS_A {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    void* InstallMsgHandler;
    void* InstallMsgHandlerContext;
    HANDLE FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    CHAR DriverPath[MAX_PATH];
};
static_assert(sizeof(SP_DEVINSTALL_PARAMS_A) == 320);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_A, Flags) == 4);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_A, hwndParent) == 16);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_A, ClassInstallReserved) == 48);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_A, DriverPath) == 60);

// The version-2 record; a caller may give the version-1 size, which ends before DriverDate.
struct SP_DRVINFO_DATA_A {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    CHAR Description[LINE_LEN];
    CHAR MfgName[LINE_LEN];
    CHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    DWORDLONG DriverVersion;
};
static_assert(sizeof(SP_DRVINFO_DATA_A) == 800);
static_assert(offsetof(SP_DRVINFO_DATA_A, Reserved) == 8);
static_assert(offsetof(SP_DRVINFO_DATA_A, Description) == 16);
static_assert(offsetof(SP_DRVINFO_DATA_A, MfgName) == 272);
static_assert(offsetof(SP_DRVINFO_DATA_A, ProviderName) == 528);
static_assert(offsetof(SP_DRVINFO_DATA_A, DriverDate) == 784);
static_assert(offsetof(SP_DRVINFO_DATA_A, DriverVersion) == 792);
#define SP_DRVINFO_DATA_V1_A_SIZE offsetof(SP_DRVINFO_DATA_A, DriverDate)

struct SP_DRVINSTALL_PARAMS {
    DWORD cbSize;
    DWORD Rank;
    DWORD Flags;
    DWORD_PTR PrivateData;
    DWORD Reserved;
};
static_assert(sizeof(SP_DRVINSTALL_PARAMS) == 32);
static_assert(offsetof(SP_DRVINSTALL_PARAMS, Rank) == 4);
static_assert(offsetof(SP_DRVINSTALL_PARAMS, PrivateData) == 16);

struct COINSTALLER_CONTEXT_DATA {
    BOOL PostProcessing;
    DWORD InstallResult;  // the default action's result, in post-processing
    void* PrivateData;
};
static_assert(sizeof(COINSTALLER_CONTEXT_DATA) == 16);
static_assert(offsetof(COINSTALLER_CONTEXT_DATA, PrivateData) == 8);

// A co-installer's entry: NO_ERROR to go on, ERROR_DI_POSTPROCESSING_REQUIRED to be called
// again after the default action, any other code ends the function with that error.
typedef DWORD (*TorvCoInstallerProc)(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* device,
                                     COINSTALLER_CONTEXT_DATA* context);

extern "C" {
// The class GUID is copied into every device's SP_DEVINFO_DATA.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);
// Sends DIF_DESTROYPRIVATEDATA for each device, then unloads the set's co-installers.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// SPDRP_HARDWAREID only: ERROR_INSUFFICIENT_BUFFER with *requiredSize when the buffer is too
// small (or NULL), ERROR_INVALID_DATA when the device has no such property, ERROR_NO_SUCH_DEVINST
// for a host device that was removed.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* regType,
                                       BYTE* buffer, DWORD bufferSize, DWORD* requiredSize);
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DEVINSTALL_PARAMS_A* params);
BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DEVINSTALL_PARAMS_A* params);
// Builds the list from the drivers the device was added with; a built list is kept as it is.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD driverType);
// ERROR_NO_MORE_ITEMS past the end of the list, or when the list is not built.
BOOL SetupDiEnumDriverInfoA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD driverType, DWORD index,
                            SP_DRVINFO_DATA_A* driver);
BOOL SetupDiGetDriverInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_A* driver,
                                    SP_DRVINSTALL_PARAMS* params);
BOOL SetupDiSetDriverInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_A* driver,
                                    SP_DRVINSTALL_PARAMS* params);
// Calls the set's co-installers in the order they were added, then the default action, then
// the co-installers that asked for post-processing in reverse order.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* device);

// The host's devices of one class (GUID_DEVINTERFACE_DISK or GUID_DEVCLASS_DISKDRIVE; any other
// class gives an empty set), asked of the host over the control device: a disabled native path
// is present too. Flags other than DIGCF_PRESENT and DIGCF_PROFILE, or an enumerator, fail with
// ERROR_INVALID_FLAGS; a host that cannot be reached with the control device's error. Answers
// INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
// ERROR_NO_MORE_ITEMS past the last device.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
// SPDRP_PHYSICAL_DEVICE_OBJECT_NAME of a host device only (REG_SZ, the terminator counted), with
// the answers of the wide form.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* regType,
                                       BYTE* buffer, DWORD bufferSize, DWORD* requiredSize);
// The parameters of DIF_REMOVE (SP_REMOVEDEVICE_PARAMS) or DIF_PROPERTYCHANGE
// (SP_PROPCHANGE_PARAMS) for one device, sized exactly; NULL clears them. Sets
// DI_CLASSINSTALLPARAMS in the device's install parameters.
BOOL SetupDiSetClassInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device, SP_CLASSINSTALL_HEADER* params,
                                   DWORD size);
// The hardware key of a host device, HKLM "SYSTEM\CurrentControlSet\Enum\<instance id>\Device
// Parameters", created when absent. DIREG_DEV only (ERROR_INVALID_FLAGS otherwise). Answers
// INVALID_HANDLE_VALUE on failure.
HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD hwProfile, DWORD keyType,
                          REGSAM desired);
}

// ---- The stand-in's own calls: building sets, installing, injecting, observing --------------

struct TorvSetupDriverSpec {
    const char* Description;
    const char* MfgName;
    const char* ProviderName;
    DWORD Rank;
};

// Adds a device whose SPDRP_HARDWAREID holds exactly the given bytes (NULL and 0: none).
BOOL TorvSetupAddDevice(HDEVINFO set, const void* hardwareIds, DWORD hardwareIdsSize,
                        const TorvSetupDriverSpec* classDrivers, DWORD classCount,
                        const TorvSetupDriverSpec* compatDrivers, DWORD compatCount, SP_DEVINFO_DATA* device);

// Every later removal, disable, enable, stop or start of the host device with this
// physical-device-object name (through SetupDiCallClassInstaller in any set) leaves the device as
// it was and sets DI_NEEDREBOOT in the device's install parameters, as a device in use does;
// FALSE ends that.
void TorvSetupRequireReboot(const char* objectName, BOOL required);

// Loads a co-installer as Windows names one, "file,entry" (the entry defaults to
// "CoDeviceInstall"): the shared library is loaded and the entry found by name. Answers
// ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND when either is missing.
DWORD TorvSetupAddCoInstaller(HDEVINFO set, const char* fileAndEntry);
// A co-installer that is already in the process.
DWORD TorvSetupAddCoInstallerProc(HDEVINFO set, TorvCoInstallerProc proc);

// Installs the device: builds its compatible list and sends, through SetupDiCallClassInstaller,
// DIF_SELECTBESTCOMPATDRV (default: the lowest rank wins, ties by list order),
// DIF_ALLOW_INSTALL, DIF_INSTALLDEVICEFILES, DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES
// and DIF_INSTALLDEVICE (default: the selected driver becomes the installed one). Stops at the
// first function that fails and answers its error.
DWORD TorvSetupInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device);

// The SetupAPI calls whose failures can be injected.
enum TorvSetupCall : u32 {
    TORV_SETUP_GET_DEVICE_REGISTRY_PROPERTY,
    TORV_SETUP_GET_DEVICE_INSTALL_PARAMS,
    TORV_SETUP_SET_DEVICE_INSTALL_PARAMS,
    TORV_SETUP_BUILD_DRIVER_INFO_LIST,
    TORV_SETUP_ENUM_DRIVER_INFO,
    TORV_SETUP_GET_DRIVER_INSTALL_PARAMS,
    TORV_SETUP_SET_DRIVER_INSTALL_PARAMS,
    TORV_SETUP_CALLS,
};
#define TORV_SETUP_ALWAYS 0xFFFFFFFFu
// After the next skip calls of that kind on the set succeed, count calls fail with error
// (FALSE, the error as last error, nothing changed).
void TorvSetupInjectFailure(HDEVINFO set, TorvSetupCall call, u32 skip, u32 count, DWORD error);

struct TorvSetupDriverState {
    std::string Description;
    std::string MfgName;
    std::string ProviderName;
    DWORD Rank;
};
struct TorvSetupCoInstallerCall {
    DI_FUNCTION Function;
    BOOL PostProcessing;
    DWORD Answer;
};
struct TorvSetupDeviceState {
    DWORD InstallFlags;
    bool ClassListBuilt;
    bool CompatListBuilt;
    std::vector<TorvSetupDriverState> ClassDrivers;   // the built lists
    std::vector<TorvSetupDriverState> CompatDrivers;
    int SelectedDriver;   // index in the compatible list, -1 when none
    int InstalledDriver;  // likewise
    std::vector<TorvSetupCoInstallerCall> Calls;  // every co-installer call for the device
    bool Disabled;  // a host device: disabled when listed or by a state change since
    bool Removed;   // a host device: removed by a state change
};
// What the device holds now, read past any injected failure.
BOOL TorvSetupDescribeDevice(HDEVINFO set, const SP_DEVINFO_DATA* device, TorvSetupDeviceState* state);
