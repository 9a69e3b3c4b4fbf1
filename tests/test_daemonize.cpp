/*
 * Checks daemonize from outside by forking a child that calls it. As the daemon, that child writes
 * a report on its standard descriptors, working directory, an inherited descriptor and its
 * session. The test then reads the report and the daemon's log. The second test shows that no log
 * is written without both a global record and its info bit. The last test expects runLogInf to end
 * the process when the log cannot be written.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemonize.h"
#include "tempdir.h"

namespace {
// Runs daemonize in a forked copy of this process; the daemon writes what it sees (its
// working directory, whether descriptors 0-2 are the null device, whether a descriptor
// opened before daemonize survived) to sReport and ends. Waits at most ten seconds.
void runDaemon(const std::string& sReport, const std::string& sLog, char cLevel, bool bNullRecord)
{
    // These are set in the parent before fork, so the child and the daemon see the same level and
    // log name.
    static cGlobalVal s_tGlob;  // 2 MB: not on the stack
    s_tGlob.c_LOG_Level = cLevel;
    snprintf(s_tGlob.szLogFileName, sizeof(s_tGlob.szLogFileName), "%s", sLog.c_str());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Opened before daemonize, then tested with F_GETFD, which fails with EBADF once the
        // descriptor is closed.
        int iInherited = open("/dev/zero", O_RDONLY);  // must be closed by the daemon
        daemonize(bNullRecord ? nullptr : &s_tGlob);
        struct stat stNull, st;
        stat("/dev/null", &stNull);
        std::string sOut;
        for (int iFd = 0; iFd < 3; ++iFd)
            sOut += (fstat(iFd, &st) == 0 && st.st_rdev == stNull.st_rdev) ? "null " : "other ";
        char szCwd[PATH_MAX] = {0};
        sOut += std::string(getcwd(szCwd, sizeof(szCwd)) ? szCwd : "?") + " ";
        sOut += (fcntl(iInherited, F_GETFD) < 0 && errno == EBADF) ? "closed" : "open";
        // 1 means getsid differs from the pid, so the daemon is not a session leader.
        sOut += " " + std::to_string(getpid()) + " " + std::to_string(getsid(0) != getpid());
        // Written under a temporary name and then renamed, so the polling parent never reads half
        // a report.
        int iFd = open((sReport + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (write(iFd, sOut.data(), sOut.size()) < 0)
            _exit(2);
        close(iFd);
        rename((sReport + ".tmp").c_str(), sReport.c_str());
        _exit(0);
    }
    int iStatus = 0;
    // The waited child ends inside daemonize while the daemon lives on as another process, so the
    // report is polled for.
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);  // the caller's process ends at once
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    // 100 tries of 100 ms each make the ten-second limit.
    for (int i = 0; i < 100 && !fileExists(sReport); ++i)
        usleep(100000);
}
}  // namespace

TEST(Daemonize, DetachesAndLogsEachStep)
{
    TempDir tDir;
    const std::string sReport = tDir.file("report"), sLog = tDir.file("daemon.log");
    // The info bit together with level 1 turns on the daemonize log lines.
    runDaemon(sReport, sLog, cGlobalVal::kLogInfBit | 1, false);
    ASSERT_TRUE(fileExists(sReport));
    const std::string sSeen = readFileBytes(sReport);
    char szCwd[16], szInherited[16];
    char aNull[3][8];
    int iPid = 0, iNotLeader = 0;
    ASSERT_EQ(sscanf(sSeen.c_str(), "%7s %7s %7s %15s %15s %d %d", aNull[0], aNull[1], aNull[2], szCwd,
                     szInherited, &iPid, &iNotLeader), 7) << sSeen;
    for (auto& s : aNull)
        EXPECT_STREQ(s, "null");
    EXPECT_STREQ(szCwd, "/");
    EXPECT_STREQ(szInherited, "closed");
    EXPECT_EQ(iNotLeader, 1);  // not a session leader: cannot get a terminal again

    const std::string sLogText = readFileBytes(sLog);
    const char* aExpected[] = {
        "umask done\n", "getrlimit done\n", "fork done   pid=0\n", "setsid done   pid=0\n",
        "sigemptyset done   pid=0\n", "will exit   pid=" , "chdir done\n", "close fd done\n",
        "daemon done\n", "my pid is : ",
    };
    size_t uPos = 0;
    // Each message is looked for after the previous one, so their order is checked too; the prefix
    // ending in ":daemonize]" sits before each message.
    for (const char* pch : aExpected) {
        std::string sNeedle = std::string("[INF]  [daemonize.cpp:");
        size_t uLine = sLogText.find(sNeedle, uPos);
        ASSERT_NE(uLine, std::string::npos) << pch << "\n" << sLogText;
        size_t uMsg = sLogText.find(":daemonize]", uLine);
        ASSERT_NE(uMsg, std::string::npos);
        uMsg += strlen(":daemonize]");
        EXPECT_EQ(sLogText.compare(uMsg, strlen(pch), pch), 0) << sLogText.substr(uMsg, 40);
        uPos = uMsg;
    }
    std::string sPid = std::to_string(iPid);
    // Both lines must carry the pid the daemon reported for itself.
    EXPECT_NE(sLogText.find("]will exit   pid=" + sPid + "\n"), std::string::npos) << sLogText;
    EXPECT_NE(sLogText.find("]my pid is : " + sPid + " \n"), std::string::npos) << sLogText;
    struct stat st;
    ASSERT_EQ(stat(sLog.c_str(), &st), 0);
    // The log file must be created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Daemonize, NoLinesWithoutRecordOrBit)
{
    TempDir tDir;
    for (bool bNull : {true, false}) {
        const std::string sReport = tDir.file(bNull ? "r1" : "r2");
        // One run passes no record and the other passes a record without the info bit; neither may
        // create the log.
        runDaemon(sReport, tDir.file("daemon.log"), bNull ? cGlobalVal::kLogInfBit : 1, bNull);
        ASSERT_TRUE(fileExists(sReport));
        // The 'c' is the start of "closed".
        EXPECT_EQ(readFileBytes(sReport).substr(0, 18), "null null null / c");
    }
    EXPECT_FALSE(fileExists(tDir.file("daemon.log")));
}

TEST(RunLogInfDeathTest, UnwritableLogEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static cGlobalVal s_tGlob;
    s_tGlob.c_LOG_Level = cGlobalVal::kLogInfBit;
    // No directory of that name exists, so the log cannot be written; the test expects Writen's
    // failure message and status 1.
    snprintf(s_tGlob.szLogFileName, sizeof(s_tGlob.szLogFileName), "/nonexistent-dir/x.log");
    EXPECT_EXIT(runLogInf(&s_tGlob, "f.cpp", 1, "f", "%s\n", "x"), ::testing::ExitedWithCode(1),
                "^writen error\n$");
}
