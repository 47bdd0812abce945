// Managing and unmanaging whole array classes: the lines of "mpaa.lams" kept in step with the
// drivers' module states, the file always written before the driver is told.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libmp_cmds.h"
#include "libmp_snapshot.h"
#include "platfinc.h"
#include "vyre_lam.h"

namespace {

#define CLASS_FIELD_SIZE 64u

// The module field of a line (field 1).
void ModuleOf(const char* line, char* module) { LibmpRecordField(line, 1, module, CLASS_FIELD_SIZE); }

// The state of a line: the first word its state field begins, or -1.
int StateOf(const char* line) {
    u32 length = 0;
    const char* field = LibmpRecordFieldRef(line, 0, &length);
    if (field == nullptr || length == 0)
        return -1;
    for (int state = 0; state < 4; ++state)
        if (std::strlen(LibmpStateWords[state]) >= length && std::strncmp(LibmpStateWords[state], field, length) == 0)
            return state;
    return -1;
}

// 1 when the line's state field is exactly the word.
bool StateIs(const char* line, u32 state) {
    u32 length = 0;
    const char* field = LibmpRecordFieldRef(line, 0, &length);
    return field != nullptr && length == std::strlen(LibmpStateWords[state]) &&
           std::strncmp(field, LibmpStateWords[state], length) == 0;
}

// The module list, read from "mpaa.lams" when the library holds none.
StrList* LamList() {
    StrList* list = LibmpLamList();
    if (list->Count == 0)
        LamReadListFile(list);
    return list;
}

// The index of the first line of the class (its module field a prefix of the name), or -1.
int ClassLine(const StrList* list, const char* className) {
    for (u32 i = 0; i < list->Count; ++i) {
        char module[CLASS_FIELD_SIZE];
        ModuleOf(list->Items[i], module);
        size_t length = std::strlen(module);
        if (length > 0 && std::strncmp(className, module, length) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool WriteLamList() { return LamWriteListFile(LibmpLamList()) == 0; }

LibmpStatus Rewrite(char** line, u32 state) {
    const char* rest = std::strchr(*line, ':');
    size_t size = std::strlen(LibmpStateWords[state]) + (rest != nullptr ? std::strlen(rest) : 0) + 1;
    char* text = static_cast<char*>(std::malloc(size));
    if (text == nullptr)
        return LIBMP_NO_MEMORY;
    std::snprintf(text, size, "%s%s", LibmpStateWords[state], rest != nullptr ? rest : "");
    std::free(*line);
    *line = text;
    return LIBMP_OK;
}

// The class name with its first letter in upper case, as the messages print it.
struct Shown {
    char First;
    const char* Rest;
};
Shown Show(const char* className) {
    return {static_cast<char>(std::toupper(static_cast<unsigned char>(className[0]))),
            className[0] != 0 ? className + 1 : className};
}

// The class's state word moves from one of the states to the next; the first line of the class
// must be in `from` or already in `to`.
LibmpStatus MoveClassLine(const char* className, u32 from, u32 to, const char* refusal) {
    StrList* list = LamList();
    int line = ClassLine(list, className);
    if (list->Count == 0)
        return LIBMP_INIT_ERROR;
    int state = line >= 0 ? StateOf(list->Items[line]) : -1;
    if (state == static_cast<int>(to))
        return LIBMP_OK;
    if (state != static_cast<int>(from)) {
        Shown shown = Show(className);
        LibmpPrint(refusal, shown.First, shown.Rest);
        return LIBMP_NO_ENTRY;
    }
    return Rewrite(&list->Items[line], to);
}

// A class change: the state it starts from, the one it requests, the one it ends in, and what is
// said when it is done already or cannot start.
struct ClassChange {
    u32 From, Requested, Done;
    const char* AlreadyDone;
    const char* Refused;
};
const ClassChange kManage = {LIBMP_STATE_UNMANAGED, LIBMP_STATE_MANAGE_INCOMPLETE, LIBMP_STATE_MANAGED,
                             "Warning: class %c%s already managed.\n",
                             "Error: cannot manage. verify state of the class %c%s.\n"};
const ClassChange kUnmanage = {LIBMP_STATE_MANAGED, LIBMP_STATE_UNMANAGE_INCOMPLETE, LIBMP_STATE_UNMANAGED,
                               "Warning: class %c%s already unmanaged.\n",
                               "Warning: cannot unmanage. verify state of the class %c%s.\n"};

// The first steps of a change: the class checked, its line moved to the requested state and the
// file written before any driver is told.
LibmpStatus StartChange(const char* className, const ClassChange& change) {
    if (className == nullptr)
        return LIBMP_INVALID_PARAMETER;
    if (LibmpIsClass(className) == 0) {
        LibmpPrint("Error: %s is not a valid class.\n", className);
        return LIBMP_FAILED;
    }
    Shown shown = Show(className);
    int line = ClassLine(LamList(), className);
    if (line >= 0 && StateOf(LibmpLamList()->Items[line]) == static_cast<int>(change.Done)) {
        LibmpPrint(change.AlreadyDone, shown.First, shown.Rest);
        return LIBMP_FAILED;
    }
    LibmpStatus result = MoveClassLine(className, change.From, change.Requested, change.Refused);
    if (result != LIBMP_OK)
        return result;
    if (!WriteLamList()) {
        LibmpPrint("Warning: cannot update persistent store.\n");
        return LIBMP_FAILED;
    }
    return LIBMP_OK;
}

bool IsGenericLine(const char* line) { return LibmpRecordFieldEquals(line, 1, "generic") == 1; }

// Tells the driver that the line's class (or generic array) is managed.
LibmpStatus Reenable(const char* line) {
    char module[CLASS_FIELD_SIZE];
    ModuleOf(line, module);
    if (!IsGenericLine(line))
        return LibmpSetClassState(module, LIBMP_STATE_MANAGED);
    MpManagedArrayEntry entry{};
    entry.Value = 1;
    char vendor[CLASS_FIELD_SIZE], product[CLASS_FIELD_SIZE];
    LibmpRecordField(line, 2, vendor, sizeof vendor);
    LibmpRecordField(line, 3, product, sizeof product);
    std::memcpy(entry.Vendor, vendor, std::min(std::strlen(vendor), sizeof entry.Vendor));
    std::memcpy(entry.Product, product, std::min(std::strlen(product), sizeof entry.Product));
    return LibmpSetManagedArray(&entry);
}

// The list given, or the library's read from "mpaa.lams".
StrList* ListOrFile(StrList* list, bool* fromFile) {
    *fromFile = list == nullptr;
    if (list != nullptr)
        return list;
    return LamReadListFile(LibmpLamList()) == 0 ? LibmpLamList() : nullptr;
}

LibmpStatus EndOfSetup(bool fromFile, u32 failures, LibmpStatus last) {
    if (fromFile && !WriteLamList()) {
        LibmpPrint("Error: cannot update persistent store.\n");
        return LIBMP_FAILED;
    }
    if (failures > 0) {
        LibmpPrint("Error: not all the lams were setup properly\n");
        return last;
    }
    return LIBMP_OK;
}

// Each line of the list given (or of "mpaa.lams", written again after) set up; the failures are
// counted and the last one is the answer.
template <typename SetUp>
LibmpStatus SetUpLines(StrList* given, SetUp setUp) {
    bool fromFile;
    StrList* list = ListOrFile(given, &fromFile);
    if (list == nullptr)
        return LIBMP_FAILED;
    u32 failures = 0;
    LibmpStatus last = LIBMP_OK;
    for (u32 i = 0; i < list->Count; ++i) {
        LibmpStatus result = setUp(&list->Items[i]);
        if (result != LIBMP_OK) {
            ++failures;
            last = result;
        }
    }
    return EndOfSetup(fromFile, failures, last);
}

// The devices of the class that Windows has not moved yet; 1 when any was reported.
bool ReportUnsettled(const char* className, char** devices, u32 count) {
    bool any = false;
    size_t length = std::strlen(className);
    for (u32 i = 0; i < count; ++i) {
        u8 record[LAM_INQUIRY_SIZE];
        char name[LAM_CLASS_NAME_SIZE] = {};
        u32 status = 0;
        if (LamGatherPages(LibmpLamContext(), devices[i], record, &status) != 0 ||
            LamGetClassName(LibmpLamContext(), record, name, &status) != 0 || std::strncmp(name, className, length) != 0)
            continue;
        std::fprintf(stderr, "Warning: Device %s cannot be managed at this time.\n", devices[i]);
        any = true;
    }
    if (any)
        std::fprintf(stderr,
                     "Warning: The %s devices listed above will be\nconfigured upon reboot, or after closing all the\n"
                     "applications using the devices and issuing another\ntorvcli manage.\n",
                     className);
    return any;
}

}  // namespace

int LibmpIsClass(const char* className) {
    StrList* list = LamList();
    for (u32 i = 0; className != nullptr && i < list->Count; ++i)
        if (LibmpRecordFieldEquals(list->Items[i], 1, className) == 1)
            return 1;
    return 0;
}

int LibmpIsClassManaged(const char* className) {
    StrList* list = LamList();
    for (u32 i = 0; className != nullptr && i < list->Count; ++i)
        if (LibmpRecordFieldEquals(list->Items[i], 1, className) == 1) {
            int state = StateOf(list->Items[i]);
            return state == LIBMP_STATE_MANAGED || state == LIBMP_STATE_MANAGE_INCOMPLETE ? 1 : 0;
        }
    return 0;
}

LibmpStatus LibmpMarkManaged(char** line) { return Rewrite(line, LIBMP_STATE_MANAGED); }
LibmpStatus LibmpMarkManageIncomplete(char** line) { return Rewrite(line, LIBMP_STATE_MANAGE_INCOMPLETE); }
LibmpStatus LibmpMarkUnmanageIncomplete(char** line) { return Rewrite(line, LIBMP_STATE_UNMANAGE_INCOMPLETE); }
LibmpStatus LibmpMarkUnmanaged(char** line) { return Rewrite(line, LIBMP_STATE_UNMANAGED); }

LibmpStatus LibmpManageClass(const char* className) {
    LibmpStatus result = StartChange(className, kManage);
    if (result != LIBMP_OK)
        return result;
    Shown shown = Show(className);
    if ((result = LibmpSetClassState(className, LIBMP_STATE_MANAGE_INCOMPLETE)) != LIBMP_OK)
        return result;
    if ((LibmpEnableDeferExportMpm() & LibmpEnableDeferExportMpap() & PlatfRefreshConfig()) == 0)
        return LIBMP_FAILED;
    // The teardown frees the module list: the class's line is looked up again in the list the
    // snapshot rebuilds from the drivers.
    LibmpTeardown();
    LibmpPrepareSnapshot(0);
    char** devices = nullptr;
    u32 count = 0;
    if ((result = PlatfListNewDevices(&devices, &count)) != LIBMP_OK) {
        LibmpPrint("Warning: complete management of class %c%s failed \n", shown.First, shown.Rest);
        return result;
    }
    bool unsettled = ReportUnsettled(className, devices, count);
    PlatfFreeDeviceNames();
    if (unsettled)
        return LIBMP_INVALID_PARAMETER;
    if ((result = LibmpSetClassState(className, LIBMP_STATE_MANAGED)) != LIBMP_OK)
        return result;
    StrList* list = LibmpLamList();
    int line = ClassLine(list, className);
    if (line >= 0 && (result = LibmpMarkManaged(&list->Items[line])) != LIBMP_OK)
        return result;
    if (!WriteLamList()) {
        LibmpPrint("Error: cannot update persistent store.\n");
        return LIBMP_FAILED;
    }
    return LIBMP_OK;
}

LibmpStatus LibmpUnmanageClass(const char* className) {
    LibmpStatus result = StartChange(className, kUnmanage);
    if (result != LIBMP_OK)
        return result;
    if ((result = LibmpDropClassExclusions(className)) != LIBMP_OK)
        return result;
    return LibmpSetClassState(className, LIBMP_STATE_UNMANAGE_INCOMPLETE);
}

LibmpStatus LibmpFinishUnmanage(const char* className) {
    if (className == nullptr)
        return LIBMP_INVALID_PARAMETER;
    StrList* list = LibmpLamList();
    if (list->Count == 0)
        LibmpReadLamList(list);
    int line = ClassLine(list, className);
    if (line >= 0) {
        if (StateOf(list->Items[line]) != LIBMP_STATE_UNMANAGE_INCOMPLETE) {
            std::fprintf(stderr, "Warning: possible corruption of mpaa.lams file. Invoke \"torvcli save\".\n");
            return LIBMP_NO_ENTRY;
        }
        LibmpStatus result = LibmpMarkUnmanaged(&list->Items[line]);
        if (result != LIBMP_OK)
            return result;
    }
    return WriteLamList() ? LIBMP_OK : LIBMP_FAILED;
}

LibmpStatus LibmpRestoreClassStates(StrList* given, i32 kind) {
    return SetUpLines(given, [kind](char** line) -> LibmpStatus {
        char module[CLASS_FIELD_SIZE];
        ModuleOf(*line, module);
        if (kind != LAM_CLASS_ALL && LamClassKindOf(module) != kind)
            return LIBMP_OK;
        if (StateIs(*line, LIBMP_STATE_MANAGED))
            return Reenable(*line);
        if (StateIs(*line, LIBMP_STATE_MANAGE_INCOMPLETE)) {
            LibmpStatus result = LibmpMarkManaged(line);
            return result == LIBMP_OK ? Reenable(*line) : result;
        }
        if (StateOf(*line) == LIBMP_STATE_UNMANAGE_INCOMPLETE)
            return LibmpMarkUnmanaged(line);
        return LIBMP_OK;
    });
}

LibmpStatus LibmpSetupGenericArrays(StrList* given) {
    return SetUpLines(given, [](char** line) -> LibmpStatus { return IsGenericLine(*line) ? Reenable(*line) : LIBMP_OK; });
}

LibmpStatus LibmpApplyToClassLine(const char* className, u32 state, LibmpLineRewrite rewrite) {
    StrList* list = LibmpLamList();
    if (list->Count == 0)
        return LIBMP_INIT_ERROR;
    if (className == nullptr || rewrite == nullptr)
        return LIBMP_INVALID_PARAMETER;
    if (state <= LIBMP_STATE_UNMANAGED) {
        int line = ClassLine(list, className);
        if (line < 0 || StateOf(list->Items[line]) != static_cast<int>(state))
            return LIBMP_NO_ENTRY;
        return rewrite(&list->Items[line]);
    }
    for (u32 i = 0; i < list->Count; ++i)
        if (LibmpRecordFieldEquals(list->Items[i], 1, className) == 1 && StateOf(list->Items[i]) >= 0)
            return rewrite(&list->Items[i]);
    return LIBMP_NO_ENTRY;
}
