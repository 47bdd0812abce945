// The management library's base: initialisation and teardown, the one wrapper through which
// every library operation sends a management command, the library's status codes and their
// texts, the helpers over the library's ':'-separated text records, and the dumps.
#pragma once

#include "libvyre_core.h"

#define LIBMP_INTERFACE_VERSION "4.1.0"

// Library results: 0 success, 0x0BEBAD00 + n otherwise.
typedef u32 LibmpStatus;
enum : u32 {
    LIBMP_OK = 0,
    LIBMP_FAILED = 0x0BEBAD00,
    LIBMP_INVALID_PARAMETER = 0x0BEBAD01,
    LIBMP_INIT_ERROR = 0x0BEBAD02,
    LIBMP_BAD_VERSION = 0x0BEBAD03,
    LIBMP_OPEN_FAILED = 0x0BEBAD04,
    LIBMP_CORRUPT_DATA = 0x0BEBAD05,
    LIBMP_NO_MEMORY = 0x0BEBAD06,
    LIBMP_NO_ENTRY = 0x0BEBAD07,
    LIBMP_RESTORE_FAILED = 0x0BEBAD08,
    LIBMP_WRITE_FAILED = 0x0BEBAD0A,
};

// Every library message: print(context, format, arguments...).
typedef void (*LibmpPrintFunc)(u32 context, const char* format, ...);
// Orders two records: negative, 0 or positive.
typedef int (*LibmpRecordCompareFunc)(const char* a, const char* b);

LibmpStatus LibmpInit(const char* interfaceVersion, u32 option, LibmpPrintFunc print, u32 context);
int LibmpTeardown(void);
// The print callback and context given at initialisation (NULL before).
LibmpPrintFunc LibmpPrintCallback(void);
u32 LibmpPrintContext(void);

// 1 when the command reached the driver (its status in *status, 0 = success), 0 otherwise
// (*status a core status or a Windows error code). Works without LibmpInit.
int LibmpIocmd(const char* extension, u32 command, void* data, u32 length, u32* status);

// The text of a status; extension (or NULL) selects the extension's own rows. An unknown code is
// written into a static buffer that the next such call overwrites.
const char* LibmpErrorText(const char* extension, u32 code);

struct LibmpErrorRow {
    const char* Extension;  // NULL: any extension
    const char* Text;
    u32 Code;
};
extern const LibmpErrorRow LibmpErrorTable[];
extern const u32 LibmpErrorTableSize;

// ---- Text records: fields 0-based, separated by ':' -----------------------------------------
// Field n without its leading white space, cut to outSize - 1 characters; 1 when the record has
// that field, else 0 with out empty.
int LibmpRecordField(const char* record, u32 n, char* out, u32 outSize);
// Field n as it stands and its length, or NULL (length 0) when the record has fewer fields.
const char* LibmpRecordFieldRef(const char* record, u32 n, u32* length);
// 1 when field n equals value; field 10 of a "volume" record also matches from its first digit.
int LibmpRecordFieldEquals(const char* record, u32 n, const char* value);
// A free text (at most 64 characters) made fit for a field: ':' becomes 0x07; a non-printable
// character makes it "????" and answers 0. out holds 65 characters.
int LibmpSanitizeField(const char* in, char* out65);
void LibmpUnescapeField(const char* in, char* out);

// The comparator LibmpSortRecords uses; the platform layer installs its own when it starts.
void LibmpSetRecordComparator(LibmpRecordCompareFunc compare);
LibmpRecordCompareFunc LibmpRecordComparator(void);
void LibmpSortRecords(char** records, int count);
void LibmpSortRecordsByName(char** records, int count);
int LibmpCompareNames(const char* a, const char* b);  // byte-wise: -1, 0, 1

// ---- Version, dumps and small helpers --------------------------------------------------------
void LibmpGetCoreVersion(VyreCoreVersion* out);
int LibmpCheckCoreVersion(VyreCoreVersion* out);  // 0 for major 3 or 4, else major - 4
// Class 0 "Mpm", class 1 "Mpap"; any other class prints nothing.
LibmpStatus LibmpDumpTraceHistory(u32 traceClass);
void LibmpDumpStderr(const u8* data, u64 length);
void LibmpDumpBytes(const char* label, const u8* data, int length);
void LibmpFormatBus(u16 bus, char* out);  // "%3d"; out holds 8 characters
int LibmpParseBus(const char* text, u16* out);
u32 LibmpElapsedMs(u32 start);  // since a GetTickCount value

// ---- Lists, tables and the array-module context -----------------------------------------------
#include "internal.h"
#include "libvyre_lam.h"

// A table of fixed 68-byte items.
#define LIBMP_TABLE_ITEM_SIZE 68u
struct LibmpTable {
    u32 Count;
    u32 Capacity;
    u8* Items;  // Capacity items
};
// Frees each of count string lists; each is left empty.
void LibmpFreeLists(StrList* lists, u32 count);
void LibmpTableFree(LibmpTable* table);   // frees the items; Items becomes NULL
void LibmpTableClear(LibmpTable* table);  // zeroes Capacity items; Count becomes 0

// The array-module context LibmpInit opens (NULL head while it is closed).
LamLibrary* LibmpLamContext(void);
// The array-module list and the excluded-device list the library keeps; freed at teardown.
StrList* LibmpLamList(void);
StrList* LibmpExcludedList(void);
// The device's extension id: its pages read by its array module, then the id. inquiry (256 bytes)
// receives the record, or NULL. 0, or the array-module library's result.
int LibmpDeviceExtId(const char* device, UlkDeviceId* id, u8* inquiry);
// Reloads list from "mpaa.excluded" and points *line at the first record whose second field is the
// whole hex text, or NULL: 0, LIBMP_INVALID_PARAMETER, or LIBMP_NO_ENTRY when the file is missing.
LibmpStatus LibmpFindExcluded(StrList* list, const char* hex, const char** line);

// ---- The device inventory's records and orders ----------------------------------------------
#define LIBMP_ID_TEXT_SIZE 129u  // a 64-byte id as 128 hex digits and the NUL
struct LibmpDeviceEntry {
    char* Name;                          // private copy: harddisk<n>
    char IdText[LIBMP_ID_TEXT_SIZE];
    u8 Inquiry[LAM_INQUIRY_SIZE];
};
// NULL entries sort last; then the id texts, then the names, byte by byte: -1, 0, 1.
int CompareDeviceEntries(const LibmpDeviceEntry* a, const LibmpDeviceEntry* b);
// The comparator the library starts with: field 14, then field 2 (each at most 63 characters).
int CompareRecordsByFields(const char* a, const char* b);
// The family's display name: "Corvanite" (kind 0), "Meridane" (kind 1), else field 18 of a
// "volume" record or field 34 of a "path" record, "non-Qel" when there is none. text holds 65.
void ArrayFamilyName(const char* record, i32 kind, char* text);
