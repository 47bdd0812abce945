// The drivers of this build, in registration order: the multipath extensions first (Mp, Mpaa,
// Mpm, Mpap), then Varx, Cg and JW, so that each layers over the devices of the ones before it.
// A machine loads those it is given, in this order.
#pragma once

#include "torv_host.h"

extern const TorvDriverImage TorvMachineDrivers[];
extern const u32 TorvMachineDriverCount;
// 1 for a driver that a machine loads only when it is named, never as one of every driver.
int TorvMachineDriverNamedOnly(const char* serviceName);
