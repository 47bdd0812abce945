// The management library's configuration snapshot against vyrehost on its default setup, with
// every driver it loads by default (the midrange arrays' Mpm and the dual-controller arrays' Mpap
// among them): the snapshot is taken, written to "torvcli.custom" and loaded back.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host_process.h"
#include "libmp.h"
#include "libmp_restore.h"
#include "libmp_snapshot.h"

namespace {

std::string gPrinted;

void Print(u32, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    gPrinted += text;
}

std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) return true;
    return false;
}

TEST(VyrehostSnapshot, TheConfigurationOfEveryDefaultDriverIsSavedAndLoadedBack) {
    std::string root = FreshRoot();
    // Where the library keeps its files, as an installation has them: the list of the array
    // modules the installed package manages, whose paths the library decodes. The host writes
    // the package's key, where the library mirrors the excluded-device list.
    std::string etc = root + "/Windows/system32/drivers/etc";
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/mpaa.lams") << "global:version:4.5.0\nmanaged:hpxp\nmanaged:hitachi\nmanaged:ess\n"
                                         "managed:omnivar\nmanaged:generic:QEL:BRANTOR_ISCSI\nmanaged:hphsx\n";
    Running host = Start(root);
    ASSERT_GT(host.Pid, 0);
    std::string seen;
    ASSERT_TRUE(ReadUntil(host.Out, "running", &seen)) << seen;
    EXPECT_NE(seen.find("volume device of Mpm"), std::string::npos) << seen;
    setenv("TORV_ROOT", root.c_str(), 1);
    gPrinted.clear();
    ASSERT_EQ(LibmpInit(LIBMP_INTERFACE_VERSION, 0, Print, 0), LIBMP_OK);
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1) << gPrinted;
    EXPECT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK) << gPrinted;
    std::vector<std::string> saved = LinesOf(etc + "/torvcli.custom");
    EXPECT_TRUE(AnyStartsWith(saved, "mpext_cfg", ":Mpm:")) << "Mpm's settings are in the file";
    EXPECT_TRUE(AnyStartsWith(saved, "volume", ":Mpm:")) << "and its volumes";
    EXPECT_TRUE(AnyStartsWith(saved, "volume_aa", ":hpxp:")) << "Mpaa's modules the installer enabled";
    EXPECT_TRUE(AnyStartsWith(saved, "volume_ap", ":Mpap:")) << "and Mpap's volumes over the hphsx arrays";
    EXPECT_EQ(LibmpLoadConfig(nullptr, 4), LIBMP_OK) << gPrinted;
    LibmpTeardown();
    unsetenv("TORV_ROOT");
    kill(host.Pid, SIGTERM);
    EXPECT_EQ(WaitExit(host.Pid, 10), 0);
    std::fclose(host.Out);
    std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
