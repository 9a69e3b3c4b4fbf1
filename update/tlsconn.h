// TLS over a connected socket, through the system's OpenSSL: TLS 1.2 or later, the server's
// certificate verified against the system's CA store or the run settings' sCaFile, its name
// (SNI sent) or its IP address checked against the URL's host. There is no way to turn the
// verification off. A build without TLS (ROVOZIZI_TLS off) has the same calls, and
// tlsAvailable() says false; its connect always fails.
//
// The socket is made non-blocking by connect and stays so: every call here returns instead of
// waiting, and the caller waits on the socket for what pollEvents() names. OpenSSL writes
// with write(2): while a session lives (from connect to its destruction) SIGPIPE is ignored in
// the process, and the disposition found is put back when it ends (one download at a time).
#ifndef ROVOZIZI_TLSCONN_H
#define ROVOZIZI_TLSCONN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// True when this build speaks TLS.
bool tlsAvailable();

// What a receive or send that cannot go on yet returns.
constexpr long kTlsWouldBlock = -2;

class cTlsSession {
public:
    // The handshake over iFd (connected) with pchHost (a name: SNI and the name check; an IPv4
    // or IPv6 address text: the address check), waiting for the socket at most until
    // llDeadlineMs on the monotonic clock (0: no limit). The session, or nullptr with
    // *psReason set ("certificate has expired", "hostname mismatch", "no handshake within the
    // time-out", ...) and *pbCertificate true when the certificate was refused.
    static std::unique_ptr<cTlsSession> connect(int iFd, const char* pchHost, const std::string& sCaFile,
                                                std::int64_t llDeadlineMs, std::string* psReason,
                                                bool* pbCertificate);
    ~cTlsSession();
    cTlsSession(const cTlsSession&) = delete;
    cTlsSession& operator=(const cTlsSession&) = delete;

    // Decrypted bytes that have arrived, at most uWant: the count (> 0); 0 when the server
    // closed with close_notify; kTlsWouldBlock; -1 on an error, a close without close_notify
    // among them (lastError() says which).
    long receiveNow(char* pBuf, size_t uWant);
    // Sends at most uLen bytes: the count (> 0), kTlsWouldBlock, or -1 (lastError()).
    long sendNow(const char* pBuf, size_t uLen);
    // The poll events (POLLIN or POLLOUT) the last kTlsWouldBlock waits for.
    short pollEvents() const { return m_sWaitEvents; }
    const std::string& lastError() const { return m_sError; }
    // The protocol version and cipher agreed ("TLSv1.3 TLS_AES_256_GCM_SHA384").
    std::string description() const;

private:
    struct Impl;
    explicit cTlsSession(std::unique_ptr<Impl> pImpl);
    long result(int iRet, size_t uDone);

    std::unique_ptr<Impl> m_pImpl;
    short m_sWaitEvents = 0;
    std::string m_sError;
};

#endif
