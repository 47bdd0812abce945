// The array-module list files: the header, saves through the temporary file made read-only and
// renamed over the list, the excluded-device list mirrored into the registry, lookups by the whole
// id, and saves of two processes while a third reads.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "libmp.h"
#include "torv_test_lam_root.h"
#include "win32/win32_files.h"

namespace {

// Saves and reads the array-module lists in a test root and checks the files, the registry value
// and the lookups that result. A save puts a header line before the records, replaces the old list
// by a rename and, for the excluded devices, then mirrors the live records into the registry;
// readers drop the header again. Mirror fetches the registry bytes and MultiString builds the ones
// expected. The last test forks two writers and a reader, which report through their exit codes
// and learn of the end from a flag file.
class LamFilesTest : public LamRootTest {
protected:
    // True only when nobody may write: owner, group and others must all lack the write bit. A
    // missing file counts as not read-only.
    bool ReadOnly(const std::string& name) {
        struct stat info;
        return ::stat(Etc(name).c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
    }
    bool Exists(const std::string& name) { return std::filesystem::exists(Etc(name)); }
    // The registry value's bytes, or empty when it cannot be read.
    std::vector<u8> Mirror() {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, LAM_KEY_PATH, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return {};
        DWORD type = 0, size = 0;
        std::vector<u8> data;
        // The first query passes no buffer and only learns the size; the second fetches that many
        // bytes.
        if (RegQueryValueExW(key, LAM_EXCLUDED_VALUE, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            data.resize(size);
            RegQueryValueExW(key, LAM_EXCLUDED_VALUE, nullptr, &type, data.data(), &size);
            EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
        }
        RegCloseKey(key);
        return data;
    }
    // Builds the layout of REG_MULTI_SZ: two bytes for each character, a zero unit after each
    // string and one more at the end. {"a:1"} gives 6 + 2 + 2 = 10 bytes, and no strings give the
    // 2 bytes of the last zero. Widening by a zero byte is right for ASCII text only.
    static std::vector<u8> MultiString(const std::vector<std::string>& strings) {
        std::vector<u8> bytes;
        for (const std::string& text : strings) {
            for (char c : text) {
                bytes.push_back(static_cast<u8>(c));
                bytes.push_back(0);
            }
            bytes.push_back(0);
            bytes.push_back(0);
        }
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    }
    static std::string Hex128(char fill) { return std::string(128, fill); }
};

TEST_F(LamFilesTest, SecondSaveReplacesTheReadOnlyList) {
    StrList first = ListOf({"managed:hpxp", "unmanaged:ess"});
    StrList second = ListOf({"managed:omnivar"});
    ASSERT_EQ(LamWriteListFile(&first), 0u);
    EXPECT_TRUE(ReadOnly("mpaa.lams"));
    // The list in place is read-only by now, so this save works only because it renames a new file
    // over it and does not open the old one for writing.
    ASSERT_EQ(LamWriteListFile(&second), 0u);
    EXPECT_EQ(ReadFile("mpaa.lams"), "global:version:4.5.0\nmanaged:omnivar\n");
    EXPECT_TRUE(ReadOnly("mpaa.lams"));
    EXPECT_FALSE(Exists("tmp_mpaa.lams"));
    // Masked, because the lock file may carry other attributes besides the hidden one.
    EXPECT_EQ(GetFileAttributesA("C:\\Windows\\system32\\drivers\\etc\\mpaa_lck.lams") & FILE_ATTRIBUTE_HIDDEN,
              (DWORD)FILE_ATTRIBUTE_HIDDEN);
    StrList read{};
    ASSERT_EQ(LamReadListFile(&read), 0u);
    EXPECT_EQ(Lines(read), (std::vector<std::string>{"managed:omnivar"}));
    StrListFree(&first);
    StrListFree(&second);
    StrListFree(&read);
}

TEST_F(LamFilesTest, ALeftoverReadOnlyTemporaryFileIsClearedBySave) {
    // The state left by a save that stopped after making its temporary file read-only and before
    // the rename. The next save must get past it, and the stale record must not reach the list.
    WriteFile("tmp_mpaa.lams", {"managed:stale"});
    ::chmod(Etc("tmp_mpaa.lams").c_str(), 0444);
    StrList list = ListOf({"managed:hitachi"});
    ASSERT_EQ(LamWriteListFile(&list), 0u);
    EXPECT_EQ(ReadFile("mpaa.lams"), "global:version:4.5.0\nmanaged:hitachi\n");
    EXPECT_FALSE(Exists("tmp_mpaa.lams"));
    StrListFree(&list);
}

TEST_F(LamFilesTest, ReadersSkipTheHeaderAndCutLineEnds) {
    // The first line is dropped whatever it says, so the version in it is not checked on reading.
    // Lines with either kind of line end are mixed here on purpose.
    std::ofstream(Etc("mpaa.lams")) << "anything at all\r\nmanaged:hpxp\r\nmanaged:generic:HP:OPEN\n";
    StrList read{};
    ASSERT_EQ(LamReadListFile(&read), 0u);
    EXPECT_EQ(Lines(read), (std::vector<std::string>{"managed:hpxp", "managed:generic:HP:OPEN"}));
    std::filesystem::remove(Etc("mpaa.lams"));
    EXPECT_EQ(LamReadListFile(&read), (u32)LAM_ERR_OPEN);
    StrListFree(&read);
}

TEST_F(LamFilesTest, ExcludedSaveLeavesDeletedRecordsOutOfFileAndRegistry) {
    std::string live = "hpxp:" + Hex128('A');
    // A leading underscore marks a record as deleted. It may stay in the list in memory, but
    // neither the file nor the registry value receives it.
    StrList list = ListOf({live, "_hpxp:" + Hex128('B')});
    ASSERT_EQ(LamWriteExcludedFile(&list), 0u);
    EXPECT_EQ(ReadFile("mpaa.excluded"), "global:version:4.5.0\n" + live + "\n");
    EXPECT_EQ(Mirror(), MultiString({live}));
    StrList read{};
    ASSERT_EQ(LamReadExcludedFile(&read, 0), 0u);
    EXPECT_EQ(Lines(read), (std::vector<std::string>{live}));
    StrListFree(&list);
    StrListFree(&read);
}

TEST_F(LamFilesTest, MirrorListsTheLiveRecordsLastFirst) {
    const struct {
        std::vector<std::string> Records;
        std::vector<std::string> Value;
    } cases[] = {
        {{}, {}},
        {{"ess:1", "hpxp:22", "omnivar:333"}, {"omnivar:333", "hpxp:22", "ess:1"}},
        {{"a:1", "_b:2", "c:longer text"}, {"c:longer text", "a:1"}},
    };
    for (const auto& c : cases) {
        StrList list = ListOf(c.Records);
        ASSERT_EQ(LamMirrorExcludedList(&list), 0u);
        std::vector<u8> value = Mirror();
        EXPECT_EQ(value, MultiString(c.Value));
        // Counts two-byte units, starting with the final zero. In the last case "c:longer text"
        // takes 14 and "a:1" takes 4, 19 in all or 38 bytes, so the deleted "_b:2" must leave no
        // gap in the value.
        size_t units = 1;
        for (const std::string& s : c.Value)
            units += s.size() + 1;
        EXPECT_EQ(value.size(), 2 * units);
        StrListFree(&list);
    }
}

TEST_F(LamFilesTest, MirrorWithoutTheKeyFailsAfterTheFileIsSaved) {
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, LAM_KEY_PATH), ERROR_SUCCESS);
    StrList list = ListOf({"ess:1"});
    // The file is written before the mirror and is not taken back when the mirror fails. After an
    // error from this call the list on disk may already be the new one.
    EXPECT_EQ(LamWriteExcludedFile(&list), (u32)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFile("mpaa.excluded"), "global:version:4.5.0\ness:1\n");
    StrListFree(&list);
}

TEST_F(LamFilesTest, AnEmptyListWithoutTheKeyIsSavedAndMakesNoKey) {
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, LAM_KEY_PATH), ERROR_SUCCESS);
    // The only record is a deleted one, so there is nothing to mirror and the missing key is no
    // error, unlike in the test before.
    StrList list = ListOf({"_ess:1"});
    EXPECT_EQ(LamWriteExcludedFile(&list), 0u);
    EXPECT_EQ(ReadFile("mpaa.excluded"), "global:version:4.5.0\n");
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, LAM_KEY_PATH, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
        << "the key is the installer's";
    StrListFree(&list);
}

TEST_F(LamFilesTest, ExcludedLookupComparesTheWholeId) {
    std::string id = Hex128('C');
    // The first record holds only the first half of the id, so a comparison limited to the shorter
    // text would stop there and return the wrong line.
    WriteFile("mpaa.excluded", {"hpxp:" + id.substr(0, 64), "ess:" + id});
    StrList list{};
    const char* line = nullptr;
    ASSERT_EQ(LibmpFindExcluded(&list, id.c_str(), &line), LIBMP_OK);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), "ess:" + id);
    ASSERT_EQ(LibmpFindExcluded(&list, Hex128('D').c_str(), &line), LIBMP_OK);
    // Finding nothing is still LIBMP_OK; the NULL line is what tells the caller. A missing list
    // file, in contrast, gives LIBMP_NO_ENTRY.
    EXPECT_EQ(line, nullptr);
    ASSERT_EQ(LibmpFindExcluded(&list, id.substr(0, 32).c_str(), &line), LIBMP_OK);
    EXPECT_EQ(line, nullptr) << "a shorter text matched a longer id";
    std::filesystem::remove(Etc("mpaa.excluded"));
    EXPECT_EQ(LibmpFindExcluded(&list, id.c_str(), &line), LIBMP_NO_ENTRY);
    EXPECT_EQ(LibmpFindExcluded(nullptr, id.c_str(), &line), LIBMP_INVALID_PARAMETER);
    StrListFree(&list);
}

// Each save of a writer holds one number on every line and an end line; a reader that meets a
// missing file, a partial one or mixed numbers has seen a save that was not whole.
std::vector<std::string> SaveLines(int writer, int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i)
        lines.push_back("managed:generic:W" + std::to_string(writer) + ":" + std::to_string(n));
    lines.push_back("end:" + std::to_string(writer) + ":" + std::to_string(n));
    return lines;
}

// Runs in a child process, so it counts failed saves and leaves the verdict to the exit code, as a
// gtest failure recorded there would not reach the parent.
int SaveMany(int writer, int saves) {
    int failures = 0;
    for (int n = 0; n < saves; ++n) {
        StrList list{};
        for (const std::string& line : SaveLines(writer, n))
            StrListAppend(&list, line.c_str());
        failures += LamWriteListFile(&list) != 0;
        StrListFree(&list);
    }
    return failures;
}

// Reads under the lock, and also looks at the file as a program that takes no lock would: the list
// is there at every moment, since a save renames over it.
int ReadUntil(const std::string& doneFlag, const std::string& listPath) {
    int bad = 0;
    while (!std::filesystem::exists(doneFlag)) {
        // Checks the name many times for each read, without the lock, to improve the chance of
        // hitting a moment when the file is being replaced.
        for (int look = 0; look < 200; ++look)
            bad += ::access(listPath.c_str(), F_OK) != 0;
        StrList list{};
        // 20 records and the end line make 21. The count is tested first because the other branch
        // reads Items[20].
        if (LamReadListFile(&list) != 0 || list.Count != 21) {
            bad++;
        } else {
            std::string end = list.Items[20];
            // For "end:1:999" this leaves "1:999", which splits into writer "1" and number "999".
            // All 20 records must then carry that same pair.
            std::string tag = end.substr(4);  // writer:n
            size_t colon = tag.find(':');
            std::string writer = tag.substr(0, colon), n = tag.substr(colon + 1);
            for (u32 i = 0; i < 20; ++i)
                bad += std::string(list.Items[i]) != "managed:generic:W" + writer + ":" + n;
        }
        StrListFree(&list);
    }
    return bad;
}

// The child leaves with _exit, so it runs neither the test framework's remaining code nor the exit
// handlers inherited from the parent. Exit code 0 means that the body returned 0.
int Child(int (*body)(int, int), int a, int b) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(body(a, b) == 0 ? 0 : 1);
    return pid;
}

TEST_F(LamFilesTest, TwoProcessesSavingWhileAThirdReadsNeverShowAPartialOrMissingList) {
    constexpr int kSaves = 1000;
    StrList first{};
    for (const std::string& line : SaveLines(0, 0))
        StrListAppend(&first, line.c_str());
    // A list must exist before the reader starts, because the reader counts a missing file as an
    // error.
    ASSERT_EQ(LamWriteListFile(&first), 0u);
    StrListFree(&first);
    std::string doneFlag = root_ + "/writers-done";
    // Child takes a plain function pointer, so the lambda cannot capture; it reads these statics
    // instead. They must be set before the fork, which gives the reader its copy.
    static std::string flag, listPath;
    flag = doneFlag;
    listPath = Etc("mpaa.lams");
    pid_t reader = Child([](int, int) { return ReadUntil(flag, listPath); }, 0, 0);
    pid_t writers[2] = {Child(SaveMany, 1, kSaves), Child(SaveMany, 2, kSaves)};
    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
    }
    // Created only after both writers have ended, so the reader keeps looking for as long as saves
    // are being made.
    std::ofstream(doneFlag) << "done";
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a read met a partial or missing list";
    StrList last{};
    ASSERT_EQ(LamReadListFile(&last), 0u);
    ASSERT_EQ(last.Count, 21u);
    std::string end = last.Items[20];
    // Each writer numbers its saves 0 to 999, so whichever finished last must have left its save
    // 999 in place.
    EXPECT_TRUE(end == "end:1:999" || end == "end:2:999") << end;
    EXPECT_FALSE(Exists("tmp_mpaa.lams"));
    StrListFree(&last);
}

}  // namespace
