// The library's status texts.
#include <cstdio>
#include <cstring>

#include "libmp.h"
#include "ulk_macros.h"

// Searched in order, first match wins. A row without an extension matches any.
const LibmpErrorRow LibmpErrorTable[] = {
    {nullptr, "Success.", 0},
    {nullptr, "Operation failed.", 0x0BEBAD00},
    {nullptr, "Invalid parameter.", 0x0BEBAD01},
    {nullptr, "Initialization error.", 0x0BEBAD02},
    {nullptr, "Incorrect version.", 0x0BEBAD03},
    {nullptr, "Unable to open file.", 0x0BEBAD04},
    {nullptr, "Corrupt or missing data.", 0x0BEBAD05},
    {nullptr, "Insufficient memory.", 0x0BEBAD06},
    {nullptr, "No such extension.", 0x8100},
    {nullptr, "Extension is not initialized.", 0x8110},
    {nullptr, "Unrecognized command.", 0x8120},
    {nullptr, "Operation not supported.", 0x8130},
    {nullptr, "Wrong buffer size.", 0x8140},
    {nullptr, "Invalid parameter.", 0x8150},
    {nullptr, "Copyin failed.", 0x8159},
    {nullptr, "Copyout failed.", 0x8160},
    {nullptr, "Device not found.", 0x8170},
    {nullptr, "Device exists.", 0x8180},
    {nullptr, "Volume not found.", 0x8190},
    {nullptr, "I/O error.", 0x81A0},
    {nullptr, "Device not recognized.", 0x81B0},
    {nullptr, "Device is busy.", 0x81C0},
    {"Mp", "Volume instance too big.", 0x3},
    {"Mp", "Too many paths.", 0x910},
    {"Mp", "Path is already in a volume.", 0x920},
    {"Mp", "Path is not in a volume.", 0x930},
    {"Mp", "Path is dead.", 0x940},
    {"Mpaa", "Volume instance too big.", 0x3},
    {"Mpaa", "Too many paths.", 0x910},
    {"Mpaa", "Path is already in a volume.", 0x920},
    {"Mpaa", "Path is not in a volume.", 0x930},
    {"Mpaa", "Path is dead.", 0x940},
    {"Mpap", "Volume instance too big.", 0x3},
    {"Mpap", "Too many paths.", 0x910},
    {"Mpap", "Path is already in a volume.", 0x920},
    {"Mpap", "Path is not in a volume.", 0x930},
    {"Mpap", "Path is dead.", 0x940},
};
// Taken from the table itself, so adding a row needs no change here. New rows must still respect
// the search order.
const u32 LibmpErrorTableSize = ULK_ARRAY_SIZE(LibmpErrorTable);

namespace {

// Shared by all calls for codes without a table row, so each such call overwrites the text of the
// one before.
char gUnknownText[64];

}  // namespace

// Returns the text for a status code, never NULL. Code 0x910 with "Mpap" passes over the "Mp" and
// "Mpaa" rows and stops at its own. A NULL extension takes the first row with the code, whichever
// extension that row names. The result must not be freed, and text from the fallback must be used
// or copied before the next unknown code.
const char* LibmpErrorText(const char* extension, u32 code) {
    for (const LibmpErrorRow& row : LibmpErrorTable) {
        if (row.Code != code)
            continue;
        if (row.Extension == nullptr || extension == nullptr || std::strcmp(row.Extension, extension) == 0)
            return row.Text;
    }
    // With no matching row the code itself becomes the text: 0x910 with "Mpm" gives "Error
    // Mpm.0x910.". An overlong extension name is cut to fit the buffer.
    if (extension != nullptr)
        std::snprintf(gUnknownText, sizeof(gUnknownText), "Error %s.0x%x.", extension, code);
    else
        std::snprintf(gUnknownText, sizeof(gUnknownText), "Error 0x%x.", code);
    return gUnknownText;
}
