#include "http_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
constexpr size_t kMaxRequest = 64 * 1024;
constexpr int kRequestWaitMs = 5000;
constexpr int kStallMaxMs = 30000;
constexpr int kPollStepMs = 100;

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point tDeadline)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}
}  // namespace

std::string httpResponse(const std::string& sStatus, const std::vector<std::string>& vsHeaders,
                         const std::string& sBody, bool bContentLength)
{
    std::string s = "HTTP/1.1 " + sStatus + "\r\n";
    for (const auto& sLine : vsHeaders)
        s += sLine + "\r\n";
    if (bContentLength)
        s += "Content-Length: " + std::to_string(sBody.size()) + "\r\n";
    return s + "\r\n" + sBody;
}

HttpTestServer::HttpTestServer(const HttpReply& tReply, const std::string& sBindAddr)
    : HttpTestServer(Handler([tReply](const std::string&) { return tReply; }), sBindAddr)
{
}

HttpTestServer::HttpTestServer(const std::vector<HttpReply>& vtReplies, const std::string& sBindAddr)
    : HttpTestServer(Handler([this, vtReplies](const std::string&) {
                         size_t uConn = m_uServed++;
                         HttpReply tReply = vtReplies.empty() ? HttpReply{} : vtReplies[std::min(uConn, vtReplies.size() - 1)];
                         const std::string sPort = std::to_string(m_iPort.load());
                         for (size_t u = tReply.sBytes.find("$PORT"); u != std::string::npos;
                              u = tReply.sBytes.find("$PORT", u + sPort.size()))
                             tReply.sBytes.replace(u, 5, sPort);
                         return tReply;
                     }),
                     sBindAddr)
{
}

// A listening socket on a loopback address and an ephemeral port, or -1.
static int listenLoopback(const std::string& sAddr, int* piPort)
{
    struct sockaddr_storage tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    socklen_t uLen;
    auto* p4 = reinterpret_cast<struct sockaddr_in*>(&tAddr);
    auto* p6 = reinterpret_cast<struct sockaddr_in6*>(&tAddr);
    if (inet_pton(AF_INET, sAddr.c_str(), &p4->sin_addr) == 1 && (ntohl(p4->sin_addr.s_addr) >> 24) == 127) {
        p4->sin_family = AF_INET;
        uLen = sizeof(*p4);
    } else if (inet_pton(AF_INET6, sAddr.c_str(), &p6->sin6_addr) == 1 && IN6_IS_ADDR_LOOPBACK(&p6->sin6_addr)) {
        p6->sin6_family = AF_INET6;
        uLen = sizeof(*p6);
    } else {
        errno = EINVAL;
        return -1;
    }
    int iFd = socket(tAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0 || bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), uLen) != 0 || listen(iFd, 8) != 0 ||
        getsockname(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen) != 0) {
        if (iFd >= 0)
            close(iFd);
        return -1;
    }
    *piPort = ntohs(tAddr.ss_family == AF_INET ? p4->sin_port : p6->sin6_port);
    return iFd;
}

bool HttpTestServer::ipv6LoopbackAvailable()
{
    int iPort = 0;
    int iFd = listenLoopback("::1", &iPort);
    if (iFd < 0)
        return false;
    close(iFd);
    return true;
}

HttpTestServer::HttpTestServer(Handler fHandler, const std::string& sBindAddr)
    : m_fHandler(std::move(fHandler)), m_sAddr(sBindAddr)
{
    if (pipe2(m_aWake, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    int iPort = 0;
    int iFd = listenLoopback(m_sAddr, &iPort);
    if (iFd < 0) {
        ADD_FAILURE() << "test server cannot listen on " << m_sAddr << ": " << strerror(errno);
        return;
    }
    m_iListenFd = iFd;
    m_iPort = iPort;
    m_thread = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer()
{
    m_bStop = true;
    if (m_aWake[1] >= 0) {
        ssize_t iIgnored = write(m_aWake[1], "x", 1);
        (void)iIgnored;
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int iFd : {m_iListenFd.load(), m_aWake[0], m_aWake[1]})
        if (iFd >= 0)
            close(iFd);
}

std::string HttpTestServer::url(const std::string& sPath) const
{
    const std::string sHost = m_sAddr.find(':') != std::string::npos ? "[" + m_sAddr + "]" : m_sAddr;
    return "http://" + sHost + ":" + std::to_string(m_iPort) + sPath;
}

std::vector<std::string> HttpTestServer::requests() const
{
    std::lock_guard<std::mutex> tLock(m_mutex);
    return m_vsRequests;
}

std::vector<std::string> HttpTestServer::waitRequests(size_t uCount, int iWaitMs) const
{
    auto tDeadline = Clock::now() + std::chrono::milliseconds(iWaitMs);
    for (;;) {
        std::vector<std::string> vs = requests();
        if (vs.size() >= uCount || msLeft(tDeadline) == 0)
            return vs;
        usleep(10000);
    }
}

void HttpTestServer::serve()
{
    while (!stopping()) {
        struct pollfd aFds[2] = {{m_iListenFd, POLLIN, 0}, {m_aWake[0], POLLIN, 0}};
        if (poll(aFds, 2, kPollStepMs) <= 0 || !(aFds[0].revents & POLLIN))
            continue;
        int iConn = accept4(m_iListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (iConn < 0)
            continue;
        // Small pieces must leave as separate segments, not be merged by Nagle's algorithm.
        int iOne = 1;
        setsockopt(iConn, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        handle(iConn);
        close(iConn);
    }
}

void HttpTestServer::handle(int iConn)
{
    // The request: up to its blank line, bounded in size and time.
    std::string sRequest;
    auto tDeadline = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    while (sRequest.find("\r\n\r\n") == std::string::npos && sRequest.size() < kMaxRequest &&
           !stopping()) {
        int iWait = msLeft(tDeadline);
        if (iWait == 0)
            break;
        struct pollfd aFds[2] = {{iConn, POLLIN, 0}, {m_aWake[0], POLLIN, 0}};
        if (poll(aFds, 2, std::min(iWait, kPollStepMs)) <= 0 || !(aFds[0].revents & (POLLIN | POLLHUP)))
            continue;
        char aBuf[4096];
        ssize_t iRead = recv(iConn, aBuf, sizeof(aBuf), 0);
        if (iRead <= 0)
            break;
        sRequest.append(aBuf, static_cast<size_t>(iRead));
    }
    {
        std::lock_guard<std::mutex> tLock(m_mutex);
        m_vsRequests.push_back(sRequest);
    }
    HttpReply tReply = m_fHandler(sRequest);

    size_t uPiece = tReply.uPiece ? tReply.uPiece : tReply.sBytes.size();
    for (size_t uPos = 0, uLen = 0; uPos < tReply.sBytes.size() && !stopping(); uPos += uLen) {
        if (uPos > 0 && tReply.iPieceDelayMs > 0) {
            struct pollfd tWake = {m_aWake[0], POLLIN, 0};
            poll(&tWake, 1, tReply.iPieceDelayMs);
            if (stopping())
                return;
        }
        uLen = std::min(uPos == 0 && tReply.uFirstPiece ? tReply.uFirstPiece : uPiece,
                        tReply.sBytes.size() - uPos);
        if (tReply.uPiecedTo > 0)
            uLen = uPos < tReply.uPiecedTo ? std::min(uLen, tReply.uPiecedTo - uPos) : tReply.sBytes.size() - uPos;
        // A client that gave up early is part of some scenarios: stop sending quietly.
        size_t uDone = 0;
        while (uDone < uLen && !stopping()) {
            struct pollfd tPoll = {iConn, POLLOUT, 0};
            if (poll(&tPoll, 1, kPollStepMs) <= 0)
                continue;
            ssize_t iSent = send(iConn, tReply.sBytes.data() + uPos + uDone, uLen - uDone, MSG_NOSIGNAL);
            if (iSent <= 0)
                return;
            uDone += static_cast<size_t>(iSent);
        }
    }
    if (!tReply.bStall)
        return;
    auto tStallEnd = Clock::now() + std::chrono::milliseconds(kStallMaxMs);
    while (!stopping() && msLeft(tStallEnd) > 0) {
        struct pollfd aFds[2] = {{iConn, POLLIN, 0}, {m_aWake[0], POLLIN, 0}};
        if (poll(aFds, 2, kPollStepMs) <= 0 || !(aFds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char aBuf[512];
        if (recv(iConn, aBuf, sizeof(aBuf), 0) <= 0)
            return;
    }
}
