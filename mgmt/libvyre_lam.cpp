// The array-module framework: the module list in registration order, the owner of a record, the
// forwarding of each request to the owner, class kinds and the library version.
#include "libvyre_lam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bin_encode.h"
#include "mpaa_lam.h"
#include "vyre_lam.h"

// Keeps a linked list of array modules and sends each request about an INQUIRY record to the first
// module that claims it. LamOpen builds the list through LamRegister, the forwarding calls look
// the owner up afresh through LamFindOwner, and LamClose ends the modules. A module's state lives
// in its global LamModule object, not in the list node, so one library can be open at a time.
// Device reads go through LamGetPage, which needs no open library.
const char* const LamClassExtension[4] = {"Mp", "Mpm", "Mpaa", "Mpap"};
const char* const LamClassFamilyLabel[4] = {"Corvanite", "Meridane", "MpAA", "MpAP"};

const LamNamedModule LamListedModules[5] = {
    {"hitachi", &LamHitachiModule}, {"hpxp", &LamHpxpModule},         {"ess", &LamEssModule},
    {"hphsx", &LamStorageworksModule}, {"omnivar", &LamOmnivarModule},
};

namespace {

// The module a line of "mpaa.lams" names: the first whose name the line's name begins with.
LamModule* ListedModule(const char* name) {
    // No listed name is a prefix of another, so table order does not affect the match: a line
    // "ess_lab" gives LamEssModule. A new name that begins with "ess" would have to stand before
    // "ess".
    for (const LamNamedModule& listed : LamListedModules)
        if (std::strncmp(name, listed.Name, std::strlen(listed.Name)) == 0)
            return listed.Module;
    return nullptr;
}

bool Registered(LamModuleNode* first, const LamModule* module) {
    for (LamModuleNode* node = first; node != nullptr; node = node->Next)
        if (node->Module == module)
            return true;
    return false;
}

// Ends and unlinks every module of the list, and frees the head cell.
void EndModules(LamLibrary* handle) {
    for (LamModuleNode* node = *handle->Head; node != nullptr;) {
        LamModuleNode* next = node->Next;
        u32 ended;
        node->Module->Term(&node->Module->State, &ended);
        // A null state is what lets a later LamOpen pass its test for a library already open.
        node->Module->State = nullptr;
        std::free(node);
        node = next;
    }
    std::free(handle->Head);
    handle->Head = nullptr;
}

// A closed library has no head cell and reads as an empty list, so a forwarding request on it
// reports no owner.
LamModuleNode* First(LamLibrary* handle) { return handle->Head != nullptr ? *handle->Head : nullptr; }

// The owner of a record for a forwarding request: NULL with noOwner as the status (and -2 as the
// result) when no module claims it.
LamModuleNode* Owner(LamLibrary* handle, const u8* inquiry, u32 noOwner, u32* status) {
    LamModuleNode* owner = LamFindOwner(First(handle), inquiry, status);
    if (owner == nullptr)
        *status = noOwner;
    return owner;
}

}  // namespace

// Starts the module and appends it, so LamFindOwner asks modules in the order they were
// registered. On failure the list is unchanged; a nonzero result of Init is passed on as it is.
int LamRegister(LamModuleNode** list, LamModule* module, const char* name, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (list == nullptr || module == nullptr || name == nullptr)
        return LamBadArgument(status);
    if (module->Kind != LAM_MODULE_KIND) {
        *status = LAM_ERR_BAD_KIND;
        return -2;
    }
    int result = module->Init(&module->State, status);
    if (result != 0)
        return result;
    auto* node = static_cast<LamModuleNode*>(std::calloc(1, sizeof(LamModuleNode)));
    if (node == nullptr) {
        // The module is already started, so it is ended again here. The status is set after Term,
        // which gets the same pointer and could overwrite it.
        module->Term(&module->State, status);
        module->State = nullptr;
        *status = LAM_ERR_NO_MEMORY;
        return -2;
    }
    std::snprintf(node->Name, sizeof node->Name, "%s", name);
    node->Module = module;
    LamModuleNode** tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->Next;
    *tail = node;
    return 0;
}

// Registers the two built-in modules, then those named in the list file, then the generic one. The
// generic module comes last because the first claim wins, so a generic line does not take a volume
// that a specific module claims.
int LamOpen(LamLibrary* handle, int listLockHeld, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (handle == nullptr)
        return LamBadArgument(status);
    // A state on this module marks a library as open; a second open would start the shared module
    // objects again.
    if (LamCorvModule.State != nullptr) {
        *status = LAM_ERR_OPEN_STATE;
        return -2;
    }
    handle->Head = static_cast<LamModuleNode**>(std::calloc(1, sizeof(LamModuleNode*)));
    if (handle->Head == nullptr) {
        *status = LAM_ERR_NO_MEMORY;
        return -1;
    }
    LamModuleNode* first = nullptr;
    int result = LamRegister(&first, &LamCorvModule, "corv", status);
    if (result == 0)
        result = LamRegister(&first, &LamMeridaneModule, "meridane", status);
    // Zeroed first, as StrListFree runs even when the list was not read.
    StrList names{};
    if (result == 0)
        LamReadActiveModules(&names, listLockHeld);
    for (u32 i = 0; result == 0 && i < names.Count; ++i) {
        LamModule* module = ListedModule(names.Items[i]);
        // A module listed twice (or a generic array line) registers once.
        if (module != nullptr && !Registered(first, module))
            result = LamRegister(&first, module, names.Items[i], status);
    }
    StrListFree(&names);
    if (result == 0)
        result = LamRegister(&first, &LamGenericModule, "", status);
    *handle->Head = first;
    // The nodes made so far already hang under Head, so EndModules can end them and leave Head
    // null.
    if (result != 0)
        EndModules(handle);
    return result;
}

// A null Head means nothing is open and gives 0, so closing a second time succeeds.
int LamClose(LamLibrary* handle, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (handle == nullptr)
        return LamBadArgument(status);
    if (handle->Head == nullptr)
        return 0;
    if (LamCorvModule.State == nullptr) {
        *status = LAM_ERR_OPEN_STATE;
        return -2;
    }
    EndModules(handle);
    return 0;
}

LamModuleNode* LamFindOwner(LamModuleNode* first, const u8* inquiry, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    for (LamModuleNode* node = first; node != nullptr; node = node->Next) {
        u32 asked;
        // A claim is a positive answer; a negative result is passed over like a refusal, and its
        // status stays in asked.
        if (node->Module->Claims(node->Module->State, inquiry, &asked) > 0)
            return node;
    }
    *status = LAM_ERR_NO_OWNER;
    return nullptr;
}

int LamGetClassName(LamLibrary* handle, const u8* inquiry, char* name, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (handle == nullptr || inquiry == nullptr || name == nullptr)
        return LamBadArgument(status);
    LamModuleNode* owner = Owner(handle, inquiry, LAM_ERR_NO_OWNER, status);
    if (owner == nullptr)
        return -2;
    LamModuleInfo info;
    std::memset(&info, 0, sizeof info);
    int result = owner->Module->GetInfo(owner->Module->State, &info, status);
    // The copy includes the terminator and takes no size, so the caller's buffer must hold the
    // longest class name. It is untouched when GetInfo fails.
    if (result == 0)
        std::memcpy(name, info.ClassName, std::strlen(info.ClassName) + 1);
    return result;
}

// Reads the standard data first, because the owner is chosen from it; the owner's handler then
// works on the same record and can add its pages.
int LamGatherPages(LamLibrary* handle, const char* device, u8* inquiry, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (handle == nullptr || device == nullptr || inquiry == nullptr)
        return LamBadArgument(status);
    int result = LamReadInquiry(device, inquiry, status);
    if (result != 0) {
        *status = LAM_ERR_BAD_ARGUMENT;
        return result;
    }
    LamModuleNode* owner = Owner(handle, inquiry, LAM_ERR_BAD_ARGUMENT, status);
    if (owner == nullptr)
        return -2;
    return owner->Module->GatherPages(owner->Module->State, device, inquiry, status);
}

int LamGetExtId(LamLibrary* handle, const u8* inquiry, UlkDeviceId* id, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (handle == nullptr || inquiry == nullptr || id == nullptr)
        return LamBadArgument(status);
    LamModuleNode* owner = Owner(handle, inquiry, LAM_ERR_BAD_ARGUMENT, status);
    if (owner == nullptr)
        return -2;
    int result = owner->Module->GetExtId(owner->Module->State, inquiry, id, status);
    *status = 0;
    return result;
}

int LamDecodeIds(LamLibrary* handle, const u8* inquiry, u8* idRecord, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (handle == nullptr || inquiry == nullptr || idRecord == nullptr || text == nullptr)
        return LamBadArgument(status);
    LamModuleNode* owner = Owner(handle, inquiry, LAM_ERR_NO_OWNER, status);
    if (owner == nullptr)
        return -2;
    return owner->Module->DecodeIds(owner->Module->State, inquiry, idRecord, text, status);
}

int LamDescribe(LamLibrary* handle, const u8* inquiry, u32 mode, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (handle == nullptr || inquiry == nullptr || text == nullptr)
        return LamBadArgument(status);
    LamModuleNode* owner = Owner(handle, inquiry, LAM_ERR_NO_OWNER, status);
    if (owner == nullptr)
        return -2;
    return owner->Module->Describe(owner->Module->State, inquiry, mode, text, status);
}

int LamGetArrayText(LamLibrary* handle, const u8* inquiry, char* text, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (handle == nullptr || inquiry == nullptr || text == nullptr)
        return LamBadArgument(status);
    LamModuleNode* owner = Owner(handle, inquiry, LAM_ERR_BAD_ARGUMENT, status);
    if (owner == nullptr)
        return -2;
    LamModule* module = owner->Module;
    // This slot may be null; the other handlers called here are used without a test, so a module
    // must fill them.
    int result = module->GetArrayText != nullptr ? module->GetArrayText(module->State, inquiry, text, status)
                                                 : LamNoArrayText(module->State, inquiry, text, status);
    *status = 0;
    return result;
}

// Matches the whole name and its case, unlike the prefix match of ListedModule: "ess" gives
// LAM_CLASS_MPAA, while "ess_lab" and null give LAM_CLASS_NONE.
i32 LamClassKindOf(const char* className) {
    static const struct {
        const char* Name;
        i32 Kind;
    } kKinds[] = {{"corv", LAM_CLASS_CORV},    {"meridane", LAM_CLASS_MERIDANE}, {"hitachi", LAM_CLASS_MPAA},
                  {"hpxp", LAM_CLASS_MPAA},    {"generic", LAM_CLASS_MPAA},      {"ess", LAM_CLASS_MPAA},
                  {"omnivar", LAM_CLASS_MPAA}, {"hphsx", LAM_CLASS_MPAP},        {"all", LAM_CLASS_ALL}};
    if (className == nullptr)
        return LAM_CLASS_NONE;
    for (const auto& entry : kKinds)
        if (std::strcmp(entry.Name, className) == 0)
            return entry.Kind;
    return LAM_CLASS_NONE;
}

int LamGetVersion(LamVersion* version, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (version == nullptr)
        return LamBadArgument(status);
    // All four numbers must convert: a text such as "5.1.2" would give 3 and fail, with the first
    // three fields already written.
    if (std::sscanf(LAM_VERSION_TEXT, "%d.%d.%d.%d", &version->Major, &version->Minor, &version->Patch,
                    &version->Build) != 4) {
        *status = LAM_ERR_BAD_KIND;
        return -2;
    }
    return 0;
}

u32 LamHexBytes(const u8* bytes, u32 count, char* text) { return HexDigits(bytes, count, text); }

int LamReadInquiry(const char* device, u8* inquiry, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    // The whole record is zeroed and copied, though just the standard length is read, so pages of
    // an earlier volume do not remain. On failure the caller's record is unchanged.
    u8 data[LAM_INQUIRY_SIZE] = {};
    int result = LamGetPage(device, 0, 0, data, LAM_STANDARD_INQUIRY_LENGTH, status);
    if (result == 0)
        std::memcpy(inquiry, data, LAM_INQUIRY_SIZE);
    return result;
}

// With vpd 0 the standard data is read, otherwise the given page. A failed request gives -1 with
// the Windows error in status; LamScsiInquiry refuses lengths above 255.
int LamGetPage(const char* device, u8 page, int vpd, u8* buffer, u32 length, u32* status) {
    u32 local;
    status = LamStatusOf(status, &local);
    if (device == nullptr || buffer == nullptr)
        return LamBadArgument(status);
    int c, t, d;
    // The scan ignores what follows the third number, so "c1t2d0" and "c1t2d0s1" are both refused.
    if (std::sscanf(device, "c%dt%dd%d", &c, &t, &d) == 3) {
        *status = LAM_ERR_NOT_SUPPORTED;
        return -2;
    }
    *status = LamScsiInquiry(device, vpd, page, buffer, length);
    return *status != 0 ? -1 : 0;
}
