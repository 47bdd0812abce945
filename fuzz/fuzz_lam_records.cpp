// The array-module library's readers of outside data: the list files ("mpaa.lams" and
// "mpaa.excluded", as any program or person may have written them) and the device pages the
// modules decode. The first byte picks the reader; the rest is the file's text or the inquiry
// record (with page 0xC0 for the omnivar copy).
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bin_encode.h"
#include "libmp.h"
#include "mpaa_lam.h"
#include "vyre_lam.h"

namespace {

enum : u8 {
    // The values are the remainders of the selector byte modulo 3, so the enum has to stay in step
    // with that divisor.
    FUZZ_LAM_LIST_FILE = 0,
    FUZZ_LAM_EXCLUDED_FILE = 1,
    FUZZ_LAM_RECORD = 2,
};

// Empty until MakeRoot has run, which makes it the mark of a finished set-up as well as the
// directory that WriteFile writes into.
std::string gEtc;

void RemoveRoot(void) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(gEtc).parent_path().parent_path().parent_path(), ignored);
}

void MakeRoot(void) {
    if (!gEtc.empty())
        return;
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-lam-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so the paths built from it below carry the
    // real directory name.
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    gEtc = pattern + "/Windows/system32/drivers/etc";
    std::filesystem::create_directories(gEtc);
    // The entry point calls MakeRoot ahead of the readers, so both variables are in place before
    // library code runs on an input.
    setenv("TORV_ROOT", pattern.c_str(), 1);
    setenv("TORV_REGISTRY", (pattern + "/registry.db").c_str(), 1);
    atexit(RemoveRoot);
}

void WriteFile(const char* name, const u8* data, size_t size) {
    // The directory is reused from input to input; truncation keeps the tail of a longer earlier
    // input out of a shorter one.
    std::ofstream out(gEtc + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void ReadListFile(const u8* data, size_t size) {
    WriteFile("mpaa.lams", data, size);
    StrList lines{};
    LamReadListFile(&lines);
    StrListFree(&lines);
    StrList names{};
    LamReadActiveModules(&names, 0);
    StrListFree(&names);
    LamLibrary lib{};
    u32 status = 0;
    // A non-zero return is an ordinary outcome for arbitrary text: classification and LamClose are
    // then both skipped.
    if (LamOpen(&lib, 0, &status) == 0) {
        u8 record[LAM_INQUIRY_SIZE] = {};
        // Offset 8 of a SCSI inquiry holds the 8-byte vendor and then the 16-byte product, both
        // space-padded, hence 24 bytes and no terminator.
        std::memcpy(record + 8, "HP      OPEN-V          ", 24);
        char name[LAM_CLASS_NAME_SIZE];
        LamGetClassName(&lib, record, name, &status);
        LamClose(&lib, &status);
    }
}

void ReadExcludedFile(const u8* data, size_t size) {
    WriteFile("mpaa.excluded", data, size);
    StrList list{};
    const char* line = nullptr;
    char hex[2 * sizeof(UlkDeviceId) + 1];
    UlkDeviceId id{};
    HexEncode(reinterpret_cast<const u8*>(&id), sizeof id, hex);
    LibmpFindExcluded(&list, hex, &line);
    for (u32 i = 0; i < list.Count; ++i) {
        u32 length = 0;
        const char* field = LibmpRecordFieldRef(list.Items[i], 1, &length);
        // Only a field of exactly two digits per id byte is decoded, from a copy that is
        // null-terminated whatever follows the field in the record.
        if (field != nullptr && length == 2 * sizeof id) {
            std::string text(field, length);
            HexDecode(text.c_str(), reinterpret_cast<u8*>(&id), sizeof id);
        }
        u8 bytes[LAM_INQUIRY_SIZE];
        // Passed by address, so it is set afresh for each record.
        u32 capacity = sizeof bytes;
        BinDecode6(list.Items[i], bytes, &capacity, BinValue6);
    }
    StrListFree(&list);
}

void DecodeRecord(const u8* data, size_t size) {
    u8 record[LAM_INQUIRY_SIZE] = {};
    std::memcpy(record, data, size < sizeof record ? size : sizeof record);
    u8 page[LAM_STANDARD_INQUIRY_LENGTH] = {};
    // Bytes past the record go to the page: an input 10 bytes longer than the record fills page[0]
    // to page[9] and leaves the rest zero.
    if (size > sizeof record)
        std::memcpy(page, data + sizeof record, size - sizeof record < sizeof page ? size - sizeof record : sizeof page);
    LamModule* const modules[] = {&LamCorvModule,    &LamMeridaneModule, &LamGenericModule, &LamOmnivarModule,
                                  &LamEssModule,     &LamHpxpModule,     &LamHitachiModule, &LamStorageworksModule};
    // The answer of Claims is ignored, so each decoder also meets records its module would not
    // claim.
    for (LamModule* module : modules) {
        u32 status = 0;
        module->Claims(nullptr, record, &status);
        UlkDeviceId id;
        module->GetExtId(nullptr, record, &id, &status);
        u8 ids[LAM_ID_RECORD_SIZE];
        char text[LAM_ID_TEXT_SIZE];
        module->DecodeIds(nullptr, record, ids, text, &status);
        char description[LAM_DESCRIBE_TEXT_SIZE];
        module->Describe(nullptr, record, 0, description, &status);
        module->Describe(nullptr, record, 1, description, &status);
        char arrayText[LAM_ARRAY_TEXT_SIZE];
        // This entry may be null in a module's table; the other entries are called unchecked.
        if (module->GetArrayText != nullptr)
            module->GetArrayText(nullptr, record, arrayText, &status);
    }
    char port[16];
    LamHitachiPortText(record, record[192], record[193], port);
    LamStorageworksControllerText(record, port);
    // The loop has already decoded the record as given; the omnivar module decodes again once the
    // page has been stored.
    LamOmnivarStorePage(page, record);
    u8 ids[LAM_ID_RECORD_SIZE];
    char text[LAM_ID_TEXT_SIZE];
    u32 status = 0;
    LamOmnivarModule.DecodeIds(nullptr, record, ids, text, &status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    // Without a first byte there is no selector to read. A one-byte input is valid and gives its
    // reader zero bytes.
    if (size == 0)
        return 0;
    MakeRoot();
    // A first byte of 4 gives 1, the excluded list; 5 gives 2, which lands in the default case.
    switch (data[0] % 3) {
    case FUZZ_LAM_LIST_FILE:
        ReadListFile(data + 1, size - 1);
        break;
    case FUZZ_LAM_EXCLUDED_FILE:
        ReadExcludedFile(data + 1, size - 1);
        break;
    default:
        DecodeRecord(data + 1, size - 1);
        break;
    }
    return 0;
}
