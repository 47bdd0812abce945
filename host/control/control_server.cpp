// The control channel's socket: admission by peer credentials, one thread per connection, and
// the exchanges of the wire (win32/win32_channel.h) carried to the control device and the disks.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "control_internal.h"
#include "torv_control.h"
#include "torv_event.h"
#include "torv_host.h"
#include "win32/win32_channel.h"

namespace {

#define CONTROL_LISTEN_BACKLOG 64
#define CONTROL_SOCKET_MODE 0660
#define CONTROL_TORV_DEVICE "torv2"

struct Connection {
    int Fd = -1;
    bool Admitted = false;
    std::thread Thread;
    std::atomic<bool> Finished{false};
};

struct Server {
    std::mutex Mutex;
    bool Started = false;
    int ListenFd = -1;
    int WakeFds[2] = {-1, -1};  // written once to end the accept loop
    std::string Path;
    gid_t Group = 0;
    std::thread Acceptor;
    std::list<std::unique_ptr<Connection>> Connections;
};

Server& TheServer() {
    static Server server;
    return server;
}

bool SameTextIgnoringCase(const std::string& a, const char* b) {
    size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    }
    return true;
}

// Root, or a member of the socket's group by the peer's primary or supplementary groups, as they
// were when it connected.
bool PeerMayAdminister(int fd, gid_t socketGroup, uid_t* uid) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    *uid = credentials.uid;
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE)
            return false;
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    return TorvChannelMayAdminister(credentials.uid, credentials.gid, groups.data(), groups.size(), socketGroup);
}

NTSTATUS Open(const std::vector<u8>& in, ControlDevice* device) {
    if (device->Kind != CONTROL_NONE)
        return STATUS_INVALID_PARAMETER;
    std::string name(in.begin(), in.end());
    if (SameTextIgnoringCase(name, CONTROL_TORV_DEVICE)) {
        device->Kind = CONTROL_TORV;
        return STATUS_SUCCESS;
    }
    return ControlDiskOpen(name, device);
}

// Carries one request; the reply's output and side buffer are left in request.
NTSTATUS Carry(const TorvChannelRequest& header, ControlDevice* device, ControlIoctl* request, u32* written) {
    switch (header.Op) {
    case TORV_CHANNEL_OPEN:
        return Open(request->In, device);
    case TORV_CHANNEL_IOCTL:
        if (device->Kind == CONTROL_TORV)
            return ControlTorvIoctl(request);
        if (device->Kind == CONTROL_DISK)
            return ControlDiskIoctl(device, request);
        return STATUS_INVALID_DEVICE_REQUEST;
    case TORV_CHANNEL_READ:
        if (device->Kind != CONTROL_DISK)
            return STATUS_INVALID_DEVICE_REQUEST;
        return ControlDiskRead(device, header.Offset, header.OutLength, &request->Out);
    case TORV_CHANNEL_WRITE:
        if (device->Kind != CONTROL_DISK)
            return STATUS_INVALID_DEVICE_REQUEST;
        return ControlDiskWrite(device, header.Offset, request->In, written);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

bool Reply(int fd, NTSTATUS status, const TorvChannelRequest& header, ControlIoctl* request, u32 written) {
    if (request->Out.size() > header.OutLength)
        request->Out.resize(header.OutLength);
    TorvChannelReply reply{};
    reply.Magic = TORV_CHANNEL_MAGIC;
    reply.Status = static_cast<u32>(status);
    bool write = header.Op == TORV_CHANNEL_WRITE;
    reply.OutLength = write ? written : static_cast<u32>(request->Out.size());
    reply.SideLength = write ? 0 : static_cast<u32>(request->SideBack.size());
    return TorvChannelSend(fd, &reply, sizeof(reply)) &&
           (write || (TorvChannelSend(fd, request->Out.data(), request->Out.size()) &&
                      TorvChannelSend(fd, request->SideBack.data(), request->SideBack.size())));
}

// A request that breaks the wire's rules ends the connection.
bool WellFormed(const TorvChannelRequest& header) {
    return header.Magic == TORV_CHANNEL_MAGIC && header.InLength <= TORV_CHANNEL_MAX_TRANSFER &&
           header.OutLength <= TORV_CHANNEL_MAX_TRANSFER && header.SideLength <= TORV_CHANNEL_MAX_TRANSFER;
}

void Serve(Connection* connection) {
    ControlDevice device;
    for (;;) {
        TorvChannelRequest header;
        if (!TorvChannelReceive(connection->Fd, &header, sizeof(header)) || !WellFormed(header))
            break;
        if (!connection->Admitted) {
            // Refused before anything of the request is taken in.
            ControlIoctl nothing{};
            Reply(connection->Fd, STATUS_ACCESS_DENIED, header, &nothing, 0);
            break;
        }
        ControlIoctl request{};
        request.Code = header.Code;
        request.OutLength = header.OutLength;
        request.In.resize(header.InLength);
        request.Side.resize(header.SideLength);
        request.SideUnreadable = (header.SideFlags & TORV_CHANNEL_SIDE_UNREADABLE) != 0;
        if (!TorvChannelReceive(connection->Fd, request.In.data(), request.In.size()) ||
            !TorvChannelReceive(connection->Fd, request.Side.data(), request.Side.size()))
            break;
        u32 written = 0;
        NTSTATUS status = Carry(header, &device, &request, &written);
        if (!Reply(connection->Fd, status, header, &request, written))
            break;
    }
    if (device.Kind == CONTROL_DISK)
        ControlDiskClose(&device);
    connection->Finished = true;
}

// With the server's mutex held: joins the threads of connections that have ended.
void ReapLocked(Server* server) {
    for (auto it = server->Connections.begin(); it != server->Connections.end();) {
        if ((*it)->Finished) {
            (*it)->Thread.join();
            ::close((*it)->Fd);
            it = server->Connections.erase(it);
        } else {
            ++it;
        }
    }
}

void AcceptLoop(Server* server) {
    for (;;) {
        pollfd fds[2] = {{server->ListenFd, POLLIN, 0}, {server->WakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        int fd = ::accept4(server->ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto connection = std::make_unique<Connection>();
        connection->Fd = fd;
        uid_t uid = static_cast<uid_t>(-1);
        connection->Admitted = PeerMayAdminister(fd, server->Group, &uid);
        if (!connection->Admitted)
            TorvLogMessage(VYRE_LOG_WARNING, "Control channel: refused a caller (uid %d) without the right to administer.",
                           static_cast<int>(uid));
        std::lock_guard<std::mutex> guard(server->Mutex);
        ReapLocked(server);
        Connection* raw = connection.get();
        connection->Thread = std::thread(Serve, raw);
        server->Connections.push_back(std::move(connection));
    }
}

// An existing file at the socket's path: a stale socket is removed; a live one belongs to another
// host, and anything else is not ours to remove.
bool ClearStaleSocket(const std::string& path, std::string* error) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return true;
    if (!S_ISSOCK(info.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (probe >= 0)
        ::close(probe);
    if (live) {
        *error = "another host is serving " + path;
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

int Listen(Server* server, const TorvControlOptions* options, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server->Path.size() >= sizeof(address.sun_path)) {
        *error = "socket path too long: " + server->Path;
        return -1;
    }
    if (!ClearStaleSocket(server->Path, error))
        return -1;
    std::memcpy(address.sun_path, server->Path.c_str(), server->Path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Nobody can connect before listen, so the mode and group are right before the first peer.
    struct stat info;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(server->Path.c_str(), CONTROL_SOCKET_MODE) != 0 ||
        (options->AdminGroup != static_cast<gid_t>(-1) &&
         ::chown(server->Path.c_str(), static_cast<uid_t>(-1), options->AdminGroup) != 0) ||
        ::stat(server->Path.c_str(), &info) != 0 || ::listen(fd, CONTROL_LISTEN_BACKLOG) != 0) {
        *error = server->Path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(server->Path.c_str());
        return -1;
    }
    server->Group = info.st_gid;
    server->ListenFd = fd;
    return 0;
}

}  // namespace

int TorvControlStart(const TorvControlOptions* options, std::string* error) {
    Server* server = &TheServer();
    if (server->Started) {
        *error = "the control channel is already serving";
        return -1;
    }
    if (options == nullptr || options->Root == nullptr) {
        *error = "the control channel needs a root";
        return -1;
    }
    server->Path = TorvChannelSocketPath(options->Root);
    if (Listen(server, options, error) != 0)
        return -1;
    if (::pipe2(server->WakeFds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        ::close(server->ListenFd);
        ::unlink(server->Path.c_str());
        return -1;
    }
    TorvControlRefreshDisks();
    TorvBaseSetDiskNumbering(TorvControlRefreshDisks);
    server->Started = true;
    server->Acceptor = std::thread(AcceptLoop, server);
    return 0;
}

void TorvControlStop(void) {
    Server* server = &TheServer();
    if (!server->Started)
        return;
    char wake = 1;
    while (::write(server->WakeFds[1], &wake, 1) < 0 && errno == EINTR) {
    }
    server->Acceptor.join();
    ::close(server->ListenFd);
    ::unlink(server->Path.c_str());
    ::close(server->WakeFds[0]);
    ::close(server->WakeFds[1]);
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(server->Mutex);
        connections.swap(server->Connections);
    }
    // The peers see their connection end at once; a thread inside a command finishes it first.
    for (auto& connection : connections)
        ::shutdown(connection->Fd, SHUT_RDWR);
    for (auto& connection : connections) {
        connection->Thread.join();
        ::close(connection->Fd);
    }
    server->ListenFd = -1;
    server->WakeFds[0] = server->WakeFds[1] = -1;
    TorvBaseSetDiskNumbering(nullptr);
    server->Started = false;
}
