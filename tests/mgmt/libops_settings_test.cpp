// The extension settings a saved record restores, seen by a stand-in "Mpaa" that records the
// commands it is given: each array module's setting goes to that module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "libmp_restore.h"
#include "mp_iocmd.h"
#include "torv_control.h"
#include "torv_host.h"
#include "torv_iocmd.h"

namespace {

// Starts a host base in this process with one registered extension, the recording one, and applies
// saved setting records through the library. A set command that reaches RecordingMpaa::Iocmd is
// stored as a SeenSetting in the static Seen list, which the test compares with the record it
// applied. SetUp must go in order: base, drivers, extensions, control, then the library; TearDown
// undoes this from the library back to the base. Seen outlives each fixture, so it is cleared
// before every use.
struct SeenSetting {
    std::string Module;
    u32 Apply, Value;
};

// All members are static because the extension record takes plain function pointers, which carry
// no object. The mutex covers the append in Iocmd; the test reads Seen without it, after
// LibmpApplyRecord has returned.
struct RecordingMpaa {
    static inline std::mutex Mutex;
    static inline std::vector<SeenSetting> Seen;
    static u32 Iocmd(u32 command, void* data, u32 length) {
        // The length is checked before the cast, so a shorter buffer is never read as an
        // MpExtMode. A get succeeds with the data unchanged and is not recorded, so Seen counts
        // set commands only.
        if (length != sizeof(MpExtMode) || (command != MP_IOCMD_GET_EXT_MODE && command != MP_IOCMD_SET_EXT_MODE))
            return VYRE_CMD_NOT_RECOGNIZED;
        MpExtMode* mode = static_cast<MpExtMode*>(data);
        if (command == MP_IOCMD_SET_EXT_MODE) {
            std::lock_guard<std::mutex> guard(Mutex);
            // The name may fill its array with no terminating zero, so strnlen bounds the read.
            Seen.push_back({std::string(mode->lamName, strnlen(mode->lamName, sizeof mode->lamName)), mode->lamApply,
                            mode->noDeadPathTests});
        }
        return 0;
    }
    static TorvDev* Recognize(TorvDev*) { return nullptr; }
    static TorvDev* Unrecognize(TorvDev*) { return nullptr; }
    static void Dispatch(TorvDev*, Tirp* t) { TorvFailTirp(t); }
    static int Init(void) { return 0; }
    static void Fini(void) {}
};

// The name is the one in field 2 of the test's records. The record has static storage, so the
// address given at registration stays valid across fixtures.
TorvExtension RecordingMpaaRecord = {
    .Zero = 0,
    .Name = "Mpaa",
    .LowerName = "mpaa",
    .Kind = TORV_EXT_MULTIPATH,
    .Init = RecordingMpaa::Init,
    .Recognize = RecordingMpaa::Recognize,
    .Unrecognize = RecordingMpaa::Unrecognize,
    .ConfigDeviceId = nullptr,
    .UnconfigDeviceId = nullptr,
    .Iocmd = RecordingMpaa::Iocmd,
    .Dispatch = RecordingMpaa::Dispatch,
    .Fini = RecordingMpaa::Fini,
    .TirpPrivateSize = 8,
    .Reserved = 0,
    .LogLevelLimit = 3,
    .LogEventMask = 0xFFFFFFFF,
};

extern "C" NTSTATUS RecordingMpaaEntry(DRIVER_OBJECT*, UNICODE_STRING*) {
    TorvRegisterExtension(&RecordingMpaaRecord);
    return STATUS_SUCCESS;
}

void Quiet(u32, const char*, ...) {}

class LibopsSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TORV_TEST_TMP");
        std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
        std::filesystem::create_directories(dir);
        // mkdtemp overwrites the six X characters in place, so it needs the string's own buffer,
        // and root_ is set only after it succeeds.
        std::string pattern = dir + "/libops-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        TorvHostOptions options{};
        options.VirtualClock = 1;
        ASSERT_EQ(TorvBaseStart(&options), 0);
        // TearDown runs even when an assertion ends SetUp early, so each flag is set only once its
        // part is up, and only what was started is stopped.
        started_ = true;
        static const TorvDriverImage kDrivers[] = {{"VyreMPAA", RecordingMpaaEntry}};
        TorvBaseLoadDrivers(kDrivers, 1);
        ASSERT_EQ(TorvBaseInitExtensions(), 0);
        TorvControlOptions control{};
        control.Root = root_.c_str();
        std::string error;
        ASSERT_EQ(TorvControlStart(&control, &error), 0) << error;
        serving_ = true;
        ASSERT_EQ(LibmpInit(LIBMP_INTERFACE_VERSION, 0, Quiet, 0), LIBMP_OK);
        RecordingMpaa::Seen.clear();
    }
    void TearDown() override {
        LibmpTeardown();
        if (serving_)
            TorvControlStop();
        if (started_) {
            TorvBaseFiniExtensions();
            TorvBaseStop();
        }
        ::unsetenv("TORV_ROOT");
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string root_;
    bool started_ = false, serving_ = false;
};

struct SettingCase {
    const char* Record;
    int Applied;
    const char* Module;  // NULL: no command 13
    u32 Value;
};

// Field 3 is the value and field 4 the module. An empty or absent module sends one command for
// "all"; with no value field, nothing is sent and the result is 0.
TEST_F(LibopsSettingsTest, EachModulesSettingGoesToThatModuleAndAllOnlyWithoutOne) {
    const SettingCase cases[] = {
        {"mpext_cfg_aa:unused:Mpaa:1:hpxp", 1, "hpxp", 1},
        {"mpext_cfg_aa:unused:Mpaa:0:ess", 1, "ess", 0},
        {"mpext_cfg_aa:unused:Mpaa:1:", 1, "all", 1},
        {"mpext_cfg_aa:unused:Mpaa:1", 1, "all", 1},
        {"mpext_cfg_aa:unused:Mpaa", 0, nullptr, 0},
    };
    for (const SettingCase& c : cases) {
        RecordingMpaa::Seen.clear();
        EXPECT_EQ(LibmpApplyRecord(c.Record, 1), c.Applied) << c.Record;
        if (c.Module == nullptr) {
            EXPECT_TRUE(RecordingMpaa::Seen.empty()) << c.Record;
            continue;
        }
        // Exactly one command: a setting for hpxp must not be followed by another for "all".
        // Stopping here on failure also protects the index below.
        ASSERT_EQ(RecordingMpaa::Seen.size(), 1u) << c.Record;
        EXPECT_EQ(RecordingMpaa::Seen[0].Module, c.Module) << c.Record;
        // Apply is 1 even when the value is 0: the ess record must arrive as Apply 1 and Value 0,
        // not be dropped as unset.
        EXPECT_EQ(RecordingMpaa::Seen[0].Apply, 1u) << c.Record;
        EXPECT_EQ(RecordingMpaa::Seen[0].Value, c.Value) << c.Record;
    }
}

}  // namespace
