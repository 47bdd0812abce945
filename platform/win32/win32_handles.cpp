/*
 * Maps handle values to shared objects in one table for the whole process, and builds unnamed
 * events on top of it. A call looks its handle up under the table's mutex, takes a shared
 * reference and releases that mutex before it locks the event's own, so a long wait holds up no
 * other handle. Closing first takes the entry out of the table and then tells the object, so later
 * lookups fail while calls already under way finish on their own reference.
 */
#include "win32/win32_handles.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "win32/win32_io.h"

namespace {

// Handle values are multiples of 4 from 4 upwards, as on Windows; 0 and -1 are never handles.
struct HandleTable {
    std::mutex Mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<TorvHandleObject>> Objects;
    uintptr_t Next = 4;
};

HandleTable& TheHandles() {
    static HandleTable* table = new HandleTable;  // outlives every thread that may still close
    return *table;
}

// Signalled is read and written under Mutex, and Cond is notified when it becomes true.
// ManualReset is fixed at creation, so it needs no lock.
struct TorvEvent : TorvHandleObject {
    TorvEvent(bool manualReset, bool signalled)
        : TorvHandleObject(TORV_HANDLE_EVENT), ManualReset(manualReset), Signalled(signalled) {}
    std::mutex Mutex;
    std::condition_variable Cond;
    const bool ManualReset;
    bool Signalled;
};

}  // namespace

HANDLE TorvHandleInsert(std::shared_ptr<TorvHandleObject> object) {
    HandleTable& table = TheHandles();
    std::lock_guard<std::mutex> guard(table.Mutex);
    uintptr_t value = table.Next;
    // Skip values still in use after the counter wrapped.
    while (value == 0 || value == static_cast<uintptr_t>(-4) || table.Objects.count(value) != 0)
        value += 4;
    table.Next = value + 4;
    table.Objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<TorvHandleObject> TorvHandleLookup(HANDLE handle, u32 kind) {
    HandleTable& table = TheHandles();
    std::lock_guard<std::mutex> guard(table.Mutex);
    auto found = table.Objects.find(reinterpret_cast<uintptr_t>(handle));
    // A handle of another kind is treated like a closed one. Callers rely on this check when they
    // static_cast the result to the type of that kind.
    if (found == table.Objects.end() || found->second->Kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<TorvHandleObject> TorvHandleRemove(HANDLE handle) {
    HandleTable& table = TheHandles();
    std::lock_guard<std::mutex> guard(table.Mutex);
    auto found = table.Objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.Objects.end())
        return nullptr;
    // The reference is moved out before the erase, so a last release happens in the caller, after
    // the table's mutex is free, and not under it.
    std::shared_ptr<TorvHandleObject> object = std::move(found->second);
    table.Objects.erase(found);
    return object;
}

void TorvEventSignal(TorvHandleObject* object) {
    // The cast is unchecked: the object must be an event, which SetEvent ensures by looking it up
    // by kind.
    TorvEvent* event = static_cast<TorvEvent*>(object);
    std::lock_guard<std::mutex> guard(event->Mutex);
    event->Signalled = true;
    // All waiters wake, but each tests Signalled again under the mutex. With an auto-reset event
    // the first one through clears it and the others go back to waiting.
    event->Cond.notify_all();
}

BOOL CloseHandle(HANDLE object) {
    std::shared_ptr<TorvHandleObject> closed = TorvHandleRemove(object);
    if (closed == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    closed->Close();
    return TRUE;
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES* /*eventAttributes*/, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = TorvHandleInsert(std::make_shared<TorvEvent>(manualReset != FALSE, initialState != FALSE));
    if (handle == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

BOOL SetEvent(HANDLE handle) {
    std::shared_ptr<TorvHandleObject> event = TorvHandleLookup(handle, TORV_HANDLE_EVENT);
    if (event == nullptr)
        return FALSE;
    TorvEventSignal(event.get());
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    std::shared_ptr<TorvHandleObject> object = TorvHandleLookup(handle, TORV_HANDLE_EVENT);
    if (object == nullptr)
        return FALSE;
    TorvEvent* event = static_cast<TorvEvent*>(object.get());
    std::lock_guard<std::mutex> guard(event->Mutex);
    event->Signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<TorvHandleObject> object = TorvHandleLookup(handle, TORV_HANDLE_EVENT);
    if (object == nullptr)
        return WAIT_FAILED;
    TorvEvent* event = static_cast<TorvEvent*>(object.get());
    std::unique_lock<std::mutex> lock(event->Mutex);
    auto signalled = [event] { return event->Signalled; };
    // INFINITE needs its own branch, since as a count of milliseconds it would end after about
    // 49.7 days. A timeout of 0 only tests the state and returns at once.
    if (milliseconds == INFINITE) {
        event->Cond.wait(lock, signalled);
    } else if (!event->Cond.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled)) {
        return WAIT_TIMEOUT;
    }
    // Still under the mutex, so one signal of an auto-reset event releases one waiter.
    if (!event->ManualReset)
        event->Signalled = false;
    return WAIT_OBJECT_0;
}
