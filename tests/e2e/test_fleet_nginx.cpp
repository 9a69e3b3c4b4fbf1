// rovozizi-admin fleet over a real nginx access log: a published site served on loopback,
// check requests from several hosts made with the client's own HTTP code (fetch), and the
// report read back with Python's json module.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "nginx.h"
#include "process.h"
#include "tempdir.h"

namespace {
const char kSecret[] = "Lic3nse-K3y-77aa91";

ProcessResult admin(std::vector<std::string> vsArgs)
{
    vsArgs.insert(vsArgs.begin(), ROVOZIZI_ADMIN_PATH);
    return runProcess(vsArgs, "", {}, 60);
}

std::string hostKey(unsigned u)
{
    char sz[33];
    snprintf(sz, sizeof(sz), "%08X%024X", 0xC0FFEE00u + u, u);
    return sz;
}
}  // namespace

TEST(FleetNginx, ReportsTheFleetFromARealAccessLog)
{
    ASSERT_TRUE(NginxServer::installed()) << "nginx is needed (scripts/test.sh installs it)";
    TempDir tDir;
    ASSERT_EQ(mkdir(tDir.file("pkg").c_str(), 0755), 0);
    writeFileBytes(tDir.file("pkg/up.sh"), "#!/bin/sh\n");
    chmod(tDir.file("pkg/up.sh").c_str(), 0755);
    const std::string sSite = tDir.file("site");
    ProcessResult t = admin({"publish", sSite, "--version", "2.0", "--from", tDir.file("pkg"), "--base-url",
                             "http://127.0.0.1:8080"});
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;

    NginxServer tServer(sSite);
    ASSERT_TRUE(tServer.ok()) << tServer.diagnostics();
    // Host u sends aReports[u] after its key; hosts 0..2 first ask without a report (first run).
    const std::vector<std::string> vsReports = {
        "&version=2.0&ip=127_0_0_1&osversion=Debian&lastoffer=2.0&laststatus=0",  // installed
        "&version=1.0&ip=127_0_0_1&osversion=Debian&lastoffer=2.0&laststatus=6",  // failed
        "&version=1.0&ip=127_0_0_1&osversion=Debian&lastoffer=2.0&laststatus=6",  // failed
        "&version=1.0&ip=127_0_0_1&osversion=Debian&lastoffer=&laststatus=8",     // refused
        "&version=1.0&ip=127_0_0_1&osversion=Debian%20GNU",                       // no report
    };
    std::vector<std::string> vsUrls;
    for (unsigned u = 0; u < 3; ++u)
        vsUrls.push_back("/pages/check/updateini.aspx?licensekey=" + std::string(kSecret) + "&orgkey=" + hostKey(u) +
                         "&version=1.0&ip=127_0_0_1&osversion=Debian");
    for (unsigned u = 0; u < vsReports.size(); ++u)
        vsUrls.push_back("/pages/check/updateini.aspx?licensekey=" + std::string(kSecret) + "&orgkey=" + hostKey(u) +
                         vsReports[u]);
    vsUrls.push_back("/pkg/2.0/up.tar.gz");  // not a check request
    unsigned uAnswer = 0;
    for (const std::string& sUrl : vsUrls) {
        // Each request gets a fresh file name: fetch resumes a file that is there.
        t = admin({"fetch", "--timeout", "5", tServer.url(sUrl), tDir.path(), "answer" + std::to_string(uAnswer++)});
        EXPECT_TRUE(t.iExitCode == 0 || sUrl.find("up.tar.gz") != std::string::npos) << sUrl << "\n" << t.sErr;
    }
    const std::string sLog = readFileBytes(tServer.accessLog());
    ASSERT_NE(sLog.find(kSecret), std::string::npos) << "the log holds the key, so the check below can fail";
    size_t uLines = 0;
    for (char c : sLog)
        uLines += c == '\n';
    ASSERT_EQ(uLines, vsUrls.size()) << sLog;

    const ProcessResult tJson = admin({"fleet", "--json", "--site", sSite, tServer.accessLog()});
    ASSERT_EQ(tJson.iExitCode, 0) << tJson.sErr;
    const ProcessResult tText = admin({"fleet", "--site", sSite, tServer.accessLog()});
    ASSERT_EQ(tText.iExitCode, 0) << tText.sErr;
    for (const ProcessResult* pt : {&tJson, &tText}) {
        EXPECT_EQ(pt->sOut.find(kSecret), std::string::npos) << pt->sOut;
        EXPECT_EQ(pt->sErr, "");
    }
    EXPECT_NE(tText.sOut.find("offer:     2.0 at 100 %: 5 eligible, 1 upgraded, 3 failed, 1 pending\n"),
              std::string::npos)
        << tText.sOut;

    // Python's json module reads the report and checks every count.
    const std::string sCheck =
        "import json,sys\n"
        "r=json.load(sys.stdin)\n"
        "want={'lines':9,'unreadable':0,'checks':8,'hosts':5,'silent':0,'no_report':1,\n"
        "      'versions':{'1.0':4,'2.0':1},\n"
        "      'outcomes':{'2.0':{'installed':1,'failed (status 6)':2},'':{'failed (status 8)':1}},\n"
        "      'offer':{'version':'2.0','phase':100,'eligible':5,'upgraded':1,'failed':3,'pending':1}}\n"
        "bad=[k for k in want if r.get(k)!=want[k]]\n"
        "assert r['first'] and r['first']<=r['last'] and r['last'].endswith('Z'), r\n"
        "assert len(r['files'])==1 and r['files'][0]['lines']==9 and r['files'][0]['cut'] is False, r['files']\n"
        "print('mismatch', bad, {k:r.get(k) for k in bad}) if bad else print('ok')\n";
    const ProcessResult tPy = runProcess({"/usr/bin/python3", "-c", sCheck}, tJson.sOut, {}, 30);
    EXPECT_EQ(tPy.iExitCode, 0) << tPy.sErr << tJson.sOut;
    EXPECT_EQ(tPy.sOut, "ok\n") << tJson.sOut;
}
