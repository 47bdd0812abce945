// The caller's memory over the control channel: while a management command runs, the host asks
// the sender for the bytes at an address the command's record carries, and the sender answers
// from its own memory. An address the sender cannot reach fails the copy and nothing else; a
// sender that breaks the exchange ends only its own command; a host that breaks it ends only the
// sender's connection.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "torv_test_core.h"
#include "win32/win32_channel.h"
#include "win32/win32_io.h"

namespace {

u64 AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

sockaddr_un SocketAddress(const std::string& root) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = TorvChannelSocketPath(root.c_str());
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Copy sends its record over core_, the connection the fixture opened, so the tests reuse one
// connection from copy to copy and can see whether it outlives a failed one.
class CallerMemoryTest : public CoreHostTest {
protected:
    // Commands 3 (copy from the caller) and 4 (copy to it) of the test extension: the driver's
    // status.
    u32 Copy(u32 command, u64 address, u32 length) {
        // The record is the command's ordinary data buffer. The address inside it is a plain
        // 64-bit number to the host, which has to come back over the channel for the bytes it
        // names.
        TestCallerCopy copy{address, length, 0};
        // ~0u is the mark for a status nobody has set, the same one WaitForCopyStatus waits on.
        u32 status = ~0u;
        int result = VyreCoreIocmd(&core_, "Tx", command, &copy, sizeof copy, &status);
        // 0 goes with a zero driver status and -3 with a nonzero one. Both mean the exchange
        // itself was completed, so other results fail here before the caller looks at the status.
        EXPECT_TRUE(result == 0 || result == -3) << result;
        return status;
    }
};

TEST_F(CallerMemoryTest, TheSendersMemoryIsReadAndWrittenWhileTheCommandRuns) {
    // 70000 does not fit in 16 bits: a length cut to a u16 on the way would arrive as 4464 and the
    // comparison with sent would fail.
    std::vector<u8> buffer(70000);  // a heap address of this process, far above 4 GiB or not
    // 13 is odd, so 256 consecutive bytes are all different and a copy shifted by a few bytes
    // cannot compare equal.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<u8>(i * 13);
    // Kept apart because command 4 below overwrites part of buffer.
    const std::vector<u8> sent = buffer;
    ASSERT_EQ(Copy(3, AddressOf(buffer.data()), static_cast<u32>(buffer.size())), (u32)VYRE_OK);
    EXPECT_EQ(TestExtension::The().Seen, sent);
    EXPECT_EQ(TestExtension::The().SeenOrigin, (u32)VYRE_ORIGIN_USER);
    // Starting at offset 1, the 100 bytes cover indexes 1 to 100, which leaves buffer[0] and
    // buffer[101] as untouched neighbours. They hold 0 and 33 (101 * 13 = 1313, less 5 * 256), so
    // neither could pass for the 0xC3 that the command writes.
    ASSERT_EQ(Copy(4, AddressOf(buffer.data()) + 1, 100), (u32)VYRE_OK);
    EXPECT_EQ(buffer[0], sent[0]);
    EXPECT_EQ(std::vector<u8>(buffer.begin() + 1, buffer.begin() + 101), std::vector<u8>(100, 0xC3));
    EXPECT_EQ(buffer[101], sent[101]) << "nothing beyond the length is written";
}

TEST_F(CallerMemoryTest, AnAddressTheSenderCannotReachFailsTheCopyAndTheConnectionGoesOn) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // One mapping of three pages keeps them adjacent. The cases that run into a page without
    // access need the writable page to end exactly where none begins.
    u8* pages = static_cast<u8*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    u8* readOnly = pages;
    u8* writable = pages + page;
    u8* none = pages + 2 * page;
    // The fill has to come before mprotect: once the page is read-only, this store would fault in
    // the test itself.
    std::memset(readOnly, 0x77, page);
    ASSERT_EQ(mprotect(readOnly, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(none, page, PROT_NONE), 0);
    struct Case {
        const char* what;
        u32 command;
        u64 address;
        u32 length;
        u32 status;
    };
    // A start of none - 8 with 16 bytes puts eight bytes in the writable page and eight beyond it,
    // so a check of the first byte alone would miss the fault. From ~0ull - 15, 16 bytes end
    // exactly at the last address; from ~0ull - 7 the end wraps round to 8, which an overflowing
    // start + length comparison would take for a low address. The last case shows that a page
    // closed to writes can still be read.
    const Case cases[] = {
        {"read of a page without access", 3, AddressOf(none), 16, VYRE_COPYIN_FAILED},
        {"write of a page without access", 4, AddressOf(none), 16, VYRE_COPYOUT_FAILED},
        {"write of a read-only page", 4, AddressOf(readOnly), 16, VYRE_COPYOUT_FAILED},
        {"read running into a page without access", 3, AddressOf(none) - 8, 16, VYRE_COPYIN_FAILED},
        {"write running into a page without access", 4, AddressOf(none) - 8, 16, VYRE_COPYOUT_FAILED},
        {"read at the top of the address space", 3, ~0ull - 15, 16, VYRE_COPYIN_FAILED},
        {"read that wraps the address space", 3, ~0ull - 7, 16, VYRE_COPYIN_FAILED},
        {"read longer than a copy may be", 3, AddressOf(writable), VYRE_CALLER_COPY_MAX + 1, VYRE_COPYIN_FAILED},
        {"read of a read-only page", 3, AddressOf(readOnly), 16, VYRE_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Copy(c.command, c.address, c.length), c.status) << c.what;
        // Each refusal is followed by a good copy over the same core_, which would fail if the
        // refusal had cost the connection.
        EXPECT_EQ(Copy(4, AddressOf(writable), 8), (u32)VYRE_OK) << "after " << c.what;
    }
    EXPECT_EQ(readOnly[0], 0x77);
    // An anonymous mapping starts zeroed and the good copies write bytes 0 to 7, so byte 8 is the
    // first that must still be zero.
    EXPECT_EQ(writable[8], 0) << "only what was asked is written";
    munmap(pages, 3 * page);
}

// A connection speaking the wire by hand, as a sender that misbehaves would.
class RawSender {
public:
    // Connects and completes the open exchange, so the object is ready for a command once built.
    // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    explicit RawSender(const std::string& root) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = SocketAddress(root);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        TorvChannelRequest open{};
        open.Magic = TORV_CHANNEL_MAGIC;
        open.Op = TORV_CHANNEL_OPEN;
        // The five characters of the name, without a NUL; it must match the count sent after the
        // request.
        open.InLength = 5;
        TorvChannelReply reply{};
        // The && chain fixes the order on the wire (request, name, then the reply) and stops at
        // the first step that fails.
        EXPECT_TRUE(TorvChannelSend(fd_, &open, sizeof open) && TorvChannelSend(fd_, "Torv2", 5) &&
                    TorvChannelReceive(fd_, &reply, sizeof reply));
        EXPECT_EQ(reply.Status, (u32)STATUS_SUCCESS);
    }
    ~RawSender() { ::close(fd_); }

    // Sends test command 3 for length bytes at address and receives the host's first request.
    TorvChannelCallerRequest SendCopyIn(u64 address, u32 length) {
        // Three pieces go out back to back: the request, the header it announces in InLength, and
        // the record it announces in SideLength. The record travels in the stream, so this sender
        // keeps nothing at 0x1000.
        VyreIocmdHeader header{};
        std::strcpy(header.Name, "Tx");
        header.Command = 3;
        header.Data = 0x1000;
        header.Length = sizeof(TestCallerCopy);
        TestCallerCopy copy{address, length, 0};
        TorvChannelRequest request{};
        request.Magic = TORV_CHANNEL_MAGIC;
        request.Op = TORV_CHANNEL_IOCTL;
        request.Code = IOCTL_TORV_IOCMD;
        request.InLength = sizeof header;
        request.OutLength = sizeof header;
        request.SideLength = sizeof copy;
        // What arrives next is the host's question and not the command's reply, because the
        // command is still running and waits for the bytes.
        TorvChannelCallerRequest asked{};
        EXPECT_TRUE(TorvChannelSend(fd_, &request, sizeof request) && TorvChannelSend(fd_, &header, sizeof header) &&
                    TorvChannelSend(fd_, &copy, sizeof copy) && TorvChannelReceive(fd_, &asked, sizeof asked));
        return asked;
    }
    bool Send(const void* data, size_t length) { return TorvChannelSend(fd_, data, length); }
    // True once the host has ended the connection without sending anything more (bytes it left
    // unread may turn the end into a reset).
    bool EndedByHost() {
        u8 byte;
        // Blocks until the host acts. A result of 1 means the host sent something more, which
        // counts as not ended.
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // Ends the stream in both directions but keeps the descriptor, which the destructor still has
    // to close.
    void Leave() { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_ = -1;
};

// A raw sender that broke the exchange gets no reply to read a status from, so the status is taken
// from the extension on the driver's side. The caller must reset the extension before each
// command, or the status of the previous one would end the wait at once.
u32 WaitForCopyStatus() {
    TestExtension& x = TestExtension::The();
    std::unique_lock<std::mutex> lock(x.Mutex);
    x.Cond.wait(lock, [&] { return x.SeenStatus != ~0u; });
    return x.SeenStatus;
}

TEST_F(CallerMemoryTest, ASenderThatAnswersOutOfTheRulesEndsOnlyItsOwnCommand) {
    struct Case {
        const char* what;
        TorvChannelCallerAnswer answer;
        std::vector<u8> bytes;
    };
    // The host asks for 64 bytes, and an answer lists magic, status and length in that order. The
    // 1u << 30 case announces a gigabyte and sends none of it, so the host has to refuse on the
    // header alone: waiting for the bytes would leave the test hanging. The all-zero answer of the
    // last case stands for no answer.
    const Case cases[] = {
        {"wrong magic", {TORV_CHANNEL_MAGIC, TORV_CHANNEL_CALLER_DONE, 64, 0}, std::vector<u8>(64)},
        {"fewer bytes than asked", {TORV_CHANNEL_CALLER_MAGIC, TORV_CHANNEL_CALLER_DONE, 10, 0}, std::vector<u8>(10)},
        {"more bytes than asked", {TORV_CHANNEL_CALLER_MAGIC, TORV_CHANNEL_CALLER_DONE, 1u << 30, 0}, {}},
        {"a fault with bytes", {TORV_CHANNEL_CALLER_MAGIC, TORV_CHANNEL_CALLER_FAULT, 64, 0}, std::vector<u8>(64)},
        {"an unknown status", {TORV_CHANNEL_CALLER_MAGIC, 7, 0, 0}, {}},
        {"gone", {}, {}},
    };
    for (const Case& c : cases) {
        // Clears the status of the previous case, which WaitForCopyStatus would otherwise return
        // immediately.
        TestExtension::The().Reset();
        RawSender sender(host_.Root);
        // The address is never dereferenced, since this sender makes up its answers. It needs 36
        // bits: cut to 32 it would come back as 0xBCDEF000 and fail the check on Address.
        TorvChannelCallerRequest asked = sender.SendCopyIn(0xABCDEF000ull, 64);
        EXPECT_EQ(asked.Magic, TORV_CHANNEL_CALLER_MAGIC) << c.what;
        EXPECT_EQ(asked.Op, (u32)TORV_CHANNEL_CALLER_READ) << c.what;
        EXPECT_EQ(asked.Address, 0xABCDEF000ull) << c.what;
        EXPECT_EQ(asked.Length, 64u) << c.what;
        if (c.answer.Magic == 0) {
            sender.Leave();
        } else {
            ASSERT_TRUE(sender.Send(&c.answer, sizeof c.answer)) << c.what;
            sender.Send(c.bytes.data(), c.bytes.size());  // the host may have ended the connection already
        }
        EXPECT_EQ(WaitForCopyStatus(), (u32)VYRE_COPYIN_FAILED) << c.what;
        // Skipped after Leave, where this side's own shutdown would make recv report an end
        // whatever the host did.
        if (c.answer.Magic != 0) {
            EXPECT_TRUE(sender.EndedByHost()) << c.what;
        }
        // Starts at 1 so that the 0xC3 checked below can only have come from the copy.
        u8 byte = 1;
        EXPECT_EQ(Copy(4, AddressOf(&byte), 1), (u32)VYRE_OK) << "another sender goes on after " << c.what;
        EXPECT_EQ(byte, 0xC3);
    }
}

// A host played by the test: it answers the open, asks the sender what the script says while the
// command runs, and replies to the command unless the script broke the stream.
class ScriptedHost {
public:
    // The socket is bound and listening before TORV_ROOT names its directory, so a sender that
    // connects before Serve's thread reaches accept4 waits in the queue and is not refused.
    ScriptedHost() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/torv-caller-XXXXXX";
        root_ = ::mkdtemp(pattern);
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = SocketAddress(root_);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        ::setenv("TORV_ROOT", root_.c_str(), 1);
    }
    // The thread uses listen_ and Answers, so it is joined before either goes. The socket file is
    // unlinked before rmdir, which removes only empty directories.
    ~ScriptedHost() {
        Join();
        ::close(listen_);
        ::unlink(TorvChannelSocketPath(root_.c_str()).c_str());
        ::rmdir(root_.c_str());
        ::unsetenv("TORV_ROOT");
    }

    struct Ask {
        TorvChannelCallerRequest Request;
        std::vector<u8> Bytes;  // a write's
    };
    // The answers the sender gave, in order; an empty list when it ended the connection.
    std::vector<std::pair<TorvChannelCallerAnswer, std::vector<u8>>> Answers;

    // Once the host has served its one connection.
    void Join() {
        // Tests call Join before they read Answers, which the thread fills without a lock. The
        // destructor calls it again and then finds nothing to join.
        if (thread_.joinable())
            thread_.join();
    }

    // Runs on a thread of its own because the test's thread is blocked in DeviceIoControl
    // meanwhile. The script is moved into the closure, so it outlives this call.
    void Serve(std::vector<Ask> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ReplyTo(fd);  // the open
            TorvChannelRequest request{};
            std::vector<u8> in;
            if (Receive(fd, &request, &in)) {
                for (const Ask& ask : script) {
                    TorvChannelCallerAnswer answer{};
                    // A read has no Bytes, so its second send is empty. The announced length is
                    // held to 1 MiB before a vector is sized from it.
                    if (!TorvChannelSend(fd, &ask.Request, sizeof ask.Request) ||
                        !TorvChannelSend(fd, ask.Bytes.data(), ask.Bytes.size()) ||
                        !TorvChannelReceive(fd, &answer, sizeof answer) || answer.Length > (1u << 20)) {
                        // Drops earlier answers too, so an ended connection shows as an empty
                        // list.
                        Answers.clear();
                        break;
                    }
                    std::vector<u8> bytes(answer.Length);
                    TorvChannelReceive(fd, bytes.data(), bytes.size());
                    Answers.emplace_back(answer, bytes);
                }
                TorvChannelReply reply{TORV_CHANNEL_MAGIC, STATUS_SUCCESS, request.OutLength, 0};
                TorvChannelSend(fd, &reply, sizeof reply);
                // Echoes the start of what was received as the output. This needs OutLength to be
                // no larger than the input, which holds for SendToScriptedHost, where both are the
                // header's size.
                TorvChannelSend(fd, in.data(), request.OutLength);
            }
            ::close(fd);
        });
    }

private:
    static bool Receive(int fd, TorvChannelRequest* request, std::vector<u8>* in) {
        if (!TorvChannelReceive(fd, request, sizeof *request))
            return false;
        // Input and side bytes follow each other on the wire without a gap, so one read of the sum
        // takes both.
        in->resize(request->InLength + request->SideLength);
        return TorvChannelReceive(fd, in->data(), in->size());
    }
    static void ReplyTo(int fd) {
        TorvChannelRequest request{};
        std::vector<u8> in;
        Receive(fd, &request, &in);
        TorvChannelReply reply{TORV_CHANNEL_MAGIC, STATUS_SUCCESS, 0, 0};
        TorvChannelSend(fd, &reply, sizeof reply);
    }
    std::string root_;
    int listen_ = -1;
    std::thread thread_;
};

// The length is given apart from the bytes, so that a case can announce more than a transfer may
// hold without having to supply it.
ScriptedHost::Ask AskFor(u32 op, u64 address, u32 length, std::vector<u8> bytes = {}) {
    return {{TORV_CHANNEL_CALLER_MAGIC, op, length, 0, address}, std::move(bytes)};
}

// Sends a management command (or another control) to the scripted host; DeviceIoControl's answer.
BOOL SendToScriptedHost(DWORD code) {
    HANDLE device = CreateFileA("\\\\.\\Torv2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    VyreIocmdHeader header{};
    std::strcpy(header.Name, "Tx");
    DWORD returned = 0;
    // The tests read GetLastError after this function returns, so the CloseHandle that follows
    // must leave the error of this call in place.
    BOOL done = DeviceIoControl(device, code, &header, sizeof header, &header, sizeof header, &returned, nullptr);
    CloseHandle(device);
    return done;
}

TEST(CallerMemorySender, AnswersTheHostFromItsOwnMemoryAndReportsWhatItCannotReach) {
    const long page = ::sysconf(_SC_PAGESIZE);
    u8* pages = static_cast<u8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // Twelve characters without the NUL. The scripted write puts three bytes at offset 7, just
    // after "caller ", which turns "byt" into "BYT" and gives "caller BYTes".
    std::memcpy(pages, "caller bytes", 12);
    ASSERT_EQ(mprotect(pages + page, page, PROT_READ), 0);
    ScriptedHost host;
    host.Serve({
        AskFor(TORV_CHANNEL_CALLER_READ, AddressOf(pages), 12),
        AskFor(TORV_CHANNEL_CALLER_WRITE, AddressOf(pages) + 7, 3, {'B', 'Y', 'T'}),
        AskFor(TORV_CHANNEL_CALLER_READ, 0x10, 12),
        AskFor(TORV_CHANNEL_CALLER_WRITE, AddressOf(pages + page), 3, {1, 2, 3}),
    });
    // A fault is a regular answer and not a break, so the command succeeds although two of the
    // four asks could not be met.
    EXPECT_TRUE(SendToScriptedHost(IOCTL_TORV_IOCMD));
    host.Join();
    ASSERT_EQ(host.Answers.size(), 4u);
    const u32 expected[] = {TORV_CHANNEL_CALLER_DONE, TORV_CHANNEL_CALLER_DONE, TORV_CHANNEL_CALLER_FAULT,
                            TORV_CHANNEL_CALLER_FAULT};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(host.Answers[i].first.Magic, TORV_CHANNEL_CALLER_MAGIC) << i;
        EXPECT_EQ(host.Answers[i].first.Status, expected[i]) << i;
    }
    EXPECT_EQ(std::string(host.Answers[0].second.begin(), host.Answers[0].second.end()), "caller bytes");
    EXPECT_EQ(host.Answers[1].second.size(), 0u);
    EXPECT_EQ(host.Answers[2].second.size(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pages), 12), "caller BYTes");
    // The page was mapped zeroed, so a refused write that still got through would show as 1.
    EXPECT_EQ(pages[page], 0);
    munmap(pages, 2 * page);
}

TEST(CallerMemorySender, AHostThatAsksOutOfTheRulesEndsTheConnection) {
    u8 bytes[16] = {};
    struct Case {
        const char* what;
        DWORD code;
        ScriptedHost::Ask ask;
    };
    // bytes is real, writable memory, so in the last two cases the address cannot be the reason
    // for the refusal: the operation or the kind of control is. The last ask is well formed and is
    // refused because the control it interrupts is not a management command.
    const Case cases[] = {
        {"more than a transfer", IOCTL_TORV_IOCMD,
         AskFor(TORV_CHANNEL_CALLER_READ, AddressOf(bytes), TORV_CHANNEL_MAX_TRANSFER + 1)},
        {"an unknown operation", IOCTL_TORV_IOCMD, AskFor(9, AddressOf(bytes), 4)},
        {"outside a management command", IOCTL_TORV_GQX, AskFor(TORV_CHANNEL_CALLER_READ, AddressOf(bytes), 4)},
    };
    for (const Case& c : cases) {
        ScriptedHost host;
        host.Serve({c.ask});
        EXPECT_FALSE(SendToScriptedHost(c.code)) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DEVICE_NOT_CONNECTED) << c.what;
        host.Join();
        // The sender must end the connection without answering; even a fault answer would be
        // counted here.
        EXPECT_EQ(host.Answers.size(), 0u) << c.what;
    }
}

}  // namespace
