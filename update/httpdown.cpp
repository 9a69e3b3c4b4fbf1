#include "httpdown.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "decimal.h"
#include "fdio.h"
#include "httpbody.h"
#include "httpconn.h"
#include "httplog.h"
#include "httpmessage.h"
#include "httpproxy.h"
#include "httpurl.h"
#include "localfile.h"
#include "runsettings.h"
#include "tlsconn.h"
#include "versioncheck.h"

namespace {

constexpr unsigned int kUrlBufSize = 2048;
constexpr unsigned int kRequestBufSize = 4096;
// A response header block of up to 64 KiB: servers send large cookies and security headers.
constexpr unsigned int kResponseBufSize = 64 * 1024 + 1;
constexpr unsigned int kContentRangeBufSize = 64;
constexpr unsigned int kCheckLengthBufSize = 64;
constexpr const char kDefaultSaveName[] = "content.log";
constexpr int kMaxRedirects = 5;
constexpr int kMaxInterimAnswers = 10;

// One download call: where the file goes, the URL of the current hop, and its answer.
struct DownloadTask {
    uint64_t ullLimit = 0;
    bool bExactSize = false;  // the resource has exactly ullLimit bytes
    ProxyEnv tProxyEnv;
    char szFullPath[kUrlBufSize] = {0};
    bool bUrlNamesNoFile = false;
    std::string sUrl;
    char szHost[kUrlBufSize] = {0};
    char szPath[kUrlBufSize] = {0};
    int iPort = kHttpDefaultPort;
    bool bTls = false;        // the current hop's URL is https://
    bool bProxied = false;    // the request goes to a proxy as such (plain HTTP only)
    std::string sProxyAuth;   // a secret: the request, never a line
    std::optional<cFdGuard> tSock;
    std::unique_ptr<cTlsSession> pTls;   // over tSock for https, ended before it
    char szResponse[kResponseBufSize] = {0};
    int iState = 0;
    int64_t llRange = 0;      // the Range start of the request; 0: none
    cDownloadObserver* pObserver = nullptr;
};

HttpStream stream(const DownloadTask& t)
{
    return HttpStream{t.tSock ? t.tSock->get() : -1, t.pTls.get()};
}

void closeConnection(DownloadTask& t)
{
    t.pTls.reset();
    t.tSock.reset();
}

void logTaskDescription(const char* url, const char* pchReName, const char* pSaveDir)
{
    TASKLOG("++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++\n");
    TASKLOG("+++Task Description...\n");
    TASKLOG("Download:          %s\n\n", shown(url).c_str());
    TASKLOG("Local Location:    %s\n\n", pSaveDir ? shown(pSaveDir).c_str() : "(null)");
    TASKLOG("Local Name:        %s\n\n", shown(pchReName).c_str());
}

// Host, port and request path of url into the task (the file name into szUrlFileName, for
// the first URL). 0, or -1 (logged).
int analyseUrl(DownloadTask& t, const char* url, char* szUrlFileName)
{
    if (getHost(url, t.szHost, sizeof(t.szHost)) != 0) {
        TASKLOG("getHost error!");
        return -1;
    }
    if (getFilePath(url, t.szPath, sizeof(t.szPath)) != 0) {
        TASKLOG("getFilePath error!");
        return -1;
    }
    if (szUrlFileName)
        getFileName(url, szUrlFileName, kUrlBufSize);
    t.bTls = isHttpsUrl(url);
    if (t.bTls && !tlsAvailable()) {
        TASKLOG("[Log]: HTTPS is not supported by this build.\n");
        return -1;
    }
    t.iPort = urlPort(url);
    t.sUrl = url;
    TASKLOG("Host:   %s   Port: %d\n\n", shown(t.szHost).c_str(), t.iPort);
    TASKLOG("Object: %s\n\n", shown(t.szPath).c_str());
    if (szUrlFileName)
        TASKLOG("OriFileName:   %s\n\n", shown(szUrlFileName).c_str());
    return 0;
}

// The local file's full path into the task. 0, or -1 (logged).
int localPath(DownloadTask& t, const char* pchReName, const char* pSaveDir, const char* szUrlFileName)
{
    const char* pchSaveName = *pchReName ? pchReName : (*szUrlFileName ? szUrlFileName : kDefaultSaveName);
    if (isRefusedLocalName(pchSaveName)) {
        TASKLOG("[Log]: Local name refused: \"%s\".\n", shown(pchSaveName).c_str());
        return -1;
    }
    int iPathLen;
    if (pSaveDir && *pSaveDir) {
        bool bSlash = pSaveDir[strlen(pSaveDir) - 1] == '/';
        iPathLen = snprintf(t.szFullPath, sizeof(t.szFullPath), bSlash ? "%s%s" : "%s/%s", pSaveDir, pchSaveName);
    } else {
        iPathLen = snprintf(t.szFullPath, sizeof(t.szFullPath), "./%s", pchSaveName);
    }
    // A cut path would name another file, possibly a complete-looking one.
    if (iPathLen < 0 || static_cast<size_t>(iPathLen) >= sizeof(t.szFullPath)) {
        TASKLOG("[Log]: Local path too long.\n");
        return -1;
    }
    t.bUrlNamesNoFile = *szUrlFileName == '\0';
    return 0;
}

// Asks the proxy on iSock for a tunnel to the current hop's host (RFC 9110 section 9.3.6), so
// that TLS runs end to end through it. True when the proxy answered 2xx; false logged.
bool openTunnel(DownloadTask& t, int iSock, const std::string& sProxyAuth)
{
    const std::string sAuthority = hostLine(t.szHost, t.iPort, -1);
    if (hasControlChar(sAuthority) || hasControlChar(sProxyAuth))
        return false;
    std::string sRequest = "CONNECT " + sAuthority + " HTTP/1.1\r\nHost: " + sAuthority + "\r\n";
    if (!sProxyAuth.empty())
        sRequest += "Proxy-Authorization: " + sProxyAuth + "\r\n";
    sRequest += "\r\n";
    if (sendRequest(sRequest.c_str(), iSock) < 0) {
        TASKLOG("[Log]: The proxy took no tunnel request.\n");
        return false;
    }
    const int iLimit = currentRunSettings().iNetTimeout;
    const HttpStream tProxy{iSock, nullptr};
    const bool bHeader =
        getResponseHeader(tProxy, t.szResponse, sizeof(t.szResponse), deadlineAfter(iLimit), iLimit) == 0;
    const int iState = bHeader ? getHostState(t.szResponse) : 0;
    if (iState < 200 || iState > 299) {
        TASKLOG("[Log]: The proxy refused the tunnel: state %d.\n", iState);
        return false;
    }
    return true;
}

// The connection for the current hop: to the proxy that the environment names for its host
// (http_proxy for http, https_proxy for https), or to the host. The descriptor, or -1 (logged).
int openConnection(DownloadTask& t)
{
    t.bProxied = false;
    t.sProxyAuth.clear();
    const std::string& sProxyUrl = t.bTls ? t.tProxyEnv.sHttpsProxy : t.tProxyEnv.sHttpProxy;
    if (sProxyUrl.empty() || proxyBypassed(t.tProxyEnv.sNoProxy, t.szHost))
        return openSocket(t.szHost, t.iPort, true);
    ProxyTarget tProxy;
    if (parseProxyUrl(sProxyUrl, &tProxy) != 0) {
        // The value may hold a password: it is not shown.
        TASKLOG("[Log]: %s is not an http:// proxy URL.\n", t.bTls ? "https_proxy" : "http_proxy");
        return -1;
    }
    TASKLOG("[Log]: Through the proxy %s port %d.\n", shown(tProxy.sHost.c_str()).c_str(), tProxy.iPort);
    if (!t.bTls) {
        t.bProxied = true;
        t.sProxyAuth = tProxy.sAuthorization;
        return openSocket(tProxy.sHost.c_str(), tProxy.iPort, false);
    }
    cFdGuard tSock(openSocket(tProxy.sHost.c_str(), tProxy.iPort, false));
    if (tSock.get() < 0 || !openTunnel(t, tSock.get(), tProxy.sAuthorization))
        return -1;
    return tSock.release();
}

// The TLS handshake for an https hop, over the task's socket. 0, or -1 (logged).
int startTls(DownloadTask& t)
{
    std::string sReason;
    bool bCertificate = false;
    const RunSettings& tSettings = currentRunSettings();
    t.pTls = cTlsSession::connect(t.tSock->get(), t.szHost, tSettings.sCaFile, deadlineAfter(tSettings.iNetTimeout),
                                  &sReason, &bCertificate);
    if (!t.pTls) {
        if (bCertificate)
            TASKLOG("[Log]: Certificate of %s refused: %s.\n", shown(t.szHost).c_str(), sReason.c_str());
        else
            TASKLOG("[Log]: TLS handshake with %s failed: %s.\n", shown(t.szHost).c_str(), sReason.c_str());
        return -1;
    }
    TASKLOG("[Log]: TLS with %s: %s.\n", shown(t.szHost).c_str(), t.pTls->description().c_str());
    return 0;
}

// Reads response headers until one is final: interim 1xx answers (RFC 9110 section 15.2) are
// skipped, a 101 is final (nothing asked to switch protocols). All of them share the one
// time limit of the response header. False when none arrived whole.
bool readFinalHeader(DownloadTask& t)
{
    const int iLimit = currentRunSettings().iNetTimeout;
    const int64_t llDeadline = deadlineAfter(iLimit);
    for (int iInterim = 0;; ++iInterim) {
        if (getResponseHeader(stream(t), t.szResponse, sizeof(t.szResponse), llDeadline, iLimit) != 0)
            return false;
        const int iState = getHostState(t.szResponse);
        if (iState < 100 || iState > 199 || iState == 101)
            return true;
        if (iInterim >= kMaxInterimAnswers) {
            TASKLOG("[Log]: More than %d interim answers.\n", kMaxInterimAnswers);
            return false;
        }
        TASKLOG("[Log]: Interim answer %d skipped.\n", iState);
    }
}

// Connects, sends the request for the current hop and reads its answer's header into the
// task. 0, or -1 (logged; the task has ended).
int exchange(DownloadTask& t, bool bFirstHop)
{
    TASKLOG("[Log]: openSocket connection.\n");
    closeConnection(t);
    const int iSock = openConnection(t);
    if (iSock >= 0)
        t.tSock.emplace(iSock);
    if (iSock < 0 || (t.bTls && startTls(t) != 0)) {
        TASKLOG("[Log]: Error Occurs when open a connection\n");
        TASKLOG("End Task\n");
        return -1;
    }
    TASKLOG("[Log]: Generate http request header.\n");
    if (bFirstHop && t.bUrlNamesNoFile) {
        removeLocalFile(t.szFullPath);
        if (t.pObserver)
            t.pObserver->restart();
    }
    const std::string sHostLine = hostLine(t.szHost, t.iPort, t.bTls ? kHttpsDefaultPort : kHttpDefaultPort);
    // A proxy is asked for the absolute URL (RFC 9112 section 3.2.2).
    const std::string sTarget = t.bProxied ? "http://" + sHostLine + t.szPath : std::string(t.szPath);
    char szRequest[kRequestBufSize];
    t.llRange = localFileSize(t.szFullPath);
    if (genHttpHeader(sHostLine.c_str(), sTarget.c_str(), t.szFullPath, t.llRange, t.sProxyAuth, szRequest,
                      sizeof(szRequest)) != 0) {
        TASKLOG("genHttpHeader error");
        return -1;
    }
    TASKLOG("[Log]: Send request.\n");
    int iSent = sendToStream(stream(t), szRequest);
    if (iSent < 0) {
        TASKLOG("[Log]: Status: %d\n\n", iSent);
        return -1;
    }
    TASKLOG("[Log]: Get response header.\n");
    // A header cut off by its room, its time or the connection is no answer to act on.
    const bool bWhole = readFinalHeader(t);
    TASKLOG("[Log]: Check server state.\n");
    t.iState = bWhole ? getHostState(t.szResponse) : 0;
    return 0;
}

bool isFollowedRedirect(int iState)
{
    return iState == 301 || iState == 302 || iState == 303 || iState == 307 || iState == 308;
}

// After an answer: 0 when it is not a redirect to follow; 1 when the task now holds the next
// hop's URL; -1 when the redirect is refused (logged; the task has ended).
int redirectStep(DownloadTask& t, int iHop)
{
    const std::vector<std::string> vsLocation = fieldValues(t.szResponse, "Location");
    if (!isFollowedRedirect(t.iState) || vsLocation.empty() || vsLocation[0].empty())
        return 0;
    TASKLOG("[Log]: state = %d\n\n", t.iState);
    std::string sNext;
    resolveReference(t.sUrl.c_str(), vsLocation[0].c_str(), &sNext);
    const bool bNextTls = startsWithNoCase(sNext.c_str(), "https://", 8);
    const char* pchRefusal = nullptr;
    if (iHop >= kMaxRedirects)
        pchRefusal = "more than 5 redirects";
    else if (startsWithNoCase(sNext.c_str(), "https:", 6) && !tlsAvailable())
        pchRefusal = "HTTPS is not supported";
    else if (!bNextTls && !startsWithNoCase(sNext.c_str(), "http://", 7))
        pchRefusal = tlsAvailable() ? "only http:// and https:// are followed" : "only http:// is followed";
    else if (t.bTls && !bNextTls)
        pchRefusal = "a downgrade from https to http";
    if (pchRefusal) {
        TASKLOG("[Log]: Redirect to %s refused: %s.\n", shownOutside(sNext).c_str(), pchRefusal);
        TASKLOG("End Task.\n\n");
        return -1;
    }
    TASKLOG("[Log]: Redirect %d to %s\n", iHop + 1, shownOutside(sNext).c_str());
    return analyseUrl(t, sNext.c_str(), nullptr) == 0 ? 1 : -1;
}

// A 206 is the rest of the local file only when a Range was asked for and its Content-Range
// starts where the local file ends. True when accepted; false logged.
bool partialAccepted(const DownloadTask& t)
{
    const std::vector<std::string> vsRange = fieldValues(t.szResponse, "Content-Range");
    const char* pchWhy = nullptr;
    if (t.llRange <= 0)
        pchWhy = "no range was asked for";
    else if (vsRange.empty())
        pchWhy = "no Content-Range";
    if (pchWhy == nullptr) {
        const std::string sStart = "bytes " + std::to_string(t.llRange) + "-";
        const std::string& sRange = vsRange[0];
        if (sRange.size() > sStart.size() && startsWithNoCase(sRange.c_str(), sStart.c_str(), sStart.size()) &&
            sRange[sStart.size()] >= '0' && sRange[sStart.size()] <= '9')
            return true;
        TASKLOG("[Log]: Partial answer refused: Content-Range \"%s\" does not start at %" PRId64 ".\n",
                shownOutside(sRange).c_str(), t.llRange);
        return false;
    }
    TASKLOG("[Log]: Partial answer refused: %s.\n", pchWhy);
    return false;
}


// With a known size, the answer's own word on the resource's total: a Content-Length of a
// whole answer, or the total of a Content-Range. True when it agrees or says nothing.
bool sizeAgrees(const DownloadTask& t, const BodyFraming& tFraming)
{
    if (!t.bExactSize)
        return true;
    if (t.iState != 206) {
        if (tFraming.eKind != eBodyKind::kLength || static_cast<uint64_t>(tFraming.llLength) == t.ullLimit)
            return true;
        TASKLOG("[Log]: Refused: the answer has %" PRId64 " bytes, the resource %" PRIu64 ".\n",
                tFraming.llLength, t.ullLimit);
        return false;
    }
    const std::vector<std::string> vsRange = fieldValues(t.szResponse, "Content-Range");
    const size_t uSlash = vsRange.empty() ? std::string::npos : vsRange[0].rfind('/');
    if (uSlash == std::string::npos || vsRange[0].compare(uSlash + 1, std::string::npos, "*") == 0)
        return true;
    std::uint64_t ullTotal = 0;
    const std::string sTotal = vsRange[0].substr(uSlash + 1);
    if (parseDecimal(sTotal, UINT64_MAX, &ullTotal) && ullTotal == t.ullLimit)
        return true;
    TASKLOG("[Log]: Refused: Content-Range \"%s\" does not name the resource's %" PRIu64 " bytes.\n",
            shownOutside(vsRange[0]).c_str(), t.ullLimit);
    return false;
}

// With a known size, a body that ended before it is not the resource. Its bytes stay for a
// resume: they are a prefix within the size.
int checkWholeSize(const DownloadTask& t)
{
    if (!t.bExactSize)
        return 0;
    struct stat st;
    const bool bStat = lstat(t.szFullPath, &st) == 0;
    if (bStat && static_cast<uint64_t>(st.st_size) == t.ullLimit)
        return 0;
    TASKLOG("[Log]: The local file has %lld bytes, not the resource's %" PRIu64 ".\n",
            bStat ? static_cast<long long>(st.st_size) : -1LL, t.ullLimit);
    return kDownloadWrongSize;
}

// A 2xx answer: its body into the local file.
int receiveAnswer(DownloadTask& t)
{
    TASKLOG("[Log]: state = %d\n\n", t.iState);
    TASKLOG("RESPONSE:\n%s\n\n", outsideText(t.szResponse).c_str());
    BodyFraming tFraming;
    if ((t.iState == 206 && !partialAccepted(t)) || !bodyFraming(t.szResponse, t.iState, &tFraming)) {
        TASKLOG("End Task.\n\n");
        return -1;
    }
    if (!sizeAgrees(t, tFraming)) {
        TASKLOG("End Task.\n\n");
        return kDownloadWrongSize;
    }
    // The whole resource follows; appending it behind the local bytes would spoil them.
    const bool bAfresh = t.llRange > 0 && t.iState == 200;
    if (bAfresh)
        TASKLOG("[Log]: Range ignored by the server, the local file starts afresh.\n");
    int iResult = performDownload(stream(t), tFraming, t.szFullPath, t.ullLimit, bAfresh, t.pObserver);
    closeConnection(t);
    if (iResult == 0)
        iResult = checkWholeSize(t);
    TASKLOG("End Task.\n\n");
    return iResult;
}

// A 416: nothing is left to send. The local file is complete when the server's total equals
// its size (and, with a known size, that size); otherwise it is removed, so that the next
// call starts afresh.
int checkComplete(DownloadTask& t)
{
    cFdGuard tFile(open(t.szFullPath, O_RDONLY | kLocalOpenFlags));
    struct stat st;
    if (tFile.get() >= 0 && fstat(tFile.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        char szContentRange[kContentRangeBufSize];
        char szCheckLength[kCheckLengthBufSize];
        getField(t.szResponse, "Content-Range", szContentRange, sizeof(szContentRange));
        snprintf(szCheckLength, sizeof(szCheckLength), "*/%" PRId64, static_cast<int64_t>(st.st_size));
        const bool bSizeKnownOk = !t.bExactSize || static_cast<uint64_t>(st.st_size) == t.ullLimit;
        if (rangeNamesTotal(szContentRange, szCheckLength) && bSizeKnownOk) {
            TASKLOG("download completed!\n");
            return 0;
        }
    }
    TASKLOG("request error!\n");
    TASKLOG("remove the exist file, then download it again!\n");
    removeLocalFile(t.szFullPath);
    if (t.pObserver)
        t.pObserver->restart();
    return -1;
}

// The final answer, by its status class.
int finishAnswer(DownloadTask& t)
{
    if (t.iState >= 200 && t.iState <= 299)
        return receiveAnswer(t);
    if (t.iState == 416)
        return checkComplete(t);
    TASKLOG("[Log]: state = %d\n\n", t.iState);
    if (t.iState >= 300 && t.iState <= 399) {
        TASKLOG("[Log]: Redirect, more actions are needed.\n");
    } else if (t.iState >= 400 && t.iState <= 499) {
        TASKLOG("[Log]: Action is incompleted.\n");
    } else if (t.iState >= 100 && t.iState <= 199) {
        TASKLOG("[Log]: Information received.\n");
        TASKLOG("\n+++End Task.\n\n");
        return -1;
    } else {
        TASKLOG("[Log]: Server error.\n");
    }
    TASKLOG("End Task.\n\n");
    return -1;
}

int downloadFile(const char* url, const char* pReName, const char* pSaveDir, uint64_t ullLimit,
                 cDownloadObserver* pObserver, bool bExactSize)
{
    if (url == nullptr)
        url = "";
    const char* pchReName = pReName ? pReName : "";
    logTaskDescription(url, pchReName, pSaveDir);
    TASKLOG("\nAnalyse the url...\n");
    DownloadTask t;
    t.ullLimit = ullLimit;
    t.bExactSize = bExactSize;
    t.pObserver = pObserver;
    char szUrlFileName[kUrlBufSize] = {0};
    if (analyseUrl(t, url, szUrlFileName) != 0 || localPath(t, pchReName, pSaveDir, szUrlFileName) != 0)
        return -1;
    TASKLOG("\nBegin download...\n");
    t.tProxyEnv = proxyEnvFromEnvironment();
    for (int iHop = 0;; ++iHop) {
        if (exchange(t, iHop == 0) != 0)
            return -1;
        const int iFollow = redirectStep(t, iHop);
        if (iFollow < 0)
            return -1;
        if (iFollow == 0)
            break;
    }
    return finishAnswer(t);
}

}  // namespace

int downloadFileWithin(const char* url, const char* pReName, const char* pSaveDir, std::uint64_t ullMaxBytes,
                       cDownloadObserver* pObserver)
{
    return downloadFile(url, pReName, pSaveDir, ullMaxBytes, pObserver, false);
}

int downloadFileExact(const char* url, const char* pReName, const char* pSaveDir, std::uint64_t ullSize,
                      cDownloadObserver* pObserver)
{
    return downloadFile(url, pReName, pSaveDir, ullSize, pObserver, true);
}

int downloadFile(const char* url, const char* pReName, const char* pSaveDir)
{
    return downloadFileWithin(url, pReName, pSaveDir, currentRunSettings().ullMaxDownload);
}
