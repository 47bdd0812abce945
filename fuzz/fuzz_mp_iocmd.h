// What the targets of the multipath extensions' management commands share.
#pragma once

#include "mp_iocmd.h"

// The configuration-change wait blocks by design until a change or command 42 comes.
inline bool FuzzMpWaits(u32 command, u32 length) { return command == MP_IOCMD_WAIT_CONFIG_CHANGE && length == 0; }
