// The group commands as a management tool sends them, through the control channel of a machine
// with Mp and Cg over the two arrays.
#include <cstring>
#include <vector>

#include "cg_support.h"

namespace {

class CgCommandTest : public CgMachineTest {};

TEST_F(CgCommandTest, Probe) {
    for (CgVolume* vol : Volumes()) {
        TorvUserDevInfo* r = CgUserRecord(vol->storageDev);
        printf("%s key=%08x storage=%s inq=%p\n", vol->volId, vol->sortKey, r ? r->Name : "-", (void*)vol->inquiryDevs);
    }
}

}  // namespace
