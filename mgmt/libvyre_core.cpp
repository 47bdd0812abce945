// The core's handle record and its command sender: one management command per call on the
// record's device handle, command 41 on a process-wide overlapped handle of its own so that it
// can wait in the driver while other commands go on.
#include "libvyre_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libvyre_core_internal.h"
#include "win32/win32_io.h"

namespace {

// The overlapped handle of command 41, opened on its first use.
HANDLE gWaitHandle = INVALID_HANDLE_VALUE;

// Accepts NULL, so callers that don't want the status can leave it out and no function here has to
// test the pointer.
void SetStatus(u32* status, u32 value) {
    if (status != nullptr)
        *status = value;
}

// Resetting the handle makes a second call do nothing. VyreCoreClose depends on this, because
// closing the number channel inside it may already have closed gWaitHandle.
void CloseOsHandle(HANDLE* handle) {
    if (*handle != INVALID_HANDLE_VALUE) {
        CloseHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
}

// Sharing for read and write lets the ordinary handle and the wait handle be open on the device
// together. On failure the result is INVALID_HANDLE_VALUE and the reason is in GetLastError.
HANDLE OpenDevice(const char* path, DWORD flags) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

// The header of one command, with its data buffer staged where a 32-bit address reaches it.
// False when the name does not fit the header (with its NUL) or no low memory is left.
bool BuildHeader(const char* extension, u32 command, void* data, u32 length, VyreIocmdHeader* header,
                 TorvAddr32Buffer* staged, u32* status) {
    std::memset(header, 0, sizeof(*header));
    size_t nameLength = std::strlen(extension);
    // The name needs room for its NUL, so a length equal to the field size is already too long.
    // Testing this before staging means that a refused name leaves nothing to release.
    if (nameLength >= VYRE_IOCMD_NAME_LEN) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return false;
    }
    if (TorvAddr32Stage(staged, data, length) != 0) {
        SetStatus(status, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::memcpy(header->Name, extension, nameLength + 1);
    header->Command = command;
    // The header refers to the staged buffer, not to the caller's data, so the caller of
    // BuildHeader has to keep staged until the request has ended and then release it.
    header->Data = TorvAddr32(staged);
    header->Length = length;
    return true;
}

// The driver's answer in the header: -3 with its status when nonzero.
int HeaderResult(const VyreIocmdHeader& header, u32* status) {
    if (header.Status != 0) {
        SetStatus(status, header.Status);
        return VYRE_CORE_DRIVER_STATUS;
    }
    SetStatus(status, 0);
    return 0;
}

// Sends command 41 and blocks the calling thread, without a time limit, until the driver completes
// it. Each call has its own event, while the overlapped handle is opened once and kept for later
// calls until VyreCoreClose.
int SendWait(VyreCoreHandle* h, const char* extension, void* data, u32 length, u32* status) {
    // Manual reset, because two calls may wait on it: an automatic event would be used up by
    // WaitForSingleObject before GetOverlappedResult looks at it.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        SetStatus(status, GetLastError());
        return VYRE_CORE_OS_FAILED;
    }
    if (gWaitHandle == INVALID_HANDLE_VALUE) {
        gWaitHandle = OpenDevice(h->DevicePath, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL);
        if (gWaitHandle == INVALID_HANDLE_VALUE) {
            // Read before CloseHandle, which may change the thread's last error.
            SetStatus(status, GetLastError());
            CloseHandle(event);
            return VYRE_CORE_NOT_AVAILABLE;
        }
    }
    VyreIocmdHeader header;
    TorvAddr32Buffer staged;
    if (!BuildHeader(extension, VYRE_CORE_WAIT_COMMAND, data, length, &header, &staged, status)) {
        CloseHandle(event);
        return VYRE_CORE_NULL_ARGUMENT;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD returned = 0;
    // Stays in force for a request that could not be started or a wait that failed; only
    // HeaderResult replaces it.
    int result = VYRE_CORE_NULL_ARGUMENT;
    // The header is both input and output, so the driver's status comes back in it. Header, staged
    // buffer and OVERLAPPED are in use by the request for as long as it is pending.
    BOOL started = DeviceIoControl(gWaitHandle, IOCTL_TORV_IOCMD, &header, sizeof(header), &header, sizeof(header),
                                   &returned, &overlapped);
    // On an overlapped handle ERROR_IO_PENDING is the usual answer and means that the request is
    // under way.
    if (started || GetLastError() == ERROR_IO_PENDING) {
        // Only a wait that ended and a request that completed carry the driver's answer: a
        // failed wait or a request that ended without an answer (the host went away) is a
        // failure of the operating system, never a success.
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0 ||
            !GetOverlappedResult(gWaitHandle, &overlapped, &returned, TRUE)) {
            SetStatus(status, GetLastError());
        } else {
            ResetEvent(event);
            result = HeaderResult(header, status);
        }
    } else {
        SetStatus(status, GetLastError());
    }
    // The flag is nonzero when the driver answered, even with an error status, and 0 when the
    // request itself failed.
    TorvAddr32Release(&staged, result == 0 || result == VYRE_CORE_DRIVER_STATUS);
    CloseHandle(event);
    return result;
}

}  // namespace

// The common sender behind the public calls. It does not look at Magic: VyreCoreIocmd and the base
// commands check the record first, and the number conversions open theirs first.
int VyreCoreSend(VyreCoreHandle* h, const char* extension, u32 command, void* data, u32 length, u32* status) {
    SetStatus(status, 0);
    if (h == nullptr || extension == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NULL_ARGUMENT;
    }
    // Branches off before the record's own handle is touched, so a record used just for waiting
    // never opens that handle.
    if (command == VYRE_CORE_WAIT_COMMAND)
        return SendWait(h, extension, data, length, status);
    // VyreCoreOpen does not touch the device, so a missing driver first shows up here. The handle
    // stays in the record for later commands, and a failed open is tried again on the next one.
    if (h->OsHandle == INVALID_HANDLE_VALUE) {
        h->OsHandle = OpenDevice(h->DevicePath, FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL);
        if (h->OsHandle == INVALID_HANDLE_VALUE) {
            SetStatus(status, GetLastError());
            return VYRE_CORE_NOT_AVAILABLE;
        }
    }
    VyreIocmdHeader header;
    TorvAddr32Buffer staged;
    if (!BuildHeader(extension, command, data, length, &header, &staged, status))
        return VYRE_CORE_NULL_ARGUMENT;
    DWORD returned = 0;
    // Without an OVERLAPPED structure the call returns when the driver has finished, so header and
    // staged buffer can be local.
    if (!DeviceIoControl(h->OsHandle, IOCTL_TORV_IOCMD, &header, sizeof(header), &header, sizeof(header), &returned,
                         nullptr)) {
        // Taken before the release, which could change the last error.
        SetStatus(status, GetLastError());
        TorvAddr32Release(&staged, 0);
        return VYRE_CORE_OS_FAILED;
    }
    TorvAddr32Release(&staged, 1);
    return HeaderResult(header, status);
}

// Copies the entries into a single request, which the driver also uses for its answer. Nothing is
// staged here: addresses inside the entries must already be reachable with 32 bits. A count of 0
// is accepted, but entries must still not be NULL.
int VyreCoreSendGqx(VyreCoreHandle* h, const char* name, u32 command, const void* entries, u32 count, u32* status) {
    SetStatus(status, 0);
    // The order matters: strlen runs after the NULL tests, and the limits on count and name length
    // bound the two copies below.
    if (h == nullptr || name == nullptr || entries == nullptr || count > GQX_MAX_ENTRIES ||
        std::strlen(name) >= GQX_NAME_LEN) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NULL_ARGUMENT;
    }
    if (h->OsHandle == INVALID_HANDLE_VALUE) {
        h->OsHandle = OpenDevice(h->DevicePath, FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL);
        if (h->OsHandle == INVALID_HANDLE_VALUE) {
            SetStatus(status, GetLastError());
            return VYRE_CORE_NOT_AVAILABLE;
        }
    }
    GqxRequest request;
    std::memset(&request, 0, sizeof(request));
    std::memcpy(request.Name, name, std::strlen(name) + 1);
    request.Command = command;
    request.Count = count;
    std::memcpy(request.Entries, entries, count * sizeof(GqxEntry));
    DWORD returned = 0;
    if (!DeviceIoControl(h->OsHandle, IOCTL_TORV_GQX, &request, sizeof(request), &request, sizeof(request), &returned,
                         nullptr)) {
        SetStatus(status, GetLastError());
        return VYRE_CORE_OS_FAILED;
    }
    if (request.Status != 0) {
        SetStatus(status, request.Status);
        return VYRE_CORE_DRIVER_STATUS;
    }
    return 0;
}

// Prepares the record without opening the device. Magic is read before anything is written, so the
// caller must pass a record with defined contents, such as a zeroed one; an open record is refused
// and left as it is.
int VyreCoreOpen(VyreCoreHandle* h, u32* status) {
    SetStatus(status, 0);
    if (h == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    if (h->Magic == VYRE_CORE_MAGIC) {
        SetStatus(status, VYRE_CORE_ALREADY_OPEN);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    VyreCoreSelectTraceStream(stdout);
    std::memset(h, 0, sizeof(*h));
    // The zero left by memset is not INVALID_HANDLE_VALUE, and VyreCoreSend would take it for an
    // open handle.
    h->OsHandle = INVALID_HANDLE_VALUE;
    h->DevicePath = static_cast<char*>(std::malloc(sizeof(VYRE_CORE_DEVICE_PATH)));
    if (h->DevicePath == nullptr) {
        SetStatus(status, VYRE_CORE_NO_MEMORY);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    std::memcpy(h->DevicePath, VYRE_CORE_DEVICE_PATH, sizeof(VYRE_CORE_DEVICE_PATH));
    // Set last, so a record whose path could not be allocated still counts as not open.
    h->Magic = VYRE_CORE_MAGIC;
    return 0;
}

// Releases the record and also the process-wide number channel and wait handle, whichever record
// is closed. Both are opened again when next needed.
int VyreCoreClose(VyreCoreHandle* h, u32* status) {
    SetStatus(status, 0);
    if (h == nullptr || h->Magic != VYRE_CORE_MAGIC) {
        SetStatus(status, VYRE_CORE_NOT_OPEN);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    CloseOsHandle(&h->OsHandle);
    std::free(h->DevicePath);
    VyreCoreForgetNumberChannel();
    CloseOsHandle(&gWaitHandle);
    // Clears Magic too, so a second close answers VYRE_CORE_NOT_OPEN instead of freeing the path
    // again.
    std::memset(h, 0, sizeof(*h));
    return 0;
}

// Zero means open, so the result must not be tested as a truth value.
u32 VyreCoreIsOpen(const VyreCoreHandle* h) {
    return h != nullptr && h->Magic == VYRE_CORE_MAGIC ? 0 : VYRE_CORE_IS_NOT_OPEN;
}

int VyreCoreIocmd(VyreCoreHandle* h, const char* extension, u32 command, void* data, u32 length, u32* status) {
    SetStatus(status, 0);
    if (h == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    if (h->Magic != VYRE_CORE_MAGIC) {
        SetStatus(status, VYRE_CORE_NOT_OPEN);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    return VyreCoreSend(h, extension, command, data, length, status);
}

int VyreCoreGqx(VyreCoreHandle* h, const char* name, u32 command, const void* entries, u32 count, u32* status) {
    SetStatus(status, 0);
    if (h == nullptr || name == nullptr || entries == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    if (h->Magic != VYRE_CORE_MAGIC) {
        SetStatus(status, VYRE_CORE_NOT_OPEN);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    return VyreCoreSendGqx(h, name, command, entries, count, status);
}

// Sends two entries on the GQX channel: a name with its value, and the caller's buffer. Both are
// first staged in memory that a 32-bit address reaches and are released again on every way out.
int VyreCoreGqxNamedRequest(VyreCoreHandle* h, const char* name, u32 value, void* buffer, u32 length, u32* status) {
    SetStatus(status, 0);
    if (h == nullptr || name == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    if (h->Magic != VYRE_CORE_MAGIC) {
        SetStatus(status, VYRE_CORE_NOT_OPEN);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    GqxNamedValue named;
    std::memset(&named, 0, sizeof(named));
    // The last byte stays 0 from memset, so a name that is too long is cut but still terminated.
    std::strncpy(named.Name, name, sizeof(named.Name) - 1);
    named.Value = value;
    TorvAddr32Buffer namedLow, bufferLow;
    if (TorvAddr32Stage(&namedLow, &named, sizeof(named)) != 0) {
        SetStatus(status, ERROR_NOT_ENOUGH_MEMORY);
        return VYRE_CORE_OS_FAILED;
    }
    if (TorvAddr32Stage(&bufferLow, buffer, length) != 0) {
        // The first staging has succeeded by now and must be undone before leaving.
        TorvAddr32Release(&namedLow, 0);
        SetStatus(status, ERROR_NOT_ENOUGH_MEMORY);
        return VYRE_CORE_OS_FAILED;
    }
    GqxEntry entries[2] = {
        {GQX_ENTRY_NAMED_VALUE, TorvAddr32(&namedLow), static_cast<i32>(sizeof(named))},
        {GQX_ENTRY_BUFFER, TorvAddr32(&bufferLow), static_cast<i32>(length)},
    };
    int result = VyreCoreSendGqx(h, GQX_CHANNEL_NAME, 1, entries, 2, status);
    // Nonzero whenever the driver answered, with an error status too; the named value is released
    // with 0 in either case.
    TorvAddr32Release(&bufferLow, result == 0 || result == VYRE_CORE_DRIVER_STATUS);
    TorvAddr32Release(&namedLow, 0);
    return result;
}
