// The trace log and the event log. Messages pass the raising extension's filter; a message whose
// single event bit the extension's lookup maps also becomes an event-log entry, rendered from
// the driver's message table as the Windows event log would show it.
//
// Logging may be called with any TorvLock held: it takes no TorvLock, runs the extension's
// callbacks before taking its own mutex, and holds that mutex only to append to the sinks.
//
// The base's own trace writers (TorvLogMessage, TorvLogDump, TorvLogSCSIResults and the trace
// line of TorvWinLogMessage) drop a line above the trace threshold before they format it or take
// the mutex, so that level-4 traces on the I/O path cost one compare until they are enabled. The
// threshold is the base's Parameters value "TraceLevel" as it stands at start (default 3). What
// VyreLogEvent traces is decided by the raising extension's filter.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base_core.h"
#include "registry/registry_store.h"
#include "torv_host.h"

namespace {

// The limit is checked before each append and one entry is dropped from the front, so the deque
// never grows past it. The log files are not trimmed.
constexpr size_t kMaxTraceLines = 50000;  // the in-memory sinks keep the newest entries
constexpr size_t kMaxEventEntries = 10000;
// Includes the terminator, so a longer formatted message is cut to 2047 characters.
constexpr size_t kMaxLineLength = 2048;
// Bounds how many variadic arguments are read, whatever count an extension's lookup reports.
constexpr u32 kMaxInsertionStrings = 32;
constexpr u32 kMaxDumpBytes = 4096;
constexpr const char* kBaseTag = "Torv";
constexpr u32 kDefaultTraceThreshold = VYRE_LOG_INFO;

// Read without ordering: a line raced against a start is written or not, either is fine.
std::atomic<u32> gTraceThreshold{kDefaultTraceThreshold};

// Strictly greater, so a line at the threshold itself is still written: with the default,
// VYRE_LOG_INFO lines pass.
bool AboveThreshold(u32 level) { return level > gTraceThreshold.load(std::memory_order_relaxed); }

// The tag is copied, but the two callbacks stay plain pointers. They must remain callable until
// the same tag registers again or TorvLogForgetClients runs.
struct LogClientRecord {
    std::string Tag;
    VyreLogFilterFunc Filter;
    VyreLogLookupFunc Lookup;
};

// Name and texts are copies. After registration the driver pointer serves only as a key to compare
// and is not followed.
struct MessageTable {
    const DRIVER_OBJECT* Driver;
    std::string DriverName;
    std::map<u32, std::string> Texts;
};

// Mutex guards every other field. A null FILE pointer means that sink is off; open streams belong
// to this state and are closed by TorvLogStop.
struct LogState {
    std::mutex Mutex;
    std::vector<LogClientRecord> Clients;
    std::vector<MessageTable> Tables;
    std::deque<TorvTraceLine> Trace;
    std::deque<TorvEventEntry> Events;
    FILE* TraceFile = nullptr;
    FILE* EventFile = nullptr;
    bool Echo = false;
};

// Allocated once and never freed, so code that logs during static destruction still finds a live
// mutex and live sinks.
LogState& TheLog() {
    static LogState* log = new LogState;
    return *log;
}

// The mask keeps the index inside the table. Severities are the top two bits of a message id, so
// 0x80000001 gives 2, WARNING.
const char* SeverityName(u32 severity) {
    static const char* const names[] = {"SUCCESS", "INFO", "WARNING", "ERROR"};
    return names[severity & 3];
}

std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The driver's name as %1 shows it: the last component of "\Driver\<service>".
std::string DriverNameOf(const DRIVER_OBJECT* driver) {
    std::string name;
    const UNICODE_STRING& text = driver->DriverName;
    // Length counts bytes and the buffer need not be terminated, so the loop is bounded by Length
    // / 2 and not by a zero character.
    for (u32 i = 0; text.Buffer != nullptr && i < text.Length / sizeof(WCHAR); i++) {
        WCHAR c = text.Buffer[i];
        if (c == u'\\') {
            // Each backslash discards what was gathered so far, which leaves only the last
            // component; a name ending in a backslash gives an empty string.
            name.clear();
        } else {
            name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
    }
    return name;
}

// %1 is the driver's name, %2 onwards the insertion strings, %% a percent; an insertion number
// with no string stays as written.
std::string RenderMessage(const std::string& text, const std::string& driverName,
                          const std::vector<std::string>& strings) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A percent sign at the very end has nothing to introduce and is copied as an ordinary
        // character.
        if (text[i] != '%' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        if (text[i + 1] == '%') {
            out.push_back('%');
            i++;
            continue;
        }
        // At most two digits belong to the number: "%123" is insertion 12 followed by a literal
        // "3". Inserted text goes straight to the output and is not scanned again for percent
        // signs.
        size_t digits = 0;
        u32 number = 0;
        while (digits < 2 && i + 1 + digits < text.size() && text[i + 1 + digits] >= '0' &&
               text[i + 1 + digits] <= '9') {
            number = number * 10 + static_cast<u32>(text[i + 1 + digits] - '0');
            digits++;
        }
        if (number == 1) {
            out += driverName;
        } else if (number >= 2 && number - 2 < strings.size()) {
            // %2 is strings[0], so %12 is strings[10]. The test for number >= 2 comes first
            // because number - 2 would wrap around for 0.
            out += strings[number - 2];
        } else {
            // Also handles a percent sign with no digit after it: digits is 0, only the percent
            // sign is copied, and the next round copies the character that follows.
            out.append(text, i, digits + 1);
        }
        i += digits;
    }
    return out;
}

// Does no level check of its own; callers decide first. The line is built before the mutex is
// taken, so two threads may append slightly out of time order.
void AppendTrace(u32 level, const char* tag, const char* text) {
    LogState& log = TheLog();
    TorvTraceLine line{UlkPlatformGetTime(), level, tag, WithoutLineEnd(text)};
    std::lock_guard<std::mutex> guard(log.Mutex);
    if (log.TraceFile != nullptr) {
        // Time is in nanoseconds and shown as seconds with microseconds: 12345678901 prints as
        // 12.345678. This must come before the line is moved into the deque below.
        std::fprintf(log.TraceFile, "%llu.%06llu %u %s: %s\n",
                     static_cast<unsigned long long>(line.Time / 1000000000ull),
                     static_cast<unsigned long long>(line.Time % 1000000000ull / 1000ull), level,
                     line.Tag.c_str(), line.Text.c_str());
    }
    // Equality is enough because the size grows by at most one per call, under the mutex.
    if (log.Trace.size() == kMaxTraceLines) {
        log.Trace.pop_front();
    }
    log.Trace.push_back(std::move(line));
}

// The event entry as one line: the rendered text, or the insertion strings when there is none.
std::string EventLine(const TorvEventEntry& entry) {
    std::string line = WithoutLineEnd(entry.Text);
    // The text is empty when the driver has no table or the table lacks this id; joining the
    // strings with " | " keeps the entry readable.
    if (line.empty()) {
        for (const std::string& s : entry.Strings) {
            line += (line.empty() ? "" : " | ") + s;
        }
    }
    char head[96];
    std::snprintf(head, sizeof head, "%s 0x%08X %s: ", SeverityName(entry.Severity),
                  entry.MessageId, entry.Tag.c_str());
    return head + line;
}

void AppendEvent(TorvEventEntry entry) {
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    // The line is rendered only if a file or the console wants it. Both settings can change at
    // start and stop, so they are tested under the mutex.
    if (log.EventFile != nullptr || log.Echo) {
        std::string line = EventLine(entry);
        if (log.EventFile != nullptr) {
            std::fprintf(log.EventFile, "%llu.%06llu %s\n",
                         static_cast<unsigned long long>(entry.Time / 1000000000ull),
                         static_cast<unsigned long long>(entry.Time % 1000000000ull / 1000ull),
                         line.c_str());
        }
        if (log.Echo) {
            std::printf("%s\n", line.c_str());
            // Stdout is usually fully buffered when it is a pipe or file; the flush makes each
            // event visible at once.
            std::fflush(stdout);
        }
    }
    if (log.Events.size() == kMaxEventEntries) {
        log.Events.pop_front();
    }
    log.Events.push_back(std::move(entry));
}

// Copies the record out so that its callbacks can run after the mutex is released. On false,
// *client is untouched and must not be read. A null tag matches nothing.
bool FindClient(const char* tag, LogClientRecord* client) {
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    for (const LogClientRecord& record : log.Clients) {
        if (tag != nullptr && record.Tag == tag) {
            *client = record;
            return true;
        }
    }
    return false;
}

// Finds the table by the address the lookup callback gave. Returns a copy, because a new
// registration may replace the table once the mutex is free.
std::string TableText(const void* ioObject, u32 messageId) {
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    for (const MessageTable& table : log.Tables) {
        if (table.Driver == ioObject) {
            auto found = table.Texts.find(messageId);
            return found == table.Texts.end() ? std::string() : found->second;
        }
    }
    return std::string();
}

// An unregistered driver gives an empty name, so %1 then renders as nothing.
std::string DriverNameFor(const void* ioObject) {
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    for (const MessageTable& table : log.Tables) {
        if (table.Driver == ioObject) {
            return table.DriverName;
        }
    }
    return std::string();
}

// Each byte after the first takes three characters. The used + 4 < room test stops before snprintf
// could truncate, which would make used overrun; a room of 3 * count + 1 holds all count bytes.
void HexBytes(char* out, size_t room, const u8* bytes, u32 count) {
    size_t used = 0;
    out[0] = '\0';
    for (u32 i = 0; i < count && used + 4 < room; i++) {
        used += static_cast<size_t>(
            std::snprintf(out + used, room - used, i == 0 ? "%02x" : " %02x", bytes[i]));
    }
}

// Consumes args. A caller that needs the arguments again must take a va_copy before calling.
void VTrace(u32 level, const char* tag, const char* format, va_list args) {
    char text[kMaxLineLength];
    std::vsnprintf(text, sizeof text, format, args);
    AppendTrace(level, tag, text);
}

}  // namespace

// ---- Clients and tables ----------------------------------------------------------------------
void VyreLogInit(const VyreLogClient* client) {
    // The size must match exactly before any other field is read. The complaint is logged before
    // the mutex is taken, since logging locks that same mutex.
    if (client == nullptr || client->Size != sizeof(VyreLogClient)) {
        TorvLogMessage(VYRE_LOG_ERROR, "VyreLogInit: malformed log client ignored.");
        return;
    }
    // A tag may fill its whole array without a terminator; strnlen stops at the array's end.
    LogClientRecord record{std::string(client->Tag, strnlen(client->Tag, sizeof client->Tag)),
                           client->Filter, client->Lookup};
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    // Registering a tag again replaces its record, so there is one record per tag.
    for (LogClientRecord& existing : log.Clients) {
        if (existing.Tag == record.Tag) {
            existing = record;
            return;
        }
    }
    log.Clients.push_back(record);
}

void TorvWinRegisterMessageTable(DRIVER_OBJECT* driver, const TorvMessageTableEntry* entries,
                                 u32 count) {
    MessageTable table{driver, DriverNameOf(driver), {}};
    for (u32 i = 0; i < count; i++) {
        // A repeated message id keeps its last text. A null text is stored as empty, which
        // EventLine treats as no text.
        table.Texts[entries[i].MessageId] = entries[i].Text != nullptr ? entries[i].Text : "";
    }
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    // A second registration for a driver replaces its whole table; the two are not merged.
    for (MessageTable& existing : log.Tables) {
        if (existing.Driver == driver) {
            existing = std::move(table);
            return;
        }
    }
    log.Tables.push_back(std::move(table));
}

// ---- Raising messages ------------------------------------------------------------------------
void VyreLogEvent(u32 level, const char* tag, u64 eventBits, void* object, const char* format,
                  ...) {
    LogClientRecord client;
    bool known = FindClient(tag, &client);
    // A non-zero answer drops both the trace line and the event entry. Client is uninitialised
    // when the tag is unknown, so known must be tested first. The mutex is free here, so a filter
    // may log itself.
    if (known && client.Filter != nullptr && client.Filter(level, eventBits) != 0) {
        return;
    }
    const char* shownTag = tag != nullptr ? tag : "";
    va_list args;
    va_start(args, format);
    va_list strings;
    // VTrace uses up args, so the copy for the insertion strings has to be made before it runs.
    va_copy(strings, args);
    VTrace(level, shownTag, format, args);
    va_end(args);

    u32 messageId = 0;
    u32 count = 0;
    void* ioObject = nullptr;
    // Clearing the lowest set bit leaves zero only for a single bit: 8 & 7 is 0, while 12 & 11 is
    // 8. Zero itself is excluded separately.
    bool singleBit = eventBits != 0 && (eventBits & (eventBits - 1)) == 0;
    if (known && client.Lookup != nullptr && singleBit &&
        client.Lookup(eventBits, &messageId, &count, &ioObject) == 0) {
        TorvEventEntry entry{
            UlkPlatformGetTime(), shownTag, messageId, messageId >> 30, {}, {}, object};
        // The strings are the first arguments after the format, read again from the copy. For an
        // event whose lookup reports count n, the first n arguments must therefore be char
        // pointers.
        for (u32 i = 0; i < ULK_MIN(count, kMaxInsertionStrings); i++) {
            const char* s = va_arg(strings, const char*);
            entry.Strings.emplace_back(s != nullptr ? s : "(null)");
        }
        entry.Text =
            RenderMessage(TableText(ioObject, messageId), DriverNameFor(ioObject), entry.Strings);
        AppendEvent(std::move(entry));
    }
    va_end(strings);
}

void TorvLogMessage(u32 level, const char* format, ...) {
    if (AboveThreshold(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    VTrace(level, kBaseTag, format, args);
    va_end(args);
}

void TorvWinLogMessage(u32 level, const char* format, ...) {
    bool traced = !AboveThreshold(level);
    // Errors and warnings become event entries even when the threshold suppresses their trace
    // line.
    bool event = level == VYRE_LOG_ERROR || level == VYRE_LOG_WARNING;
    if (!traced && !event) {
        return;
    }
    char text[kMaxLineLength];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (traced) {
        AppendTrace(level, kBaseTag, text);
    }
    if (event) {
        // There is no table message here, so the id carries only the severity: 3 << 30 is
        // 0xC0000000 for an error, 2 << 30 is 0x80000000 for a warning.
        u32 severity = level == VYRE_LOG_ERROR ? 3 : 2;
        std::string line = WithoutLineEnd(text);
        TorvEventEntry entry{UlkPlatformGetTime(), kBaseTag, severity << 30, severity, {}, {},
                             nullptr};
        entry.Strings.push_back(line);
        entry.Text = line + "\r\n";
        AppendEvent(std::move(entry));
    }
}

void TorvLogDump(u32 level, const char* title, const void* data, u32 length) {
    if (AboveThreshold(level)) {
        return;
    }
    const u8* bytes = static_cast<const u8*>(data);
    // Null data yields only the heading, which still reports the full length.
    u32 shown = bytes == nullptr ? 0 : ULK_MIN(length, kMaxDumpBytes);
    char line[kMaxLineLength];
    std::snprintf(line, sizeof line, "%s: %u bytes", title != nullptr ? title : "dump", length);
    AppendTrace(level, kBaseTag, line);
    for (u32 offset = 0; offset < shown; offset += 16) {
        // The last row may be short: 20 bytes give a row of 16 and a row of 4.
        u32 n = ULK_MIN(16u, shown - offset);
        char hex[64];
        HexBytes(hex, sizeof hex, bytes + offset, n);
        char ascii[17];
        for (u32 i = 0; i < n; i++) {
            u8 c = bytes[offset + i];
            ascii[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        ascii[n] = '\0';
        // Sixteen bytes in hex take 16 * 2 + 15 = 47 characters; padding to that width keeps the
        // ASCII column aligned on a short last row.
        std::snprintf(line, sizeof line, "%04x: %-47s  %s", offset, hex, ascii);
        AppendTrace(level, kBaseTag, line);
    }
    // For 5000 bytes, 4096 are shown and this line reports 904 more.
    if (shown < length && bytes != nullptr) {
        std::snprintf(line, sizeof line, "... %u more bytes", length - shown);
        AppendTrace(level, kBaseTag, line);
    }
}

void TorvLogSCSIResults(const TorvSCSIRequest* request, const TorvSCSIStatus* status) {
    if (AboveThreshold(VYRE_LOG_INFO)) {
        return;
    }
    char hex[TORV_SENSE_SIZE * 3 + 1];
    char line[kMaxLineLength];
    if (request != nullptr) {
        // The reported length is clamped to the array, so a larger CdbLength does not read past
        // the CDB.
        HexBytes(hex, sizeof hex, request->Cdb,
                 ULK_MIN(request->CdbLength, (u32)sizeof request->Cdb));
        std::snprintf(line, sizeof line, "SCSI cdb %s flags 0x%x length %u", hex, request->Flags,
                      request->DataLength);
        AppendTrace(VYRE_LOG_INFO, kBaseTag, line);
    }
    if (status != nullptr) {
        std::snprintf(line, sizeof line,
                      "SCSI cmdStatus 0x%02x scsiStatus 0x%02x bytesTransferred %u senseLength %u",
                      status->CmdStatus, status->ScsiStatus, status->BytesTransferred,
                      status->SenseLength);
        AppendTrace(VYRE_LOG_INFO, kBaseTag, line);
        if (status->SenseLength > 0) {
            HexBytes(hex, sizeof hex, status->Sense,
                     ULK_MIN(status->SenseLength, (u32)TORV_SENSE_SIZE));
            std::snprintf(line, sizeof line, "SCSI sense %s", hex);
            AppendTrace(VYRE_LOG_INFO, kBaseTag, line);
        }
    }
}

// ---- Sinks -------------------------------------------------------------------------------------
std::vector<TorvTraceLine> TorvLogTraceSnapshot(void) {
    LogState& log = TheLog();
    // The copy is made under the mutex, so the caller can walk it without locking; later messages
    // do not appear in it.
    std::lock_guard<std::mutex> guard(log.Mutex);
    return std::vector<TorvTraceLine>(log.Trace.begin(), log.Trace.end());
}

std::vector<TorvEventEntry> TorvLogEventSnapshot(void) {
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    return std::vector<TorvEventEntry>(log.Events.begin(), log.Events.end());
}

// Empties only the in-memory sinks; the files, clients and message tables stay.
void TorvLogClear(void) {
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    log.Trace.clear();
    log.Events.clear();
}

namespace {

// A log file appended to; never through a symbolic link someone put in its place.
FILE* OpenLogFile(const std::filesystem::path& file, std::string* error) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* stream = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    // Covers a failed open and a failed fdopen. The message is built before close, which could
    // overwrite errno.
    if (stream == nullptr) {
        *error = "the log file " + file.string() + " cannot be opened: " +
                 (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
    }
    return stream;
}

}  // namespace

// A missing value, another type or another size leaves the threshold unchanged. TorvLogStart
// resets the threshold, so this has an effect only when called after it.
void TorvLogReadThreshold(void) {
    u32 type = TORV_REG_NONE;
    u32 threshold = 0;
    u32 size = sizeof threshold;
    if (TorvRegQueryValue(TORV_TRACE_THRESHOLD_KEY, TORV_TRACE_THRESHOLD_VALUE, &type, &threshold, &size) == TORV_REG_OK &&
        type == TORV_REG_DWORD && size == sizeof threshold) {
        gTraceThreshold.store(threshold, std::memory_order_relaxed);
    }
}

void TorvSetTraceThreshold(u32 level) { gTraceThreshold.store(level, std::memory_order_relaxed); }

int TorvLogStart(const char* root, int echoEvents, std::string* error) {
    FILE* traceFile = nullptr;
    FILE* eventFile = nullptr;
    // Without a root directory no files are opened and the log lives in memory only.
    if (root != nullptr) {
        std::filesystem::path dir = std::filesystem::path(root) / "log";
        std::error_code made;
        std::filesystem::create_directories(dir, made);
        // symlink_status does not follow links, so a link named "log" is refused even if it points
        // to a directory.
        if (made || !std::filesystem::is_directory(std::filesystem::symlink_status(dir))) {
            *error = "the log directory " + dir.string() + " cannot be used: " +
                     (made ? made.message() : std::string("it is not a directory"));
            return 1;
        }
        traceFile = OpenLogFile(dir / "trace.log", error);
        // Tried only once the trace file is open, so *error describes the first failure.
        eventFile = traceFile != nullptr ? OpenLogFile(dir / "event.log", error) : nullptr;
        if (traceFile == nullptr || eventFile == nullptr) {
            // Both files or neither: if the second cannot be opened, the first is closed again.
            for (FILE* file : {traceFile, eventFile}) {
                if (file != nullptr) {
                    std::fclose(file);
                }
            }
            return 1;
        }
        // Line buffering hands each finished line to the system without an explicit flush. setvbuf
        // must come before any other operation on the stream.
        std::setvbuf(traceFile, nullptr, _IOLBF, 0);
        std::setvbuf(eventFile, nullptr, _IOLBF, 0);
    }
    // The shared state changes only from here on, so a failed start leaves the log as it was.
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    log.Trace.clear();
    log.Events.clear();
    log.TraceFile = traceFile;
    log.EventFile = eventFile;
    log.Echo = echoEvents != 0;
    gTraceThreshold.store(kDefaultTraceThreshold, std::memory_order_relaxed);
    return 0;
}

void TorvLogStop(void) {
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    // Clearing each pointer turns its sink off and makes a repeated stop harmless. The in-memory
    // entries remain available to the snapshots.
    for (FILE** file : {&log.TraceFile, &log.EventFile}) {
        if (*file != nullptr) {
            std::fclose(*file);
            *file = nullptr;
        }
    }
    log.Echo = false;
    gTraceThreshold.store(kDefaultTraceThreshold, std::memory_order_relaxed);
}

// Afterwards a message with a forgotten tag is traced unfiltered and makes no event entry until
// the tag registers again.
void TorvLogForgetClients(void) {
    LogState& log = TheLog();
    std::lock_guard<std::mutex> guard(log.Mutex);
    log.Clients.clear();
    log.Tables.clear();
}
