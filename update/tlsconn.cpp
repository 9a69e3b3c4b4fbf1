#include "tlsconn.h"

#include <poll.h>

#if ROVOZIZI_WITH_TLS

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "monoclock.h"

namespace {

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a peer that has gone:
// while a session lives, SIGPIPE is ignored, and the disposition found is put back after.
class cSigpipeIgnored {
public:
    cSigpipeIgnored()
    {
        struct sigaction tIgnore = {};
        tIgnore.sa_handler = SIG_IGN;
        sigemptyset(&tIgnore.sa_mask);
        m_bSaved = sigaction(SIGPIPE, &tIgnore, &m_tOld) == 0;
    }
    ~cSigpipeIgnored()
    {
        if (m_bSaved)
            sigaction(SIGPIPE, &m_tOld, nullptr);
    }
    cSigpipeIgnored(const cSigpipeIgnored&) = delete;
    cSigpipeIgnored& operator=(const cSigpipeIgnored&) = delete;

private:
    struct sigaction m_tOld = {};
    bool m_bSaved = false;
};

bool isAddressText(const char* pchHost)
{
    unsigned char aAddr[16];
    return inet_pton(AF_INET, pchHost, aAddr) == 1 || inet_pton(AF_INET6, pchHost, aAddr) == 1;
}

// The first OpenSSL error queued, as text, the queue emptied; sFallback when there is none.
std::string takeErrors(const std::string& sFallback)
{
    unsigned long ulFirst = ERR_get_error();
    ERR_clear_error();
    if (ulFirst == 0)
        return sFallback;
    const char* pchReason = ERR_reason_error_string(ulFirst);
    return pchReason ? pchReason : "error " + std::to_string(ulFirst);
}

struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};

// A client context: TLS 1.2 or later, the peer verified against sCaFile, or the system's store
// when it is empty. nullptr, with *psReason, when it cannot be made.
SSL_CTX* newClientContext(const std::string& sCaFile, std::string* psReason)
{
    std::unique_ptr<SSL_CTX, SslCtxFree> pCtx(SSL_CTX_new(TLS_client_method()));
    if (!pCtx) {
        *psReason = takeErrors("no TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(pCtx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(pCtx.get(), SSL_VERIFY_PEER, nullptr);
    const int iLoaded = sCaFile.empty() ? SSL_CTX_set_default_verify_paths(pCtx.get())
                                        : SSL_CTX_load_verify_locations(pCtx.get(), sCaFile.c_str(), nullptr);
    if (iLoaded != 1) {
        *psReason = "the CA certificates cannot be read (" + takeErrors("no certificates") + ")";
        return nullptr;
    }
    return pCtx.release();
}

// Puts the session on the socket (made non-blocking) and names the host the certificate must
// be for: a name (sent as SNI too) or an address. False, with *psReason, when it cannot.
bool bindSession(SSL* pSsl, int iFd, const char* pchHost, std::string* psReason)
{
    bool bSet = SSL_set_fd(pSsl, iFd) == 1;
    if (isAddressText(pchHost)) {
        bSet = bSet && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pSsl), pchHost) == 1;
    } else {
        SSL_set_hostflags(pSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        bSet = bSet && SSL_set1_host(pSsl, pchHost) == 1 && SSL_set_tlsext_host_name(pSsl, pchHost) == 1;
    }
    const int iFlags = fcntl(iFd, F_GETFL);
    if (!bSet || iFlags < 0 || fcntl(iFd, F_SETFL, iFlags | O_NONBLOCK) < 0) {
        *psReason = takeErrors("the session cannot be set up");
        return false;
    }
    return true;
}

// Why a handshake step that neither finished nor waits failed: the certificate's fault when
// verification refused it (*pbCertificate set), else the connection's or OpenSSL's.
std::string handshakeFailure(SSL* pSsl, int iError, int iErrno, bool* pbCertificate)
{
    const long lVerify = SSL_get_verify_result(pSsl);
    if (lVerify != X509_V_OK) {
        *pbCertificate = true;
        ERR_clear_error();
        return X509_verify_cert_error_string(lVerify);
    }
    if (iError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return iErrno == 0 ? "the server closed the connection" : strerror(iErrno);
    return takeErrors("handshake failed");
}

// The handshake, waiting on the socket for what each step asks until llDeadlineMs (0: no
// limit). False, with *psReason, when it fails or the time runs out.
bool handshake(SSL* pSsl, int iFd, std::int64_t llDeadlineMs, std::string* psReason, bool* pbCertificate)
{
    for (;;) {
        errno = 0;
        const int iRet = SSL_connect(pSsl);
        if (iRet == 1)
            return true;
        const int iErrno = errno;
        const int iError = SSL_get_error(pSsl, iRet);
        if (iError != SSL_ERROR_WANT_READ && iError != SSL_ERROR_WANT_WRITE) {
            *psReason = handshakeFailure(pSsl, iError, iErrno, pbCertificate);
            return false;
        }
        const int iWaitMs = msUntil(llDeadlineMs);
        if (iWaitMs == 0) {
            *psReason = "no handshake within the time-out";
            return false;
        }
        struct pollfd tPoll = {iFd, static_cast<short>(iError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&tPoll, 1, iWaitMs);
    }
}

}  // namespace

struct cTlsSession::Impl {
    cSigpipeIgnored tSigpipe;   // first in, last out: covers the session's whole life
    std::unique_ptr<SSL_CTX, SslCtxFree> pCtx;
    std::unique_ptr<SSL, SslFree> pSsl;
};

bool tlsAvailable()
{
    return true;
}

cTlsSession::cTlsSession(std::unique_ptr<Impl> pImpl) : m_pImpl(std::move(pImpl)) {}

cTlsSession::~cTlsSession()
{
    // No close_notify is sent: the client never reuses or half-closes a connection, and a
    // shutdown could wait on a server that is gone.
}

std::unique_ptr<cTlsSession> cTlsSession::connect(int iFd, const char* pchHost, const std::string& sCaFile,
                                                  std::int64_t llDeadlineMs, std::string* psReason,
                                                  bool* pbCertificate)
{
    *pbCertificate = false;
    ERR_clear_error();
    auto pImpl = std::make_unique<Impl>();
    pImpl->pCtx.reset(newClientContext(sCaFile, psReason));
    if (!pImpl->pCtx)
        return nullptr;
    pImpl->pSsl.reset(SSL_new(pImpl->pCtx.get()));
    if (!pImpl->pSsl) {
        *psReason = takeErrors("no TLS session");
        return nullptr;
    }
    if (!bindSession(pImpl->pSsl.get(), iFd, pchHost, psReason) ||
        !handshake(pImpl->pSsl.get(), iFd, llDeadlineMs, psReason, pbCertificate))
        return nullptr;
    return std::unique_ptr<cTlsSession>(new cTlsSession(std::move(pImpl)));
}

long cTlsSession::result(int iRet, size_t uDone)
{
    if (iRet == 1)
        return static_cast<long>(uDone);
    SSL* pSsl = m_pImpl->pSsl.get();
    const int iError = SSL_get_error(pSsl, iRet);
    if (iError == SSL_ERROR_WANT_READ || iError == SSL_ERROR_WANT_WRITE) {
        m_sWaitEvents = iError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        ERR_clear_error();
        return kTlsWouldBlock;
    }
    if (iError == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return 0;
    }
    const int iErrno = errno;
    const unsigned long ulError = ERR_peek_error();
    if (iError == SSL_ERROR_SYSCALL && ulError == 0)
        m_sError = iErrno == 0 ? "the connection ended without close_notify" : strerror(iErrno);
    else if (ERR_GET_LIB(ulError) == ERR_LIB_SSL && ERR_GET_REASON(ulError) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        m_sError = "the connection ended without close_notify";
    else
        m_sError = takeErrors("TLS error");
    ERR_clear_error();
    return -1;
}

long cTlsSession::receiveNow(char* pBuf, size_t uWant)
{
    size_t uGot = 0;
    ERR_clear_error();
    errno = 0;
    const int iRet = SSL_read_ex(m_pImpl->pSsl.get(), pBuf, uWant, &uGot);
    return result(iRet, uGot);
}

long cTlsSession::sendNow(const char* pBuf, size_t uLen)
{
    size_t uSent = 0;
    ERR_clear_error();
    errno = 0;
    const int iRet = SSL_write_ex(m_pImpl->pSsl.get(), pBuf, uLen, &uSent);
    return result(iRet, uSent);
}

std::string cTlsSession::description() const
{
    SSL* pSsl = m_pImpl->pSsl.get();
    const char* pchCipher = SSL_get_cipher_name(pSsl);
    return std::string(SSL_get_version(pSsl)) + " " + (pchCipher ? pchCipher : "?");
}

#else  // built without TLS

struct cTlsSession::Impl {};

bool tlsAvailable()
{
    return false;
}

cTlsSession::cTlsSession(std::unique_ptr<Impl> pImpl) : m_pImpl(std::move(pImpl)) {}
cTlsSession::~cTlsSession() = default;

std::unique_ptr<cTlsSession> cTlsSession::connect(int, const char*, const std::string&, std::int64_t,
                                                  std::string* psReason, bool* pbCertificate)
{
    *pbCertificate = false;
    *psReason = "this build has no TLS";
    return nullptr;
}

long cTlsSession::result(int, size_t)
{
    return -1;
}

long cTlsSession::receiveNow(char*, size_t)
{
    return -1;
}

long cTlsSession::sendNow(const char*, size_t)
{
    return -1;
}

std::string cTlsSession::description() const
{
    return "";
}

#endif
