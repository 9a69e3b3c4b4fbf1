#include "nginx.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"

namespace {
constexpr int kStartTries = 5;
constexpr int kWaitStepMs = 50;
constexpr int kWaitSteps = 100;   // 5 s

std::string nginxBinary()
{
    const char* pch = getenv("ROVOZIZI_NGINX");
    return pch && *pch ? pch : "/usr/sbin/nginx";
}

// A loopback address (127.0.0.0/8 or ::1) with port 0, and its length; 0 for any other text.
socklen_t loopbackAddress(const std::string& sAddr, struct sockaddr_storage* pAddr)
{
    memset(pAddr, 0, sizeof(*pAddr));
    auto* p4 = reinterpret_cast<struct sockaddr_in*>(pAddr);
    auto* p6 = reinterpret_cast<struct sockaddr_in6*>(pAddr);
    if (inet_pton(AF_INET, sAddr.c_str(), &p4->sin_addr) == 1 && (ntohl(p4->sin_addr.s_addr) >> 24) == 127) {
        p4->sin_family = AF_INET;
        return sizeof(*p4);
    }
    memset(pAddr, 0, sizeof(*pAddr));
    if (inet_pton(AF_INET6, sAddr.c_str(), &p6->sin6_addr) == 1 && IN6_IS_ADDR_LOOPBACK(&p6->sin6_addr)) {
        p6->sin6_family = AF_INET6;
        return sizeof(*p6);
    }
    return 0;
}

void setPort(struct sockaddr_storage* pAddr, int iPort)
{
    if (pAddr->ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(pAddr)->sin_port = htons(static_cast<uint16_t>(iPort));
    else
        reinterpret_cast<struct sockaddr_in6*>(pAddr)->sin6_port = htons(static_cast<uint16_t>(iPort));
}

int portOf(const struct sockaddr_storage& tAddr)
{
    return ntohs(tAddr.ss_family == AF_INET ? reinterpret_cast<const struct sockaddr_in*>(&tAddr)->sin_port
                                            : reinterpret_cast<const struct sockaddr_in6*>(&tAddr)->sin6_port);
}

// A port that was free a moment ago. Another process may take it before nginx binds it;
// the caller then tries again with another one.
int freePort(const std::string& sAddr)
{
    struct sockaddr_storage tAddr;
    socklen_t uLen = loopbackAddress(sAddr, &tAddr);
    if (uLen == 0)
        return 0;
    int iFd = socket(tAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int iPort = 0;
    if (iFd >= 0 && bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), uLen) == 0 &&
        getsockname(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen) == 0)
        iPort = portOf(tAddr);
    if (iFd >= 0)
        close(iFd);
    return iPort;
}

bool accepts(const std::string& sAddr, int iPort)
{
    struct sockaddr_storage tAddr;
    socklen_t uLen = loopbackAddress(sAddr, &tAddr);
    if (uLen == 0)
        return false;
    setPort(&tAddr, iPort);
    int iFd = socket(tAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bOk = iFd >= 0 && connect(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), uLen) == 0;
    if (iFd >= 0)
        close(iFd);
    return bOk;
}

std::string readAll(const std::string& sPath)
{
    std::ifstream in(sPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary-file directives of the modules this nginx was built with: a directive of a
// module built without is an error, and one left out points into a system directory.
std::string tempPathDirectives(const std::string& sPrefix)
{
    ProcessResult tRes = runProcess({nginxBinary(), "-V"}, "", {}, 10);
    std::string sBuild = tRes.sOut + tRes.sErr;
    std::string sOut = "    client_body_temp_path " + sPrefix + "/tmp_body;\n";
    for (const char* pchModule : {"proxy", "fastcgi", "uwsgi", "scgi"})
        if (sBuild.find(std::string("--without-http_") + pchModule + "_module") == std::string::npos)
            sOut += std::string("    ") + pchModule + "_temp_path " + sPrefix + "/tmp_" + pchModule + ";\n";
    return sOut;
}
}  // namespace

bool NginxServer::installed()
{
    return access(nginxBinary().c_str(), X_OK) == 0;
}

NginxServer::NginxServer(const std::string& sRoot, const std::string& sBindAddr, const std::string& sServerExtra,
                         const NginxTls* pTls)
    : m_sRoot(sRoot), m_sAddr(sBindAddr), m_sServerExtra(sServerExtra), m_tTls(pTls ? *pTls : NginxTls())
{
    struct sockaddr_storage tAddr;
    if (loopbackAddress(m_sAddr, &tAddr) == 0) {
        ADD_FAILURE() << "not a loopback address: " << m_sAddr;
        return;
    }
    for (int i = 0; i < kStartTries && !ok(); ++i)
        start(freePort(m_sAddr));
    if (!ok())
        ADD_FAILURE() << "nginx did not start:\n" << diagnostics();
}

NginxServer::~NginxServer()
{
    stop();
}

std::string NginxServer::url(const std::string& sPath) const
{
    const std::string sHost = m_sAddr.find(':') != std::string::npos ? "[" + m_sAddr + "]" : m_sAddr;
    return (m_tTls.sCertFile.empty() ? "http://" : "https://") + sHost + ":" + std::to_string(m_iPort) + sPath;
}

std::string NginxServer::diagnostics() const
{
    return readAll(m_tDir.file("error.log")) + readAll(m_tDir.file("console.log"));
}

bool NginxServer::start(int iPort)
{
    if (iPort <= 0)
        return false;
    const std::string sPrefix = m_tDir.path();
    std::ofstream conf(m_tDir.file("nginx.conf"));
    conf << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << (geteuid() == 0 ? "user root;\n" : "")
         << "pid " << sPrefix << "/nginx.pid;\n"
         << "error_log " << sPrefix << "/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "    access_log " << sPrefix << "/access.log;\n"
         << tempPathDirectives(sPrefix)
         << "    default_type application/octet-stream;\n"
         << "    sendfile on;\n"
         << "    server {\n"
         << "        listen " << (m_sAddr.find(':') != std::string::npos ? "[" + m_sAddr + "]" : m_sAddr) << ":"
         << iPort << (m_tTls.sCertFile.empty() ? "" : " ssl") << ";\n"
         << "        root " << m_sRoot << ";\n"
         << (m_tTls.sCertFile.empty() ? "" : "        ssl_certificate " + m_tTls.sCertFile + ";\n        ssl_certificate_key " +
                                                 m_tTls.sKeyFile + ";\n        ssl_protocols TLSv1.2 TLSv1.3;\n")
         << m_sServerExtra
         << "    }\n"
         << "}\n";
    conf.close();
    if (!conf)
        return false;

    std::string sBinary = nginxBinary();
    std::string sConf = m_tDir.file("nginx.conf");
    std::string sErrorLog = m_tDir.file("error.log");
    std::string sConsole = m_tDir.file("console.log");
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int iOut = open(sConsole.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (iOut >= 0) {
            dup2(iOut, 1);
            dup2(iOut, 2);
        }
        // -e: the error log before the configuration is read, so nothing goes to the system's.
        execl(sBinary.c_str(), "nginx", "-p", sPrefix.c_str(), "-c", sConf.c_str(), "-e",
              sErrorLog.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < kWaitSteps; ++i) {
        int iStatus = 0;
        if (waitpid(pid, &iStatus, WNOHANG) == pid)
            return false;   // ended: most likely the port was taken meanwhile
        if (accepts(m_sAddr, iPort)) {
            m_pid = pid;
            m_iPort = iPort;
            return true;
        }
        usleep(kWaitStepMs * 1000);
    }
    m_pid = pid;
    stop();
    return false;
}

void NginxServer::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < kWaitSteps; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        usleep(kWaitStepMs * 1000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}
