#include "tinyproxy.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kWaitStepMs = 50;
constexpr int kWaitSteps = 100;   // 5 s

bool connects(int iPort)
{
    struct sockaddr_in tAddr = {};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bOk = iFd >= 0 && connect(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0;
    if (iFd >= 0)
        close(iFd);
    return bOk;
}

int freePort()
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in tAddr = {};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(tAddr);
    int iPort = 0;
    if (iFd >= 0 && bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0 &&
        getsockname(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen) == 0)
        iPort = ntohs(tAddr.sin_port);
    if (iFd >= 0)
        close(iFd);
    return iPort;
}

}  // namespace

const char* TinyProxy::binary()
{
    const char* pch = getenv("ROVOZIZI_TINYPROXY");
    return pch && *pch ? pch : "/usr/bin/tinyproxy";
}

TinyProxy::TinyProxy(const std::string& sUser, const std::string& sPassword, int iConnectPort)
{
    for (int iTry = 0; iTry < 5 && m_pid < 0; ++iTry)
        start(freePort(), sUser, sPassword, iConnectPort);
}

TinyProxy::~TinyProxy()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < kWaitSteps; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        usleep(kWaitStepMs * 1000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

void TinyProxy::start(int iPort, const std::string& sUser, const std::string& sPassword, int iConnectPort)
{
    if (iPort <= 0)
        return;
    std::ofstream conf(m_tDir.file("tinyproxy.conf"));
    conf << "Port " << iPort << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\nAllow 127.0.0.1\n"
         << "BasicAuth " << sUser << " " << sPassword << "\nLogLevel Info\nDisableViaHeader Yes\n";
    if (iConnectPort > 0)
        conf << "ConnectPort " << iConnectPort << "\n";
    conf.close();
    const std::string sConf = m_tDir.file("tinyproxy.conf");
    const std::string sLog = m_tDir.file("tinyproxy.log");
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        int iOut = open(sLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (iOut >= 0) {
            dup2(iOut, 1);
            dup2(iOut, 2);
        }
        execl(binary(), "tinyproxy", "-d", "-c", sConf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < kWaitSteps; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;   // ended: most likely the port was taken meanwhile
        if (connects(iPort)) {
            m_pid = pid;
            m_iPort = iPort;
            return;
        }
        usleep(kWaitStepMs * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
