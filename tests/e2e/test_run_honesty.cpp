// Whole runs that must end on time and say only the truth: installation time limits, what a
// script leaves behind, secrets in every configuration layout, and hostile text in the log.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hostident.h"
#include "runlog_records.h"
#include "tempdir.h"
#include "update_fixture.h"

namespace {
int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Far past every limit these runs are given, far short of how long their scripts last when
// nothing ends them (600 s, or for ever): a run that took this long waited for its script.
constexpr int64_t kNeverStoppedMs = 120 * 1000;

class RunHonesty : public UpdateRunFixture {
protected:
    // One run, which must end with iStatus; returns how long it took. The time goes to the
    // output, not into a verdict (two busy cores stretch it), but for kNeverStoppedMs.
    int64_t timedRun(int iStatus)
    {
        const int64_t llStart = nowMs();
        EXPECT_EQ(run(), iStatus);
        const int64_t llTook = nowMs() - llStart;
        RecordProperty("run_ms", std::to_string(llTook));
        printf("[ took     ] the run: %lld ms\n", static_cast<long long>(llTook));
        EXPECT_LT(llTook, kNeverStoppedMs);
        return llTook;
    }
};

// The pid written to a file by a script, or -1.
pid_t pidFromFile(const std::string& sPath)
{
    if (!fileExists(sPath))
        return -1;
    const std::string s = readFileBytes(sPath);
    return s.empty() ? -1 : static_cast<pid_t>(std::stol(s));
}

bool processGone(pid_t iPid)
{
    return kill(iPid, 0) != 0 && errno == ESRCH;
}

// Ends a process this test caused to be started, when it is still there, and reaps it when it
// became this process's child.
void endStartedProcess(pid_t iPid)
{
    if (iPid <= 0 || processGone(iPid))
        return;
    kill(iPid, SIGKILL);
    for (int i = 0; i < 100 && !processGone(iPid); ++i) {
        if (waitpid(iPid, nullptr, WNOHANG) == iPid)
            break;
        usleep(20000);
    }
}
bool startsWith(const std::string& s, const std::string& sPrefix)
{
    return s.compare(0, sPrefix.size(), sPrefix) == 0;
}

// Every byte but letters, digits and "-._~" as "%XX".
std::string percentEncoded(const std::string& s)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string sOut;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            sOut += static_cast<char>(c);
        else
            sOut += std::string("%") + kHex[c >> 4] + kHex[c & 15];
    }
    return sOut;
}
}  // namespace

TEST_F(RunHonesty, ScriptPastItsLimitIsStoppedWithWhatItLeftBehind)
{
    // The script's process group, and a process that left it with setsid, both hanging.
    const std::string sGroupFile = file("pgid"), sOrphanFile = file("orphan.pid");
    offerPackage(makePackage("#!/bin/bash\nread -r _ _ _ _ pgid _ < /proc/$$/stat\necho $pgid > '" + sGroupFile +
                             "'\nsetsid sleep 600 &\necho $! > '" + sOrphanFile + "'\nsleep 600\n"));
    m_tSettings.iInstallTimeout = 2;
    m_tSettings.iInstallGrace = 1;
    // The command had its whole limit: a busy machine only makes a run longer.
    EXPECT_GE(timedRun(6), 2000);

    const pid_t iGroup = pidFromFile(sGroupFile), iOrphan = pidFromFile(sOrphanFile);
    ASSERT_GT(iGroup, 0);
    ASSERT_GT(iOrphan, 0);
    EXPECT_TRUE(kill(-iGroup, 0) != 0 && errno == ESRCH) << "the script's process group is still there";
    EXPECT_TRUE(processGone(iOrphan)) << "what the script started with setsid is still there";
    endStartedProcess(iOrphan);

    EXPECT_TRUE(startsWith(lastMessage(), "the installation command ran past its limit of 2 s; its process group"))
        << lastMessage();
    EXPECT_EQ(closingLine(), "run ended: status 6: demo: the installation command ran past its time limit\n");
    EXPECT_EQ(m_sStderr, "rovozizi-update: installation: the installation command ran past its time limit "
                         "(group demo; see " + m_tSettings.sLogFile + ")\n");
    EXPECT_EQ(confValue("InstallVersion"), "1.0");
}

TEST_F(RunHonesty, ScriptThatIgnoresTermIsKilledAfterTheGrace)
{
    const std::string sGroupFile = file("pgid");
    offerPackage(makePackage("#!/bin/bash\ntrap '' TERM\nread -r _ _ _ _ pgid _ < /proc/$$/stat\necho $pgid > '" +
                             sGroupFile + "'\nwhile :; do sleep 1; done\n"));
    m_tSettings.iInstallTimeout = 1;
    m_tSettings.iInstallGrace = 1;
    timedRun(6);
    const pid_t iGroup = pidFromFile(sGroupFile);
    ASSERT_GT(iGroup, 0);
    EXPECT_TRUE(kill(-iGroup, 0) != 0 && errno == ESRCH);
    EXPECT_EQ(confValue("InstallVersion"), "1.0");
}

TEST_F(RunHonesty, ScriptThatLeavesAServiceHoldingItsOutputStillEndsTheRun)
{
    // A service started the wrong way: in the background, with the script's output pipe.
    const std::string sPidFile = file("service.pid");
    offerPackage(makePackage("#!/bin/sh\nsleep 600 &\necho $! > '" + sPidFile + "'\necho started\n"));
    timedRun(0);
    const pid_t iService = pidFromFile(sPidFile);
    ASSERT_GT(iService, 0);
    // The service lives on: the run stops only commands past their limit.
    EXPECT_FALSE(processGone(iService));
    endStartedProcess(iService);

    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    EXPECT_NE(log().find("]szRes=started\n\t\n\n"), std::string::npos) << log();
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: installed\n");
}

// The installation key must never reach the log, whatever the configuration's layout and
// wherever the key stands in it; the update host still gets it.
TEST_F(RunHonesty, KeyAndValuesAreMaskedInEveryLayout)
{
    struct Row {
        const char* pchName;
        std::string sKey;
        std::string (*fLayout)(const std::string& sLf);  // the LF text in this row's layout
        bool bKeyOnHeader;
        bool bKeyInComment;
        // The write-back's stricter lookup finds no InstallVersion after a header that does
        // not end its line, nor in a text with CR line ends: installed, not recorded.
        int iStatus;
    };
    auto lf = [](const std::string& s) { return s; };
    auto crlf = [](const std::string& s) {
        std::string sOut;
        for (char c : s)
            sOut += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return sOut;
    };
    auto cr = [](const std::string& s) {
        std::string sOut = s;
        for (char& c : sOut)
            if (c == '\n')
                c = '\r';
        return sOut;
    };
    const Row aRows[] = {
        {"key with &", "k&y-1", +lf, false, false, 0},
        {"key with %26", "a%26b", +lf, false, false, 0},
        {"key with =", "x=y=z", +lf, false, false, 0},
        {"CR LF layout", "CRLF-key-7", +crlf, false, false, 0},
        {"CR-only layout", "CR-key-8", +cr, false, false, 7},
        {"key on the header line", "HDR-key-9", +lf, true, false, 7},
        {"key in a comment", "CMT-key-10", +lf, false, true, 0},
    };
    int iRow = 0;
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchName);
        useBase(m_tDir.file("mask" + std::to_string(iRow++)));
        const std::string sValues[] = {"http://127.0.0.1/checkurl-value", "1.0", file("inst"), "3600"};
        std::string sText = "# products of this host\n";
        if (r.bKeyInComment)
            sText += "# the old key was " + r.sKey + ", keep it\n";
        sText += r.bKeyOnHeader ? "[demo]DefaultCDKey=" + r.sKey + "\n" : "[demo]\n";
        sText += "CheckUrl=" + sValues[0] + "\nInstallVersion=" + sValues[1] + "\n";
        if (!r.bKeyOnHeader)
            sText += "DefaultCDKey=" + r.sKey + "\n";
        sText += "InstallDir=" + sValues[2] + "\nInterval=" + sValues[3] + "\n";
        writeConf(r.fLayout(sText));

        const size_t uRequestsBefore = m_tServer.requests().size();
        EXPECT_EQ(run(), r.iStatus) << m_sStderr;
        const std::string sLog = log();
        EXPECT_NE(sLog.find("]DefaultCDKey=***\n"), std::string::npos) << sLog.substr(0, 2000);
        for (const std::string& sForm : {r.sKey, escapeQueryValue(r.sKey), percentEncoded(r.sKey)})
            EXPECT_EQ(sLog.find(sForm), std::string::npos) << sForm << "\n" << sLog.substr(0, 3000);
        // The configuration's dump shows no value.
        const std::vector<RunLogRecord> vRecords = readRunLog(m_tSettings.sLogFile);
        ASSERT_GT(vRecords.size(), 4u);
        const std::string& sDump = vRecords[3].sMessage;
        EXPECT_TRUE(startsWith(sDump, "# products of this host")) << sDump;
        for (const std::string& sValue : sValues)
            EXPECT_EQ(sDump.find(sValue), std::string::npos) << sValue << " in\n" << sDump;
        // The update host received the real key.
        const std::vector<std::string> vsReq = m_tServer.requests();
        ASSERT_GT(vsReq.size(), uRequestsBefore);
        EXPECT_NE(vsReq[uRequestsBefore].find("?licensekey=" + escapeQueryValue(r.sKey) + "&orgkey="),
                  std::string::npos) << vsReq[uRequestsBefore];
    }
}

TEST_F(RunHonesty, OutsideTextCannotWriteLinesOfItsOwn)
{
    // An answer and a manifest that try to end the run in the log, and to move the terminal.
    const std::string sFake = "\n2026-01-01 00:00:00 [udpro.cpp:  99:runUpdate]run ended: status 0: demo: installed\n";
    struct { const char* pchName; std::string sAnswer; std::string sManifest; } aCases[] = {
        {"answer", httpResponse("200 OK", {"X-Note: a\rb"}, "AAAA" + sFake + "\r\x1b[2J"), ""},
        {"manifest fields", "", "Version0=1.1\r\nUpdateURL0=http://127.0.0.1:1/x\x1b[2J\r\nMD0=" + sFake.substr(1) + "\r\n"},
    };
    int iRow = 0;
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pchName);
        useBase(m_tDir.file("outside" + std::to_string(iRow++)));
        m_sAnswer = c.sAnswer;
        if (!c.sManifest.empty())
            m_sManifestPlain = c.sManifest;
        EXPECT_EQ(run(), 4);
        const std::string sLog = log();
        EXPECT_EQ(sLog.find("\n2026-01-01 00:00:00 ["), std::string::npos) << sLog;
        EXPECT_EQ(sLog.find('\x1b'), std::string::npos);
        for (size_t u = sLog.find('\r'); u != std::string::npos; u = sLog.find('\r', u + 1))
            EXPECT_EQ(sLog[u + 1], '\n') << "a bare CR at " << u;
        // Exactly one line holds a closing record, the run's own, and it is the last.
        int iClosing = 0;
        size_t uLast = 0;
        for (size_t uAt = 0; uAt < sLog.size();) {
            size_t uEnd = std::min(sLog.find('\n', uAt), sLog.size());
            if (uAt < sLog.size() && isdigit(static_cast<unsigned char>(sLog[uAt])) &&
                sLog.substr(uAt, uEnd - uAt).find("]run ended: ") != std::string::npos) {
                ++iClosing;
                uLast = uEnd;
            }
            uAt = uEnd + 1;
        }
        EXPECT_EQ(iClosing, 1);
        EXPECT_EQ(uLast + 1, sLog.size());
    }
}

TEST_F(RunHonesty, PlantedLinkInPlaceOfTheAnswerIsNotFollowed)
{
    // Links under the answer names of this second and the next two point at a file outside.
    const std::string sTarget = file("precious");
    writeFileBytes(sTarget, "keep me");
    std::vector<std::string> vsTaken;
    AnswerProbe tProbe;
    EXPECT_EQ(runWithAnswerNamesTaken(
                  [&](const std::string& sPath) { ASSERT_EQ(symlink(sTarget.c_str(), sPath.c_str()), 0); },
                  &vsTaken, &tProbe), 0);
    EXPECT_GT(tProbe.sTaken, vsTaken.back()) << "probed from " << tProbe.sBefore;
    EXPECT_EQ(readFileBytes(sTarget), "keep me");
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
}
