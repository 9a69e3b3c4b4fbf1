// A rollout step killed at any moment: the state file is the old one or the new one, never a
// part, the site's manifest likewise, and the next call goes on from whatever was left, with
// the manifest's phase and the state's step agreeing again. The kills are spread over three
// times the slowest of three whole calls.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "rollout.h"
#include "signedmanifest.h"
#include "tempdir.h"

namespace {
std::int64_t nowUs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return std::int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

ProcessResult admin(std::vector<std::string> vsArgs)
{
    vsArgs.insert(vsArgs.begin(), ROVOZIZI_ADMIN_PATH);
    return runProcess(vsArgs, "", {}, 60);
}

std::string logTime(std::int64_t llTime)
{
    const time_t t = static_cast<time_t>(llTime);
    struct tm tmUtc;
    gmtime_r(&t, &tmUtc);
    char sz[64];
    strftime(sz, sizeof(sz), "%d/%b/%Y:%H:%M:%S +0000", &tmUtc);
    return sz;
}

// The phase of the served manifest, or "" when it cannot be read.
std::string servedPhase(const std::string& sSite)
{
    const ProcessResult t = admin({"manifest", "decrypt", sSite + "/pages/check/updateini.aspx"});
    const size_t u = t.sOut.find("Phase0=");
    if (t.iExitCode != 0 || u == std::string::npos)
        return "";
    return t.sOut.substr(u + 7, t.sOut.find_first_of("\r\n", u) - u - 7);
}
}  // namespace

TEST(RolloutKill, AKilledStepLeavesAWholeStateAndTheNextCallAgrees)
{
    TempDir tDir;
    ASSERT_EQ(mkdir(tDir.file("pkg").c_str(), 0755), 0);
    writeFileBytes(tDir.file("pkg/up.sh"), "#!/bin/sh\n");
    chmod(tDir.file("pkg/up.sh").c_str(), 0755);
    const std::string sSite = tDir.file("site");
    ASSERT_EQ(admin({"publish", sSite, "--version", "2.0", "--from", tDir.file("pkg"), "--base-url",
                     "http://127.0.0.1:8080", "--phase", "50"}).iExitCode, 0);
    const std::string sPage = sSite + "/pages/check/updateini.aspx", sState = sSite + ".rollout";
    const std::int64_t llNow = time(nullptr);
    RolloutState tStart;
    tStart.sVersion = "2.0";
    tStart.llBegan = tStart.llStepBegan = llNow - 3600;
    tStart.iStep = 50;
    tStart.llLogClock = llNow - 3000;
    const std::string sStateBefore = rolloutStateText(tStart), sPageBefore = readFileBytes(sPage);
    // Every host installed and says so: the call steps from 50 to 100 % and writes both files.
    std::string sLog;
    for (unsigned u = 0; u < 30; ++u) {
        char szKey[33];
        snprintf(szKey, sizeof(szKey), "%032X", 0xABC000u + u);
        sLog += "127.0.0.1 - - [" + logTime(llNow - 60) + "] \"GET /pages/check/updateini.aspx?licensekey=K&orgkey=" +
                szKey + "&version=2.0&lastoffer=2.0&laststatus=0 HTTP/1.1\" 200 100 \"-\" \"-\"\n";
    }
    writeFileBytes(tDir.file("access.log"), sLog);
    const std::vector<std::string> vsStep = {ROVOZIZI_ADMIN_PATH, "rollout", "step", sSite, "--log",
                                             tDir.file("access.log"), "--steps", "50,100", "--hold", "0",
                                             "--min-hosts", "1", "--now", formatUtcTime(llNow)};
    auto restore = [&] {
        writeFileBytes(sState, sStateBefore);
        writeFileBytes(sPage, sPageBefore);
    };

    std::vector<std::int64_t> vllTook;
    for (int i = 0; i < 3; ++i) {
        restore();
        const std::int64_t llStart = nowUs();
        ASSERT_EQ(runProcess(vsStep).iExitCode, 0);
        vllTook.push_back(nowUs() - llStart);
        ASSERT_EQ(servedPhase(sSite), "100");
    }
    // The slowest of the three: a busy machine makes every call slower, and kills that all land
    // before the end would leave the writes untried.
    const std::int64_t llTook = *std::max_element(vllTook.begin(), vllTook.end());

    std::vector<char*> vArgv;
    for (const std::string& s : vsStep)
        vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);
    int iOld = 0, iNew = 0, iBetween = 0;
    const int kKills = 60;
    for (int iKill = 0; iKill < kKills; ++iKill) {
        const std::int64_t llDelay = llTook * 3 * iKill / kKills;
        SCOPED_TRACE("kill after " + std::to_string(llDelay) + " us");
        restore();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int iNull = open("/dev/null", O_WRONLY);
            dup2(iNull, 1);
            dup2(iNull, 2);
            execv(vArgv[0], vArgv.data());
            _exit(127);
        }
        for (const std::int64_t llUntil = nowUs() + llDelay; nowUs() < llUntil;) {
        }
        kill(pid, SIGKILL);
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);

        RolloutState tAfter;
        ASSERT_TRUE(parseRolloutState(readFileBytes(sState), &tAfter)) << "a damaged state";
        const std::string sPhase = servedPhase(sSite);
        ASSERT_TRUE(sPhase == "50" || sPhase == "100") << "a damaged manifest";
        if (tAfter.iStep == 100)
            ++iNew;
        else if (sPhase == "100")
            ++iBetween;
        else
            ++iOld;

        // The next call goes on from what was left; afterwards the two agree.
        const ProcessResult t = runProcess(vsStep);
        EXPECT_TRUE(t.iExitCode == 0 || t.iExitCode == 3) << t.sOut << t.sErr;
        ASSERT_TRUE(parseRolloutState(readFileBytes(sState), &tAfter));
        EXPECT_EQ(std::to_string(tAfter.iStep), servedPhase(sSite));
        EXPECT_EQ(tAfter.iStep, 100);
    }
    // Where the kills landed depends on how busy the machine is; every kill above was checked
    // wherever it landed, and the spread says which windows this run tried.
    printf("[ landed   ] call of %lld us: %d before any write, %d between the manifest and the state, %d after\n",
           static_cast<long long>(llTook), iOld, iBetween, iNew);
}
