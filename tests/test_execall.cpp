#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "execall.h"
#include "tempdir.h"

extern char** environ;

TEST(ExeOpen2, WithoutReadingTheBufferStaysZero)
{
    TempDir tDir;
    char aBuf[64];
    memset(aBuf, 'x', sizeof(aBuf));
    std::string sCmd = "echo noise; head -c 200000 /dev/zero; touch " + tDir.file("done");
    EXPECT_EQ(exeopen2(sCmd.c_str(), aBuf, sizeof(aBuf), false), 0);
    EXPECT_EQ(std::string(aBuf, sizeof(aBuf)), std::string(sizeof(aBuf), '\0'));
    EXPECT_TRUE(fileExists(tDir.file("done")));
}

TEST(ExeOpen2, TooLongIsRefusedNotCut)
{
    TempDir tDir;
    // "touch FILE" followed by padding: the longest accepted command runs, one more is refused.
    std::string sBase = "touch " + tDir.file("ran") + " #";
    std::string sFits = sBase + std::string(kExeCmdMaxChars - sBase.size(), 'p');
    ASSERT_EQ(sFits.size(), 506u);
    char aBuf[128];
    EXPECT_EQ(exeopen2(sFits.c_str(), aBuf, sizeof(aBuf), true), 0);
    EXPECT_TRUE(fileExists(tDir.file("ran")));

    // Cut at 506 characters this would remove "victimX", not "victimXY".
    writeFileBytes(tDir.file("victim"), "keep");
    std::string sLong = "rm -f " + tDir.file("victim");
    sLong = std::string(kExeCmdMaxChars + 1 - sLong.size() - 1, ' ') + sLong + "Y";
    ASSERT_EQ(sLong.size(), 507u);
    memset(aBuf, 'x', sizeof(aBuf));
    EXPECT_EQ(exeopen2(sLong.c_str(), aBuf, sizeof(aBuf), true), -1);
    EXPECT_EQ(std::string(aBuf, sizeof(aBuf)), std::string(sizeof(aBuf), '\0'));
    EXPECT_TRUE(fileExists(tDir.file("victim")));
    EXPECT_EQ(exeopen2(nullptr, aBuf, sizeof(aBuf), true), -1);
}

TEST(ExeOpen, HundredThousandBytes)
{
    std::string sBuf(100000 + 16, 'g');
    EXPECT_EQ(exeopen("head -c 150000 /dev/zero | tr '\\0' b", &sBuf[0], true), 0);
    EXPECT_EQ(sBuf.substr(0, 99999), std::string(99999, 'b'));
    EXPECT_EQ(sBuf[99999], '\0');
    EXPECT_EQ(sBuf[100000], 'g');
}

TEST(ExeArgv, ArgumentsAreNeverParsed)
{
    TempDir tDir;
    const std::string sTrap = tDir.file("p");
    char aBuf[256];
    for (const std::string& sArg : std::vector<std::string>{"$(touch " + sTrap + ")", "`touch " + sTrap + "`", "a;touch " + sTrap,
                             "a'b", "a\"b", "two words"}) {
        EXPECT_EQ(exeArgv({"printf", "[%s]", sArg}, aBuf, sizeof(aBuf)), 0);
        EXPECT_EQ(std::string(aBuf), "[" + sArg + "]");
    }
    EXPECT_FALSE(fileExists(sTrap));
}

TEST(ExeArgv, StatusAndOutput)
{
    TempDir tDir;
    char aBuf[16];
    EXPECT_EQ(exeArgv({"sh", "-c", "echo out; echo err >&2; exit 3"}, aBuf, sizeof(aBuf)), 3);
    EXPECT_EQ(std::string(aBuf), "out\nerr\n");
    EXPECT_EQ(exeArgv({"sh", "-c", "kill -9 $$"}, aBuf, sizeof(aBuf)), 128 + 9);
    EXPECT_EQ(exeArgv({tDir.file("no-such-program")}, aBuf, sizeof(aBuf)), -1);
    EXPECT_EQ(exeArgv({}, aBuf, sizeof(aBuf)), -1);
    // Standard input is empty, so a script that reads it cannot hang the run.
    EXPECT_EQ(exeArgv({"cat"}, aBuf, sizeof(aBuf)), 0);
    EXPECT_EQ(std::string(aBuf), "");
    EXPECT_EQ(exeArgv({"true"}, nullptr, 0), 0);
}

namespace {
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point tStart)
{
    return std::chrono::duration<double>(Clock::now() - tStart).count();
}

int subreaperNow()
{
    int iValue = -1;
    prctl(PR_GET_CHILD_SUBREAPER, &iValue, 0, 0, 0);
    return iValue;
}

// Sets this process's subreaper flag for one scope. On, what a command leaves behind becomes
// a child of the test, so the test can kill and reap it by pid without hitting a reused pid.
class SubreaperSetting {
public:
    explicit SubreaperSetting(int iValue)
    {
        m_iBefore = subreaperNow();
        EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, iValue, 0, 0, 0), 0);
    }
    ~SubreaperSetting() { prctl(PR_SET_CHILD_SUBREAPER, m_iBefore, 0, 0, 0); }
    SubreaperSetting(const SubreaperSetting&) = delete;
    SubreaperSetting& operator=(const SubreaperSetting&) = delete;
private:
    int m_iBefore = 0;
};

// The test process blocks PIPE and ignores TERM for one scope.
class CallerBlocksPipeIgnoresTerm {
public:
    CallerBlocksPipeIgnoresTerm()
    {
        sigset_t tBlock;
        sigemptyset(&tBlock);
        sigaddset(&tBlock, SIGPIPE);
        EXPECT_EQ(pthread_sigmask(SIG_BLOCK, &tBlock, &m_tOldMask), 0);
        struct sigaction tIgnore;
        memset(&tIgnore, 0, sizeof(tIgnore));
        tIgnore.sa_handler = SIG_IGN;
        EXPECT_EQ(sigaction(SIGTERM, &tIgnore, &m_tOldTerm), 0);
    }
    ~CallerBlocksPipeIgnoresTerm()
    {
        sigaction(SIGTERM, &m_tOldTerm, nullptr);
        pthread_sigmask(SIG_SETMASK, &m_tOldMask, nullptr);
    }
    CallerBlocksPipeIgnoresTerm(const CallerBlocksPipeIgnoresTerm&) = delete;
    CallerBlocksPipeIgnoresTerm& operator=(const CallerBlocksPipeIgnoresTerm&) = delete;
private:
    sigset_t m_tOldMask;
    struct sigaction m_tOldTerm;
};

// The pid a test script wrote ("echo $! > FILE"), or -1.
pid_t readPid(const std::string& sPath)
{
    std::string sText = fileExists(sPath) ? readFileBytes(sPath) : "";
    long lPid = 0;
    size_t u = 0;
    for (; u < sText.size() && sText[u] >= '0' && sText[u] <= '9' && lPid < 100000000; ++u)
        lPid = lPid * 10 + (sText[u] - '0');
    if (u == 0 || sText.substr(u) != "\n" || lPid <= 1) {
        ADD_FAILURE() << "no pid in " << sPath << ": [" << sText << "]";
        return -1;
    }
    return static_cast<pid_t>(lPid);
}

bool isGone(pid_t iPid)
{
    return kill(iPid, 0) != 0 && errno == ESRCH;
}

// The parent pid from /proc/PID/stat, or -1.
pid_t parentOf(pid_t iPid)
{
    std::string sStat = readFileBytes("/proc/" + std::to_string(iPid) + "/stat");
    size_t uClose = sStat.rfind(')');
    if (uClose == std::string::npos || uClose + 4 >= sStat.size())
        return -1;
    pid_t iPpid = 0;
    for (size_t u = uClose + 4; u < sStat.size() && sStat[u] >= '0' && sStat[u] <= '9'; ++u)
        iPpid = iPpid * 10 + (sStat[u] - '0');
    return iPpid;
}

// Kills a process the test started (directly or through a command) and, when it is a child
// of the test, reaps it.
void killAndReap(pid_t iPid)
{
    if (iPid <= 1)
        return;
    kill(iPid, SIGKILL);
    for (int iTry = 0; iTry < 500; ++iTry) {
        pid_t iGot = waitpid(iPid, nullptr, WNOHANG);
        if (iGot == iPid || (iGot < 0 && errno == ECHILD))
            return;
        usleep(10000);
    }
    ADD_FAILURE() << "pid " << iPid << " still there after KILL";
}

// Cleans up after a failed expectation that iPid was gone.
void killIfLeft(pid_t iPid)
{
    if (iPid > 1 && kill(iPid, 0) == 0)
        killAndReap(iPid);
}

// pchText is non-empty and each of its complete lines is sLine.
void expectOnlyLines(const char* pchText, const std::string& sLine)
{
    std::string sText = pchText;
    EXPECT_FALSE(sText.empty());
    size_t uStart = 0;
    for (size_t uEnd; (uEnd = sText.find('\n', uStart)) != std::string::npos; uStart = uEnd + 1)
        if (sText.compare(uStart, uEnd - uStart, sLine) != 0) {
            ADD_FAILURE() << "line at " << uStart << ": " << sText.substr(uStart, 40);
            return;
        }
}

std::string shQuoted(const std::string& s)
{
    std::string sOut = "'";
    for (char c : s)
        sOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return sOut + "'";
}

const char* const kRunners[] = {"exeArgv", "exeopen2", "exeArgvBounded"};

// sScript run by sh through one of the runners, keeping its output in pchBuf (iLen bytes);
// gives what the runner returned. A command that ends by itself is no time-out.
int runThrough(const std::string& sRunner, const std::string& sScript, char* pchBuf, int iLen)
{
    if (sRunner == "exeArgv")
        return exeArgv({"sh", "-c", sScript}, pchBuf, iLen);
    if (sRunner == "exeopen2")
        return exeopen2(sScript.c_str(), pchBuf, iLen, true);
    ExecLimits tLimits;
    tLimits.iTimeoutSec = 60;
    ExecOutcome tOutcome;
    const int iRc = exeArgvBounded({"sh", "-c", sScript}, tLimits, pchBuf, iLen, &tOutcome);
    EXPECT_FALSE(tOutcome.bTimedOut);
    EXPECT_EQ(tOutcome.iExitStatus, iRc);
    return iRc;
}
}  // namespace

// Standard output and error together; the first bytes kept and nothing written past the
// buffer; far more output than a pipe holds drained, never cutting the command short with
// SIGPIPE before its last step.
TEST(ExeRunners, KeepTheFirstBytesAndDrainTheRest)
{
    for (const char* pchRunner : kRunners) {
        SCOPED_TRACE(pchRunner);
        TempDir tDir;
        char aBuf[1024 + 8];
        // One command: exeopen2 adds its " 2>&1" to the last command of a list only.
        EXPECT_EQ(runThrough(pchRunner, "sh -c 'echo out; echo err >&2'", aBuf, 1024), 0);
        EXPECT_STREQ(aBuf, "out\nerr\n");

        memset(aBuf, 'g', sizeof(aBuf));
        const std::string sMark = tDir.file("last-step");
        EXPECT_EQ(runThrough(pchRunner, "head -c 5000 /dev/zero | tr '\\0' a; echo tail; touch " + shQuoted(sMark),
                             aBuf, 1024), 0);
        EXPECT_EQ(std::string(aBuf, 1023), std::string(1023, 'a'));
        EXPECT_EQ(aBuf[1023], '\0');
        EXPECT_EQ(aBuf[1024], 'g');
        EXPECT_TRUE(fileExists(sMark));

        const std::string sMark2 = tDir.file("after-flood");
        EXPECT_EQ(runThrough(pchRunner, "head -c 3000000 /dev/zero; touch " + shQuoted(sMark2), aBuf, 1024), 0);
        EXPECT_TRUE(fileExists(sMark2));
    }
}

// A process the command leaves behind, holding the output pipe, neither keeps the call
// waiting nor is touched by it.
TEST(ExeRunners, ReturnOnceTheCommandEnded)
{
    SubreaperSetting tAdopt(1);
    struct Case {
        // PIDFILE stands for the file the left process's pid goes to (PIDFILE.flooded: see below)
        const char* pchScript;
        const char* pchOutput;  // null: only lines "flood" (cut anywhere by the buffer)
        bool bLeftRuns;         // the left process must still run after the call
    };
    const Case aCases[] = {
        {"sleep 600 & echo $! > PIDFILE; echo before", "before\n", true},
        {"sleep 600 >/dev/null & echo $! > PIDFILE; echo before", "before\n", true},
        // Keeps the pipe full for ever: only what was there at the end is drained. The command
        // ends once yes has written 4 MiB (at most 30 s), more than the 1 MiB kept and a pipe's
        // capacity, so the call is draining a pipe yes keeps filling, however busy the machine.
        {"yes flood & p=$!; echo $p > PIDFILE; i=0; while [ $i -lt 3000 ]; do "
         "w=$(sed -n 's/^wchar: //p' /proc/$p/io); [ \"${w:-0}\" -ge 4194304 ] && { : > PIDFILE.flooded; break; }; "
         "sleep 0.01; i=$((i + 1)); done",
         nullptr, false},
    };
    for (const Case& tCase : aCases) {
        for (const char* pchRunner : kRunners) {
            SCOPED_TRACE(std::string(pchRunner) + ": " + tCase.pchScript);
            TempDir tDir;
            std::string sScript = tCase.pchScript;
            for (size_t uAt; (uAt = sScript.find("PIDFILE")) != std::string::npos;)
                sScript.replace(uAt, 7, shQuoted(tDir.file("pid")));
            std::string sOut(1 << 20, 'g');
            Clock::time_point tStart = Clock::now();
            const int iRc = runThrough(pchRunner, sScript, &sOut[0], static_cast<int>(sOut.size()));
            double dSec = secondsSince(tStart);
            EXPECT_EQ(iRc, 0);
            EXPECT_LT(dSec, 5.0);
            if (tCase.pchOutput != nullptr) {
                EXPECT_STREQ(sOut.c_str(), tCase.pchOutput);
            } else {
                expectOnlyLines(sOut.c_str(), "flood");
                EXPECT_TRUE(fileExists(tDir.file("pid.flooded"))) << "yes did not write 4 MiB within 30 s";
            }
            pid_t iLeft = readPid(tDir.file("pid"));
            if (iLeft < 0)
                continue;
            EXPECT_EQ(parentOf(iLeft), getpid());  // adopted by the test, so safe to kill
            if (tCase.bLeftRuns) {
                EXPECT_EQ(waitpid(iLeft, nullptr, WNOHANG), 0);
                EXPECT_EQ(kill(iLeft, 0), 0);
            }
            killAndReap(iLeft);
        }
    }
}

TEST(ExeArgvBounded, OutcomeOfACommandThatEnds)
{
    TempDir tDir;
    struct Case {
        std::vector<std::string> vsArgv;
        int iRc;
        int iExitStatus;
        int iSignal;
        const char* pchOutput;
    };
    const Case aCases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, 3, 0, "out\nerr\n"},
        {{"sh", "-c", "echo out; kill -TERM $$"}, 128 + 15, -1, 15, "out\n"},
        {{"sh", "-c", "kill -KILL $$"}, 128 + 9, -1, 9, ""},
        {{"true"}, 0, 0, 0, ""},
        // The caller's blocked or ignored signals do not reach the command.
        {{"sh", "-c", "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status || exit 7; kill -TERM $$"}, 128 + 15, -1, 15, ""},
    };
    // The commands must not inherit these.
    std::optional<CallerBlocksPipeIgnoresTerm> oCallerSignals;
    oCallerSignals.emplace();
    for (const Case& tCase : aCases) {
        for (int iTimeout : {0, 30}) {
            SCOPED_TRACE(tCase.vsArgv.back() + " limit " + std::to_string(iTimeout));
            ExecLimits tLimits;
            tLimits.iTimeoutSec = iTimeout;
            ExecOutcome tOutcome;
            tOutcome.bTimedOut = true;  // every field is set afresh
            tOutcome.iSignal = 99;
            char aBuf[64];
            EXPECT_EQ(exeArgvBounded(tCase.vsArgv, tLimits, aBuf, sizeof(aBuf), &tOutcome), tCase.iRc);
            EXPECT_STREQ(aBuf, tCase.pchOutput);
            EXPECT_TRUE(tOutcome.bStarted);
            EXPECT_FALSE(tOutcome.bTimedOut);
            EXPECT_EQ(tOutcome.iExitStatus, tCase.iExitStatus);
            EXPECT_EQ(tOutcome.iSignal, tCase.iSignal);
            ASSERT_GT(tOutcome.iPid, 1);
            EXPECT_NE(tOutcome.iPid, getpid());
            EXPECT_EQ(waitpid(tOutcome.iPid, nullptr, WNOHANG), -1);  // already reaped
            EXPECT_TRUE(isGone(-tOutcome.iPid));                       // its group is gone too
        }
    }
    oCallerSignals.reset();

    for (const std::vector<std::string>& vsArgv : {std::vector<std::string>{tDir.file("no-such-program")},
                                                    std::vector<std::string>{}}) {
        ExecLimits tLimits;
        tLimits.iTimeoutSec = 5;
        ExecOutcome tOutcome;
        tOutcome.iPid = 12345;
        char aBuf[16];
        memset(aBuf, 'x', sizeof(aBuf));
        EXPECT_EQ(exeArgvBounded(vsArgv, tLimits, aBuf, sizeof(aBuf), &tOutcome), -1);
        EXPECT_FALSE(tOutcome.bStarted);
        EXPECT_EQ(tOutcome.iPid, -1);
        EXPECT_EQ(tOutcome.iExitStatus, -1);
        EXPECT_EQ(std::string(aBuf, sizeof(aBuf)), std::string(sizeof(aBuf), '\0'));
    }
    EXPECT_EQ(subreaperNow(), 0);
}

// At the limit the command's group and every process it left behind are stopped: TERM, then
// KILL after the grace for those that stay, and the call waits for all of them.
TEST(ExeArgvBounded, TimeLimitStopsTheGroupAndWhatItLeft)
{
    ASSERT_EQ(subreaperNow(), 0);
    struct Case {
        const char* pchScript;  // PIDFILE: where a process that left the group writes its pid
        int iGraceSec;
        int iSignal;            // what ends the leader
        double dMinSec;
        double dMaxSec;         // with a grace of 30 s: the call did not wait it out
    };
    const Case aCases[] = {
        {"echo started; exec sleep 600", 30, 15, 1.0, 10.0},
        // Stopped: the TERM only acts once it is continued.
        {"echo started; kill -STOP $$", 30, 15, 1.0, 10.0},
        {"trap '' TERM; echo started; sleep 600", 1, 9, 1.9, 8.0},
        // Adopted when its parent dies of the TERM, then stopped by TERM.
        {"setsid sleep 600 & echo $! > PIDFILE; echo started; sleep 600", 30, 15, 1.0, 10.0},
        // Adopted the same way, but ignores TERM: KILL at the end of the grace.
        {"setsid sh -c \"trap '' TERM; exec sleep 600\" & echo $! > PIDFILE; echo started; sleep 600", 1, 15, 1.9,
         8.0},
        // Its parent only dies of the KILL: adopted after it, and killed then.
        {"trap '' TERM; setsid sh -c \"trap '' TERM; exec sleep 600\" & echo $! > PIDFILE; echo started; "
         "sleep 600",
         1, 9, 1.9, 8.0},
    };
    for (const Case& tCase : aCases) {
        SCOPED_TRACE(tCase.pchScript);
        TempDir tDir;
        std::string sScript = tCase.pchScript;
        size_t uAt = sScript.find("PIDFILE");
        bool bLeaves = uAt != std::string::npos;
        if (bLeaves)
            sScript.replace(uAt, 7, shQuoted(tDir.file("pid")));
        ExecLimits tLimits;
        tLimits.iTimeoutSec = 1;
        tLimits.iGraceSec = tCase.iGraceSec;
        ExecOutcome tOutcome;
        char aBuf[64];
        Clock::time_point tStart = Clock::now();
        int iRc = exeArgvBounded({"sh", "-c", sScript}, tLimits, aBuf, sizeof(aBuf), &tOutcome);
        double dSec = secondsSince(tStart);
        EXPECT_EQ(iRc, 128 + tCase.iSignal);
        EXPECT_TRUE(tOutcome.bStarted);
        EXPECT_TRUE(tOutcome.bTimedOut);
        EXPECT_EQ(tOutcome.iExitStatus, -1);
        EXPECT_EQ(tOutcome.iSignal, tCase.iSignal);
        EXPECT_STREQ(aBuf, "started\n");
        EXPECT_GE(dSec, tCase.dMinSec);
        EXPECT_LT(dSec, tCase.dMaxSec);
        EXPECT_EQ(subreaperNow(), 0);
        ASSERT_GT(tOutcome.iPid, 1);
        EXPECT_TRUE(isGone(-tOutcome.iPid));
        EXPECT_EQ(waitpid(tOutcome.iPid, nullptr, WNOHANG), -1);
        if (bLeaves) {
            pid_t iLeft = readPid(tDir.file("pid"));
            if (iLeft > 1) {
                EXPECT_TRUE(isGone(iLeft)) << "left process " << iLeft;  // killed and reaped
                killIfLeft(iLeft);
            }
        }
    }
}

// The subreaper flag is on for the length of a call with a limit only, whatever it was.
TEST(ExeArgvBounded, SubreaperOnlyForTheCall)
{
    for (int iBefore : {0, 1}) {
        SCOPED_TRACE(iBefore);
        SubreaperSetting tSetting(iBefore);
        TempDir tDir;
        ExecLimits tLimits;
        tLimits.iTimeoutSec = 60;
        ExecOutcome tOutcome;
        std::string sScript = "sleep 600 & echo $! > " + shQuoted(tDir.file("pid"));
        EXPECT_EQ(exeArgvBounded({"sh", "-c", sScript}, tLimits, nullptr, 0, &tOutcome), 0);
        EXPECT_EQ(subreaperNow(), iBefore);
        pid_t iLeft = readPid(tDir.file("pid"));
        if (iLeft < 0)
            continue;
        EXPECT_EQ(parentOf(iLeft), getpid());  // adopted while the call ran
        EXPECT_EQ(waitpid(iLeft, nullptr, WNOHANG), 0);  // and left running
        killAndReap(iLeft);
    }
}

// A child the caller had before the call is not taken for one the command left behind.
TEST(ExeArgvBounded, TimeLimitLeavesTheCallersOtherChildren)
{
    TempDir tDir;
    const char* apchArgv[] = {"sleep", "600", nullptr};
    pid_t iOwn = -1;
    ASSERT_EQ(posix_spawnp(&iOwn, "sleep", nullptr, nullptr, const_cast<char**>(apchArgv), environ), 0);
    ExecLimits tLimits;
    tLimits.iTimeoutSec = 1;
    tLimits.iGraceSec = 1;
    ExecOutcome tOutcome;
    std::string sScript = "setsid sleep 600 & echo $! > " + shQuoted(tDir.file("pid")) + "; sleep 600";
    EXPECT_EQ(exeArgvBounded({"sh", "-c", sScript}, tLimits, nullptr, 0, &tOutcome), 128 + 15);
    EXPECT_TRUE(tOutcome.bTimedOut);
    pid_t iLeft = readPid(tDir.file("pid"));
    if (iLeft > 1) {
        EXPECT_TRUE(isGone(iLeft));  // what the command left was stopped, so the scan did run
        killIfLeft(iLeft);
    }
    EXPECT_EQ(waitpid(iOwn, nullptr, WNOHANG), 0);
    EXPECT_EQ(kill(iOwn, 0), 0);
    killAndReap(iOwn);
}
