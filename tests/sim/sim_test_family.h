// A family of arrays known only to these tests, to exercise the array-wide state on the core:
// its LUNs ("lun") are owned by one port group at a time. Through a port of another group,
// READ and WRITE answer NOT READY, target port in standby (02/04/0B). A MODE SELECT (10) that
// carries page 0x2F moves the LUN to the group of the port it came through (byte 2 bit 0:
// every LUN of the array); any other page goes to the core's MODE SELECT. Page 0xC0 lists the
// owner of every LUN of the array. While the family's record says an upgrade runs (until a
// time on the network's clock), READ and WRITE answer BUSY.
#pragma once

#include <string>

#include "torv_sim.h"

struct SimTestFamilyState {
    u64 UpgradeUntil;  // on the network's clock; 0: no upgrade
};

constexpr u8 kTestMovePage = 0x2F;
constexpr u8 kTestOwnersPage = 0xC0;

// Makes the family known as "testfamily"; once per process, before any network uses it.
void SimTestFamilyRegister(void);

// One test-family array "pg0" with ports "A0", "A1" (group 0) and "B0" (group 1), seen by host
// bus 0: LUN 0 owned by group 0, LUN 1 by group 1, LUN 2 by group 1 with group 0 its default,
// and LUN 3 a plain disk.
extern const char* const kTestFamilyNetwork;
