// VyreClassCoinst: the co-installer of the disk class. Device installation calls its one export
// for every device-installation function; it acts on DIF_SELECTBESTCOMPATDRV only. From the
// disk's first hardware id it decides whether the disk is a supported array and whether it is
// a command device, and ranks the compatible drivers so that the package's class driver is
// either kept away from the disk or, when the administrator asks for it, preferred over every
// other provider's driver. Every other function only gets a debug text.
//
// Configuration: the values ManagedLams, ThirdPartyArrayList and UnsignedDriverOveride of
// HKLM\System\CurrentControlSet\Control\QelTorvane\Lam, written by the package's installer.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "win32/win_base.h"
#include "win32/win_registry.h"
#include "win32/win_setupapi.h"

// Which debug texts are written (a build-time choice).
#ifndef VYRE_COINST_DEBUG_MASK
#define VYRE_COINST_DEBUG_MASK 0x00010000u
#endif

namespace {

enum : u32 {
    COINST_DEBUG_INSTALLDEVICE = 0x00000001,
    COINST_DEBUG_REMOVE = 0x00000002,
    COINST_DEBUG_DIF = 0x00000004,
    COINST_DEBUG_REGISTRY = 0x00010000,
};

constexpr char kLamKey[] = "System\\CurrentControlSet\\Control\\QelTorvane\\Lam";
constexpr WCHAR kManagedLams[] = u"ManagedLams";
constexpr WCHAR kThirdPartyArrayList[] = u"ThirdPartyArrayList";
constexpr char kUnsignedDriverOveride[] = "UnsignedDriverOveride";
constexpr char kOwnProvider[] = "Qel Corporation";
constexpr DWORD kRankAway = 0xFFFF;
constexpr WCHAR kEmpty[] = u"";

// One row of the array table. A table ends with a row whose Product is NULL.
struct ThirdPartyArrayRow {
    const WCHAR* Vendor;         // 8 characters, blanks written as '_'
    const WCHAR* Product;        // or its beginning; empty: the vendor alone decides
    const WCHAR* CommandMarker;  // follows the product in a command device's id; empty: none
    const WCHAR* ModuleName;     // tested against ManagedLams; empty: applies regardless
};

const ThirdPartyArrayRow DefaultThirdPartyArrayList[] = {
    {u"QEL_____", u"Corvanite", u"", u"corvanite"},
    {u"NYX_____", u"", u"", u"meridane"},
    {u"Meshlyn_", u"DISK", u"VOKA", u"vqe"},
    {u"QEL_____", u"Omnivar", u"", u"vqe"},
    {u"QEL_____", u"VOKA", u"", u"vqe"},
    {u"HP______", u"OPEN-", u"CM", u"hpxp"},
    {u"HITACHI_", u"OPEN-", u"CM", u"hitachi"},
    {u"IBM_____", u"2105F20", u"", u"ess"},
    {u"IBM_____", u"2105800", u"", u"ess"},
    {u"IBM_____", u"2105F10", u"", u"ess"},
    {u"DEC_____", u"HSG80", u"", u"hphsx"},
    {u"HP______", u"HSV110", u"", u"hphsx"},
    {u"HP______", u"HSV100", u"", u"hphsx"},
    {u"COMPAQ__", u"HSV110", u"", u"hphsx"},
    {nullptr, nullptr, nullptr, nullptr},
};

// The setupapi names of the function codes 1 to 39; codes without a name here print as unknown.
const char* const kDifNames[] = {
    nullptr,
    "DIF_SELECTDEVICE",
    "DIF_INSTALLDEVICE",
    "DIF_ASSIGNRESOURCES",
    "DIF_PROPERTIES",
    "DIF_REMOVE",
    "DIF_FIRSTTIMESETUP",
    "DIF_FOUNDDEVICE",
    "DIF_SELECTCLASSDRIVERS",
    "DIF_VALIDATECLASSDRIVERS",
    "DIF_INSTALLCLASSDRIVERS",
    "DIF_CALCDISKSPACE",
    "DIF_DESTROYPRIVATEDATA",
    "DIF_VALIDATEDRIVER",
    "DIF_MOVEDEVICE",
    "DIF_DETECT",
    "DIF_INSTALLWIZARD",
    "DIF_DESTROYWIZARDDATA",
    "DIF_PROPERTYCHANGE",
    "DIF_ENABLECLASS",
    "DIF_DETECTVERIFY",
    "DIF_INSTALLDEVICEFILES",
    nullptr,
    "DIF_SELECTBESTCOMPATDRV",
    "DIF_ALLOW_INSTALL",
    "DIF_REGISTERDEVICE",
    "DIF_NEWDEVICEWIZARD_PRESELECT",
    "DIF_NEWDEVICEWIZARD_SELECT",
    "DIF_NEWDEVICEWIZARD_PREANALYZE",
    "DIF_NEWDEVICEWIZARD_POSTANALYZE",
    "DIF_NEWDEVICEWIZARD_FINISHINSTALL",
    nullptr,
    "DIF_INSTALLINTERFACES",
    "DIF_DETECTCANCEL",
    "DIF_REGISTER_COINSTALLERS",
    "DIF_ADDPROPERTYPAGE_ADVANCED",
    "DIF_ADDPROPERTYPAGE_BASIC",
    nullptr,
    "DIF_TROUBLESHOOTER",
    "DIF_POWERMESSAGEWAKE",
};
static_assert(sizeof kDifNames / sizeof kDifNames[0] == 40);

// UnsignedDriverOveride as last read: the only state kept between calls.
DWORD g_overrideWord = 0;

void CoinstDebug(u32 bit, const char* text)
{
    if ((VYRE_COINST_DEBUG_MASK & bit) != 0)
        OutputDebugStringA(text);
}

WCHAR CoinstFoldWide(WCHAR c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c;
}

char CoinstFold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

size_t CoinstWcsLen(const WCHAR* text)
{
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

// _wcsnicmp and _strnicmp: at most count characters, ending at a NUL.
int CoinstWcsnicmp(const WCHAR* a, const WCHAR* b, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        WCHAR x = CoinstFoldWide(a[i]);
        WCHAR y = CoinstFoldWide(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            break;
    }
    return 0;
}

int CoinstStrnicmp(const char* a, const char* b, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        char x = CoinstFold(a[i]);
        char y = CoinstFold(b[i]);
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        if (x == 0)
            break;
    }
    return 0;
}

// The bytes of a block for a multi-string of size bytes: two wide characters larger, so that
// whatever the data holds, the list read into it ends with two NULs inside the block.
SIZE_T CoinstMultiStringBytes(DWORD size)
{
    return ((static_cast<SIZE_T>(size) + 1) / sizeof(WCHAR) + 2) * sizeof(WCHAR);
}

WCHAR* CoinstAllocMultiString(DWORD size)
{
    return static_cast<WCHAR*>(LocalAlloc(LPTR, CoinstMultiStringBytes(size)));
}

void CoinstReadOverride()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLamKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        CoinstDebug(COINST_DEBUG_REGISTRY, "VyreClassCoinstaller: in GetUlkExtensionList (): open key failed\n");
        return;
    }
    // Only a four-byte REG_DWORD is the override: the string "0" would read as 0x30 and turn it
    // on. Anything else keeps the word as it was.
    DWORD type = REG_NONE;
    DWORD word = 0;
    DWORD size = sizeof word;
    if (RegQueryValueExA(key, kUnsignedDriverOveride, nullptr, &type, reinterpret_cast<BYTE*>(&word), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof word)
        g_overrideWord = word;
    RegCloseKey(key);
}

// The device's SPDRP_HARDWAREID multi-string in a LocalAlloc'd block, or NULL.
WCHAR* CoinstGetHardwareId(HDEVINFO set, SP_DEVINFO_DATA* device)
{
    WCHAR* buffer = nullptr;
    DWORD bufferSize = 0;
    DWORD required = 0;
    while (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(buffer),
                                              bufferSize, &required)) {
        // Another try helps only when more room is asked for than the buffer has.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= bufferSize)
            break;
        if (buffer != nullptr)
            LocalFree(buffer);
        buffer = CoinstAllocMultiString(required);
        if (buffer == nullptr)
            break;
        bufferSize = required;
    }
    return buffer;
}

// A REG_MULTI_SZ value of the Lam key, read as wide strings into a block from
// CoinstAllocMultiString; NULL when the key, the value, its type or the memory is missing.
// When the second read fails the block stays zeroed: an empty list. The value may have grown
// since the size was asked for; the failed read then reports the new size, so the block is
// cleared by the size it was allocated with.
WCHAR* CoinstReadMultiString(const WCHAR* name)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLamKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return nullptr;
    WCHAR* list = nullptr;
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        SIZE_T allocated = CoinstMultiStringBytes(size);
        list = CoinstAllocMultiString(size);
        if (list != nullptr &&
            RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(list), &size) != ERROR_SUCCESS)
            std::memset(list, 0, allocated);
    }
    RegCloseKey(key);
    return list;
}

// An entry of ManagedLams manages every module whose name begins with it ("hp" manages both
// "hpxp" and "hphsx"); without the key or the value every module is managed.
int CoinstIsLamManaged(const WCHAR* moduleName)
{
    WCHAR* lams = CoinstReadMultiString(kManagedLams);
    if (lams == nullptr)
        return 1;
    int managed = 0;
    for (const WCHAR* entry = lams; *entry != 0; entry += CoinstWcsLen(entry) + 1) {
        if (CoinstWcsnicmp(entry, moduleName, CoinstWcsLen(entry)) == 0) {
            managed = 1;
            break;
        }
    }
    LocalFree(lams);
    return managed;
}

// Splits each string of the multi-string, in place, at its first three commas into a row; a
// field the string lacks is empty. The extra zeroed row ends the table.
ThirdPartyArrayRow* CoinstReadThirdPartyArrayList(WCHAR* list)
{
    size_t count = 0;
    for (const WCHAR* entry = list; *entry != 0; entry += CoinstWcsLen(entry) + 1)
        ++count;
    auto* rows = static_cast<ThirdPartyArrayRow*>(LocalAlloc(LPTR, (count + 1) * sizeof(ThirdPartyArrayRow)));
    if (rows == nullptr)
        return nullptr;
    WCHAR* entry = list;
    for (size_t i = 0; i < count; ++i) {
        size_t length = CoinstWcsLen(entry);
        ThirdPartyArrayRow& row = rows[i];
        row = {entry, kEmpty, kEmpty, kEmpty};
        const WCHAR** fields[] = {&row.Product, &row.CommandMarker, &row.ModuleName};
        WCHAR* at = entry;
        for (const WCHAR** field : fields) {
            while (*at != 0 && *at != u',')
                ++at;
            if (*at == 0)
                break;
            *at++ = 0;
            *field = at;
        }
        entry += length + 1;
    }
    return rows;
}

// The array table in use: ThirdPartyArrayList when present and a multi-string, else the
// built-in one.
struct CoinstArrayTable {
    WCHAR* Value;
    ThirdPartyArrayRow* Parsed;
    const ThirdPartyArrayRow* Rows;
};

CoinstArrayTable CoinstOpenArrayTable()
{
    CoinstArrayTable table{CoinstReadMultiString(kThirdPartyArrayList), nullptr, DefaultThirdPartyArrayList};
    if (table.Value != nullptr)
        table.Parsed = CoinstReadThirdPartyArrayList(table.Value);
    if (table.Parsed != nullptr)
        table.Rows = table.Parsed;
    return table;
}

void CoinstCloseArrayTable(CoinstArrayTable* table)
{
    if (table->Parsed != nullptr)
        LocalFree(table->Parsed);
    if (table->Value != nullptr)
        LocalFree(table->Value);
}

bool CoinstRowApplies(const ThirdPartyArrayRow* row)
{
    return *row->ModuleName == 0 || CoinstIsLamManaged(row->ModuleName);
}

// Searches text in id (of length idLength) at the positions start, start + 1, ... while the
// text and one more character fit; *at is where it was found. Written as p + n < length so that
// an id shorter than the text is a plain miss.
bool CoinstFind(const WCHAR* id, size_t idLength, const WCHAR* text, size_t start, size_t* at)
{
    size_t length = CoinstWcsLen(text);
    for (size_t p = start; p + length < idLength; ++p) {
        if (CoinstWcsnicmp(id + p, text, length) == 0) {
            *at = p;
            return true;
        }
    }
    return false;
}

// A row matches when its vendor is found and, when it names a product, the product is found
// from the vendor's place on; *reached is where the product (or else the vendor) was found.
bool CoinstMatchRow(const ThirdPartyArrayRow* row, const WCHAR* id, size_t idLength, size_t* reached)
{
    size_t vendorAt;
    if (!CoinstFind(id, idLength, row->Vendor, 0, &vendorAt))
        return false;
    *reached = vendorAt;
    return *row->Product == 0 || CoinstFind(id, idLength, row->Product, vendorAt, reached);
}

int CoinstIsSupportedArray(const WCHAR* hardwareId)
{
    size_t idLength = CoinstWcsLen(hardwareId);
    CoinstArrayTable table = CoinstOpenArrayTable();
    int supported = 0;
    for (const ThirdPartyArrayRow* row = table.Rows; row->Product != nullptr && !supported; ++row) {
        size_t reached;
        supported = CoinstRowApplies(row) && CoinstMatchRow(row, hardwareId, idLength, &reached);
    }
    CoinstCloseArrayTable(&table);
    return supported;
}

int CoinstIsCommandDevice(const WCHAR* hardwareId)
{
    size_t idLength = CoinstWcsLen(hardwareId);
    CoinstArrayTable table = CoinstOpenArrayTable();
    int command = 0;
    for (const ThirdPartyArrayRow* row = table.Rows; row->Product != nullptr && !command; ++row) {
        size_t reached;
        size_t markerAt;
        command = CoinstRowApplies(row) && CoinstMatchRow(row, hardwareId, idLength, &reached) &&
                  *row->CommandMarker != 0 && CoinstFind(hardwareId, idLength, row->CommandMarker, reached, &markerAt);
    }
    CoinstCloseArrayTable(&table);
    return command;
}

// Gives rank 0xFFFF to the compatible drivers of the provider (own) or to all the others. A
// driver belongs to the provider when the provider's name begins with the driver's
// ProviderName, compared without case (an empty ProviderName counts as the provider's). Answers
// nonzero when the last driver's parameters were read (and, when changed, written).
int CoinstRankAway(HDEVINFO set, SP_DEVINFO_DATA* device, const char* provider, bool own)
{
    SP_DEVINSTALL_PARAMS_A params;
    std::memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsA(set, device, &params))
        return 0;
    params.Flags |= DI_COMPAT_FROM_CLASS;
    if (!SetupDiSetDeviceInstallParamsA(set, device, &params) ||
        !SetupDiBuildDriverInfoList(set, device, SPDIT_CLASSDRIVER))
        return 0;
    int result = 0;
    SP_DRVINFO_DATA_A driver;
    std::memset(&driver, 0, sizeof driver);
    driver.cbSize = sizeof driver;
    for (DWORD index = 0; SetupDiEnumDriverInfoA(set, device, SPDIT_COMPATDRIVER, index, &driver); ++index) {
        SP_DRVINSTALL_PARAMS driverParams;
        std::memset(&driverParams, 0, sizeof driverParams);
        driverParams.cbSize = sizeof driverParams;
        result = SetupDiGetDriverInstallParamsA(set, device, &driver, &driverParams);
        if (!result)
            continue;
        size_t providerLength = strnlen(driver.ProviderName, sizeof driver.ProviderName);
        bool belongs = CoinstStrnicmp(provider, driver.ProviderName, providerLength) == 0;
        if (belongs == own) {
            driverParams.Rank = kRankAway;
            result = SetupDiSetDriverInstallParamsA(set, device, &driver, &driverParams);
        }
    }
    return result;
}

int CoinstRankAwayOwnDrivers(HDEVINFO set, SP_DEVINFO_DATA* device, const char* provider)
{
    return CoinstRankAway(set, device, provider, true);
}

int CoinstRankAwayOtherDrivers(HDEVINFO set, SP_DEVINFO_DATA* device, const char* provider)
{
    return CoinstRankAway(set, device, provider, false);
}

void CoinstSelectBestCompatDrv(HDEVINFO set, SP_DEVINFO_DATA* device, const COINSTALLER_CONTEXT_DATA* context)
{
    if (context != nullptr && context->PostProcessing)
        return;
    WCHAR* hardwareIds = CoinstGetHardwareId(set, device);
    CoinstReadOverride();
    if (hardwareIds == nullptr)
        return;
    // Only the first hardware id is examined.
    int supported = CoinstIsSupportedArray(hardwareIds);
    if (!supported || CoinstIsCommandDevice(hardwareIds)) {
        if (CoinstRankAwayOwnDrivers(set, device, kOwnProvider))
            CoinstDebug(COINST_DEBUG_DIF, "VyreClassCoinstaller: DIF_SELECTBESTCOMPATDRV --    This is a Command or "
                                          "Excluded Device: Reject our ClassDriver!\n");
        else
            CoinstDebug(COINST_DEBUG_DIF,
                        "VyreClassCoinstaller: DIF_SELECTBESTCOMPATDRV --    Command Device Exclusion failure!\n");
    } else if (g_overrideWord != 0) {
        CoinstRankAwayOtherDrivers(set, device, kOwnProvider);
        CoinstDebug(COINST_DEBUG_DIF, "VyreClassCoinstaller: DIF_SELECTBESTCOMPATDRV -- Not command device, or "
                                      "unsupported array; we should managed device!\n");
    }
    LocalFree(hardwareIds);
}

void CoinstDebugDif(DI_FUNCTION function)
{
    const char* name = function < sizeof kDifNames / sizeof kDifNames[0] ? kDifNames[function] : nullptr;
    u32 bit = function == DIF_INSTALLDEVICE ? COINST_DEBUG_INSTALLDEVICE
              : function == DIF_REMOVE      ? COINST_DEBUG_REMOVE
                                            : COINST_DEBUG_DIF;
    if ((VYRE_COINST_DEBUG_MASK & bit) == 0)
        return;
    char text[96];
    std::snprintf(text, sizeof text, "VyreClassCoinstaller: %s\n", name != nullptr ? name : "UNKNOWN DIF");
    OutputDebugStringA(text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD
VyreClassCoInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* device, COINSTALLER_CONTEXT_DATA* context)
{
    CoinstDebugDif(function);
    if (function == DIF_SELECTBESTCOMPATDRV)
        CoinstSelectBestCompatDrv(set, device, context);
    return NO_ERROR;
}
static_assert(std::is_same_v<decltype(&VyreClassCoInstaller), TorvCoInstallerProc>);
