// The drivers this machine loads, in load order: the multipath extensions first, then Varx, Cg
// and JW, so that each layers over the devices of the ones before it.
#pragma once

#include "torv_host.h"

extern const TorvDriverImage TorvMachineDrivers[];
extern const u32 TorvMachineDriverCount;
