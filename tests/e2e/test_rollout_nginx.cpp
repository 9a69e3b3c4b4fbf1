// One whole rollout through a real nginx access log: a published site on loopback, check
// requests from a few dozen hosts, and rovozizi-admin rollout step deciding after each round:
// it begins, steps when the hosts in the phase report success, halts when the next ones
// fail, stays halted, resumes, and refuses logs that hold nothing new.
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "nginx.h"
#include "phasedrollout.h"
#include "process.h"
#include "signedmanifest.h"
#include "tempdir.h"

namespace {
constexpr unsigned kHosts = 40;

ProcessResult admin(std::vector<std::string> vsArgs)
{
    vsArgs.insert(vsArgs.begin(), ROVOZIZI_ADMIN_PATH);
    return runProcess(vsArgs, "", {}, 60);
}

std::string hostKey(unsigned u)
{
    char sz[33];
    snprintf(sz, sizeof(sz), "%08X%024X", 0xFEED0000u + u, u * 7919u);
    return sz;
}

bool inPhase(unsigned u, int iPercent)
{
    return placeInPhase(phasePlace(hostKey(u), "2.0"), iPercent);
}

class RolloutNginx : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(NginxServer::installed()) << "nginx is needed (scripts/test.sh installs it)";
        ASSERT_EQ(mkdir(m_tDir.file("pkg").c_str(), 0755), 0);
        writeFileBytes(m_tDir.file("pkg/up.sh"), "#!/bin/sh\n");
        chmod(m_tDir.file("pkg/up.sh").c_str(), 0755);
        publish("2.0", "25");
        m_pServer.reset(new NginxServer(site()));
        ASSERT_TRUE(m_pServer->ok()) << m_pServer->diagnostics();
    }
    std::string site() const { return m_tDir.file("site"); }
    void publish(const std::string& sVersion, const std::string& sPhase)
    {
        ProcessResult t = admin({"publish", site(), "--version", sVersion, "--from", m_tDir.file("pkg"), "--base-url",
                                 "http://127.0.0.1:8080", "--phase", sPhase});
        ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    }
    std::string phase() const
    {
        ProcessResult t = admin({"manifest", "decrypt", site() + "/pages/check/updateini.aspx"});
        const size_t u = t.sOut.find("Phase0=");
        return u == std::string::npos ? "" : t.sOut.substr(u + 7, t.sOut.find_first_of("\r\n", u) - u - 7);
    }
    // One check request of host u carrying sTail after its key.
    void check(unsigned u, const std::string& sTail)
    {
        const std::string sUrl = "/pages/check/updateini.aspx?licensekey=K&orgkey=" + hostKey(u) + sTail;
        ProcessResult t = admin({"fetch", "--timeout", "5", m_pServer->url(sUrl), m_tDir.path(),
                                 "answer" + std::to_string(m_uAnswers++)});
        EXPECT_EQ(t.iExitCode, 0) << t.sErr;
    }
    ProcessResult step()
    {
        // The log's times have a resolution of a second: a round must not share its second
        // with the last call, or its lines would not count as new.
        sleep(1);
        return admin({"rollout", "step", site(), "--log", m_pServer->accessLog(), "--steps", "25,50,100", "--hold",
                      "0", "--min-hosts", "5", "--max-failed", "10", "--now", formatUtcTime(time(nullptr))});
    }

    TempDir m_tDir;
    std::unique_ptr<NginxServer> m_pServer;
    unsigned m_uAnswers = 0;
};
}  // namespace

TEST_F(RolloutNginx, BeginsStepsHaltsResumes)
{
    std::vector<unsigned> vAt25, vNewAt50;
    for (unsigned u = 0; u < kHosts; ++u) {
        if (inPhase(u, 25))
            vAt25.push_back(u);
        else if (inPhase(u, 50))
            vNewAt50.push_back(u);
    }
    ASSERT_GE(vAt25.size(), 5u) << "the keys give too few hosts at 25 % for the minimum sample";
    ASSERT_GE(vNewAt50.size(), 3u);

    ProcessResult t = step();
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    EXPECT_EQ(t.sOut.rfind("rollout of 2.0 began at 25 %", 0), 0u) << t.sOut;
    EXPECT_TRUE(fileExists(site() + ".rollout")) << "the state lives beside the site";
    EXPECT_FALSE(fileExists(site() + "/.rollout"));

    // Round 1: the hosts at 25 % installed, the others were not in the phase yet.
    sleep(1);
    for (unsigned u = 0; u < kHosts; ++u)
        check(u, inPhase(u, 25) ? "&version=2.0&ip=x&osversion=y&lastoffer=2.0&laststatus=0"
                                : "&version=1.0&ip=x&osversion=y&lastoffer=2.0&laststatus=0");
    t = step();
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    EXPECT_NE(t.sOut.find("  decision:  step to 50 %: "), std::string::npos) << t.sOut;
    EXPECT_EQ(phase(), "50");

    // Round 2: every host newly taken in at 50 % fails.
    sleep(1);
    for (unsigned u : vNewAt50)
        check(u, "&version=1.0&ip=x&osversion=y&lastoffer=2.0&laststatus=6");
    t = step();
    EXPECT_EQ(t.iExitCode, 1) << t.sOut << t.sErr;
    EXPECT_NE(t.sOut.find("  decision:  halt to 0 %: " + std::to_string(vNewAt50.size()) + " of " +
                          std::to_string(vAt25.size() + vNewAt50.size()) + " hosts that reported on 2.0 failed"),
              std::string::npos) << t.sOut;
    EXPECT_EQ(phase(), "0");
    EXPECT_EQ(admin({"rollout", "status", site()}).iExitCode, 1);

    // Halted, it stays so, whatever the logs say, until a person resumes it.
    check(vAt25[0], "&version=2.0&ip=x&osversion=y&lastoffer=2.0&laststatus=0");
    t = step();
    EXPECT_EQ(t.iExitCode, 1);
    EXPECT_EQ(phase(), "0");
    t = admin({"rollout", "resume", site()});
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    EXPECT_EQ(phase(), "50");
    ProcessResult tJson = admin({"rollout", "status", site(), "--json"});
    EXPECT_EQ(tJson.iExitCode, 0);
    EXPECT_NE(tJson.sOut.find("\"step\": 50"), std::string::npos) << tJson.sOut;
    EXPECT_NE(tJson.sOut.find("\"halted\": false"), std::string::npos);

    // The resumed rollout does not halt again on the failures it accepted; logs with nothing
    // new, or missing, change nothing and say so.
    check(vAt25[1], "&version=2.0&ip=x&osversion=y&lastoffer=2.0&laststatus=0");
    t = step();
    EXPECT_EQ(t.iExitCode, 0) << t.sOut << t.sErr;
    EXPECT_NE(t.sOut.find("  decision:  step to 100 %: 1 of the 1 hosts that checked since the step began reported, "
                          "0 failed"), std::string::npos) << t.sOut;
    t = step();
    EXPECT_EQ(t.iExitCode, 3);
    EXPECT_NE(t.sErr.find("the logs hold nothing new since the last call; nothing changed"), std::string::npos) << t.sErr;
    t = admin({"rollout", "step", site(), "--log", m_tDir.file("no-such.log")});
    EXPECT_EQ(t.iExitCode, 3);
    EXPECT_EQ(phase(), "100");

    // A new version starts a rollout of its own.
    publish("2.1", "5");
    t = step();
    EXPECT_EQ(t.iExitCode, 0);
    EXPECT_EQ(t.sOut.rfind("rollout of 2.1 began at 5 %", 0), 0u) << t.sOut;
}

TEST_F(RolloutNginx, UsageAndPlacesItRefuses)
{
    struct Row { std::vector<std::string> vsArgs; int iExit; const char* pchErr; };
    const std::string sLog = m_pServer->accessLog();
    const std::vector<Row> vRows = {
        {{"rollout", "step", site()}, 2, "step needs --log LOG"},
        {{"rollout", "step", site(), "--log", sLog, "--steps", "5,1"}, 2, "--steps takes increasing percentages"},
        {{"rollout", "step", site(), "--log", sLog, "--max-failed", "101"}, 2, "--max-failed takes"},
        {{"rollout", "step", site(), "--log", sLog, "--now", "yesterday"}, 2, "--now takes a UTC time"},
        {{"rollout", "step", site(), "--log", sLog, "--state", site() + "/state"}, 2, "is inside the site"},
        {{"rollout", "resume", site()}, 1, "no rollout is not halted"},
        {{"rollout", "jump", site()}, 2, "unknown subcommand jump"},
    };
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchErr);
        ProcessResult t = admin(r.vsArgs);
        EXPECT_EQ(t.iExitCode, r.iExit) << t.sErr;
        EXPECT_NE(t.sErr.find(r.pchErr), std::string::npos) << t.sErr;
    }
    // A signed site's phase changes only with the key that signs it again.
    ASSERT_EQ(admin({"keygen", m_tDir.file("k.pub"), m_tDir.file("k.sec")}).iExitCode, 0);
    ProcessResult t = admin({"publish", site(), "--version", "2.0", "--from", m_tDir.file("pkg"), "--base-url",
                             "http://127.0.0.1:8080", "--phase", "25", "--sign", m_tDir.file("k.sec"), "--product", "p"});
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    t = admin({"rollout", "step", site(), "--log", sLog});
    EXPECT_EQ(t.iExitCode, 2);
    EXPECT_NE(t.sErr.find("the site's manifest is signed: step needs --sign SEC"), std::string::npos) << t.sErr;
}
