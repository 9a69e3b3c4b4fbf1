/*
 * Checks the run log writer and the helpers around it. RunLogTest points the log setting at a file
 * in a fresh temporary directory before each test and puts the default settings back after it.
 * runLog and the RUNLOG macro then append lines made of a local time, a bracketed base name,
 * padded line number and function name, and the message. The other tests cover the mode of a new
 * file, appending, the cut of a long line, a path that cannot be written, the once-per-run notice
 * on standard error, masking of a secret in its escaped spellings, escaping of outside text, and
 * the run lock file.
 */
#include <cctype>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "runlock.h"
#include "runlog.h"
#include "runsettings.h"
#include "tempdir.h"

namespace {
class RunLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunSettings tSettings = defaultRunSettings();
        tSettings.sLogFile = m_sLog;
        setRunSettings(tSettings);
    }
    void TearDown() override { setRunSettings(defaultRunSettings()); }
    TempDir m_tDir;
    // Members are initialised in the order they are declared, so m_tDir already exists when file()
    // is called here.
    std::string m_sLog = m_tDir.file("run.log");
};

// __LINE__ + 3 is the line of the RUNLOG call three lines below, so the two lines must move
// together or LineLayout will expect the wrong position.
const int kRunLogLine = __LINE__ + 3;
void logFromNamedFunction(int iValue)
{
    // The message ends in two line ends, and LineLayout expects both to be kept.
    RUNLOG("iConfLen=%d\n\n", iValue);
}
}  // namespace

namespace {
// True when sLog holds "YYYY-MM-DD HH:MM:SS" + sRest at uPos (digits where the shape has them).
bool lineAt(const std::string& sLog, size_t uPos, const std::string& sRest)
{
    // Nineteen characters, where 'd' stands for any digit and every other character must match
    // exactly.
    static const char kShape[] = "dddd-dd-dd dd:dd:dd";
    // This bounds check keeps the indexing and compare below inside sLog.
    if (uPos + 19 + sRest.size() > sLog.size())
        return false;
    for (size_t i = 0; i < 19; ++i) {
        char c = sLog[uPos + i];
        // The char is cast to unsigned char first because isdigit is undefined for negative values
        // other than EOF.
        if (kShape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != kShape[i])
            return false;
    }
    return sLog.compare(uPos + 19, sRest.size(), sRest) == 0;
}
}  // namespace

// Four lines are written back to back, and each is expected at the previous offset plus 19 plus
// the length of its rest. Directories are stripped from the file name, and line numbers are padded
// to width 4, though 12345 prints in full. A message without a line end gets none added.
TEST_F(RunLogTest, LineLayout)
{
    logFromNamedFunction(42);
    runLog("/some/dir/udpro.cpp", 7, "main", "argc = %d\n\n", 3);
    runLog("x.cpp", 12345, "f", "%s\n", "wide");
    runLog("y.cpp", 1000, "g", "%s", "no line end");
    const std::string sLog = readFileBytes(m_sLog);

    // The position is the writing statement's: base name, "%4d" line, plain function name.
    char szLine[8];
    // Eight bytes hold the "%4d" form of the line number and its terminating NUL.
    snprintf(szLine, sizeof(szLine), "%4d", kRunLogLine);
    const std::string sFirst = std::string(" [test_runlog.cpp:") + szLine + ":logFromNamedFunction]iConfLen=42\n\n";
    ASSERT_TRUE(lineAt(sLog, 0, sFirst)) << sLog;
    size_t uPos = 19 + sFirst.size();
    const std::string sSecond = " [udpro.cpp:   7:main]argc = 3\n\n";
    ASSERT_TRUE(lineAt(sLog, uPos, sSecond)) << sLog;
    uPos += 19 + sSecond.size();
    const std::string sThird = " [x.cpp:12345:f]wide\n";
    ASSERT_TRUE(lineAt(sLog, uPos, sThird)) << sLog;
    uPos += 19 + sThird.size();
    const std::string sFourth = " [y.cpp:1000:g]no line end";
    ASSERT_TRUE(lineAt(sLog, uPos, sFourth)) << sLog;
    // The file ends exactly after the fourth line, so nothing else was written.
    EXPECT_EQ(sLog.size(), uPos + 19 + sFourth.size());
}

TEST_F(RunLogTest, PercentInAnArgumentIsLiteral)
{
    // Percent sequences in an argument reach the log verbatim, because the argument is substituted
    // into the format's %s and never read as a format itself.
    runLog("a.cpp", 1, "f", "%s\n", "100% done %s %n");
    const std::string sLog = readFileBytes(m_sLog);
    EXPECT_NE(sLog.find("[a.cpp:   1:f]100% done %s %n\n"), std::string::npos);
}

TEST_F(RunLogTest, NewFileMode0600AndAppends)
{
    // With umask 0 the new file's mode shows exactly what runLog asks for. The old umask is put
    // back straight after.
    mode_t uOld = umask(0);
    runLog("a.cpp", 1, "f", "one\n");
    umask(uOld);
    struct stat st;
    ASSERT_EQ(stat(m_sLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file keeps its mode and is only appended to.
    ASSERT_EQ(chmod(m_sLog.c_str(), 0644), 0);
    runLog("a.cpp", 2, "f", "two\n");
    ASSERT_EQ(stat(m_sLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string sLog = readFileBytes(m_sLog);
    EXPECT_LT(sLog.find("]one\n"), sLog.find("]two\n"));
}

TEST_F(RunLogTest, LongLineIsCut)
{
    runLog("a.cpp", 1, "f", "%s", std::string(200000, 'z').c_str());
    // 200000 bytes of message leave a file of exactly 99999 bytes, with the time and position
    // counted in that total.
    EXPECT_EQ(readFileBytes(m_sLog).size(), 99999u);
}

TEST_F(RunLogTest, UnwritableLogChangesNothing)
{
    // A path below a regular file cannot be created, even by root.
    writeFileBytes(m_tDir.file("plain"), "x");
    RunSettings tSettings = currentRunSettings();
    tSettings.sLogFile = m_tDir.file("plain") + "/run.log";
    setRunSettings(tSettings);
    // Neither the regular file nor anything below it may change.
    runLog("a.cpp", 1, "f", "lost\n");
    EXPECT_EQ(readFileBytes(m_tDir.file("plain")), "x");
    EXPECT_FALSE(fileExists(tSettings.sLogFile));
}

TEST_F(RunLogTest, LostLineIsSaidOnceOnStandardErrorInARun)
{
    writeFileBytes(m_tDir.file("plain"), "x");
    RunSettings tSettings = currentRunSettings();
    tSettings.sLogFile = m_tDir.file("plain") + "/run.log";
    setRunSettings(tSettings);

    // A lost line before runLogBeginRun prints nothing. After it, two lost lines give a single
    // notice naming the path and the reason from the system.
    testing::internal::CaptureStderr();
    runLog("a.cpp", 1, "f", "outside a run: silent\n");
    runLogBeginRun();
    runLog("a.cpp", 2, "f", "lost\n");
    runLog("a.cpp", 3, "f", "lost too\n");
    const std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sErr, "rovozizi-update: cannot write the log " + tSettings.sLogFile +
                        ": Not a directory; the run goes on without it\n");
}

TEST(LogText, SecretIsMaskedInEveryForm)
{
    struct { const char* pchSecret; std::string sText; std::string sShown; } aCases[] = {
        {"k&y=1", "a=k&y=1&b", "a=***&b"},
        {"k&y=1", "licensekey=k%26y%3D1 and k%26y%3d1", "licensekey=*** and ***"},
        {"tab\tkey", "x=tab%09key y=tab\tkey z=tab%09key", "x=*** y=*** z=***"},
        {"a b", "q=a%20b r=a b", "q=*** r=***"},
        {"", "nothing=masked", "nothing=masked"},
        // A secret inside a longer one: the longer form goes first, nothing is left over.
        {"ab", "abab-ab", "******-***"},
        // Some bytes escaped and some not, in either case of hex, as a redirect or a server may
        // spell it; a malformed escape is no spelling of it.
        {"k&y=1", "p=k%26y=1 q=%6b&y%3d1 r=%6B%26%79%3D%31 s=k%2y=1", "p=*** q=*** r=*** s=k%2y=1"},
        {"k&y=1", "licensekey=k%26Y%3d1", "licensekey=k%26Y%3d1"},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pchSecret);
        // Each case replaces the previous secret.
        setLogSecret(c.pchSecret);
        EXPECT_EQ(maskSecret(c.sText), c.sShown);
    }
    // An empty secret masks nothing.
    setLogSecret("");
    EXPECT_EQ(maskSecret("k&y=1"), "k&y=1");
}

// outsideText follows each line end with a tab, so text from outside cannot pass for a new log
// line. A lone CR and the other control bytes, DEL and NUL included, become \xNN in upper-case
// hex, tabs stay as they are, and the secret is masked.
TEST(LogText, OutsideTextCannotStartALine)
{
    // This secret is set for the "key S3CRET" case and cleared at the end so other tests see none.
    setLogSecret("S3CRET");
    struct { std::string sIn; std::string sShown; } aCases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a\n\tb"},
        {"crlf\r\nnext", "crlf\r\n\tnext"},
        {"bare\rcr", "bare\\x0Dcr"},
        {"esc\x1b[2Jx\x7f", "esc\\x1B[2Jx\\x7F"},
        {"tab\tstays", "tab\tstays"},
        {"\n2026-01-01 00:00:00 [udpro.cpp:  12:main]run ended", "\n\t2026-01-01 00:00:00 [udpro.cpp:  12:main]run ended"},
        {"key S3CRET\n", "key ***\n\t"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
    };
    for (const auto& c : aCases)
        EXPECT_EQ(outsideText(c.sIn), c.sShown) << c.sIn;
    setLogSecret("");
}

// The same holder asking again still gets kLocked, while a second object on the same path gets
// kBusy. The lock file has no group or other permission bits. Once both leave scope, a new object
// can lock, so the lock lasts only as long as its holder object.
TEST(RunLock, SecondHolderIsBusy)
{
    TempDir tDir;
    const std::string sLock = tDir.file("run.lock");
    {
        cRunLock tFirst;
        ASSERT_EQ(tFirst.tryLock(sLock.c_str()), cRunLock::kLocked);
        EXPECT_EQ(tFirst.tryLock(sLock.c_str()), cRunLock::kLocked);
        cRunLock tSecond;
        EXPECT_EQ(tSecond.tryLock(sLock.c_str()), cRunLock::kBusy);
        struct stat st;
        ASSERT_EQ(stat(sLock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u);
    }
    cRunLock tAfter;
    EXPECT_EQ(tAfter.tryLock(sLock.c_str()), cRunLock::kLocked);
}

// A symbolic link at the lock path gives kNoFile and leaves its target unchanged. A path inside a
// missing directory also gives kNoFile.
TEST(RunLock, LinkIsNotFollowedAndMissingDirFails)
{
    TempDir tDir;
    writeFileBytes(tDir.file("victim"), "keep");
    ASSERT_EQ(symlink(tDir.file("victim").c_str(), tDir.file("run.lock").c_str()), 0);
    cRunLock tLock;
    EXPECT_EQ(tLock.tryLock(tDir.file("run.lock").c_str()), cRunLock::kNoFile);
    EXPECT_EQ(readFileBytes(tDir.file("victim")), "keep");
    cRunLock tOther;
    EXPECT_EQ(tOther.tryLock(tDir.file("no/such/dir").c_str()), cRunLock::kNoFile);
}
