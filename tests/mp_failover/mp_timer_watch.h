// The periodic timer as the lifecycle tests watch it: the base's TorvTimeout and
// TorvTimeoutCancel are wrapped at link time (see CMakeLists.txt). Arms of the periodic timer go
// through a callback of the watch that runs the extension's own and counts it; the next arm can
// be held (in a base wait, so the host counts as idle) until the test lets it go.
#pragma once

#include "ulk_types.h"

struct MpTimerWatchCounts {
    u32 arms;            // arms of the periodic timer
    u32 fired;           // periodic timers whose callback has run
    u32 failedCancels;   // cancels of the periodic timer that came too late
};

// With the base started: a fresh watch. MpTimerWatchEnd before the base stops.
void MpTimerWatchBegin(void);
void MpTimerWatchEnd(void);
MpTimerWatchCounts MpTimerWatchNow(void);
// Blocks until the counts satisfy the condition.
void MpTimerWatchWait(bool (*until)(const MpTimerWatchCounts& counts));
// The next arm of the periodic timer waits (its caller's locks held) until released.
void MpTimerWatchHoldNextArm(void);
bool MpTimerWatchArmHeld(void);
void MpTimerWatchReleaseArm(void);
