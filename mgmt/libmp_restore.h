// The reading side of "torvcli.custom": its version, loading it into the running drivers, and the
// record helpers and single-path steps the restore shares.
#pragma once

#include "libmp_snapshot.h"

LibmpStatus LibmpReadConfigVersion(const char* path, VyreCoreVersion* out);
LibmpStatus LibmpCheckConfigVersion(const char* path, int* newer);
LibmpStatus LibmpLoadConfig(const char* path, u32 classIndex);
int LibmpApplyRecord(const char* record, int snapshotFirst);
// The 255 bytes of INQUIRY data in field 26 of a saved path record: 0, or LIBMP_CORRUPT_DATA when
// the field is missing, empty or does not decode to 255 bytes; a text over 510 characters aborts.
LibmpStatus LibmpSavedInquiry(const char* record, u8* inquiry255);
LibmpStatus LibmpRestorePath(const char* pathRecord, u32* status);
int LibmpTestPath(const char* pathRecord, u32 reserved, int* alive);
int LibmpResurrectVolume(const char* volumeRecord);
int LibmpRemovePath(const char* pathRecord, int removeVolume, int* all, int* quit, u32* status);

// The volume key of a saved record (its id text in field idField, class c): the kind word, the
// reserved word and the id bytes; false when the text does not decode.
bool LibmpVolumeKeyOf(const char* record, u32 idField, i32 c, u8* key40);
int LibmpMatchPathRecord(const char* record, int mustExist, i32* deviceNumber, i32* volumeIndex, i32* pathIndex);
int LibmpMatchVolumeRecord(const char* record, int mustExist, i32* volumeIndex);

// Field n as a number in any base; the default when missing or empty; other text aborts.
u32 LibmpRecordNumber(const char* record, u32 n, u32 fallback);
// out receives the record with field n replaced (a text holding ':' aborts); out holds outSize.
void LibmpReplaceField(const char* record, u32 n, const char* text, char* out, u32 outSize);
void LibmpReplaceFieldNumber(const char* record, u32 n, u32 value, char* out, u32 outSize);

struct MpLamState;
// Command 64 for the module named in the record (needed for "Mpaa" and "Mpap").
int LibmpGetLamExtMode(MpLamState* state, u32 classIndex, u32* status);
int LibmpGetDeadPathTestFlag(u32 classIndex, const char* module, int* flag, u32* status);
int LibmpSetDeadPathTestFlag(u32 classIndex, const char* module, u32 value, u32* status);

// A saved record the library cannot go on without: the message, the teardown, exit code 1.
[[noreturn]] void LibmpAbort(void);
