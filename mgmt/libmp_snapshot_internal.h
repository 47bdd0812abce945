// What the snapshot's parts share: the adapter table, the array records of the midrange and
// active-passive volumes, and the builders of the text records.
#pragma once

#include <string>
#include <vector>

#include "libmp_snapshot.h"

struct SnapshotAdapter {
    u16 Bus;
    u32 FirstUserDev;
    u32 Word416, Word420;
    u32 Blocks[LIBMP_CLASS_COUNT][5];  // present, outstanding, blocks, dead count, successful
};

struct SnapshotArrayRecord {
    u32 Volume;            // volume entry
    std::vector<u8> Bytes; // from offset 88 of the command's buffer
};

// The adapter table grows with every new bus: a snapshot is never refused for their number.
struct SnapshotExtras {
    std::vector<SnapshotAdapter> Adapters;
    std::vector<SnapshotArrayRecord> ArrayRecords;
    bool Kw4Seen;
};
SnapshotExtras& LibmpSnapshotExtras(void);

// Appends to a record list and counts the record in class c's range (c 4: no range).
bool SnapshotAppend(u32 list, u32 c, const char* record);

std::string VersionRecord(void);
std::string SettingRecord(u32 c, u32 noDeadPathTests, const char* module);
std::string AdapterRecord(const SnapshotAdapter& adapter);
// The path records and the volume record of volume entry v.
bool AppendVolumeRecords(u32 v);
// The array-port records of class c: 0 or a library code.
LibmpStatus AppendArrayPorts(u32 c);
