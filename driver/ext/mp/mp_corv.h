// What the Mp fork knows of the high-end array family: how its paths are claimed, how its
// INQUIRY data names a volume and an array port, how its messages name them, and its path test.
#pragma once

#include "mp_core.h"

namespace MP_NS {

// 0 and the array-port id of INQUIRY data (the port's place in the array, director and port);
// 1 when the data is not a high-end array's with the port fields.
int MpGetArrayPortId(const u8* inquiry, u64* id);
// Reads the INQUIRY data of a native device not yet known; 0 and the volume id when it is a
// volume of the family (the configuration-database LUN is not).
int MpCorvClaimPath(TorvDev* native, u8* inquiry, MpVolKey* key);
// "Corv %07x%05x vol %01x%03x" of the volume id: the array serial, then the device number.
void MpCorvVolText(const MpVol* vol, char out[MP_VOL_TEXT_SIZE]);
// "Corv %04lx%08lx" and "%d%c%c" of a bus's array-port id; always 0.
int MpCorvBusPortText(const MpBus* bus, char array[MP_BUS_TEXT_SIZE], char port[MP_BUS_TEXT_SIZE]);

// Platform hook slot 8: INQUIRY through the path, a read of block 0, then MpDefaultTestPath.
// 1 when the path answered, 0 when it did not.
int MpPlatformTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag);
// INQUIRY, the volume id, readiness, and the host's registration through slot 7.
int MpDefaultTestPath(MpDevice* path, MpVol* vol, MpTestResult* result, u32 flag);

}  // namespace MP_NS
