// Registration and the boot of a host: start and stop of the base, the driver entries, the
// extensions' Init and Fini, and the host's identity (performance counter, host id).
//
// The base keeps the registration order: it is the order in which Init runs, in which native
// devices are offered, and the reverse of the order in which Fini runs.
//
// Stop: the base first takes back every claim, the upper layers first, while every extension
// still runs; then each extension's stop begins (its commands are refused from then on), its Fini
// runs, and the base waits until none of its commands is left before it goes on.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base_core.h"
#include "registry/registry_store.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_iocmd.h"

namespace {

constexpr u64 kDefaultHostId = 0x00163E5A7C21ull;
constexpr u64 kHostIdMask = 0xFFFFFFFFFFFFull;
constexpr USHORT kDriverObjectType = 4;  // IO_TYPE_DRIVER

struct DriverSlot {
    std::string Service;
    std::u16string DriverName;
    std::u16string RegistryPath;
    DRIVER_OBJECT Object;
    UNICODE_STRING RegistryPathString;
    bool BaseLibraryReady;
};

struct ExtensionSlot {
    TorvExtension* Extension;
    bool Started;
    bool Stopping;  // its stop has begun: no new command, no Unrecognize
    u32 Commands;   // its management commands running now
};

struct BaseState {
    std::mutex Mutex;
    std::condition_variable CommandsEnded;  // an extension's last running command ended
    bool Started = false;
    bool OffersClosed = false;  // the extensions' stop has begun: no device is offered any more
    bool HasRoot = false;
    std::string Root;
    std::string PrivateRegistry;  // a temporary store removed at stop; empty when none
    std::string StartError;       // why the last start failed
    std::vector<ExtensionSlot> Extensions;
    std::deque<DriverSlot> Drivers;  // a deque: the driver objects never move
};

BaseState& TheBase() {
    static BaseState* base = new BaseState;
    return *base;
}

thread_local DriverSlot* tCurrentDriver = nullptr;
std::atomic<bool> gPerfInjected{false};
std::atomic<i64> gPerfCounter{0};
std::atomic<u64> gHostId{kDefaultHostId};

std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

UNICODE_STRING StringOver(std::u16string& text) {
    UNICODE_STRING s;
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
    s.Buffer = text.data();
    return s;
}

bool SameName(const TorvExtension* extension, const char* name) {
    return std::strncmp(extension->Name, name, sizeof extension->Name) == 0;
}

// With the base's mutex held.
ExtensionSlot* SlotOfLocked(BaseState& base, const TorvExtension* extension) {
    for (ExtensionSlot& slot : base.Extensions) {
        if (slot.Extension == extension) {
            return &slot;
        }
    }
    return nullptr;
}

// With the base's mutex held; NULL for a name that is not a registered one.
ExtensionSlot* SlotNamedLocked(BaseState& base, const char* name) {
    if (name == nullptr || strnlen(name, sizeof TorvExtension::Name) == sizeof TorvExtension::Name) {
        return nullptr;
    }
    for (ExtensionSlot& slot : base.Extensions) {
        if (SameName(slot.Extension, name)) {
            return &slot;
        }
    }
    return nullptr;
}

// The stop of an extension begins: the base starts no command of it and calls its Unrecognize
// no more.
void BeginStop(TorvExtension* extension) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    if (ExtensionSlot* slot = SlotOfLocked(base, extension)) {
        slot->Stopping = true;
    }
}

// A store of the process's own, for a host without a root and without a given file.
std::string MakePrivateRegistry() {
    const char* dir = std::getenv("TORV_TEST_TMP");
    if (dir == nullptr || *dir == '\0') {
        dir = std::getenv("TMPDIR");
    }
    std::string base = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    std::string pattern = base + "/torv-registry-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        return std::string();
    }
    close(fd);
    return pattern;
}

void RemovePrivateRegistry(const std::string& file) {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::remove(file + suffix, ignored);
    }
}

std::string RegistryFileFor(const TorvHostOptions* options, BaseState& base) {
    if (options->RegistryFile != nullptr) {
        return options->RegistryFile;
    }
    if (base.HasRoot) {
        std::error_code ignored;
        std::filesystem::create_directories(base.Root, ignored);
        return base.Root + "/registry.db";
    }
    base.PrivateRegistry = MakePrivateRegistry();
    return base.PrivateRegistry;
}

}  // namespace

// ---- Registration -----------------------------------------------------------------------------
int TorvRegisterExtension(TorvExtension* extension) {
    if (extension == nullptr || extension->Name[0] == '\0' ||
        std::memchr(extension->Name, '\0', sizeof extension->Name) == nullptr) {
        TorvLogMessage(VYRE_LOG_ERROR, "TorvRegisterExtension: malformed record refused.");
        return 1;
    }
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    for (const ExtensionSlot& slot : base.Extensions) {
        if (SameName(slot.Extension, extension->Name)) {
            TorvLogMessage(VYRE_LOG_ERROR, "TorvRegisterExtension: %s is already registered.",
                           extension->Name);
            return 1;
        }
    }
    base.Extensions.push_back(ExtensionSlot{extension, false, false, 0});
    return 0;
}

void TorvWinInitBaseLibrary(void) {
    if (tCurrentDriver != nullptr) {
        tCurrentDriver->BaseLibraryReady = true;
    }
}

u32 TorvBaseExtensionCount(void) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    return static_cast<u32>(base.Extensions.size());
}

TorvExtension* TorvBaseExtensionAt(u32 index) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    return index < base.Extensions.size() ? base.Extensions[index].Extension : nullptr;
}

TorvExtension* TorvBaseFindExtension(const char* name) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    ExtensionSlot* slot = SlotNamedLocked(base, name);
    return slot != nullptr ? slot->Extension : nullptr;
}

u32 TorvBaseExtensionIndex(const TorvExtension* extension) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    for (u32 i = 0; i < base.Extensions.size(); i++) {
        if (base.Extensions[i].Extension == extension) {
            return i;
        }
    }
    return ~0u;
}

const char* TorvBaseCurrentService(void) {
    return tCurrentDriver != nullptr ? tCurrentDriver->Service.c_str() : nullptr;
}

const char* TorvBaseRoot(void) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    return base.HasRoot ? base.Root.c_str() : nullptr;
}

// ---- Boot -------------------------------------------------------------------------------------
std::string TorvBaseStartError(void) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    return base.StartError;
}

int TorvBaseStart(const TorvHostOptions* options) {
    static const TorvHostOptions defaults{};
    if (options == nullptr) {
        options = &defaults;
    }
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    if (base.Started) {
        return 1;  // one host per process
    }
    TorvClockConfigure(options->VirtualClock);
    base.HasRoot = options->Root != nullptr;
    base.Root = base.HasRoot ? options->Root : "";
    base.StartError.clear();
    if (TorvLogStart(options->Root, options->EchoEvents, &base.StartError) != 0) {
        TorvClockConfigure(0);
        base.HasRoot = false;
        return 1;
    }
    std::string registry = RegistryFileFor(options, base);
    if (registry.empty() || TorvRegStoreOpen(registry.c_str()) != TORV_REG_OK) {
        base.StartError = "the registry store " + registry + " cannot be opened: " +
                          (registry.empty() ? "no file for it could be made" : TorvRegStoreOpenFailure());
        TorvLogMessage(VYRE_LOG_ERROR, "Base start: %s.", base.StartError.c_str());
        if (!base.PrivateRegistry.empty()) {
            RemovePrivateRegistry(base.PrivateRegistry);
            base.PrivateRegistry.clear();
        }
        TorvLogStop();
        TorvClockConfigure(0);
        base.HasRoot = false;
        return 1;
    }
    base.Started = true;
    return 0;
}

void TorvBaseLoadDrivers(const TorvDriverImage* images, u32 count) {
    BaseState& base = TheBase();
    for (u32 i = 0; i < count; i++) {
        if (images[i].ServiceName == nullptr || images[i].Entry == nullptr) {
            continue;
        }
        DriverSlot* slot;
        {
            std::lock_guard<std::mutex> guard(base.Mutex);
            slot = &base.Drivers.emplace_back();
        }
        slot->Service = images[i].ServiceName;
        slot->DriverName = Utf16("\\Driver\\" + slot->Service);
        slot->RegistryPath =
            Utf16("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + slot->Service);
        slot->Object = DRIVER_OBJECT{};
        slot->Object.Type = kDriverObjectType;
        slot->Object.Size = sizeof(DRIVER_OBJECT);
        slot->Object.DriverName = StringOver(slot->DriverName);
        slot->RegistryPathString = StringOver(slot->RegistryPath);
        slot->BaseLibraryReady = false;

        tCurrentDriver = slot;
        NTSTATUS status = images[i].Entry(&slot->Object, &slot->RegistryPathString);
        tCurrentDriver = nullptr;
        if (!NT_SUCCESS(status)) {
            TorvLogMessage(VYRE_LOG_ERROR, "Driver %s: entry failed with 0x%08x.",
                           slot->Service.c_str(), static_cast<u32>(status));
        } else if (!slot->BaseLibraryReady) {
            TorvLogMessage(VYRE_LOG_WARNING,
                           "Driver %s: entry did not call TorvWinInitBaseLibrary.",
                           slot->Service.c_str());
        }
    }
}

u32 TorvBaseInitExtensions(void) {
    std::vector<TorvExtension*> pending;
    BaseState& base = TheBase();
    {
        std::lock_guard<std::mutex> guard(base.Mutex);
        for (const ExtensionSlot& slot : base.Extensions) {
            if (!slot.Started) {
                pending.push_back(slot.Extension);
            }
        }
    }
    u32 failed = 0;
    for (TorvExtension* extension : pending) {
        int result = extension->Init != nullptr ? extension->Init() : 0;
        std::lock_guard<std::mutex> guard(base.Mutex);
        for (auto slot = base.Extensions.begin(); slot != base.Extensions.end(); ++slot) {
            if (slot->Extension != extension) {
                continue;
            }
            if (result == 0) {
                slot->Started = true;
            } else {
                failed++;
                TorvLogMessage(VYRE_LOG_ERROR, "Extension %s: Init failed (%d); unregistered.",
                               extension->Name, result);
                base.Extensions.erase(slot);
            }
            break;
        }
    }
    return failed;
}

void TorvBaseFiniExtensions(void) {
    std::vector<TorvExtension*> started;
    BaseState& base = TheBase();
    {
        std::lock_guard<std::mutex> guard(base.Mutex);
        base.OffersClosed = true;
    }
    // Every claim goes back while its claimer still runs, so that no extension sees Unrecognize
    // after its Fini.
    TorvIoTakeBackClaims();
    {
        std::lock_guard<std::mutex> guard(base.Mutex);
        for (const ExtensionSlot& slot : base.Extensions) {
            if (slot.Started) {
                started.push_back(slot.Extension);
            }
        }
    }
    for (auto extension = started.rbegin(); extension != started.rend(); ++extension) {
        BeginStop(*extension);
        if ((*extension)->Fini != nullptr) {
            (*extension)->Fini();
        }
        VyreIocmdQuiesce(*extension);
    }
    // Extensions that never started may still be in a command.
    std::unique_lock<std::mutex> lock(base.Mutex);
    for (ExtensionSlot& slot : base.Extensions) {
        slot.Stopping = true;
    }
    base.CommandsEnded.wait(lock, [&] {
        for (const ExtensionSlot& slot : base.Extensions) {
            if (slot.Commands != 0) {
                return false;
            }
        }
        return true;
    });
    base.Extensions.clear();
    base.OffersClosed = false;
}

// ---- Commands and calls of a running extension ------------------------------------------------
TorvExtension* TorvBaseEnterIocmd(const char* name) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    ExtensionSlot* slot = SlotNamedLocked(base, name);
    if (slot == nullptr || slot->Stopping) {
        return nullptr;
    }
    slot->Commands++;
    return slot->Extension;
}

void TorvBaseLeaveIocmd(TorvExtension* extension) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    ExtensionSlot* slot = SlotOfLocked(base, extension);
    if (slot == nullptr || slot->Commands == 0) {
        TorvBaseAbort("VyreIocmd: %s left a command it was not in", extension->Name);
    }
    if (--slot->Commands == 0) {
        base.CommandsEnded.notify_all();
    }
}

void VyreIocmdQuiesce(const TorvExtension* extension) {
    BaseState& base = TheBase();
    std::unique_lock<std::mutex> lock(base.Mutex);
    base.CommandsEnded.wait(lock, [&] {
        ExtensionSlot* slot = SlotOfLocked(base, extension);
        return slot == nullptr || slot->Commands == 0;
    });
}

bool TorvBaseMayUnrecognize(const TorvExtension* extension) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    ExtensionSlot* slot = SlotOfLocked(base, extension);
    return slot != nullptr && !slot->Stopping;
}

bool TorvBaseOffersClosed(void) {
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    return base.OffersClosed;
}

void TorvBaseStop(void) {
    TorvBaseFiniExtensions();
    // What the extensions finished while they stopped (failed parked requests) completes before
    // the completion threads go; then the request and device layer forgets its devices.
    TorvBaseWaitIdle();
    TorvBaseIoStop();
    TorvTimerShutdown();
    TorvDaemonReportLeftovers();
    TorvDaemonResetInjection();
    BaseState& base = TheBase();
    std::lock_guard<std::mutex> guard(base.Mutex);
    if (base.Started) {
        TorvRegStoreClose();
    }
    if (!base.PrivateRegistry.empty()) {
        RemovePrivateRegistry(base.PrivateRegistry);
        base.PrivateRegistry.clear();
    }
    TorvLogStop();
    TorvLogForgetClients();
    base.Drivers.clear();
    base.HasRoot = false;
    base.Root.clear();
    gPerfInjected.store(false);
    gPerfCounter.store(0);
    gHostId.store(kDefaultHostId);
    TorvClockConfigure(0);
    base.Started = false;
}

// ---- Injectable values ------------------------------------------------------------------------
// Unless a test sets it, the performance counter runs at 10 MHz on the base clock.
void TorvSetPerformanceCounter(i64 value) {
    gPerfCounter.store(value);
    gPerfInjected.store(true);
}

i64 TorvGetPerformanceCounter(void) {
    if (gPerfInjected.load()) {
        return gPerfCounter.load();
    }
    return static_cast<i64>(UlkPlatformGetTime() / 100);
}

void TorvSetHostId(u64 hostId) { gHostId.store(hostId & kHostIdMask); }
u64 TorvGetHostId(void) { return gHostId.load(); }
u64 UlkPlatformGetHostId(void) { return gHostId.load(); }
