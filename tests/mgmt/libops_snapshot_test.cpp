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
#include "torv_test_libops_records.h"
#include "win32/win32_files.h"

namespace {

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

// A record's class is its keyword's whole suffix: Mpap's setting ("_ap") never reaches Mpaa ("_aa").
TEST_F(LibopsMachineTest, ASettingRecordGoesToTheExtensionOfItsKeyword) {
    int flag = -1;
    u32 status = 0;
    EXPECT_EQ(LibmpApplyRecord("mpext_cfg_ap:unused:Mpap:1:hpxp", 0), 0) << "no Mpap on this machine";
    ASSERT_EQ(LibmpGetDeadPathTestFlag(2, "hpxp", &flag, &status), 1) << std::hex << status;
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(LibmpApplyRecord("mpext_cfg_aa:unused:Mpaa:1:hpxp", 0), 1);
    ASSERT_EQ(LibmpGetDeadPathTestFlag(2, "hpxp", &flag, &status), 1) << std::hex << status;
    EXPECT_EQ(flag, 1);
}

// A saved array serial holds only the serial's own bytes (a short one, as an active-passive
// array's): the record is still sent to its extension (Mpaa answers every limit with success).
TEST_F(LibopsMachineTest, APortRecordWithAShortSerialIsApplied) {
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    std::string port;
    for (const std::string& record : Records(LIBMP_LIST_PORTS))
        if (port.empty() && Field(record, 8) == "ess")
            port = record;
    ASSERT_FALSE(port.empty());
    std::string serial = Field(port, 6);
    while (serial.size() > 2 && serial.compare(serial.size() - 2, 2, "00") == 0)
        serial.resize(serial.size() - 2);
    ASSERT_LT(serial.size(), 32u) << port;
    char shorter[1024];
    LibmpReplaceField(port.c_str(), 6, serial.c_str(), shorter, sizeof shorter);
    EXPECT_EQ(LibmpApplyRecord(shorter, 0), 1) << shorter;
    LibmpReplaceField(port.c_str(), 6, (serial + "0").c_str(), shorter, sizeof shorter);
    EXPECT_EQ(LibmpApplyRecord(shorter, 0), 0) << "an odd number of digits";
    LibmpReplaceField(port.c_str(), 6, (Field(port, 6) + "00").c_str(), shorter, sizeof shorter);
    EXPECT_EQ(LibmpApplyRecord(shorter, 0), 0) << "more than 16 bytes";
}

// The settings an administrator made, saved, the host restarted, then loaded: the new snapshot
// equals the saved one apart from counters.
TEST_F(LibopsMachineTest, ALoadedConfigurationRestoresWhatWasSavedAfterARestart) {
    ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
    for (const char* extension : {"Mp", "Mpaa"})
        ASSERT_NO_FATAL_FAILURE(ChangeFirstVolume(extension, MP_POLICY_ROUND_ROBIN));
    u32 status = 0;
    ASSERT_EQ(LibmpSetDeadPathTestFlag(0, "", 1, &status), 1) << std::hex << status;
    ASSERT_EQ(LibmpSetDeadPathTestFlag(2, "hpxp", 1, &status), 1) << std::hex << status;
    ASSERT_NO_FATAL_FAILURE(ChangePortLimit("ess", 17));
    std::vector<std::string> saved, loaded;
    ASSERT_NO_FATAL_FAILURE(SaveRestartLoad(&saved, &loaded));
    ASSERT_NE(std::find(saved.begin(), saved.end(), "mpext_cfg_aa:unused:Mpaa:1:hpxp"), saved.end());
    ExpectSameApartFromCounters(saved, loaded);
}

}  // namespace
