// The download client against a real web server: nginx on loopback, serving a temporary site.
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.h"
#include "httpdown.h"
#include "nginx.h"
#include "process.h"
#include "runlog_records.h"
#include "runsettings.h"
#include "tempdir.h"

namespace {

// Three and a half MiB: several body pieces, and a size no power of two hides.
std::string package()
{
    std::string s(3 * 1024 * 1024 + 512 * 1024 + 17, '\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

class HttpNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(NginxServer::installed()) << "nginx is needed (scripts/test.sh installs it)";
        ASSERT_EQ(mkdir(m_tSite.file("pkg").c_str(), 0755), 0);
        writeFileBytes(m_tSite.file("pkg/up.tar.gz"), m_sPackage);
        RunSettings tSettings = defaultRunSettings();
        tSettings.sLogFile = m_tWork.file("run.log");
        tSettings.iNetTimeout = 2;
        setRunSettings(tSettings);
    }
    void TearDown() override { setRunSettings(defaultRunSettings()); }

    // The messages the task wrote since the last call, with their function names.
    std::vector<std::string> newMessages()
    {
        std::vector<RunLogRecord> v = readRunLog(m_tWork.file("run.log"));
        std::vector<std::string> vsOut;
        for (size_t i = m_uSeen; i < v.size(); ++i)
            vsOut.push_back(v[i].sFunction + "]" + v[i].sMessage);
        m_uSeen = v.size();
        return vsOut;
    }
    static bool has(const std::vector<std::string>& v, const std::string& s)
    {
        return std::find(v.begin(), v.end(), s) != v.end();
    }

    const std::string m_sPackage = package();
    TempDir m_tSite;
    TempDir m_tWork;
    size_t m_uSeen = 0;
};

// A whole download, a resume of a truncated copy (206), and the check of a complete copy (416).
TEST_F(HttpNginx, FullResumeAndComplete)
{
    NginxServer tNginx(m_tSite.path());
    ASSERT_TRUE(tNginx.ok());
    const std::string sUrl = tNginx.url("/pkg/up.tar.gz");
    const std::string sLocal = m_tWork.file("up.tar.gz");
    const std::string sDir = m_tWork.path();

    EXPECT_EQ(downloadFile(sUrl.c_str(), "", sDir.c_str()), 0) << tNginx.diagnostics();
    EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
    std::vector<std::string> vs = newMessages();
    EXPECT_TRUE(has(vs, "downloadFile][Log]: state = 200\n\n"));
    EXPECT_TRUE(has(vs, "downloadFile]End Task.\n\n"));

    writeFileBytes(sLocal, m_sPackage.substr(0, 1234567));
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", sDir.c_str()), 0);
    EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
    vs = newMessages();
    EXPECT_TRUE(has(vs, "downloadFile][Log]: state = 206\n\n"));
    EXPECT_FALSE(has(vs, "downloadFile][Log]: Range ignored by the server, the local file starts afresh.\n"));

    EXPECT_EQ(downloadFile(sUrl.c_str(), "", sDir.c_str()), 0);
    EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
    vs = newMessages();
    EXPECT_TRUE(has(vs, "downloadFile]download completed!\n"));
    EXPECT_FALSE(has(vs, "downloadFile][Log]: state = 416\n\n"));

    // One byte more than the resource: nginx's 416 names a total the local size is not.
    writeFileBytes(sLocal, m_sPackage + "x");
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", sDir.c_str()), -1);
    EXPECT_FALSE(fileExists(sLocal));
    EXPECT_TRUE(has(newMessages(), "downloadFile]remove the exist file, then download it again!\n"));

    EXPECT_EQ(downloadFile(tNginx.url("/pkg/missing.tar.gz").c_str(), "", sDir.c_str()), -1);
    EXPECT_TRUE(has(newMessages(), "downloadFile][Log]: Action is incompleted.\n"));
    EXPECT_FALSE(fileExists(m_tWork.file("missing.tar.gz")));
}

// Locations that make nginx answer in the framings and redirects other servers use. SSI
// output has no length known up front: nginx sends it chunked, or, with chunked transfer
// coding off, delimited by the close. The client never sends Accept-Encoding, so nothing is
// compressed. /host echoes the Host line the client sent.
const char kInteropLocations[] =
    "        location /ssi/ { ssi on; ssi_types *; alias SITE/pkg/; }\n"
    "        location /ssi-close/ { ssi on; ssi_types *; chunked_transfer_encoding off; alias SITE/pkg/; }\n"
    "        location = /r302 { return 302 /pkg/up.tar.gz; }\n"
    "        location = /r307 { return 307 http://$http_host/ssi/up.tar.gz; }\n"
    "        location = /loop { return 302 /loop; }\n"
    "        location = /host { default_type text/plain; return 200 \"$http_host\"; }\n"
    "        location = / { default_type text/plain; return 200 \"$request_uri\"; }\n";

std::string interopLocations(const std::string& sSite)
{
    std::string s = kInteropLocations;
    for (size_t u = s.find("SITE"); u != std::string::npos; u = s.find("SITE", u))
        s.replace(u, 4, sSite);
    return s;
}

// The response header the client logged for the last answer it took a body from.
std::string loggedResponse(const std::vector<std::string>& vs)
{
    for (auto it = vs.rbegin(); it != vs.rend(); ++it)
        if (it->rfind("downloadFile]RESPONSE:\n", 0) == 0)
            return *it;
    return "";
}

// nginx's chunked answers (SSI) and its close-delimited ones, whole and to a resume request.
TEST_F(HttpNginx, ChunkedAndCloseDelimited)
{
    NginxServer tNginx(m_tSite.path(), "127.0.0.1", interopLocations(m_tSite.path()));
    ASSERT_TRUE(tNginx.ok());
    const std::string sLocal = m_tWork.file("up.tar.gz");
    struct Row {
        const char* pchPath;
        bool bChunked;
    };
    for (const Row& r : {Row{"/ssi/up.tar.gz", true}, Row{"/ssi-close/up.tar.gz", false}}) {
        SCOPED_TRACE(r.pchPath);
        unlink(sLocal.c_str());
        EXPECT_EQ(downloadFile(tNginx.url(r.pchPath).c_str(), "", m_tWork.path().c_str()), 0) << tNginx.diagnostics();
        EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
        std::vector<std::string> vs = newMessages();
        const std::string sResponse = loggedResponse(vs);
        EXPECT_EQ(sResponse.find("Content-Length"), std::string::npos) << sResponse;
        EXPECT_EQ(sResponse.find("Transfer-Encoding: chunked\r\n") != std::string::npos, r.bChunked) << sResponse;
        EXPECT_EQ(sResponse.find("Connection: close\r\n") != std::string::npos, !r.bChunked) << sResponse;
        EXPECT_EQ(sResponse.find("Content-Encoding"), std::string::npos) << sResponse;

        // SSI output cannot be ranged: the whole file comes again, and replaces the copy.
        writeFileBytes(sLocal, m_sPackage.substr(0, 1234567));
        EXPECT_EQ(downloadFile(tNginx.url(r.pchPath).c_str(), "", m_tWork.path().c_str()), 0);
        EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
        vs = newMessages();
        EXPECT_TRUE(has(vs, "downloadFile][Log]: state = 200\n\n"));
        EXPECT_TRUE(has(vs, "downloadFile][Log]: Range ignored by the server, the local file starts afresh.\n"));
    }
}

// nginx's redirects: a relative Location made absolute by nginx, an absolute one, a loop.
TEST_F(HttpNginx, Redirects)
{
    NginxServer tNginx(m_tSite.path(), "127.0.0.1", interopLocations(m_tSite.path()));
    ASSERT_TRUE(tNginx.ok());
    const std::string sBase = tNginx.url("");
    EXPECT_EQ(downloadFile(tNginx.url("/r302").c_str(), "", m_tWork.path().c_str()), 0) << tNginx.diagnostics();
    // The local name is the first URL's.
    EXPECT_TRUE(readFileBytes(m_tWork.file("r302")) == m_sPackage);
    std::vector<std::string> vs = newMessages();
    EXPECT_TRUE(has(vs, "downloadFile][Log]: state = 302\n\n"));
    EXPECT_TRUE(has(vs, "downloadFile][Log]: Redirect 1 to " + sBase + "/pkg/up.tar.gz\n"));

    EXPECT_EQ(downloadFile(tNginx.url("/r307").c_str(), "", m_tWork.path().c_str()), 0);
    EXPECT_TRUE(readFileBytes(m_tWork.file("r307")) == m_sPackage);
    vs = newMessages();
    EXPECT_TRUE(has(vs, "downloadFile][Log]: Redirect 1 to " + sBase + "/ssi/up.tar.gz\n"));
    EXPECT_NE(loggedResponse(vs).find("Transfer-Encoding: chunked\r\n"), std::string::npos);

    EXPECT_EQ(downloadFile(tNginx.url("/loop").c_str(), "", m_tWork.path().c_str()), -1);
    vs = newMessages();
    EXPECT_TRUE(has(vs, "downloadFile][Log]: Redirect 5 to " + sBase + "/loop\n"));
    EXPECT_TRUE(has(vs, "downloadFile][Log]: Redirect to " + sBase + "/loop refused: more than 5 redirects.\n"));
    EXPECT_FALSE(fileExists(m_tWork.file("loop")));
}

// The Host line as nginx received it: with the port, and an IPv6 address in brackets.
TEST_F(HttpNginx, HostLineAndIpv6)
{
    NginxServer tNginx(m_tSite.path(), "127.0.0.1", interopLocations(m_tSite.path()));
    ASSERT_TRUE(tNginx.ok());
    EXPECT_EQ(downloadFile(tNginx.url("/host").c_str(), "", m_tWork.path().c_str()), 0);
    EXPECT_EQ(readFileBytes(m_tWork.file("host")), "127.0.0.1:" + std::to_string(tNginx.port()));
    // A query right behind the port: the path is empty, asked for as "/".
    EXPECT_EQ(downloadFile(tNginx.url("?x=1").c_str(), "root", m_tWork.path().c_str()), 0);
    EXPECT_EQ(readFileBytes(m_tWork.file("root")), "/?x=1");

    if (!HttpTestServer::ipv6LoopbackAvailable())
        GTEST_SKIP() << "this machine has no ::1 to listen on";
    NginxServer tNginx6(m_tSite.path(), "::1", interopLocations(m_tSite.path()));
    ASSERT_TRUE(tNginx6.ok());
    unlink(m_tWork.file("host").c_str());
    EXPECT_EQ(downloadFile(tNginx6.url("/host").c_str(), "", m_tWork.path().c_str()), 0) << tNginx6.diagnostics();
    EXPECT_EQ(readFileBytes(m_tWork.file("host")), "[::1]:" + std::to_string(tNginx6.port()));
    EXPECT_EQ(downloadFile(tNginx6.url("/ssi/up.tar.gz").c_str(), "", m_tWork.path().c_str()), 0);
    EXPECT_TRUE(readFileBytes(m_tWork.file("up.tar.gz")) == m_sPackage);
    EXPECT_TRUE(has(newMessages(), "downloadFile]Host:   ::1   Port: " + std::to_string(tNginx6.port()) + "\n\n"));
}

// The publisher's command: one download, the client's log on stderr, exit 0 or 1.
TEST_F(HttpNginx, AdminFetch)
{
    NginxServer tNginx(m_tSite.path());
    ASSERT_TRUE(tNginx.ok());
    const std::string sDir = m_tWork.path();

    ProcessResult r = runProcess({ROVOZIZI_ADMIN_PATH, "fetch", "--timeout", "2",
                                  tNginx.url("/pkg/up.tar.gz"), sDir, "copy.bin"}, "", {}, 60);
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
    EXPECT_NE(r.sErr.find("]Local Name:        copy.bin\n\n"), std::string::npos) << r.sErr;
    EXPECT_NE(r.sErr.find("[Log]: state = 200\n\n"), std::string::npos) << r.sErr;
    EXPECT_TRUE(readFileBytes(m_tWork.file("copy.bin")) == m_sPackage);

    const std::string sMissing = tNginx.url("/pkg/none?licensekey=K1&x=1");
    r = runProcess({ROVOZIZI_ADMIN_PATH, "fetch", "--log", m_tWork.file("fetch.log"), sMissing, sDir},
                   "", {}, 60);
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_EQ(r.sErr, "rovozizi-admin: download failed: " + tNginx.url("/pkg/none?licensekey=***&x=1") + "\n");
    std::string sLog = readFileBytes(m_tWork.file("fetch.log"));
    EXPECT_NE(sLog.find("[Log]: Action is incompleted.\n"), std::string::npos);
    EXPECT_EQ(sLog.find("K1"), std::string::npos);

    // NAME goes through the client's refusal: ".." would name DIR's parent.
    r = runProcess({ROVOZIZI_ADMIN_PATH, "fetch", "--log", m_tWork.file("refused.log"),
                    tNginx.url("/pkg/up.tar.gz"), sDir, ".."}, "", {}, 60);
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(readFileBytes(m_tWork.file("refused.log")).find("[Log]: Local name refused: \"..\".\n"),
              std::string::npos);
    EXPECT_TRUE(readFileBytes(m_tWork.file("copy.bin")) == m_sPackage);

    r = runProcess({ROVOZIZI_ADMIN_PATH, "fetch"}, "", {}, 60);
    EXPECT_EQ(r.iExitCode, 2);
}

}  // namespace
