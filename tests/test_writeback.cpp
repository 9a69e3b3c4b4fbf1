/*
 * Tests setConfValue, which replaces one key's value inside one group of conf text, and
 * setWriteToTeaFile, which does the same to an enciphered conf file on disk. The WriteBack fixture
 * gives each test a fresh temporary directory holding the conf path; writeConf stores text as
 * encipherConf enciphers it. The tests pin the return codes: -1 bad arguments or a missing file,
 * -2 a file too large to read, -4 no such group or key or an empty file, -5 a new text too large,
 * -6 the side file cannot be created, -7 the write fails. Each failure leaves the old file as it
 * was.
 */
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "confrw.h"
#include "tempdir.h"
#include "testcipher.h"

namespace {
std::string decipherFile(const std::string& sPath)
{
    std::string sText;
    // A read that fails still returns the text, but the test is marked failed.
    EXPECT_EQ(readTeaConfFile(sPath.c_str(), &sText), 0);
    return sText;
}

class WriteBack : public ::testing::Test {
protected:
    void writeConf(const std::string& sText) { writeFileBytes(m_sConf, encipherConf(sText)); }
    TempDir m_tDir;
    // Members are initialised in declaration order, so m_tDir exists before file() is called on it
    // here.
    std::string m_sConf = m_tDir.file("rovozizi.conf");
};
}  // namespace

TEST(SetConfValue, ReplacesOnlyTheValue)
{
    // Only the old value is replaced. Blanks around it are dropped, while a blank before '=' and a
    // trailing comment are kept, so "k =  1  # note" becomes "k =2# note". CRLF line ends and the
    // k in group q stay untouched.
    struct { const char* pchName; std::string sIn; const char* pchKey; std::string sValue, sOut; } aCases[] = {
        {"exact", "[p]\nk=1\n", "k", "2", "[p]\nk=2\n"},
        {"blanks and comment", "[p]\nk =  1  # note\n", "k", "2", "[p]\nk =2# note\n"},
        {"empty new value", "[p]\nk=1\n", "k", "", "[p]\nk=\n"},
        {"empty old value", "[p]\nk=\nx=1\n", "k", "9", "[p]\nk=9\nx=1\n"},
        {"empty old value at end", "[p]\nk=", "k", "9", "[p]\nk=9"},
        {"crlf and others kept", "# top\r\n[q]\r\nk=0\r\n[p]\r\n\r\nk=1\r\nz=2\r\n", "k", "7",
         "# top\r\n[q]\r\nk=0\r\n[p]\r\n\r\nk=7\r\nz=2\r\n"},
    };
    for (const auto& c : aCases) {
        // sOut is preset so that each failing call below can be seen to leave it unchanged.
        std::string sOut = "untouched";
        EXPECT_EQ(setConfValue(c.sIn, "p", c.pchKey, c.sValue, &sOut), 0) << c.pchName;
        EXPECT_EQ(sOut, c.sOut) << c.pchName;
    }
    std::string sOut = "untouched";
    // A missing key, a missing group, an empty key, a null group and a null output pointer all
    // return -1.
    EXPECT_EQ(setConfValue("[p]\nk=1\n", "p", "missing", "2", &sOut), -1);
    EXPECT_EQ(setConfValue("[p]\nk=1\n", "q", "k", "2", &sOut), -1);
    EXPECT_EQ(setConfValue("[p]\nk=1\n", "p", "", "2", &sOut), -1);
    EXPECT_EQ(setConfValue("[p]\nk=1\n", nullptr, "k", "2", &sOut), -1);
    EXPECT_EQ(setConfValue("[p]\nk=1\n", "p", "k", "2", nullptr), -1);
    EXPECT_EQ(sOut, "untouched");
}

TEST_F(WriteBack, ChangesTheValueAndNothingElse)
{
    const std::string sText =
        "# products\r\n[other]\r\nInstallVersion=0.1\r\n\r\n[p]\r\nCheckUrl=http://h/x\r\n"
        "InstallVersion=1.0\r\n# trailing comment\r\n";
    writeConf(sText);
    ASSERT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "InstallVersion", "1.1"), 0);
    std::string sExpected = sText;
    // The first "1.0" in the text is the one under [p], because [other] holds 0.1.
    sExpected.replace(sExpected.find("1.0"), 3, "1.1");
    EXPECT_EQ(decipherFile(m_sConf), sExpected);
    // The file is exactly the new text, zero-padded and enciphered block by block.
    EXPECT_EQ(readFileBytes(m_sConf), encipherConf(sExpected));
    // The ".new" side file used while writing is gone after a successful run.
    EXPECT_FALSE(fileExists(m_sConf + ".new"));
}

TEST_F(WriteBack, SameValueGivesIdenticalFile)
{
    writeConf("[p]\nInstallVersion=1.0\n");
    // Writing the same value twice gives byte-identical files, so the output depends only on the
    // text.
    ASSERT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "InstallVersion", "1.0"), 0);
    const std::string sFirst = readFileBytes(m_sConf);
    ASSERT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "InstallVersion", "1.0"), 0);
    EXPECT_EQ(readFileBytes(m_sConf), sFirst);
}

TEST_F(WriteBack, FailuresLeaveTheFileAlone)
{
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "k", "v"), -1);  // missing
    EXPECT_EQ(setWriteToTeaFile(nullptr, "p", "k", "v"), -1);

    writeConf("[p]\nk=1\n[q]\nonly=1\n");
    const std::string sBefore = readFileBytes(m_sConf);
    // The key exists, but only under [q], so searching [p] fails with -4, just as an unknown group
    // does.
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "only", "v"), -4);   // key in another group
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "none", "k", "v"), -4);   // no such group
    EXPECT_EQ(readFileBytes(m_sConf), sBefore);

    writeFileBytes(m_sConf, "");
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "k", "v"), -4);      // empty file

    // The new file cannot be created: a directory stands in its place.
    writeFileBytes(m_sConf, sBefore);
    // The side file's path is taken by a directory, so creating it fails with -6 and the conf is
    // not touched.
    ASSERT_EQ(mkdir((m_sConf + ".new").c_str(), 0700), 0);
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "k", "v"), -6);
    EXPECT_EQ(readFileBytes(m_sConf), sBefore);
    rmdir((m_sConf + ".new").c_str());

    // A stale new file of a killed run is replaced.
    writeFileBytes(m_sConf + ".new", "stale");
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "k", "v"), 0);
    EXPECT_EQ(decipherFile(m_sConf), "[p]\nk=v\n[q]\nonly=1\n");
}

TEST_F(WriteBack, SizeLimits)
{
    // 128000 bytes are read; 128001 are refused.
    std::string sHead = "[p]\nk=1\n#";
    // sHead is 9 bytes, so the text is exactly 128000 bytes, a multiple of 8, and its cipher is
    // 128000 bytes as well.
    std::string sText = sHead + std::string(128000 - sHead.size(), 'x');
    writeConf(sText);
    ASSERT_EQ(readFileBytes(m_sConf).size(), 128000u);
    // Read fine, but the new text pads past 100000 bytes.
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "k", "2"), -5);
    // One byte more makes 128001 bytes on disk, past the read limit, so the file is refused with
    // -2 before it is parsed.
    writeFileBytes(m_sConf, readFileBytes(m_sConf) + "y");
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "k", "2"), -2);

    // A new text of exactly 100000 bytes is stored; one more block is refused.
    sText = sHead + std::string(100000 - sHead.size(), 'x');
    writeConf(sText);
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "k", "2"), 0);
    EXPECT_EQ(readFileBytes(m_sConf).size(), 100000u);
    const std::string sBefore = readFileBytes(m_sConf);
    EXPECT_EQ(setWriteToTeaFile(m_sConf.c_str(), "p", "k", "234"), -5);
    EXPECT_EQ(readFileBytes(m_sConf), sBefore);
}

TEST_F(WriteBack, KeepsOwnerModeAndLink)
{
    writeConf("[p]\nk=1\n");
    ASSERT_EQ(chmod(m_sConf.c_str(), 0640), 0);
    bool bRoot = geteuid() == 0;
    // Changing the owner needs root; as any other user only the mode is checked.
    if (bRoot) {
        ASSERT_EQ(chown(m_sConf.c_str(), 1234, 5678), 0);
    }
    const std::string sLink = m_tDir.file("link.conf");
    ASSERT_EQ(symlink(m_sConf.c_str(), sLink.c_str()), 0);

    // Writing through the link replaces the target: the link stays a link, and the target keeps
    // mode 0640 and, as root, its owner.
    ASSERT_EQ(setWriteToTeaFile(sLink.c_str(), "p", "k", "2"), 0);
    struct stat st;
    ASSERT_EQ(lstat(sLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(m_sConf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (bRoot) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(decipherFile(m_sConf), "[p]\nk=2\n");
}

// A write that fails part-way (the file-size limit cuts it) is -7 and the old file stays.
TEST_F(WriteBack, FailingWriteKeepsOldFile)
{
    // The text is 20009 bytes, well above the 4096-byte file-size limit set in the child.
    std::string sText = "[p]\nk=1\n#" + std::string(20000, 'c');
    writeConf(sText);
    const std::string sBefore = readFileBytes(m_sConf);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The limit is set in a forked child so that it does not apply to the test process.
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        // The status is negated so that -7 arrives as exit status 7.
        _exit(-setWriteToTeaFile(m_sConf.c_str(), "p", "k", "2"));
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 7);
    EXPECT_EQ(readFileBytes(m_sConf), sBefore);
    // After the failed write the side file has also been removed.
    EXPECT_FALSE(fileExists(m_sConf + ".new"));
}
