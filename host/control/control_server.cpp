// The control channel's socket: admission by peer credentials, one thread per connection, and
// the exchanges of the wire (win32/win32_channel.h) carried to the control device and the disks.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "control_caller.h"
#include "control_internal.h"
#include "control_limits.h"
#include "torv_control.h"
#include "torv_event.h"
#include "torv_host.h"
#include "win32/win32_channel.h"

namespace {

#define CONTROL_LISTEN_BACKLOG 64
#define CONTROL_SOCKET_MODE 0660
#define CONTROL_TORV_DEVICE "torv2"
// How long the acceptor waits after running out of descriptors, and for the first request of a
// connection it refuses (it keeps at most that many such connections waiting at once).
#define CONTROL_ACCEPT_BACKOFF_MS 100
#define CONTROL_REFUSAL_WAIT_MS 2000
#define CONTROL_REFUSALS_WAITING 32
#define CONTROL_REFUSAL_DRAIN_BYTES (64u * 1024u)  // a refused first request is small

struct Connection {
    int Fd = -1;  // closed by the connection's thread as it ends, under the server's mutex
    bool Admitted = false;
    std::thread Thread;
    std::atomic<bool> Finished{false};
};

// A refused connection whose first request the acceptor still waits for, to answer it.
struct Refusal {
    int Fd;
    NTSTATUS Status;
    std::chrono::steady_clock::time_point Deadline;
    TorvChannelRequest Header;
    size_t HeaderBytes;  // of Header received so far
    u64 Rest;            // once the header is in: the bytes of the request still to take in
};

struct Server {
    std::mutex Mutex;
    bool Started = false;
    int ListenFd = -1;
    int WakeFds[2] = {-1, -1};  // written once to end the accept loop
    int ReapFds[2] = {-1, -1};  // written by each connection thread as it ends
    std::string Path;
    dev_t SocketDevice = 0;  // the socket file this server created, the only one it removes
    ino_t SocketInode = 0;
    gid_t Group = 0;
    u32 Cap = 0;
    std::thread Acceptor;
    std::list<std::unique_ptr<Connection>> Connections;
    std::vector<Refusal> Refusals;  // the acceptor's own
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
        request.SideUnreadable = (header.SideFlags & TORV_CHANNEL_SIDE_UNREADABLE) != 0;
        u64 claim = static_cast<u64>(header.InLength) + header.SideLength + header.OutLength;
        if (!ControlClaimBytes(claim)) {
            // Answered without being carried; the stream stays in step.
            if (!ControlReceiveDiscarding(connection->Fd, static_cast<u64>(header.InLength) + header.SideLength) ||
                !Reply(connection->Fd, STATUS_INSUFFICIENT_RESOURCES, header, &request, 0))
                break;
            continue;
        }
        u32 written = 0;
        bool carried = ControlReceiveGrowing(connection->Fd, header.InLength, &request.In) &&
                       ControlReceiveGrowing(connection->Fd, header.SideLength, &request.Side);
        if (carried) {
            ControlCaller caller(connection->Fd);
            NTSTATUS status = Carry(header, &device, &request, &written);
            carried = !caller.Broken() && Reply(connection->Fd, status, header, &request, written);
        }
        ControlReleaseBytes(claim);
        if (!carried)
            break;
    }
    if (device.Kind == CONTROL_DISK)
        ControlDiskClose(&device);
    Server* server = &TheServer();
    {
        // The peer sees the end at once, not when the thread is next reaped.
        std::lock_guard<std::mutex> guard(server->Mutex);
        ::close(connection->Fd);
        connection->Fd = -1;
        connection->Finished = true;
    }
    char ended = 1;
    ssize_t ignored = ::write(server->ReapFds[1], &ended, 1);  // a full pipe already wakes the acceptor
    (void)ignored;
}

// Joins the threads of connections that have ended; their descriptors are closed already.
void Reap(Server* server) {
    char drained[64];
    while (::read(server->ReapFds[0], drained, sizeof(drained)) > 0) {
    }
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> guard(server->Mutex);
        for (auto it = server->Connections.begin(); it != server->Connections.end();) {
            auto next = std::next(it);
            if ((*it)->Finished)
                ended.splice(ended.end(), server->Connections, it);
            it = next;
        }
    }
    for (auto& connection : ended)
        connection->Thread.join();
}

// A connection the host will not serve: its first request, once it has come, is answered with the
// reason before the connection is closed, so the caller sees why and not just an end. The
// acceptor waits for it beside its other work, never blocking on one caller.
void Refuse(Server* server, int fd, NTSTATUS status) {
    if (server->Refusals.size() >= CONTROL_REFUSALS_WAITING) {
        ::close(fd);
        return;
    }
    Refusal refusal{};
    refusal.Fd = fd;
    refusal.Status = status;
    refusal.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONTROL_REFUSAL_WAIT_MS);
    server->Refusals.push_back(refusal);
}

// Takes in what has come of the refused request; true once the connection is done with (answered
// or gone). The whole request is taken in before the answer goes: a socket closed with bytes
// unread resets the peer's connection, and a peer still sending would meet a closed socket.
bool AdvanceRefusal(Refusal* refusal) {
    if (refusal->HeaderBytes < sizeof(refusal->Header)) {
        char* header = reinterpret_cast<char*>(&refusal->Header);
        ssize_t n = ::recv(refusal->Fd, header + refusal->HeaderBytes, sizeof(refusal->Header) - refusal->HeaderBytes,
                           MSG_DONTWAIT);
        if (n <= 0)
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        refusal->HeaderBytes += static_cast<size_t>(n);
        if (refusal->HeaderBytes < sizeof(refusal->Header))
            return false;
        u64 rest = static_cast<u64>(refusal->Header.InLength) + refusal->Header.SideLength;
        refusal->Rest = rest < CONTROL_REFUSAL_DRAIN_BYTES ? rest : CONTROL_REFUSAL_DRAIN_BYTES;
    }
    char scratch[4096];
    while (refusal->Rest > 0) {
        ssize_t got = ::recv(refusal->Fd, scratch, refusal->Rest < sizeof(scratch) ? refusal->Rest : sizeof(scratch),
                             MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (got < 0)
            return false;
        refusal->Rest -= static_cast<u64>(got);
    }
    TorvChannelReply reply{};
    reply.Magic = TORV_CHANNEL_MAGIC;
    reply.Status = static_cast<u32>(refusal->Status);
    ::send(refusal->Fd, &reply, sizeof(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
}

// Answers the refused connections whose request has come (fds: theirs, in order) and closes those
// done with or past their deadline.
void ServeRefusals(Server* server, const pollfd* fds) {
    auto now = std::chrono::steady_clock::now();
    std::vector<Refusal> waiting;
    for (size_t i = 0; i < server->Refusals.size(); ++i) {
        Refusal& refusal = server->Refusals[i];
        if ((fds[i].revents != 0 && AdvanceRefusal(&refusal)) || now >= refusal.Deadline)
            ::close(refusal.Fd);
        else
            waiting.push_back(refusal);
    }
    server->Refusals.swap(waiting);
}

void CloseRefusals(Server* server) {
    for (const Refusal& refusal : server->Refusals)
        ::close(refusal.Fd);
    server->Refusals.clear();
}

// Connections still served; one that has ended counts no more, reaped or not.
size_t LiveConnections(Server* server) {
    std::lock_guard<std::mutex> guard(server->Mutex);
    return static_cast<size_t>(std::count_if(server->Connections.begin(), server->Connections.end(),
                                             [](const auto& connection) { return !connection->Finished; }));
}

// Gives the connection its thread; false when no thread could be had.
bool StartConnection(Server* server, std::unique_ptr<Connection> connection) {
    std::lock_guard<std::mutex> guard(server->Mutex);
    Connection* raw = connection.get();
    try {
        connection->Thread = std::thread(Serve, raw);
    } catch (const std::system_error&) {
        return false;
    }
    server->Connections.push_back(std::move(connection));
    return true;
}

void Admit(Server* server, int fd) {
    if (LiveConnections(server) >= server->Cap) {
        TorvLogMessage(VYRE_LOG_WARNING, "Control channel: refused a connection: %u are served already.", server->Cap);
        Refuse(server, fd, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->Fd = fd;
    uid_t uid = static_cast<uid_t>(-1);
    connection->Admitted = PeerMayAdminister(fd, server->Group, &uid);
    if (!connection->Admitted)
        TorvLogMessage(VYRE_LOG_WARNING, "Control channel: refused a caller (uid %d) without the right to administer.",
                       static_cast<int>(uid));
    if (!StartConnection(server, std::move(connection))) {
        TorvLogMessage(VYRE_LOG_WARNING, "Control channel: refused a connection: no thread could be started for it.");
        Refuse(server, fd, STATUS_INSUFFICIENT_RESOURCES);
    }
}

// Out of descriptors or memory: the pending connections wait while the ones served go on.
bool AcceptBackOff(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Milliseconds until then, at least 0, for a poll.
int MillisecondsUntil(std::chrono::steady_clock::time_point then) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

// The poll timeout that the nearest of these ends allows; -1 when there is none.
int PollTimeout(const Server* server, bool backingOff, std::chrono::steady_clock::time_point backOffEnd) {
    int timeout = backingOff ? MillisecondsUntil(backOffEnd) : -1;
    for (const Refusal& refusal : server->Refusals) {
        int left = MillisecondsUntil(refusal.Deadline);
        timeout = timeout < 0 || left < timeout ? left : timeout;
    }
    return timeout;
}

void AcceptLoop(Server* server) {
    bool backingOff = false;
    std::chrono::steady_clock::time_point backOffEnd;
    std::vector<pollfd> fds;
    for (;;) {
        if (backingOff && MillisecondsUntil(backOffEnd) == 0)
            backingOff = false;
        fds.assign({{server->WakeFds[0], POLLIN, 0}, {server->ReapFds[0], POLLIN, 0},
                    {backingOff ? -1 : server->ListenFd, POLLIN, 0}});
        for (const Refusal& refusal : server->Refusals)
            fds.push_back({refusal.Fd, POLLIN, 0});
        int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollTimeout(server, backingOff, backOffEnd));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        Reap(server);
        ServeRefusals(server, fds.data() + 3);
        if ((fds[2].revents & POLLIN) == 0)
            continue;
        int fd = ::accept4(server->ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Admit(server, fd);
        } else if (AcceptBackOff(errno)) {
            backingOff = true;
            backOffEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONTROL_ACCEPT_BACKOFF_MS);
        }
    }
    CloseRefusals(server);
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

// Removes the socket file only while it is still the one this server bound.
void RemoveOwnSocket(const Server* server) {
    struct stat info;
    if (::lstat(server->Path.c_str(), &info) == 0 && info.st_dev == server->SocketDevice &&
        info.st_ino == server->SocketInode)
        ::unlink(server->Path.c_str());
}

bool OpenPipes(Server* server, std::string* error) {
    if (::pipe2(server->WakeFds, O_CLOEXEC) == 0) {
        if (::pipe2(server->ReapFds, O_CLOEXEC | O_NONBLOCK) == 0)
            return true;
        ::close(server->WakeFds[0]);
        ::close(server->WakeFds[1]);
        server->WakeFds[0] = server->WakeFds[1] = -1;
    }
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
}

void ClosePipes(Server* server) {
    for (int* fds : {server->WakeFds, server->ReapFds}) {
        ::close(fds[0]);
        ::close(fds[1]);
        fds[0] = fds[1] = -1;
    }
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // The name is not ours: another host may have bound it in the meantime.
        *error = server->Path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Nobody can connect before listen, so the mode and group are right before the first peer.
    struct stat info;
    if (::lstat(server->Path.c_str(), &info) != 0) {
        *error = server->Path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    server->SocketDevice = info.st_dev;
    server->SocketInode = info.st_ino;
    if (::chmod(server->Path.c_str(), CONTROL_SOCKET_MODE) != 0 ||
        (options->AdminGroup != static_cast<gid_t>(-1) &&
         ::chown(server->Path.c_str(), static_cast<uid_t>(-1), options->AdminGroup) != 0) ||
        ::lstat(server->Path.c_str(), &info) != 0 || ::listen(fd, CONTROL_LISTEN_BACKLOG) != 0) {
        *error = server->Path + ": " + std::strerror(errno);
        ::close(fd);
        RemoveOwnSocket(server);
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
    if (!OpenPipes(server, error)) {
        ::close(server->ListenFd);
        RemoveOwnSocket(server);
        return -1;
    }
    server->Cap = ControlConnectionCap();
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
    RemoveOwnSocket(server);
    std::list<std::unique_ptr<Connection>> connections;
    {
        // The peers see their connection end at once; a thread inside a command finishes it first.
        std::lock_guard<std::mutex> guard(server->Mutex);
        for (auto& connection : server->Connections) {
            if (connection->Fd >= 0)
                ::shutdown(connection->Fd, SHUT_RDWR);
        }
        connections.swap(server->Connections);
    }
    for (auto& connection : connections)
        connection->Thread.join();
    ClosePipes(server);
    server->ListenFd = -1;
    TorvBaseSetDiskNumbering(nullptr);
    server->Started = false;
}
