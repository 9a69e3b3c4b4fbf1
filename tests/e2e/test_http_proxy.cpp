// The download client through a real forwarding proxy: tinyproxy on loopback, in the
// foreground, with a configuration and log of its own and Basic authentication, in front of
// the scripted server as the origin.
#include <algorithm>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "envguard.h"
#include "http_server.h"
#include "httpdown.h"
#include "runlog_records.h"
#include "runsettings.h"
#include "tempdir.h"
#include "testbytes.h"
#include "tinyproxy.h"

namespace {

class HttpProxyInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(TinyProxy::binary(), X_OK), 0) << "tinyproxy is needed (scripts/test.sh installs it)";
        RunSettings tSettings = defaultRunSettings();
        tSettings.sLogFile = m_tWork.file("run.log");
        tSettings.iNetTimeout = 5;
        setRunSettings(tSettings);
        for (const char* pch : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            m_tEnv.unset(pch);
    }
    void TearDown() override { setRunSettings(defaultRunSettings()); }

    TempDir m_tWork;
    EnvGuard m_tEnv;
};

// The client asks tinyproxy for the absolute URL with its credentials; tinyproxy forwards a
// plain request to the origin, which never sees them; no_proxy goes around the proxy; wrong
// credentials are the proxy's 407.
TEST_F(HttpProxyInterop, Tinyproxy)
{
    TinyProxy tProxy("fetcher", "s3cret");
    ASSERT_TRUE(tProxy.ok()) << tProxy.log();
    const std::string sBody = randomBytes(300000, 24);
    HttpTestServer tOrigin(HttpReply{httpResponse("200 OK", {}, sBody)});
    ASSERT_TRUE(tOrigin.ok());
    const std::string sUrl = tOrigin.url("/pkg/up.tar.gz");
    const std::string sProxyHost = "127.0.0.1:" + std::to_string(tProxy.port());

    m_tEnv.set("http_proxy", "http://fetcher:s3cret@" + sProxyHost);
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", m_tWork.path().c_str()), 0) << tProxy.log();
    EXPECT_TRUE(readFileBytes(m_tWork.file("up.tar.gz")) == sBody);
    // The request line tinyproxy received, as it logs it.
    EXPECT_NE(tProxy.log().find("]: Request (file descriptor "), std::string::npos) << tProxy.log();
    EXPECT_NE(tProxy.log().find("): GET " + sUrl + " HTTP/1.1\n"), std::string::npos) << tProxy.log();
    ASSERT_EQ(tOrigin.requests().size(), 1u);
    const std::string sForwarded = tOrigin.requests()[0];
    EXPECT_EQ(sForwarded.rfind("GET /pkg/up.tar.gz HTTP/1.", 0), 0u) << sForwarded;
    for (const char* pch : {"Proxy-Authorization", "Basic", "ZmV0Y2hlcjpzM2NyZXQ=", "s3cret"})
        EXPECT_EQ(sForwarded.find(pch), std::string::npos) << pch << " in\n" << sForwarded;
    const std::string sLog = readFileBytes(m_tWork.file("run.log"));
    EXPECT_NE(sLog.find("[Log]: Through the proxy 127.0.0.1 port " + std::to_string(tProxy.port()) + ".\n"),
              std::string::npos);
    for (const char* pch : {"s3cret", "ZmV0Y2hlcjpzM2NyZXQ=", "Proxy-Authorization"})
        EXPECT_EQ(sLog.find(pch), std::string::npos) << pch;

    // no_proxy: straight to the origin, with the origin-form request line.
    m_tEnv.set("no_proxy", "localhost, 127.0.0.1");
    unlink(m_tWork.file("up.tar.gz").c_str());
    const size_t uProxyLog = tProxy.log().size();
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", m_tWork.path().c_str()), 0);
    ASSERT_EQ(tOrigin.requests().size(), 2u);
    EXPECT_EQ(tOrigin.requests()[1].rfind("GET /pkg/up.tar.gz HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(tOrigin.port()) + "\r\n", 0), 0u);
    EXPECT_EQ(tProxy.log().find("Request (file descriptor", uProxyLog), std::string::npos);

    // Wrong credentials: tinyproxy refuses (this version with 401, not 407), nothing reaches
    // the origin.
    m_tEnv.set("no_proxy", "");
    m_tEnv.set("http_proxy", "http://fetcher:wrong@" + sProxyHost);
    unlink(m_tWork.file("up.tar.gz").c_str());
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", m_tWork.path().c_str()), -1);
    EXPECT_EQ(tOrigin.requests().size(), 2u);
    EXPECT_NE(readFileBytes(m_tWork.file("run.log")).find("[Log]: state = 401\n\n"), std::string::npos)
        << readFileBytes(m_tWork.file("run.log")).substr(sLog.size());
    EXPECT_FALSE(fileExists(m_tWork.file("up.tar.gz")));
}

}  // namespace
