// The library called by a management front end running as its own process beside vyrehost, on a
// temporary root with a network of this test's own: a configuration saved, the host restarted and
// the configuration loaded; and a malformed saved record, which ends the front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "registry/registry_store.h"
#include "torv_test_lam_machine_root.h"
#include "torv_test_libops_network.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The Mp volume records of a saved file.
std::vector<std::string> MpVolumes(const std::string& text) {
    std::vector<std::string> volumes;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("volume:", 0) == 0)
            volumes.push_back(line);
    return volumes;
}

// The lines of a text.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LibopsProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeLamMachineRoot("libops-process", &root_));
        network_ = root_ + ".json";
        std::ofstream(network_) << kLibopsCorvanite;
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(BeforeStart());
        ASSERT_TRUE(host_->Start(root_, HostArguments())) << host_->Output();
    }
    // What the root holds before the host first starts, and how it is started.
    virtual void BeforeStart() {}
    virtual std::vector<std::string> HostArguments() const { return {"--network", network_}; }
    void TearDown() override {
        host_.reset();
        ::unsetenv("TORV_ROOT");
        std::system(("chmod -R u+w '" + root_ + "' && rm -rf '" + root_ + "' '" + network_ + "'").c_str());
    }
    void Restart() {
        ASSERT_EQ(host_->Stop(), 0) << host_->Output();
        host_ = std::make_unique<HostProcess>();
        ASSERT_TRUE(host_->Start(root_, HostArguments())) << host_->Output();
    }
    static ProgramOutcome FrontEnd(const std::vector<std::string>& args) {
        std::vector<std::string> command = {LIBOPS_FRONT_END_PATH};
        command.insert(command.end(), args.begin(), args.end());
        return RunProgram(command);
    }
    std::string Saved() const { return Read(root_ + "/Windows/system32/drivers/etc/torvcli.custom"); }
    std::string Lams() const { return Read(root_ + "/Windows/system32/drivers/etc/mpaa.lams"); }

    std::string root_, network_;
    std::unique_ptr<HostProcess> host_ = std::make_unique<HostProcess>();
};

TEST_F(LibopsProcessTest, ASavedConfigurationIsLoadedAfterTheHostRestarts) {
    ProgramOutcome outcome = FrontEnd({"mode", "Mp", "3", "700"});
    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Output;
    outcome = FrontEnd({"save"});
    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Output;
    std::vector<std::string> saved = MpVolumes(Saved());
    ASSERT_EQ(saved.size(), 2u) << Saved();
    ASSERT_NE(saved[0].find(":3:700:"), std::string::npos) << saved[0];

    ASSERT_NO_FATAL_FAILURE(Restart());
    outcome = FrontEnd({"save"});
    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Output;
    ASSERT_EQ(MpVolumes(Saved())[0].find(":3:700:"), std::string::npos) << "the restart kept the mode";
    // The restart's save replaced the file: load the one saved before it.
    std::string before = root_ + "/before.custom";
    std::ofstream out(before);
    out << "global:version:4.1.0:4.1.0\n";
    for (const std::string& volume : saved)
        out << volume << "\n";
    out.close();
    outcome = FrontEnd({"load", before});
    EXPECT_EQ(outcome.ExitCode, 0) << outcome.Output;
    outcome = FrontEnd({"save"});
    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Output;
    EXPECT_EQ(MpVolumes(Saved()), saved);
}

TEST_F(LibopsProcessTest, AMalformedSavedRecordEndsTheFrontEnd) {
    std::string bad = root_ + "/bad.custom";
    std::ofstream(bad) << "global:version:4.1.0:4.1.0\n"
                          "volume:2041180003190000:0000:3:700:1:1:10:0:0:harddisk0:0:0:Bogus:00019030014D\n";
    ProgramOutcome outcome = FrontEnd({"load", bad});
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(outcome.Output, "Unrecoverable error occurred. Aborting.\n");
}

// The default network, with the ess class unmanaged when the driver starts: its paths are left
// to the host, which serves each as a disk of its own.
class LibopsUnmanagedClassProcessTest : public LibopsProcessTest {
protected:
    void BeforeStart() override {
        const char* managed[] = {"hpxp", "hitachi", "vqe", "generic"};
        ASSERT_EQ(TorvRegStoreOpen((root_ + "/registry.db").c_str()), TORV_REG_OK);
        EXPECT_EQ(TorvRegSetMultiString(kTestLamKey, "ManagedLams", managed, 4), TORV_REG_OK);
        TorvRegStoreClose();
        std::ofstream(root_ + "/Windows/system32/drivers/etc/mpaa.lams")
            << "global:version:4.5.0\nmanaged:hpxp\nmanaged:hitachi\nunmanaged:ess\nmanaged:omnivar\n"
               "managed:generic:QEL:BRANTOR_ISCSI\n";
    }
    std::vector<std::string> HostArguments() const override { return {}; }
    bool HasLine(const std::string& line) const {
        std::vector<std::string> lines = LinesOf(Lams());
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Managing the class cannot finish while its disks are the host's: each is named, the class stays
// manage_incomplete with the driver told state 1; after a restart of the host the front end's
// start completes it: managed, state 0.
TEST_F(LibopsUnmanagedClassProcessTest, ManagingAClassWhoseDisksTheDriverHasNotTakenFinishesAfterARestart) {
    ProgramOutcome outcome = FrontEnd({"state", "ess"});
    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Output;
    ASSERT_EQ(outcome.Output, "3\n");
    outcome = FrontEnd({"manage", "ess"});
    EXPECT_EQ(outcome.ExitCode, 1) << outcome.Output;
    std::string warnings = outcome.Output;
    // Now that the class is on its way in, the library knows its disks: each was named.
    outcome = FrontEnd({"new-devices", "ess"});
    ASSERT_EQ(outcome.ExitCode, 0) << outcome.Output;
    std::vector<std::string> disks = LinesOf(outcome.Output);
    ASSERT_FALSE(disks.empty()) << "the class's paths are no disks of the host's";
    for (const std::string& disk : disks)
        EXPECT_NE(warnings.find("Warning: Device " + disk + " cannot be managed at this time.\n"), std::string::npos)
            << warnings;
    EXPECT_NE(warnings.find("Warning: The ess devices listed above will be\nconfigured upon reboot"), std::string::npos)
        << warnings;
    EXPECT_TRUE(HasLine("manage_incomplete:ess")) << Lams();
    outcome = FrontEnd({"state", "ess"});
    EXPECT_EQ(outcome.Output, "1\n");

    ASSERT_NO_FATAL_FAILURE(Restart());
    outcome = FrontEnd({"restore-classes"});
    EXPECT_EQ(outcome.ExitCode, 0) << outcome.Output;
    EXPECT_TRUE(HasLine("managed:ess")) << Lams();
    outcome = FrontEnd({"state", "ess"});
    EXPECT_EQ(outcome.Output, "0\n");
}

}  // namespace
