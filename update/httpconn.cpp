/*
 * Opens, reads and writes the client's TCP connections, with or without a TLS session over them.
 * openSocket resolves the host, numerically first, then by name, then from the fallback table. It
 * tries each address under one shared deadline, using a nonblocking connect that poll bounds, and
 * hands back a blocking socket with its send and receive time-outs set. The stream functions send
 * to the session when one is present and to the bare socket otherwise. receiveNow and
 * waitForStream form the never-blocking primitive that readStream loops over under a deadline.
 */
#include "httpconn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "fdio.h"
#include "httplog.h"
#include "namelookup.h"
#include "runsettings.h"
#include "tlsconn.h"

namespace {

// The numeric address for a name that does not resolve, from the run settings' table; ""
// when the table gives none (the build's default: an unknown name is no connection).
std::string fallbackAddress(const char* host)
{
    const RunSettings& tSettings = currentRunSettings();
    // strstr makes these substring matches. sUpdateHost2 is checked first, so a name containing
    // both hosts gets sUpdateAddr2.
    if (!tSettings.sUpdateHost2.empty() && strstr(host, tSettings.sUpdateHost2.c_str()))
        return tSettings.sUpdateAddr2;
    if (!tSettings.sUpdateHost.empty() && strstr(host, tSettings.sUpdateHost.c_str()))
        return tSettings.sUpdateAddr;
    return tSettings.sUpdateAddr2;
}

enum class eConnect { kOk, kFailed, kTimedOut };

// Connects, waiting at most iTimeoutMs (below 0: as long as the system lets it).
eConnect connectBounded(int iSock, const struct sockaddr* pAddr, socklen_t uAddrLen, int iTimeoutMs)
{
    // A negative wait keeps the socket blocking, so only the system's own connect time-out
    // applies.
    if (iTimeoutMs < 0)
        return connect(iSock, pAddr, uAddrLen) == 0 ? eConnect::kOk : eConnect::kFailed;

    // The socket is made nonblocking only for this connect, so that poll can bound the wait.
    int iFlags = fcntl(iSock, F_GETFL);
    if (iFlags < 0 || fcntl(iSock, F_SETFL, iFlags | O_NONBLOCK) < 0)
        return eConnect::kFailed;
    eConnect eResult = connect(iSock, pAddr, uAddrLen) == 0 ? eConnect::kOk : eConnect::kFailed;
    // EINPROGRESS means the connect is under way; any other error leaves kFailed.
    if (eResult == eConnect::kFailed && errno == EINPROGRESS) {
        struct pollfd tPoll = {iSock, POLLOUT, 0};
        int iReady;
        do {
            iReady = poll(&tPoll, 1, iTimeoutMs);
        } while (iReady < 0 && errno == EINTR);
        int iError = 0;
        socklen_t uLen = sizeof(iError);
        // Being writable does not mean being connected: SO_ERROR tells whether the connect
        // succeeded. A poll error leaves kFailed.
        if (iReady == 0)
            eResult = eConnect::kTimedOut;
        else if (iReady > 0 && getsockopt(iSock, SOL_SOCKET, SO_ERROR, &iError, &uLen) == 0 && iError == 0)
            eResult = eConnect::kOk;
    }
    // The original flags are restored on every path, so the socket that is returned blocks. A
    // failed restore is reported as a failed connect.
    if (fcntl(iSock, F_SETFL, iFlags) < 0)
        return eConnect::kFailed;
    return eResult;
}

std::string addressText(const PeerAddress& tPeer)
{
    char szHost[NI_MAXHOST];
    // NI_NUMERICHOST avoids a reverse lookup; the text is only for the log line, so "?" is enough
    // on failure.
    if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&tPeer.tAddr), tPeer.uLen, szHost,
                    sizeof(szHost), nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return szHost;
}

// The addresses to try for host: the address itself, or every address of both families the
// name resolves to within the network time-out, or (bFallback, the name resolving to none)
// the fallback table's.
bool resolveHost(const char* host, int port, bool bFallback, std::vector<PeerAddress>* pvOut)
{
    const int iTimeout = currentRunSettings().iNetTimeout;
    // A time-out of 0, or one whose milliseconds would overflow int, is passed to the lookup as 0.
    const int iTimeoutMs = iTimeout > 0 && iTimeout < INT_MAX / 1000 ? iTimeout * 1000 : 0;
    // An address text parses here without the resolver, so it never waits on one.
    if (lookUpAddresses(host, port, AI_NUMERICHOST, 0, pvOut) == eLookup::kFound)
        return true;
    const eLookup eName = lookUpAddresses(host, port, 0, iTimeoutMs, pvOut);
    if (eName == eLookup::kFound)
        return true;
    if (eName == eLookup::kTimedOut)
        SOCKLOG("No answer from the name resolver within %d s\n", iTimeout);
    SOCKLOG("Error when try to get the host by name\n");
    // The fallback is tried only after both lookups found nothing, and only when the caller allows
    // it.
    const std::string sFallback = bFallback ? fallbackAddress(host) : "";
    if (sFallback.empty()) {
        SOCKLOG("No fallback address for this name\n");
        return false;
    }
    // The table's entry must be a numeric address; it is never looked up as a name.
    return lookUpAddresses(sFallback.c_str(), port, AI_NUMERICHOST, 0, pvOut) == eLookup::kFound;
}

}  // namespace

int openSocket(const char* host, int port, bool bFallback)
{
    std::vector<PeerAddress> vPeers;
    if (!resolveHost(host ? host : "", port, bFallback, &vPeers)) {
        SOCKLOG("Error when try to begin to connect\n");
        return -1;
    }
    const int iTimeout = currentRunSettings().iNetTimeout;
    // One deadline covers every address. With a time-out of 0, the deadline is unused because each
    // wait is -1.
    const int64_t llDeadline = monotonicMs() + static_cast<int64_t>(std::max(iTimeout, 0)) * 1000;
    for (size_t i = 0; i < vPeers.size(); ++i) {
        const PeerAddress& tPeer = vPeers[i];
        // TCP's protocol number is fixed; asking /etc/protocols for it would only add a way
        // to fail on hosts that lack the file.
        cFdGuard tSock(socket(tPeer.tAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        // Failing to create a socket ends the whole attempt, not just this address.
        if (tSock.get() < 0) {
            SOCKLOG("Error when try to get the protocol and create the socket\n");
            return -1;
        }
        SOCKLOG("succ get the protocol and create the socket\n");
        SOCKLOG("start to connect\n");
        // Every address gets its share of what is left of the one time-out.
        const int64_t llShare = (llDeadline - monotonicMs()) / static_cast<int64_t>(vPeers.size() - i);
        // With 10 s and 3 addresses, the first gets about 3333 ms. If it fails after 1000 ms, the
        // second gets 9000 / 2 = 4500 ms.
        const int iWaitMs = iTimeout > 0 ? static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(llShare, INT_MAX))) : -1;
        eConnect eResult = eConnect::kFailed;
        // The time-outs are set before connecting, so the returned socket already has them. If
        // setting them fails, this address counts as failed.
        if (setTimeout(tSock.get(), iTimeout, SO_RCVTIMEO) == 0 && setTimeout(tSock.get(), iTimeout, SO_SNDTIMEO) == 0)
            eResult = connectBounded(tSock.get(), reinterpret_cast<const struct sockaddr*>(&tPeer.tAddr), tPeer.uLen, iWaitMs);
        // release passes the descriptor to the caller; on every other path, the guard closes it.
        if (eResult == eConnect::kOk)
            return tSock.release();
        if (i + 1 < vPeers.size()) {
            SOCKLOG("Cannot connect to %s, trying the next address\n", addressText(tPeer).c_str());
            continue;
        }
        // The time-out is logged only for the last address; earlier ones log "trying the next
        // address".
        if (eResult == eConnect::kTimedOut)
            SOCKLOG("Time-out after %d s when try to connect\n", iTimeout);
        SOCKLOG("Error when try to begin to connect\n");
    }
    return -1;
}


int openSocket(const char* host, int port)
{
    return openSocket(host, port, true);
}

int readData(int sock_fd, char* buffer, int length)
{
    if (buffer == nullptr || length < 1)
        return -1;
    ssize_t iRead;
    do {
        iRead = recv(sock_fd, buffer, static_cast<size_t>(length), 0);
    } while (iRead < 0 && errno == EINTR);
    // When SO_RCVTIMEO expires, recv fails with EAGAIN or EWOULDBLOCK, so that failure is logged
    // as the time-out.
    if (iRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        RUNLOG("Time-out after %d s when try to receive data\n", currentRunSettings().iNetTimeout);
        return -1;
    }
    return iRead < 0 ? -1 : static_cast<int>(iRead);
}

int closeSocket(int sock_fd)
{
    return close(sock_fd);
}

ssize_t readn(int fd, void* vptr, size_t n)
{
    return readFull(fd, vptr, n);
}

int setTimeout(int sock_fd, int time, int type)
{
    if (type == SO_RCVTIMEO || type == SO_SNDTIMEO) {
        struct timeval tv;
        // A negative time becomes 0, which means no limit.
        tv.tv_sec = time > 0 ? time : 0;
        tv.tv_usec = 0;
        return setsockopt(sock_fd, SOL_SOCKET, type, &tv, sizeof(tv)) == 0 ? 0 : -1;
    }
    return setsockopt(sock_fd, SOL_SOCKET, type, &time, sizeof(time)) == 0 ? 0 : -1;
}

int sendRequest(const char* request, int sock_fd)
{
    if (request == nullptr)
        return -1;
    size_t uLen = strlen(request);
    size_t uSent = 0;
    while (uSent < uLen) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of SIGPIPE. A send of 0 bytes is
        // taken as failure so the loop cannot spin.
        ssize_t iSent = send(sock_fd, request + uSent, uLen - uSent, MSG_NOSIGNAL);
        if (iSent < 0 && errno == EINTR)
            continue;
        if (iSent <= 0)
            return -1;
        uSent += static_cast<size_t>(iSent);
    }
    return static_cast<int>(uSent);
}

int receiveNow(const HttpStream& tStream, char* pBuf, size_t uWant)
{
    // The session's would-block result is mapped to kStreamNothingYet, so callers treat TLS and
    // plain sockets alike.
    if (tStream.pTls) {
        const long lRead = tStream.pTls->receiveNow(pBuf, uWant);
        if (lRead == kTlsWouldBlock)
            return kStreamNothingYet;
        if (lRead < 0)
            RUNLOG("[Log]: TLS: %s.\n", tStream.pTls->lastError().c_str());
        return lRead < 0 ? -1 : static_cast<int>(lRead);
    }
    for (;;) {
        // MSG_DONTWAIT makes only this call nonblocking; the socket itself stays blocking for
        // readData.
        const ssize_t iRead = recv(tStream.iFd, pBuf, uWant, MSG_DONTWAIT);
        if (iRead >= 0)
            return static_cast<int>(iRead);
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? kStreamNothingYet : -1;
    }
}

void waitForStream(const HttpStream& tStream, int iWaitMs)
{
    // The session may need other readiness than POLLIN, so its events are used when it names any.
    // poll's result is ignored because the caller calls receiveNow again either way.
    const short sEvents = tStream.pTls && tStream.pTls->pollEvents() ? tStream.pTls->pollEvents() : POLLIN;
    struct pollfd tPoll = {tStream.iFd, sEvents, 0};
    poll(&tPoll, 1, iWaitMs);
}

int readStream(const HttpStream& tStream, char* pBuf, int iLength)
{
    if (!tStream.pTls)
        return readData(tStream.iFd, pBuf, iLength);
    if (pBuf == nullptr || iLength < 1)
        return -1;
    const int iTimeout = currentRunSettings().iNetTimeout;
    // The deadline is fixed before the loop, so all the waits together stay within iNetTimeout.
    const std::int64_t llDeadline = deadlineAfter(iTimeout);
    for (;;) {
        const int iRead = receiveNow(tStream, pBuf, static_cast<size_t>(iLength));
        if (iRead != kStreamNothingYet)
            return iRead;
        const int iWaitMs = msUntil(llDeadline);
        if (iWaitMs == 0) {
            RUNLOG("Time-out after %d s when try to receive data\n", iTimeout);
            return -1;
        }
        waitForStream(tStream, iWaitMs);
    }
}

int sendToStream(const HttpStream& tStream, const char* pchRequest)
{
    if (!tStream.pTls)
        return sendRequest(pchRequest, tStream.iFd);
    if (pchRequest == nullptr)
        return -1;
    const size_t uLen = strlen(pchRequest);
    const int iTimeout = currentRunSettings().iNetTimeout;
    size_t uSent = 0;
    while (uSent < uLen) {
        // Each wait has the time-out, as a plain send has it per call.
        const long lSent = tStream.pTls->sendNow(pchRequest + uSent, uLen - uSent);
        if (lSent > 0) {
            uSent += static_cast<size_t>(lSent);
            continue;
        }
        if (lSent != kTlsWouldBlock) {
            RUNLOG("[Log]: TLS: %s.\n", tStream.pTls->lastError().c_str());
            return -1;
        }
        struct pollfd tPoll = {tStream.iFd, tStream.pTls->pollEvents(), 0};
        // A fresh deadline is made for each wait. A poll error falls through to another send
        // attempt; only a time-out returns -1.
        if (poll(&tPoll, 1, msUntil(deadlineAfter(iTimeout))) == 0)
            return -1;
    }
    return static_cast<int>(uSent);
}
