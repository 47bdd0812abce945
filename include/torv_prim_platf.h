// Storage of the base's primitives on this platform. The records embed them by value; only the
// base looks inside.
#pragma once

#include "ulk_types.h"

#define TORV_LOCK_STORAGE 96
#define TORV_SEMA_STORAGE 160
#define TORV_CONDVAR_STORAGE 128
#define TORV_DAEMON_ENTRY_SIZE 40

struct TorvLock {
    alignas(16) u8 Opaque[TORV_LOCK_STORAGE];
};
struct TorvSema {
    alignas(16) u8 Opaque[TORV_SEMA_STORAGE];
};
struct TorvCondVar {
    alignas(16) u8 Opaque[TORV_CONDVAR_STORAGE];
};
static_assert(sizeof(TorvLock) == TORV_LOCK_STORAGE);
static_assert(sizeof(TorvSema) == TORV_SEMA_STORAGE);
static_assert(sizeof(TorvCondVar) == TORV_CONDVAR_STORAGE);
