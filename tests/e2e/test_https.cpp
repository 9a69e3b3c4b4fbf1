// The download client and a whole update run over HTTPS, against nginx on loopback with
// certificates the openssl tool makes for the suite (tests/support/make_test_certs.sh), and
// against a TLS server of the test's own that ends a body with or without close_notify.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "envguard.h"
#include "httpdown.h"
#include "nginx.h"
#include "process.h"
#include "runsettings.h"
#include "tempdir.h"
#include "testbytes.h"
#include "tinyproxy.h"
#include "tlsconn.h"
#include "update_fixture.h"

namespace {

// The suite's certificates, made once.
class Certificates {
public:
    Certificates()
    {
        ProcessResult r = runProcess(
            {"/bin/bash", std::string(ROVOZIZI_SOURCE_DIR) + "/tests/support/make_test_certs.sh", m_tDir.path()}, "", {}, 120);
        m_bOk = r.iExitCode == 0;
        m_sDiagnostics = r.sOut + r.sErr;
    }
    bool ok() const { return m_bOk; }
    const std::string& diagnostics() const { return m_sDiagnostics; }
    std::string file(const std::string& sName) const { return m_tDir.file(sName); }
    NginxTls tls(const std::string& sName) const { return {file(sName + ".pem"), file(sName + ".key")}; }

private:
    TempDir m_tDir;
    bool m_bOk = false;
    std::string m_sDiagnostics;
};

class Https : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pCerts = new Certificates; }
    static void TearDownTestSuite()
    {
        delete s_pCerts;
        s_pCerts = nullptr;
    }
    void SetUp() override
    {
        if (!tlsAvailable())
            GTEST_SKIP() << "built without TLS";
        ASSERT_TRUE(NginxServer::installed()) << "nginx is needed (scripts/test.sh installs it)";
        ASSERT_TRUE(s_pCerts->ok()) << s_pCerts->diagnostics();
        for (const char* pch : {"http_proxy", "https_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
            m_tEnv.unset(pch);
        mkdir(m_tSite.file("pkg").c_str(), 0755);
        m_sPackage = randomBytes(300000, 24);
        writeFileBytes(m_tSite.file("pkg/up.tar.gz"), m_sPackage);
        setCaFile(s_pCerts->file("ca.pem"));
    }
    void TearDown() override { setRunSettings(defaultRunSettings()); }

    void setCaFile(const std::string& sCaFile)
    {
        RunSettings tSettings = defaultRunSettings();
        tSettings.sLogFile = m_tWork.file("run.log");
        tSettings.iNetTimeout = 5;
        tSettings.sCaFile = sCaFile;
        setRunSettings(tSettings);
    }
    int fetch(const std::string& sUrl, const std::string& sName = "up.tar.gz")
    {
        return downloadFile(sUrl.c_str(), sName.c_str(), m_tWork.path().c_str());
    }
    // The log written since the last call.
    std::string newLog()
    {
        const std::string sLog = readFileBytes(m_tWork.file("run.log"));
        std::string sNew = sLog.substr(std::min(m_uLogSeen, sLog.size()));
        m_uLogSeen = sLog.size();
        return sNew;
    }

    static Certificates* s_pCerts;
    TempDir m_tSite;
    TempDir m_tWork;
    EnvGuard m_tEnv;
    std::string m_sPackage;
    size_t m_uLogSeen = 0;
};

Certificates* Https::s_pCerts = nullptr;

// A good certificate, by address and by name: whole, resumed (206) and chunked (SSI) bodies.
TEST_F(Https, GoodCertificateWholeResumedAndChunked)
{
    const NginxTls tTls = s_pCerts->tls("good");
    NginxServer tNginx(m_tSite.path(), "127.0.0.1",
                       "        location /ssi/ { ssi on; ssi_types *; alias " + m_tSite.path() + "/pkg/; }\n", &tTls);
    ASSERT_TRUE(tNginx.ok()) << tNginx.diagnostics();
    const std::string sLocal = m_tWork.file("up.tar.gz");
    const std::string sPort = std::to_string(tNginx.port());

    EXPECT_EQ(fetch(tNginx.url("/pkg/up.tar.gz")), 0) << newLog();
    EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
    std::string sLog = newLog();
    EXPECT_NE(sLog.find("[Log]: TLS with 127.0.0.1: TLSv1.3 "), std::string::npos) << sLog;

    // By name, resumed: the request asks for the rest, nginx answers 206 over TLS.
    writeFileBytes(sLocal, m_sPackage.substr(0, 100000));
    EXPECT_EQ(fetch("https://localhost:" + sPort + "/pkg/up.tar.gz"), 0);
    EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
    sLog = newLog();
    EXPECT_NE(sLog.find("[Log]: TLS with localhost: TLSv1.3 "), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("[Log]: state = 206\n"), std::string::npos) << sLog;

    // Chunked: nginx's SSI output.
    unlink(sLocal.c_str());
    EXPECT_EQ(fetch(tNginx.url("/ssi/up.tar.gz")), 0);
    EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
    sLog = newLog();
    EXPECT_NE(sLog.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << sLog;

    // The system's store does not know the test CA: the same server is refused.
    setCaFile("");
    unlink(sLocal.c_str());
    EXPECT_EQ(fetch(tNginx.url("/pkg/up.tar.gz")), -1);
    EXPECT_FALSE(fileExists(sLocal));
    sLog = newLog();
    EXPECT_NE(sLog.find("[Log]: Certificate of 127.0.0.1 refused: unable to get local issuer certificate.\n"),
              std::string::npos)
        << sLog;
}

// Each certificate fault is refused with its reason, before a request is sent.
TEST_F(Https, RefusedCertificates)
{
    struct Row {
        const char* pchCert;
        const char* pchHost;
        const char* pchReason;
    };
    const Row aRows[] = {
        {"expired", "127.0.0.1", "certificate has expired"},
        {"future", "localhost", "certificate is not yet valid"},
        {"othername", "localhost", "hostname mismatch"},
        {"othername", "127.0.0.1", "IP address mismatch"},
        {"good", "[::1]", ""},   // the address check passes for ::1 (a control row)
        {"unknownca", "127.0.0.1", "unable to get local issuer certificate"},
        {"selfsigned", "localhost", "self-signed certificate"},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(std::string(r.pchCert) + " at " + r.pchHost);
        const NginxTls tTls = s_pCerts->tls(r.pchCert);
        const bool bIpv6 = std::string(r.pchHost) == "[::1]";
        NginxServer tNginx(m_tSite.path(), bIpv6 ? "::1" : "127.0.0.1", "", &tTls);
        ASSERT_TRUE(tNginx.ok()) << tNginx.diagnostics();
        const std::string sLocal = m_tWork.file("up.tar.gz");
        unlink(sLocal.c_str());
        const std::string sUrl = std::string("https://") + r.pchHost + ":" + std::to_string(tNginx.port()) + "/pkg/up.tar.gz";
        const bool bGood = *r.pchReason == '\0';
        EXPECT_EQ(fetch(sUrl), bGood ? 0 : -1);
        EXPECT_EQ(fileExists(sLocal), bGood);
        const std::string sLog = newLog();
        std::string sHost = r.pchHost;
        if (bIpv6)
            sHost = "::1";
        if (!bGood) {
            EXPECT_NE(sLog.find("[Log]: Certificate of " + sHost + " refused: " + r.pchReason + ".\n"), std::string::npos)
                << sLog;
            EXPECT_EQ(sLog.find("[Log]: Send request."), std::string::npos) << "no request after a refusal";
        }
    }
}

// http to https is followed; https to http is refused as a downgrade.
TEST_F(Https, RedirectsUpAndNotDown)
{
    const NginxTls tTls = s_pCerts->tls("good");
    NginxServer tPlain(m_tSite.path());
    ASSERT_TRUE(tPlain.ok()) << tPlain.diagnostics();
    NginxServer tSecure(m_tSite.path(), "127.0.0.1",
                        "        location = /down { return 302 " + tPlain.url("/pkg/up.tar.gz") + "; }\n", &tTls);
    ASSERT_TRUE(tSecure.ok()) << tSecure.diagnostics();
    NginxServer tUp(m_tSite.path(), "127.0.0.1",
                    "        location = /up { return 301 " + tSecure.url("/pkg/up.tar.gz") + "; }\n");
    ASSERT_TRUE(tUp.ok()) << tUp.diagnostics();
    const std::string sLocal = m_tWork.file("up.tar.gz");

    EXPECT_EQ(fetch(tUp.url("/up")), 0);
    EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
    std::string sLog = newLog();
    EXPECT_NE(sLog.find("[Log]: Redirect 1 to " + tSecure.url("/pkg/up.tar.gz") + "\n"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("[Log]: TLS with 127.0.0.1: "), std::string::npos) << sLog;

    // An https URL on a port that speaks plain HTTP: no handshake, no request.
    unlink(sLocal.c_str());
    EXPECT_EQ(fetch("https://127.0.0.1:" + std::to_string(tPlain.port()) + "/pkg/up.tar.gz"), -1);
    EXPECT_FALSE(fileExists(sLocal));
    sLog = newLog();
    EXPECT_NE(sLog.find("[Log]: TLS handshake with 127.0.0.1 failed: "), std::string::npos) << sLog;
    EXPECT_EQ(sLog.find("[Log]: Send request."), std::string::npos) << sLog;

    EXPECT_EQ(fetch(tSecure.url("/down")), -1);
    EXPECT_FALSE(fileExists(sLocal));
    sLog = newLog();
    EXPECT_NE(sLog.find("[Log]: Redirect to " + tPlain.url("/pkg/up.tar.gz") +
                        " refused: a downgrade from https to http.\n"),
              std::string::npos)
        << sLog;
}

// https_proxy: the client asks tinyproxy for a CONNECT tunnel with its credentials and speaks
// TLS through it to the origin, which the proxy cannot read; no_proxy goes around it.
TEST_F(Https, ThroughTinyproxyWithConnect)
{
    ASSERT_EQ(access(TinyProxy::binary(), X_OK), 0) << "tinyproxy is needed (scripts/test.sh installs it)";
    const NginxTls tTls = s_pCerts->tls("good");
    NginxServer tNginx(m_tSite.path(), "127.0.0.1", "", &tTls);
    ASSERT_TRUE(tNginx.ok()) << tNginx.diagnostics();
    TinyProxy tProxy("fetcher", "s3cret", tNginx.port());
    ASSERT_TRUE(tProxy.ok()) << tProxy.log();
    const std::string sLocal = m_tWork.file("up.tar.gz");
    const std::string sOrigin = "127.0.0.1:" + std::to_string(tNginx.port());

    // http_proxy is for http URLs only: an https download ignores it.
    m_tEnv.set("http_proxy", "http://127.0.0.1:1");
    m_tEnv.set("https_proxy", "http://fetcher:s3cret@127.0.0.1:" + std::to_string(tProxy.port()));
    EXPECT_EQ(fetch(tNginx.url("/pkg/up.tar.gz")), 0) << tProxy.log() << newLog();
    EXPECT_TRUE(readFileBytes(sLocal) == m_sPackage);
    EXPECT_NE(tProxy.log().find("CONNECT " + sOrigin + " HTTP/1.1"), std::string::npos) << tProxy.log();
    std::string sLog = newLog();
    EXPECT_NE(sLog.find("[Log]: Through the proxy 127.0.0.1 port " + std::to_string(tProxy.port()) + ".\n"),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("[Log]: TLS with 127.0.0.1: "), std::string::npos) << sLog;
    for (const char* pch : {"s3cret", "ZmV0Y2hlcjpzM2NyZXQ="})
        EXPECT_EQ(sLog.find(pch), std::string::npos) << pch;
    // nginx saw the request itself, in origin form: the tunnel carried it unread.
    EXPECT_NE(readFileBytes(tNginx.accessLog()).find("\"GET /pkg/up.tar.gz HTTP/1.1\" 200"), std::string::npos);

    // Wrong credentials: no tunnel, nothing fetched.
    m_tEnv.set("https_proxy", "http://fetcher:wrong@127.0.0.1:" + std::to_string(tProxy.port()));
    unlink(sLocal.c_str());
    EXPECT_EQ(fetch(tNginx.url("/pkg/up.tar.gz")), -1);
    EXPECT_FALSE(fileExists(sLocal));
    sLog = newLog();
    EXPECT_NE(sLog.find("[Log]: The proxy refused the tunnel: state 401.\n"), std::string::npos) << sLog;

    // no_proxy: straight to the origin.
    m_tEnv.set("no_proxy", "127.0.0.1");
    const size_t uProxyLog = tProxy.log().size();
    EXPECT_EQ(fetch(tNginx.url("/pkg/up.tar.gz")), 0);
    EXPECT_EQ(tProxy.log().find("CONNECT", uProxyLog), std::string::npos);
}

// A TLS server of the test's own, for one connection, ending it as eEnd says:
//   kCloseNotify  a header without a length, the body, close_notify, then the TCP close
//   kCut          the same without close_notify: the TCP close alone, as from a cut connection
//   kStallBody    the header and the body, then nothing while the connection stays open
//   kNoHeader     the handshake, then nothing
//   kNoHandshake  accepts the TCP connection and never answers the client's hello
// Whatever stays open is closed by the destructor, which the test reaches once the client
// has given up.
class ScriptedTlsServer {
public:
    enum class eEnd { kCloseNotify, kCut, kStallBody, kNoHeader, kNoHandshake };

    ScriptedTlsServer(const Certificates& tCerts, const std::string& sBody, eEnd eHow) : m_sBody(sBody), m_eEnd(eHow)
    {
        m_pCtx = SSL_CTX_new(TLS_server_method());
        if (!m_pCtx || SSL_CTX_use_certificate_chain_file(m_pCtx, tCerts.file("good.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_pCtx, tCerts.file("good.key").c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in tAddr = {};
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uLen = sizeof(tAddr);
        if (m_iListen < 0 || bind(m_iListen, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0 ||
            listen(m_iListen, 1) != 0 || getsockname(m_iListen, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen) != 0)
            return;
        m_iPort = ntohs(tAddr.sin_port);
        m_tThread = std::thread([this] { serveOne(); });
    }
    ~ScriptedTlsServer()
    {
        m_bStop = true;
        if (m_tThread.joinable())
            m_tThread.join();
        if (m_iListen >= 0)
            close(m_iListen);
        SSL_CTX_free(m_pCtx);
    }
    bool ok() const { return m_iPort > 0; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_iPort) + "/up.tar.gz"; }

private:
    // Waits in steps of 50 ms, at most 10 s, for fd to be readable or the server to stop.
    bool waitReadable(int iFd)
    {
        struct pollfd tPoll = {iFd, POLLIN, 0};
        for (int i = 0; i < 200 && !m_bStop; ++i)
            if (poll(&tPoll, 1, 50) > 0)
                return true;
        return false;
    }
    // Holds the connection open until the server stops (at most 10 s).
    void holdOpen()
    {
        for (int i = 0; i < 200 && !m_bStop; ++i)
            usleep(50 * 1000);
    }
    void serveOne()
    {
        if (!waitReadable(m_iListen))
            return;
        int iConn = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (iConn < 0)
            return;
        if (m_eEnd == eEnd::kNoHandshake) {
            holdOpen();
            close(iConn);
            return;
        }
        struct timeval tv = {10, 0};
        setsockopt(iConn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        SSL* pSsl = SSL_new(m_pCtx);
        SSL_set_fd(pSsl, iConn);
        if (SSL_accept(pSsl) == 1) {
            char aBuf[4096];
            std::string sRequest;
            while (sRequest.find("\r\n\r\n") == std::string::npos) {
                const int iRead = SSL_read(pSsl, aBuf, sizeof(aBuf));
                if (iRead <= 0)
                    break;
                sRequest.append(aBuf, static_cast<size_t>(iRead));
            }
            if (m_eEnd != eEnd::kNoHeader) {
                const std::string sAnswer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + m_sBody;
                SSL_write(pSsl, sAnswer.data(), static_cast<int>(sAnswer.size()));
            }
            if (m_eEnd == eEnd::kCloseNotify)
                SSL_shutdown(pSsl);
            if (m_eEnd == eEnd::kStallBody || m_eEnd == eEnd::kNoHeader)
                holdOpen();
        }
        SSL_free(pSsl);
        close(iConn);
    }

    std::string m_sBody;
    eEnd m_eEnd;
    SSL_CTX* m_pCtx = nullptr;
    int m_iListen = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_tThread;
};

// How a TLS answer ends decides the download: a close-delimited body ends only with
// close_notify (a bare TCP close is a cut body, cut back); a stalled body, a missing header and
// a handshake that never comes each end the download within the network time-out.
TEST_F(Https, HowTheServerEndsDecides)
{
    using eEnd = ScriptedTlsServer::eEnd;
    struct Row {
        eEnd eHow;
        int iResult;
        const char* pchLine;
    };
    const Row aRows[] = {
        {eEnd::kCloseNotify, 0, "[Log]: state = 200\n"},
        {eEnd::kCut, -1, "[Log]: TLS: the connection ended without close_notify.\n"},
        {eEnd::kStallBody, -1, "[Log]: Stalled: fewer than 1000 bytes per second over 2 s, after 5000 bytes.\n"},
        {eEnd::kNoHeader, -1, "[Log]: No whole response header within 2 s.\n"},
        {eEnd::kNoHandshake, -1, "[Log]: TLS handshake with 127.0.0.1 failed: no handshake within the time-out.\n"},
    };
    RunSettings tSettings = currentRunSettings();
    tSettings.iNetTimeout = 2;
    tSettings.iMinRate = 1000;
    setRunSettings(tSettings);
    const std::string sBody = randomBytes(5000, 24);
    const std::string sLocal = m_tWork.file("up.tar.gz");
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchLine);
        unlink(sLocal.c_str());
        ScriptedTlsServer tServer(*s_pCerts, sBody, r.eHow);
        ASSERT_TRUE(tServer.ok());
        EXPECT_EQ(fetch(tServer.url()), r.iResult);
        const std::string sLog = newLog();
        EXPECT_NE(sLog.find(r.pchLine), std::string::npos) << sLog;
        if (r.eHow == eEnd::kCloseNotify) {
            EXPECT_TRUE(readFileBytes(sLocal) == sBody);
        } else if (r.eHow == eEnd::kCut || r.eHow == eEnd::kStallBody) {
            EXPECT_NE(sLog.find("[Log]: Local file cut back to 0 bytes.\n"), std::string::npos) << sLog;
            EXPECT_EQ(readFileBytes(sLocal), "");
        }
    }
}

// A whole update run whose check request and package both go over HTTPS: it installs with a
// good certificate, and installs nothing when the host's certificate has expired.
TEST_F(Https, UpdateRunOverHttps)
{
    for (const char* pchCert : {"expired", "good"}) {
        SCOPED_TRACE(pchCert);
        TempDir tDir;
        mkdir(tDir.file("site").c_str(), 0755);
        const NginxTls tTls = s_pCerts->tls(pchCert);
        NginxServer tNginx(tDir.file("site"), "127.0.0.1", "", &tTls);
        ASSERT_TRUE(tNginx.ok()) << tNginx.diagnostics();
        ProcessResult r = publishUpSh(ROVOZIZI_ADMIN_PATH, tDir.path(), "#!/bin/sh\necho over-https > ../../installed\n",
                                      tNginx.url(""));
        ASSERT_EQ(r.iExitCode, 0) << r.sErr;

        RunSettings tSettings = runSettingsBelow(tDir.path(), tNginx.port());
        tSettings.sUpdateScheme = "https";
        tSettings.sCaFile = s_pCerts->file("ca.pem");
        ASSERT_EQ(writeGroupConf(tSettings, tDir.path(), "k-secret"), 0);
        const int iStatus = runGroup(tSettings, "p");
        const std::string sLog = readFileBytes(tSettings.sLogFile);
        const bool bGood = std::string(pchCert) == "good";
        EXPECT_EQ(iStatus, bGood ? 0 : 4) << sLog;
        EXPECT_EQ(fileExists(tDir.file("inst/update/installed")), bGood);
        EXPECT_NE(sLog.find("https://127.0.0.1:" + std::to_string(tNginx.port()) + "/pages/check/updateini.aspx?"),
                  std::string::npos);
        if (!bGood) {
            EXPECT_NE(sLog.find("[Log]: Certificate of 127.0.0.1 refused: certificate has expired.\n"),
                      std::string::npos)
                << sLog;
        }
        EXPECT_EQ(sLog.find("k-secret"), std::string::npos) << "the key is masked as over http";
    }
}

}  // namespace
