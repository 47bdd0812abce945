// Device handles over the control channel: CreateFileA on a device path connects to vyrehost and
// names the device; DeviceIoControl, ReadFile and WriteFile each make one exchange on that
// connection. A management command's data buffer is read from, and written back to, this
// process's memory at the 32-bit address its header carries, as the driver's copy-in and copy-out
// would; an address that cannot be read or written gives "Copyin failed." or "Copyout failed.".
// While a management command runs, the host's requests for other addresses of this process (those
// the command's record carries) are answered from this process's memory in the same way.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "torv_iocmd_prim.h"
#include "vyre_types.h"
#include "win32/win32_caller.h"
#include "win32/win32_channel.h"
#include "win32/win32_file_handles.h"
#include "win32/win32_handles.h"
#include "win32/win32_io.h"

namespace {

struct TorvDevice : TorvHandleObject {
    TorvDevice(int fd, bool overlapped) : TorvHandleObject(TORV_HANDLE_DEVICE), Fd(fd), Overlapped(overlapped) {}
    ~TorvDevice() override { ::close(Fd); }
    // Pending and later exchanges fail at once; the descriptor closes with the last holder.
    void Close() override {
        Closed = true;
        ::shutdown(Fd, SHUT_RDWR);
    }
    const int Fd;
    const bool Overlapped;
    std::atomic<bool> Closed{false};
    std::mutex ExchangeMutex;  // one request and its reply at a time on the connection
    std::mutex PointerMutex;
    u64 FilePointer = 0;
    // Requests write their OVERLAPPED record under this mutex and then notify.
    std::mutex OutcomeMutex;
    std::condition_variable OutcomeCond;
};

std::shared_ptr<TorvDevice> LookupDevice(HANDLE handle) {
    return std::static_pointer_cast<TorvDevice>(TorvHandleLookup(handle, TORV_HANDLE_DEVICE));
}

// What one exchange sends and where its answer goes.
struct Exchange {
    TorvChannelRequest Request{};
    std::vector<u8> In;
    std::vector<u8> Side;
    std::vector<u8> Out;       // the reply's output
    std::vector<u8> SideBack;  // the reply's side buffer
    u32 Written = 0;           // WRITE: the bytes the host wrote
};

NTSTATUS BrokenConnectionStatus(const TorvDevice* device) {
    return device->Closed ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED;
}

bool IsIocmd(const Exchange& x) {
    return x.Request.Op == TORV_CHANNEL_IOCTL && x.Request.Code == IOCTL_TORV_IOCMD &&
           x.In.size() >= sizeof(VyreIocmdHeader);
}

enum ReplyOutcome { REPLY_RECEIVED, REPLY_CONNECTION_FAILED, REPLY_OUT_OF_RULES };

// The reply's fixed part. Before it, while a management command runs, the host may ask for the
// caller's memory any number of times; nothing else may come first.
ReplyOutcome ReceiveReply(int fd, bool iocmd, TorvChannelReply* reply) {
    for (;;) {
        u32 magic = 0;
        if (!TorvChannelReceive(fd, &magic, sizeof(magic)))
            return REPLY_CONNECTION_FAILED;
        if (magic == TORV_CHANNEL_MAGIC) {
            reply->Magic = magic;
            return TorvChannelReceive(fd, reinterpret_cast<u8*>(reply) + sizeof(magic), sizeof(*reply) - sizeof(magic))
                       ? REPLY_RECEIVED
                       : REPLY_CONNECTION_FAILED;
        }
        if (magic != TORV_CHANNEL_CALLER_MAGIC || !iocmd || !TorvChannelServeCaller(fd, magic))
            return REPLY_OUT_OF_RULES;
    }
}

// Runs the exchange; the request's outcome in the host.
NTSTATUS RunExchange(TorvDevice* device, Exchange* x) {
    std::lock_guard<std::mutex> guard(device->ExchangeMutex);
    if (device->Closed)
        return STATUS_CANCELLED;
    x->Request.Magic = TORV_CHANNEL_MAGIC;
    x->Request.InLength = static_cast<u32>(x->In.size());
    x->Request.SideLength = static_cast<u32>(x->Side.size());
    TorvChannelReply reply{};
    if (!TorvChannelSend(device->Fd, &x->Request, sizeof(x->Request)) ||
        !TorvChannelSend(device->Fd, x->In.data(), x->In.size()) ||
        !TorvChannelSend(device->Fd, x->Side.data(), x->Side.size()))
        return BrokenConnectionStatus(device);
    ReplyOutcome received = ReceiveReply(device->Fd, IsIocmd(*x), &reply);
    if (received == REPLY_CONNECTION_FAILED)
        return BrokenConnectionStatus(device);
    bool write = x->Request.Op == TORV_CHANNEL_WRITE;
    u32 outLimit = write ? x->Request.InLength : x->Request.OutLength;
    if (received == REPLY_OUT_OF_RULES || reply.OutLength > outLimit ||
        reply.SideLength > TORV_CHANNEL_MAX_TRANSFER) {
        device->Close();  // the stream can no longer be trusted
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // A write's reply carries only the count of bytes written.
    x->Written = write ? reply.OutLength : 0;
    x->Out.resize(write ? 0 : reply.OutLength);
    x->SideBack.resize(reply.SideLength);
    if (!TorvChannelReceive(device->Fd, x->Out.data(), x->Out.size()) ||
        !TorvChannelReceive(device->Fd, x->SideBack.data(), x->SideBack.size()))
        return BrokenConnectionStatus(device);
    return static_cast<NTSTATUS>(reply.Status);
}

// Copy-in and copy-out of a management command's data buffer: the address may be anything the
// caller put in the header.
void AttachIocmdBuffer(Exchange* x) {
    VyreIocmdHeader header;
    std::memcpy(&header, x->In.data(), sizeof(header));
    if (header.Length == 0)
        return;
    if (header.Data == 0 || header.Length > TORV_CHANNEL_MAX_TRANSFER || !TorvReadOwnMemory(header.Data, header.Length, &x->Side)) {
        x->Side.clear();
        x->Request.SideFlags |= TORV_CHANNEL_SIDE_UNREADABLE;
    }
}

void ReturnIocmdBuffer(Exchange* x) {
    if (x->SideBack.empty() || x->Out.size() < sizeof(VyreIocmdHeader))
        return;
    VyreIocmdHeader header;
    std::memcpy(&header, x->In.data(), sizeof(header));
    if (x->SideBack.size() != header.Length || !TorvWriteOwnMemory(header.Data, x->SideBack.data(), header.Length)) {
        u32 failed = VYRE_COPYOUT_FAILED;
        std::memcpy(x->Out.data() + offsetof(VyreIocmdHeader, Status), &failed, sizeof(failed));
    }
}

// Runs the exchange and delivers its answer to the caller's output buffer; the outcome and the
// bytes delivered.
NTSTATUS CompleteExchange(TorvDevice* device, Exchange* x, void* outBuffer, DWORD* delivered) {
    NTSTATUS status = RunExchange(device, x);
    if (IsIocmd(*x) && status == STATUS_SUCCESS)
        ReturnIocmdBuffer(x);
    if (outBuffer != nullptr && !x->Out.empty())
        std::memcpy(outBuffer, x->Out.data(), x->Out.size());
    *delivered = x->Request.Op == TORV_CHANNEL_WRITE ? x->Written : static_cast<DWORD>(x->Out.size());
    return status;
}

// Windows fails a call whose status is an error or a warning (STATUS_BUFFER_OVERFLOW).
BOOL Finish(NTSTATUS status) {
    if (status == STATUS_SUCCESS)
        return TRUE;
    SetLastError(TorvNtStatusToWin32Error(status));
    return FALSE;
}

void RecordOutcome(TorvDevice* device, OVERLAPPED* overlapped, NTSTATUS status, DWORD delivered) {
    std::lock_guard<std::mutex> guard(device->OutcomeMutex);
    overlapped->Internal = static_cast<ULONG_PTR>(static_cast<u32>(status));
    overlapped->InternalHigh = delivered;
    device->OutcomeCond.notify_all();
}

// A blocking request, or an overlapped one on its own thread that writes the answer and the
// OVERLAPPED record before it signals the event.
BOOL Submit(std::shared_ptr<TorvDevice> device, std::unique_ptr<Exchange> x, void* outBuffer, LPDWORD bytes,
            OVERLAPPED* overlapped) {
    if (overlapped != nullptr && device->Overlapped) {
        std::shared_ptr<TorvHandleObject> event;
        if (overlapped->hEvent != nullptr) {
            event = TorvHandleLookup(overlapped->hEvent, TORV_HANDLE_EVENT);
            if (event == nullptr)
                return FALSE;
            ResetEvent(overlapped->hEvent);
        }
        {
            std::lock_guard<std::mutex> guard(device->OutcomeMutex);
            overlapped->Internal = static_cast<ULONG_PTR>(static_cast<u32>(STATUS_PENDING));
            overlapped->InternalHigh = 0;
        }
        std::thread([device, event, outBuffer, overlapped, x = std::move(x)]() mutable {
            DWORD delivered = 0;
            NTSTATUS status = CompleteExchange(device.get(), x.get(), outBuffer, &delivered);
            RecordOutcome(device.get(), overlapped, status, delivered);
            if (event != nullptr)
                TorvEventSignal(event.get());
        }).detach();
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    DWORD delivered = 0;
    NTSTATUS status = CompleteExchange(device.get(), x.get(), outBuffer, &delivered);
    if (bytes != nullptr)
        *bytes = delivered;
    if (overlapped != nullptr)
        RecordOutcome(device.get(), overlapped, status, delivered);
    return Finish(status);
}

// "\\.\" and "\\?\" both reach the device namespace.
const char* DeviceName(const char* path) {
    if (std::strncmp(path, "\\\\.\\", 4) == 0 || std::strncmp(path, "\\\\?\\", 4) == 0)
        return path + 4;
    return nullptr;
}

DWORD ConnectError(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_FILE_NOT_FOUND;  // no host, or a stale socket of one that has gone
    }
}

// The connected socket, or -1 with the Windows error.
int Connect(DWORD* error) {
    const char* root = std::getenv("TORV_ROOT");
    if (root == nullptr || *root == 0) {
        *error = ERROR_FILE_NOT_FOUND;
        return -1;
    }
    std::string path = TorvChannelSocketPath(root);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        *error = ERROR_PATH_NOT_FOUND;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *error = ConnectError(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

BOOL Transfer(HANDLE file, u32 op, const void* data, DWORD length, LPDWORD transferred, OVERLAPPED* overlapped) {
    if (transferred != nullptr)
        *transferred = 0;
    std::shared_ptr<TorvDevice> device = LookupDevice(file);
    if (device == nullptr)
        return FALSE;
    if (length > TORV_CHANNEL_MAX_TRANSFER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto x = std::make_unique<Exchange>();
    x->Request.Op = op;
    if (op == TORV_CHANNEL_READ)
        x->Request.OutLength = length;
    else
        x->In.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + length);
    bool useFilePointer = overlapped == nullptr;
    if (useFilePointer) {
        std::lock_guard<std::mutex> guard(device->PointerMutex);
        x->Request.Offset = device->FilePointer;
    } else {
        x->Request.Offset = static_cast<u64>(overlapped->OffsetHigh) << 32 | overlapped->Offset;
    }
    DWORD done = 0;
    // Reads and writes block even with an OVERLAPPED: it only carries the position.
    NTSTATUS status =
        CompleteExchange(device.get(), x.get(), op == TORV_CHANNEL_READ ? const_cast<void*>(data) : nullptr, &done);
    if (overlapped != nullptr)
        RecordOutcome(device.get(), overlapped, status, done);
    if (transferred != nullptr)
        *transferred = done;
    if (!Finish(status))
        return FALSE;
    if (useFilePointer) {
        std::lock_guard<std::mutex> guard(device->PointerMutex);
        device->FilePointer += done;
    }
    return TRUE;
}

}  // namespace

NTSTATUS TorvDeviceOpen(const char* name, bool overlapped, HANDLE* handle) {
    *handle = INVALID_HANDLE_VALUE;
    if (*name == 0 || std::strlen(name) > 1024)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    DWORD error = ERROR_SUCCESS;
    int fd = Connect(&error);
    if (fd < 0)
        return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED
               : error == ERROR_PATH_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND
                                               : STATUS_OBJECT_NAME_NOT_FOUND;
    auto device = std::make_shared<TorvDevice>(fd, overlapped);
    Exchange open;
    open.Request.Op = TORV_CHANNEL_OPEN;
    open.In.assign(name, name + std::strlen(name));
    NTSTATUS status = RunExchange(device.get(), &open);
    if (!NT_SUCCESS(status))
        return status;
    *handle = TorvHandleInsert(device);
    return *handle != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                   SECURITY_ATTRIBUTES* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    if (fileName != nullptr && !TorvIsDevicePath(fileName))
        return TorvFileCreate(fileName, desiredAccess, creationDisposition, flagsAndAttributes);
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS status = fileName != nullptr ? TorvDeviceOpen(DeviceName(fileName), (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, &handle)
                                          : STATUS_OBJECT_PATH_NOT_FOUND;
    if (!Finish(status))
        return INVALID_HANDLE_VALUE;
    return handle;
}

BOOL DeviceIoControl(HANDLE handle, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, OVERLAPPED* overlapped) {
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    std::shared_ptr<TorvDevice> device = LookupDevice(handle);
    if (device == nullptr)
        return FALSE;
    if (inBufferSize > TORV_CHANNEL_MAX_TRANSFER || outBufferSize > TORV_CHANNEL_MAX_TRANSFER ||
        (inBufferSize != 0 && inBuffer == nullptr) || (outBufferSize != 0 && outBuffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto x = std::make_unique<Exchange>();
    x->Request.Op = TORV_CHANNEL_IOCTL;
    x->Request.Code = ioControlCode;
    x->Request.OutLength = outBufferSize;
    // The input is taken now, as a buffered request's input is captured when it is issued.
    x->In.assign(static_cast<u8*>(inBuffer), static_cast<u8*>(inBuffer) + inBufferSize);
    if (IsIocmd(*x))
        AttachIocmdBuffer(x.get());
    return Submit(std::move(device), std::move(x), outBuffer, bytesReturned, overlapped);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped) {
    int done = TorvFileRead(file, buffer, bytesToRead, bytesRead, overlapped);
    if (done >= 0)
        return done;
    return Transfer(file, TORV_CHANNEL_READ, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, LPDWORD bytesWritten, OVERLAPPED* overlapped) {
    int done = TorvFileWrite(file, buffer, bytesToWrite, bytesWritten, overlapped);
    if (done >= 0)
        return done;
    return Transfer(file, TORV_CHANNEL_WRITE, buffer, bytesToWrite, bytesWritten, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD bytesTransferred, BOOL wait) {
    std::shared_ptr<TorvDevice> device = LookupDevice(file);
    if (device == nullptr || overlapped == nullptr) {
        if (overlapped == nullptr)
            SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    NTSTATUS status;
    DWORD transferred;
    {
        std::unique_lock<std::mutex> lock(device->OutcomeMutex);
        auto ended = [overlapped] { return static_cast<NTSTATUS>(overlapped->Internal) != STATUS_PENDING; };
        if (!ended()) {
            if (!wait) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            device->OutcomeCond.wait(lock, ended);
        }
        status = static_cast<NTSTATUS>(overlapped->Internal);
        transferred = static_cast<DWORD>(overlapped->InternalHigh);
    }
    if (bytesTransferred != nullptr)
        *bytesTransferred = transferred;
    return Finish(status);
}
