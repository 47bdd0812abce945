// The handle table of the stand-in user mode: every kernel object a handle names (events,
// device connections) is kept here by shared ownership, so a handle closed on one thread never
// frees an object another thread is still using. Internal to the win32 I/O library.
#pragma once

#include <memory>

#include "win32/win_types.h"

enum TorvHandleKind : u32 {
    TORV_HANDLE_EVENT = 1,
    TORV_HANDLE_DEVICE = 2,
    TORV_HANDLE_TOKEN = 3,
    TORV_HANDLE_FILE = 4,
};

struct TorvHandleObject {
    explicit TorvHandleObject(u32 kind) : Kind(kind) {}
    virtual ~TorvHandleObject() = default;
    // CloseHandle: ends what waits on the object; the object lives on while others hold it.
    virtual void Close() {}
    const u32 Kind;
};

// A new handle naming the object; NULL when the table is full.
HANDLE TorvHandleInsert(std::shared_ptr<TorvHandleObject> object);
// The object of that kind, or nullptr (ERROR_INVALID_HANDLE set) for a handle that is not open or
// names another kind.
std::shared_ptr<TorvHandleObject> TorvHandleLookup(HANDLE handle, u32 kind);
// Takes the handle out of the table; nullptr when it was not open.
std::shared_ptr<TorvHandleObject> TorvHandleRemove(HANDLE handle);

// Opens a device of the host by the name after "\\.\" ("Torv2", "PhysicalDrive2") or by its
// native object name ("\Device\Harddisk2\Partition0"): a device handle, or the failure.
NTSTATUS TorvDeviceOpen(const char* name, bool overlapped, HANDLE* handle);

// Signals an event object (SetEvent on an object already looked up).
void TorvEventSignal(TorvHandleObject* event);
