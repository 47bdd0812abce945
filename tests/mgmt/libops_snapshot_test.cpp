// The configuration snapshot, "torvcli.custom" and its restore against a machine with Mp and Mpaa
// that restarts on the same root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "libmp_restore.h"
#include "torv_test_libops.h"
#include "win32/win32_files.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Keyword(const std::string& record) { return record.substr(0, record.find(':')); }

// A record with its counters and the host's device numbers (which a restart may hand out in
// another order) blanked.
std::string WithoutCounters(const std::string& record) {
    static const std::map<std::string, std::vector<u32>> kCounters = {
        {"path", {1, 2, 4, 16, 17, 18, 19, 20, 21, 22, 35, 36}},
        {"volume", {7, 8, 9, 10}},
        {"adapter", {4, 5, 6, 7, 8, 9}},
    };
    std::vector<std::string> fields;
    std::stringstream in(record);
    for (std::string field; std::getline(in, field, ':');)
        fields.push_back(field);
    std::string keyword = Keyword(record);
    for (const auto& [base, counters] : kCounters)
        if (keyword.rfind(base, 0) == 0)
            for (u32 n : counters)
                if (n < fields.size())
                    fields[n] = "#";
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i > 0 ? ":" : "") + fields[i];
    return out;
}

TEST_F(LibopsMachineTest, TheFileIsReadOnlyVersionFirstAndItsRecordsInListOrder) {
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1) << LibopsPrinted();
    ASSERT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK) << LibopsPrinted();
    std::vector<std::string> lines = Lines(ReadEtc("torvcli.custom"));
    ASSERT_GT(lines.size(), 1u);
    EXPECT_TRUE(lines[0].rfind("global:version:", 0) == 0 && lines[0].size() > 21 &&
                lines[0].substr(lines[0].size() - 6) == ":4.1.0")
        << lines[0];
    // Every path record, then volumes, adapters, array ports and extension settings.
    const std::vector<std::string> order = {"path", "volume", "adapter", "arrPort", "mpext_cfg"};
    size_t rank = 0;
    std::map<std::string, int> seen;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string keyword = Keyword(lines[i]);
        auto at = std::find_if(order.begin(), order.end(),
                               [&](const std::string& base) { return keyword.rfind(base, 0) == 0; });
        ASSERT_NE(at, order.end()) << lines[i];
        EXPECT_GE(static_cast<size_t>(at - order.begin()), rank) << "out of order: " << lines[i];
        rank = static_cast<size_t>(at - order.begin());
        seen[keyword]++;
    }
    // Mp: two volumes over two buses; Mpaa: ten volumes, each over four paths.
    EXPECT_EQ(seen["path"], 4);
    EXPECT_EQ(seen["volume"], 2);
    EXPECT_EQ(seen["path_aa"], 40);
    EXPECT_EQ(seen["volume_aa"], 10);
    EXPECT_EQ(seen["adapter"], 2);
    EXPECT_EQ(seen["mpext_cfg"], 1);
    EXPECT_EQ(seen["mpext_cfg_aa"], 5);
    EXPECT_EQ(GetFileAttributesA("%systemroot%\\system32\\drivers\\etc\\torvcli.custom") & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    struct stat info;
    ASSERT_EQ(::stat(Etc("torvcli.custom").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0222, 0u) << "the saved file is writable";
}

// Field 26 holds the path's INQUIRY record in the 6-bit form: it decodes to the driver's bytes
// and encodes back to the same text.
TEST_F(LibopsMachineTest, ThePathsInquiryTextRoundTripsToTheDriversBytes) {
    std::map<u32, const MpPathInfo*> byUserDev;
    std::vector<MpVolInfo> volumes = Volumes("Mpaa");
    for (const MpVolInfo& volume : volumes)
        for (u32 p = 0; p < volume.pathCount; ++p)
            byUserDev[volume.paths[p].userDev] = &volume.paths[p];
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    std::vector<std::string> paths = Records(LIBMP_LIST_PATHS);
    int checked = 0;
    for (const std::string& record : paths) {
        if (Keyword(record) != "path_aa")
            continue;
        std::string text = Field(record, 26);
        ASSERT_EQ(text.size(), BIN_ENCODED_LENGTH(LAM_INQUIRY_SIZE)) << record;
        u8 inquiry[LAM_INQUIRY_SIZE];
        ASSERT_EQ(LibmpDecodeInquiryField(record.c_str(), 26, inquiry), 1) << record;
        const MpPathInfo* path = byUserDev.at(static_cast<u32>(std::stoul(Field(record, 4), nullptr, 16)));
        EXPECT_EQ(std::memcmp(inquiry, path->addInquiry, sizeof path->addInquiry), 0) << record.substr(0, 60);
        char again[BIN_ENCODED_LENGTH(LAM_INQUIRY_SIZE) + 1];
        BinEncode6(inquiry, LAM_INQUIRY_SIZE, again);
        EXPECT_EQ(text, again);
        ++checked;
    }
    EXPECT_EQ(checked, 40);
}

// A write that cannot finish leaves the saved configuration as it was, read-only.
TEST_F(LibopsMachineTest, AFailedWriteKeepsTheSavedConfiguration) {
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    ASSERT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK);
    std::string saved = ReadEtc("torvcli.custom");
    std::filesystem::create_directory(Etc("torvcli.custom.tmp"));
    EXPECT_NE(LibmpWriteConfig(nullptr), LIBMP_OK);
    EXPECT_EQ(ReadEtc("torvcli.custom"), saved);
    struct stat info;
    ASSERT_EQ(::stat(Etc("torvcli.custom").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0222, 0u);
    std::filesystem::remove(Etc("torvcli.custom.tmp"));
    EXPECT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK);
}

// Writing the configuration rebuilds "mpaa.lams" and "mpaa.excluded" from the drivers; a failed
// save of the one does not keep the other from being saved, and the first failure is the answer.
TEST_F(LibopsMachineTest, WritingTheConfigurationSavesBothArrayModuleFiles) {
    std::vector<MpVolInfo> volumes = Volumes("Mpaa");
    ASSERT_GE(volumes.size(), 2u);
    auto excludedLine = [](const MpVolInfo& volume) {
        char hex[LIBMP_ID_TEXT_SIZE];
        HexEncode(reinterpret_cast<const u8*>(&volume.deviceId), sizeof volume.deviceId, hex);
        return std::string("hpxp:") + hex;
    };
    ASSERT_EQ(LibmpExcludeDevice(&volumes[0].deviceId, "hpxp", 0), LIBMP_OK);
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    EXPECT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK);
    EXPECT_NE(ReadEtc("mpaa.excluded").find(excludedLine(volumes[0]) + "\n"), std::string::npos)
        << ReadEtc("mpaa.excluded");
    EXPECT_NE(ReadEtc("mpaa.lams").find("managed:generic:QEL:BRANTOR_ISCSI\n"), std::string::npos);

    ASSERT_EQ(LibmpExcludeDevice(&volumes[1].deviceId, "hpxp", 0), LIBMP_OK);
    std::filesystem::remove(Etc("mpaa_lck.lams"));
    std::filesystem::create_directory(Etc("mpaa_lck.lams"));
    EXPECT_EQ(LibmpWriteConfig(nullptr), LIBMP_FAILED);
    EXPECT_NE(ReadEtc("mpaa.excluded").find(excludedLine(volumes[1]) + "\n"), std::string::npos)
        << ReadEtc("mpaa.excluded");
}

// A saved path record whose name another path carries now (the host numbered its devices in
// another order): the standby flag goes to the path of the saved id.
TEST_F(LibopsMachineTest, ASavedPathIsTheOneOfItsIdWhateverItsNameNowNames) {
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    std::vector<std::string> paths;
    for (const std::string& record : Records(LIBMP_LIST_PATHS))
        if (Keyword(record) == "path")
            paths.push_back(record);
    ASSERT_GE(paths.size(), 2u);
    char renamed[8192], again[8192];
    LibmpReplaceField(paths[0].c_str(), 1, Field(paths[1], 1).c_str(), renamed, sizeof renamed);
    LibmpReplaceField(renamed, 2, Field(paths[1], 2).c_str(), again, sizeof again);
    LibmpReplaceFieldNumber(again, 8, 1, renamed, sizeof renamed);
    ASSERT_EQ(LibmpApplyRecord(renamed, 1), 1);
    std::map<std::string, std::string> standby;  // by the path's own id
    for (const std::string& record : Records(LIBMP_LIST_PATHS))
        standby[Field(record, 32)] = Field(record, 8);
    EXPECT_EQ(standby[Field(paths[0], 32)], "1");
    EXPECT_EQ(standby[Field(paths[1], 32)], "0");
}

// The settings an administrator made, saved, the host restarted, then loaded: the new snapshot
// equals the saved one apart from counters.
TEST_F(LibopsMachineTest, ALoadedConfigurationRestoresWhatWasSavedAfterARestart) {
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    for (const char* extension : {"Mp", "Mpaa"}) {
        MpVolInfo volume = Volumes(extension).at(0);
        MpSetVolMode mode{};
        mode.volId = volume.deviceId;
        mode.mode = volume.mode;
        mode.mode.policy = MP_POLICY_ROUND_ROBIN;
        mode.mode.priority = 700;
        ASSERT_EQ(channel_.Iocmd(extension, MP_IOCMD_SET_VOL_MODE, &mode, sizeof mode), 0u) << extension;
        MpPathMode standby{};
        standby.userDev = volume.paths[1].userDev;
        standby.standby = 1;
        ASSERT_EQ(channel_.Iocmd(extension, MP_IOCMD_SET_PATH_MODE, &standby, sizeof standby), 0u) << extension;
    }
    u32 status = 0;
    ASSERT_EQ(LibmpSetDeadPathTestFlag(0, "", 1, &status), 1) << std::hex << status;
    ASSERT_EQ(LibmpSetDeadPathTestFlag(2, "hpxp", 1, &status), 1) << std::hex << status;
    // A port limit of the ess array.
    std::string port;
    for (const std::string& record : Records(LIBMP_LIST_PORTS))
        if (Field(record, 8) == "ess")
            port = record;
    ASSERT_FALSE(port.empty());
    char changed[1024];
    LibmpReplaceFieldNumber(port.c_str(), 3, 17, changed, sizeof changed);
    ASSERT_EQ(LibmpApplyRecord(changed, 0), 1);

    ASSERT_EQ(LibmpTakeSnapshot(1), 1);
    ASSERT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK);
    std::vector<std::string> saved = Lines(ReadEtc("torvcli.custom"));
    ASSERT_NE(std::find(saved.begin(), saved.end(), "mpext_cfg_aa:unused:Mpaa:1:hpxp"), saved.end());

    Restart();
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    ASSERT_EQ(Records(LIBMP_LIST_VOLUMES)[0].find(":3:700:"), std::string::npos) << "the restart kept the settings";
    EXPECT_EQ(LibmpLoadConfig(nullptr, 4), LIBMP_OK) << LibopsPrinted();
    ASSERT_EQ(LibmpTakeSnapshot(1), 1);
    ASSERT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK);
    std::vector<std::string> loaded = Lines(ReadEtc("torvcli.custom"));
    ASSERT_EQ(loaded.size(), saved.size());
    for (std::vector<std::string>* records : {&saved, &loaded}) {
        for (std::string& record : *records)
            record = WithoutCounters(record);
        std::sort(records->begin(), records->end());
    }
    for (size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(loaded[i], saved[i]);
}

}  // namespace
