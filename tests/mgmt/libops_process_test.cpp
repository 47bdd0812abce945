// The library called by a management front end running as its own process beside vyrehost, on a
// temporary root with a network of this test's own: a configuration saved, the host restarted and
// the configuration loaded; and a malformed saved record, which ends the front end.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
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

class LibopsProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeLamMachineRoot("libops-process", &root_));
        network_ = root_ + ".json";
        std::ofstream(network_) << kLibopsCorvanite;
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(host_->Start(root_, {"--network", network_})) << host_->Output();
    }
    void TearDown() override {
        host_.reset();
        ::unsetenv("TORV_ROOT");
        std::system(("chmod -R u+w '" + root_ + "' && rm -rf '" + root_ + "' '" + network_ + "'").c_str());
    }
    void Restart() {
        ASSERT_EQ(host_->Stop(), 0) << host_->Output();
        host_ = std::make_unique<HostProcess>();
        ASSERT_TRUE(host_->Start(root_, {"--network", network_})) << host_->Output();
    }
    static ProgramOutcome FrontEnd(const std::vector<std::string>& args) {
        std::vector<std::string> command = {LIBOPS_FRONT_END_PATH};
        command.insert(command.end(), args.begin(), args.end());
        return RunProgram(command);
    }
    std::string Saved() const { return Read(root_ + "/Windows/system32/drivers/etc/torvcli.custom"); }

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

}  // namespace
