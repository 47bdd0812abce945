// The library's driver commands for array modules, generic arrays and excluded devices, and the
// rebuild of "mpaa.lams" and "mpaa.excluded" from what the drivers hold.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "vyre_lam.h"

// Indexed by the state number the driver reports, 0 to 3. WalkModules checks the state against
// LIBMP_STATE_UNMANAGED before it looks up a word here.
const char* const LibmpStateWords[4] = {"managed", "manage_incomplete", "unmanage_incomplete", "unmanaged"};

namespace {

// The extension that serves a class kind, or NULL.
const char* ExtensionOfKind(i32 kind) {
    // Only these two kinds have an extension; the callers turn the null of another kind into
    // LIBMP_INVALID_PARAMETER.
    return kind == LAM_CLASS_MPAA ? "Mpaa" : kind == LAM_CLASS_MPAP ? "Mpap" : nullptr;
}

// The whole field is zeroed first, so the bytes after the name go to the driver as zeros and not
// as leftovers. A name that is too long is cut to size - 1 characters.
void CopyName(char* out, u32 size, const char* in) {
    std::memset(out, 0, size);
    std::snprintf(out, size, "%s", in);
}

// One walk over a module extension's modules: each module's line, or one line per generic array.
// LIBMP_NO_ENTRY when the list ended, else the failure that stopped it.
LibmpStatus WalkModules(const char* extension, StrList* list, const char* genericState) {
    u8 info[LIBMP_LAM_INFO_OUT_SIZE];
    // The loop has no end of its own: it runs until LibmpGetLamInfo returns something other than
    // LIBMP_OK, normally LIBMP_NO_ENTRY after the last module.
    for (u32 index = 0;; ++index) {
        LibmpStatus result = LibmpGetLamInfo(extension, index, info);
        if (result != LIBMP_OK)
            return result;
        // Offsets 4 and 68 count from the Version field, where LibmpGetLamInfo starts its copy.
        // The extra zero byte terminates a name that fills its field.
        char name[LIBMP_LAM_NAME_SIZE + 1] = {};
        std::memcpy(name, info + 4, LIBMP_LAM_NAME_SIZE);
        u32 state;
        std::memcpy(&state, info + 68, 4);
        if (state > LIBMP_STATE_UNMANAGED)
            continue;  // a state this library cannot name is not written as one
        char line[LAM_LINE_SIZE];
        if (std::strcmp(name, "generic") != 0) {
            std::snprintf(line, sizeof line, "%s:%s", LibmpStateWords[state], name);
            if (StrListAppend(list, line) != 0)
                return LIBMP_NO_MEMORY;
            continue;
        }
        MpManagedArrayEntry entry;
        // The "generic" module gets no line of its own. It is replaced by one line for each array
        // the driver lists, so with no arrays it adds nothing.
        for (u32 array = 0; LibmpGetManagedArray(array, &entry) == LIBMP_OK; ++array) {
            // The precisions stop the reading at 8 and 16 bytes, because a vendor or product that
            // fills its field has no terminator. A line looks like
            // "managed:generic:VENDOR:PRODUCT".
            std::snprintf(line, sizeof line, "%s:generic:%.8s:%.16s",
                          genericState != nullptr ? genericState : LibmpStateWords[state], entry.Vendor,
                          entry.Product);
            if (StrListAppend(list, line) != 0)
                return LIBMP_NO_MEMORY;
        }
    }
}

// LIBMP_NO_ENTRY is the good result here: both lists were read to their end. Another code comes
// from the first walk that stopped early, and the list then holds only the lines gathered so far.
LibmpStatus WalkBoth(StrList* list, const char* genericState) {
    for (const char* extension : {"Mpaa", "Mpap"}) {
        LibmpStatus result = WalkModules(extension, list, genericState);
        if (result != LIBMP_NO_ENTRY)
            return result;
    }
    return LIBMP_NO_ENTRY;
}

}  // namespace

void LibmpPrint(const char* format, ...) {
    // Without a callback the text is dropped, so callers can report errors without checking
    // whether anyone listens.
    LibmpPrintFunc print = LibmpPrintCallback();
    if (print == nullptr)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes out as an argument of "%s", so a percent sign in a name or path is
    // not taken for a format again. Text beyond 2047 characters is cut.
    print(LibmpPrintContext(), "%s", text);
}

LibmpStatus LibmpSetClassState(const char* className, u32 state) {
    const char* extension = ExtensionOfKind(LamClassKindOf(className));
    if (extension == nullptr)
        return LIBMP_INVALID_PARAMETER;
    MpLamState record{};
    record.State = state;
    CopyName(record.Name, sizeof record.Name, className);
    u32 status = 0;
    // Two levels of failure are kept apart: a zero return means the call itself did not get
    // through, while a nonzero status means the extension got the command and refused it.
    if (LibmpIocmd(extension, LIBMP_CMD_SET_LAM_STATE, &record, sizeof record, &status) == 0) {
        LibmpPrint("Error: %s initialization error\n", className);
        return LIBMP_INIT_ERROR;
    }
    if (status != 0) {
        // States 0 and 1 are "managed" and "manage_incomplete", so the request was to enable; 2
        // and 3 are the two unmanage states.
        LibmpPrint("Error: cannot %s management for class %s\n", state <= 1 ? "enable" : "disable", className);
        return LIBMP_FAILED;
    }
    return LIBMP_OK;
}

LibmpStatus LibmpSetManagedArray(const MpManagedArrayEntry* entry) {
    // The command takes a writable buffer, so a copy is sent and the caller's const entry stays as
    // it is.
    MpManagedArrayEntry record = *entry;
    // One byte longer than the fields of the entry, so that the copies are terminated and can be
    // printed.
    char vendor[9] = {}, product[17] = {};
    std::memcpy(vendor, entry->Vendor, 8);
    std::memcpy(product, entry->Product, 16);
    u32 status = 0;
    if (LibmpIocmd("Mpaa", LIBMP_CMD_SET_MANAGED_ARRAY, &record, sizeof record, &status) == 0) {
        LibmpPrint("Error: initialization error %s:%s.\n", vendor, product);
        return LIBMP_INIT_ERROR;
    }
    if (status != 0) {
        LibmpPrint("Error: cannot %s management for array class %s:%s\n", entry->Value == 1 ? "enable" : "disable",
                   vendor, product);
        return LIBMP_FAILED;
    }
    return LIBMP_OK;
}

// className chooses the extension in both directions, but its name is sent only when a device is
// added to the list. On removal Module stays zero and the id alone names the entry.
LibmpStatus LibmpExcludeDevice(const UlkDeviceId* id, const char* className, int remove) {
    const char* extension = ExtensionOfKind(LamClassKindOf(className));
    if (extension == nullptr || id == nullptr)
        return LIBMP_INVALID_PARAMETER;
    MpExcludedDeviceEntry entry{};
    entry.Value = remove != 0 ? 1 : 0;
    if (remove == 0)
        CopyName(entry.Module, sizeof entry.Module, className);
    entry.Id = *id;
    u32 status = 0;
    if (LibmpIocmd(extension, LIBMP_CMD_EXCLUDE_DEVICE, &entry, sizeof entry, &status) == 0)
        return LIBMP_INIT_ERROR;
    return status != 0 ? LIBMP_FAILED : LIBMP_OK;
}

// A refused index becomes LIBMP_NO_ENTRY, which the walks take as the end of the list, while
// LIBMP_FAILED means the call did not get through. The buffer is written only on success.
LibmpStatus LibmpGetLamInfo(const char* extension, u32 index, u8* out104) {
    MpLamInfo info{};
    info.Index = index;
    u32 status = 0;
    if (LibmpIocmd(extension, LIBMP_CMD_GET_LAM_INFO, &info, sizeof info, &status) == 0)
        return LIBMP_FAILED;
    if (status != 0)
        return LIBMP_NO_ENTRY;
    // The members before Version, among them the index that was sent, are left out of the copy.
    // The caller's buffer must hold LIBMP_LAM_INFO_OUT_SIZE bytes.
    std::memcpy(out104, reinterpret_cast<const u8*>(&info) + offsetof(MpLamInfo, Version), LIBMP_LAM_INFO_OUT_SIZE);
    return LIBMP_OK;
}

LibmpStatus LibmpGetClassLamInfo(i32 kind, u32 index, u8* out104) {
    const char* extension = ExtensionOfKind(kind);
    return extension == nullptr ? LIBMP_INVALID_PARAMETER : LibmpGetLamInfo(extension, index, out104);
}

LibmpStatus LibmpGetManagedArray(u32 index, MpManagedArrayEntry* entry) {
    if (entry == nullptr)
        return LIBMP_INVALID_PARAMETER;
    std::memset(entry, 0, sizeof *entry);
    // Value carries the index in the request; the rest of the entry is zeroed so that no old
    // content is sent along.
    entry->Value = index;
    u32 status = 0;
    if (LibmpIocmd("Mpaa", LIBMP_CMD_GET_MANAGED_ARRAY, entry, sizeof *entry, &status) == 0)
        return LIBMP_FAILED;
    return status != 0 ? LIBMP_NO_ENTRY : LIBMP_OK;
}

int LibmpEnableDeferExportMpm(void) {
    u32 status = 0;
    // The result is that of the call alone; the status word is not passed on.
    return LibmpIocmd("Mpm", LIBMP_CMD_MPM_DEFER_EXPORT, nullptr, 0, &status);
}

int LibmpEnableDeferExportMpap(void) {
    u32 status = 0;
    return LibmpIocmd("Mpap", LIBMP_CMD_MPAP_DEFER_EXPORT, nullptr, 0, &status);
}

LibmpStatus LibmpReadLamList(StrList* list) {
    // Old lines are released first, so the list must have been initialised. The walk's result is
    // dropped, and a walk that stops early leaves the lines read until then.
    StrListFree(list);
    WalkBoth(list, nullptr);
    return LIBMP_OK;
}

LibmpStatus LibmpSaveLamList(void) {
    StrList list{};
    // Generic arrays are written as "managed" whatever state their module reports; the other
    // modules keep their own state word.
    LibmpStatus result = WalkBoth(&list, "managed");
    // The file is written only after both walks reached their end, so a partial list does not
    // replace the saved one.
    if (result == LIBMP_NO_ENTRY)
        result = LamWriteListFile(&list) == 0 ? LIBMP_OK : LIBMP_FAILED;
    StrListFree(&list);
    return result;
}

LibmpStatus LibmpSaveExcluded(void) {
    StrList list{};
    LibmpStatus result = LIBMP_OK;
    for (const char* extension : {"Mpaa", "Mpap"}) {
        // The test of result also guards the second extension: after a failure in the first its
        // loop does not start.
        for (u32 index = 0; result == LIBMP_OK; ++index) {
            MpExcludedDeviceEntry entry{};
            entry.Value = index;
            u32 status = 0;
            if (LibmpIocmd(extension, LIBMP_CMD_GET_EXCLUDED_DEVICE, &entry, sizeof entry, &status) == 0) {
                result = LIBMP_FAILED;
                break;
            }
            // A nonzero status marks the end of this extension's entries, not an error, and the
            // next extension follows.
            if (status != 0)
                break;
            char line[LIBMP_LAM_NAME_SIZE + LIBMP_ID_TEXT_SIZE + 2];
            char hex[LIBMP_ID_TEXT_SIZE];
            char module[LIBMP_LAM_NAME_SIZE + 1] = {};
            std::memcpy(module, entry.Module, LIBMP_LAM_NAME_SIZE);
            HexEncode(reinterpret_cast<const u8*>(&entry.Id), sizeof entry.Id, hex);
            std::snprintf(line, sizeof line, "%s:%s", module, hex);
            if (StrListAppend(&list, line) != 0)
                result = LIBMP_NO_MEMORY;
        }
    }
    if (result == LIBMP_OK)
        result = LamWriteExcludedFile(&list) == 0 ? LIBMP_OK : LIBMP_FAILED;
    StrListFree(&list);
    return result;
}
