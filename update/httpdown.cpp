#include "httpdown.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <utility>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "decimal.h"
#include "fdio.h"
#include "hexcode.h"
#include "httpproxy.h"
#include "namelookup.h"
#include "runlog.h"
#include "versioncheck.h"
#include "runsettings.h"

// The steps of a call write their lines under the name of the call a caller made, whichever
// helper carries the step: the lines read as the download task's, the body's, the connection's.
#define TASKLOG(...) runLog(__FILE__, __LINE__, "downloadFile", __VA_ARGS__)
#define BODYLOG(...) runLog(__FILE__, __LINE__, "performDownload", __VA_ARGS__)
#define SOCKLOG(...) runLog(__FILE__, __LINE__, "openSocket", __VA_ARGS__)

namespace {

constexpr unsigned int kUrlBufSize = 2048;
constexpr unsigned int kRequestBufSize = 4096;
constexpr unsigned int kResponseBufSize = 4096;
constexpr unsigned int kContentRangeBufSize = 64;
constexpr unsigned int kCheckLengthBufSize = 64;
constexpr size_t kPortTextRoom = 5;
constexpr int kDefaultPort = 80;
constexpr size_t kBodyChunk = 102400;
constexpr const char kDefaultSaveName[] = "content.log";
constexpr int kMaxRedirects = 5;
constexpr int kMaxInterimAnswers = 10;
constexpr size_t kMaxChunkSizeLine = 1024;
constexpr size_t kMaxTrailers = 4096;

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when pchText starts with the uLen characters of pchPrefix, in any case. Stops at the
// text's NUL, so it never reads past the text.
bool startsWithNoCase(const char* pchText, const char* pchPrefix, size_t uLen)
{
    for (size_t i = 0; i < uLen; ++i)
        if (pchText[i] == '\0' || lowerAscii(pchText[i]) != lowerAscii(pchPrefix[i]))
            return false;
    return true;
}

bool equalNoCase(const std::string& sA, const char* pchB)
{
    return sA.size() == strlen(pchB) && startsWithNoCase(sA.c_str(), pchB, sA.size());
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

const char* hostStart(const char* url)
{
    const char* pch = strstr(url, "//");
    return pch ? pch + 2 : url;
}

// The host behind a host start: its first character, its length (0: none, or a bracket
// that does not close before a '/' or is followed by anything but ':', '/' or the end), and
// where the text behind it (":port", the path) starts. A bracketed host (an IPv6 address) is
// given without its brackets.
struct HostSpan {
    const char* pch;
    size_t uLen;
    const char* pchAfter;
};

HostSpan hostSpan(const char* pchStart)
{
    if (*pchStart != '[') {
        size_t uLen = strcspn(pchStart, "/:");
        return {pchStart, uLen, pchStart + uLen};
    }
    const HostSpan tNone = {pchStart, 0, pchStart + strcspn(pchStart, "/")};
    size_t uInside = strcspn(pchStart + 1, "]/");
    const char* pchClose = pchStart + 1 + uInside;
    if (*pchClose != ']' || uInside == 0)
        return tNone;
    if (pchClose[1] != ':' && pchClose[1] != '/' && pchClose[1] != '\0')
        return tNone;
    return {pchStart + 1, uInside, pchClose + 1};
}

// Reads a number the way "%d" does from at most uLen characters: leading white space, an
// optional sign, then digits.
bool readSmallInt(const char* pch, size_t uLen, int* piValue)
{
    size_t i = 0;
    while (i < uLen && (pch[i] == ' ' || (pch[i] >= '\t' && pch[i] <= '\r')))
        ++i;
    bool bNegative = false;
    if (i < uLen && (pch[i] == '+' || pch[i] == '-')) {
        bNegative = pch[i] == '-';
        ++i;
    }
    std::uint64_t ullValue = 0;
    if (readLeadingDecimal(pch + i, uLen - i, INT_MAX, &ullValue) == 0)
        return false;
    *piValue = bNegative ? -static_cast<int>(ullValue) : static_cast<int>(ullValue);
    return true;
}

// The decimal number of the digits at pch; a number beyond the 64-bit range saturates so that
// the download limit refuses it rather than wrapping it into a small size.
int64_t readDecimal(const char* pch, size_t uLen)
{
    std::uint64_t ullValue = 0;
    readLeadingDecimal(pch, uLen, INT64_MAX, &ullValue);
    return static_cast<int64_t>(ullValue);
}

// The leading decimal number of a Content-Length text given to performDownload; a sign or no
// digit gives 0 (a body of no bytes).
int64_t readContentLength(const char* pchText)
{
    return readDecimal(pchText, strlen(pchText));
}

// Every open of the local file: a symbolic link planted in its place is not followed, and
// a FIFO planted there does not hold the open (or the download) for ever.
constexpr int kLocalOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Size of a regular file, 0 for anything else or when it cannot be opened.
int64_t localFileSize(const char* pchPath)
{
    cFdGuard tFd(open(pchPath, O_RDONLY | kLocalOpenFlags));
    struct stat st;
    if (tFd.get() < 0 || fstat(tFd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<int64_t>(st.st_size);
}

// The download owns one regular file and nothing else: a directory or a link in its place is
// left alone (the open that follows then refuses it).
void removeLocalFile(const char* pchPath)
{
    struct stat st;
    if (lstat(pchPath, &st) == 0 && S_ISREG(st.st_mode))
        unlink(pchPath);
}

// "." and ".." would make the local path name a directory, and a removal of "the local
// file" would then reach the directory itself or its parent.
bool isRefusedLocalName(const char* pchName)
{
    return *pchName == '\0' || strcmp(pchName, ".") == 0 || strcmp(pchName, "..") == 0;
}

// A URL, a part of one, or a local path as a line may show it.
std::string shown(const char* pchText)
{
    return maskSecret(maskLicenseKey(pchText ? pchText : ""));
}

// The same for a text the server sent (a Location, a field value).
std::string shownOutside(const std::string& sText)
{
    return outsideText(maskLicenseKey(sText));
}

// The Host line's value for a host and port: an IPv6 address in brackets, the port behind a
// ':' unless it is 80.
std::string hostLine(const char* pchHost, int iPort)
{
    std::string s = strchr(pchHost, ':') ? "[" + std::string(pchHost) + "]" : std::string(pchHost);
    const int iWirePort = static_cast<int>(static_cast<unsigned int>(iPort) & 0xFFFFu);
    if (iWirePort != kDefaultPort)
        s += ":" + std::to_string(iWirePort);
    return s;
}

int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The stall rule of a body: at each whole second t >= W from the start, the bytes received in
// the last W seconds must reach iMinRate * W. Only the counts at the seconds where the count
// changed are kept, and only as far back as one window, so memory stays small however long
// the body runs.
class cRateWatch {
public:
    cRateWatch(int iWindowSec, int iMinRate)
        : m_llStartMs(monotonicMs()), m_iWindowSec(iWindowSec), m_iMinRate(iMinRate)
    {
        m_dqSamples.emplace_back(0, 0);
    }
    bool on() const { return m_iWindowSec > 0 && m_iMinRate > 0; }

    // Milliseconds from llNowMs to the next whole second (0 when it has passed).
    int msToNextCheck(int64_t llNowMs) const
    {
        int64_t llLeft = m_llStartMs + m_llNextSec * 1000 - llNowMs;
        return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(llLeft, INT_MAX)));
    }

    // Makes every check due by llNowMs, ullGot bytes having arrived by then. False when a
    // window fell short.
    bool checksPass(int64_t llNowMs, uint64_t ullGot)
    {
        const uint64_t ullNeed = static_cast<uint64_t>(m_iMinRate) * static_cast<uint64_t>(m_iWindowSec);
        for (; m_llStartMs + m_llNextSec * 1000 <= llNowMs; ++m_llNextSec) {
            if (m_dqSamples.back().second != ullGot)
                m_dqSamples.emplace_back(m_llNextSec, ullGot);
            const int64_t llFrom = m_llNextSec - m_iWindowSec;
            if (llFrom < 0)
                continue;
            while (m_dqSamples.size() >= 2 && m_dqSamples[1].first <= llFrom)
                m_dqSamples.pop_front();
            // The front is the last count taken at or before the window's start.
            if (ullGot - m_dqSamples.front().second < ullNeed)
                return false;
        }
        return true;
    }

private:
    int64_t m_llStartMs;
    int m_iWindowSec;
    int m_iMinRate;
    int64_t m_llNextSec = 1;
    std::deque<std::pair<int64_t, uint64_t>> m_dqSamples;   // (second, bytes by then)
};

constexpr int kStalled = -3;

// One receive of at most uWant bytes under the stall rule, ullGot bytes having arrived
// before. The checks are made whenever no byte is waiting, and the wait for one lasts only up
// to the next whole second, so a check is never late whatever the host does; bytes already
// waiting are taken first, so a slow reader is not taken for a slow host. The count (0: the
// peer closed), -1 on an error, kStalled.
int receiveWatched(int iSock, char* pBuf, size_t uWant, cRateWatch& tWatch, uint64_t ullGot)
{
    for (;;) {
        ssize_t iRead = recv(iSock, pBuf, uWant, MSG_DONTWAIT);
        if (iRead >= 0)
            return static_cast<int>(iRead);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (!tWatch.checksPass(monotonicMs(), ullGot))
            return kStalled;
        struct pollfd tPoll = {iSock, POLLIN, 0};
        poll(&tPoll, 1, tWatch.msToNextCheck(monotonicMs()));
    }
}

// The numeric address for a name that does not resolve, from the run settings' table; ""
// when the table gives none (the build's default: an unknown name is no connection).
std::string fallbackAddress(const char* host)
{
    const RunSettings& tSettings = currentRunSettings();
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
    if (iTimeoutMs < 0)
        return connect(iSock, pAddr, uAddrLen) == 0 ? eConnect::kOk : eConnect::kFailed;

    int iFlags = fcntl(iSock, F_GETFL);
    if (iFlags < 0 || fcntl(iSock, F_SETFL, iFlags | O_NONBLOCK) < 0)
        return eConnect::kFailed;
    eConnect eResult = connect(iSock, pAddr, uAddrLen) == 0 ? eConnect::kOk : eConnect::kFailed;
    if (eResult == eConnect::kFailed && errno == EINPROGRESS) {
        struct pollfd tPoll = {iSock, POLLOUT, 0};
        int iReady;
        do {
            iReady = poll(&tPoll, 1, iTimeoutMs);
        } while (iReady < 0 && errno == EINTR);
        int iError = 0;
        socklen_t uLen = sizeof(iError);
        if (iReady == 0)
            eResult = eConnect::kTimedOut;
        else if (iReady > 0 && getsockopt(iSock, SOL_SOCKET, SO_ERROR, &iError, &uLen) == 0 && iError == 0)
            eResult = eConnect::kOk;
    }
    if (fcntl(iSock, F_SETFL, iFlags) < 0)
        return eConnect::kFailed;
    return eResult;
}

std::string addressText(const PeerAddress& tPeer)
{
    char szHost[NI_MAXHOST];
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
    const int iTimeoutMs = iTimeout > 0 && iTimeout < INT_MAX / 1000 ? iTimeout * 1000 : 0;
    if (lookUpAddresses(host, port, AI_NUMERICHOST, 0, pvOut) == eLookup::kFound)
        return true;
    const eLookup eName = lookUpAddresses(host, port, 0, iTimeoutMs, pvOut);
    if (eName == eLookup::kFound)
        return true;
    if (eName == eLookup::kTimedOut)
        SOCKLOG("No answer from the name resolver within %d s\n", iTimeout);
    SOCKLOG("Error when try to get the host by name\n");
    const std::string sFallback = bFallback ? fallbackAddress(host) : "";
    if (sFallback.empty()) {
        SOCKLOG("No fallback address for this name\n");
        return false;
    }
    return lookUpAddresses(sFallback.c_str(), port, AI_NUMERICHOST, 0, pvOut) == eLookup::kFound;
}

// True when the Content-Range value names the total sText: "*/<size>" followed by the end
// or a non-digit, so that a local size of 500 does not pass for a total of 5000.
bool rangeNamesTotal(const char* pchRange, const char* pchCheck)
{
    size_t uCheckLen = strlen(pchCheck);
    for (const char* pch = strstr(pchRange, pchCheck); pch; pch = strstr(pch + 1, pchCheck))
        if (!isDigit(pch[uCheckLen]))
            return true;
    return false;
}

// The next header line named pchName (any case, at the start of a line behind the status
// line, ':' right behind the name) after *ppchFrom; *ppchFrom moves to its value. The value
// starts behind the blanks and tabs after the ':' and runs up to the next CR or LF (or the
// end). False when there is no further such line.
bool nextField(const char** ppchFrom, const char* pchName, const char** ppchValue, size_t* puLen)
{
    const size_t uName = strlen(pchName);
    for (const char* pchLf = strchr(*ppchFrom, '\n'); pchLf; pchLf = strchr(pchLf + 1, '\n')) {
        const char* pchLine = pchLf + 1;
        if (!startsWithNoCase(pchLine, pchName, uName) || pchLine[uName] != ':')
            continue;
        const char* pch = pchLine + uName + 1;
        while (*pch == ' ' || *pch == '\t')
            ++pch;
        *ppchValue = pch;
        *puLen = strcspn(pch, "\r\n");
        *ppchFrom = pch;
        return true;
    }
    return false;
}

// Every value of the fields named pchName, blanks and tabs at their end dropped.
std::vector<std::string> fieldValues(const char* pchHeader, const char* pchName)
{
    std::vector<std::string> vs;
    const char* pchFrom = pchHeader;
    const char* pchValue = nullptr;
    size_t uLen = 0;
    while (nextField(&pchFrom, pchName, &pchValue, &uLen)) {
        while (uLen > 0 && (pchValue[uLen - 1] == ' ' || pchValue[uLen - 1] == '\t'))
            --uLen;
        vs.emplace_back(pchValue, uLen);
    }
    return vs;
}

// ---- references (RFC 3986) -----------------------------------------------------------------

// A URI split as RFC 3986 appendix B does; the fragment is dropped (it is never sent).
struct UriParts {
    std::string sScheme;
    bool bAuthority = false;
    std::string sAuthority;
    std::string sPath;
    bool bQuery = false;
    std::string sQuery;
};

bool isSchemeText(const std::string& s)
{
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
        return false;
    return s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
           std::string::npos;
}

UriParts splitUri(std::string s)
{
    UriParts t;
    s = s.substr(0, std::min(s.find('#'), s.size()));
    size_t uColon = s.find(':');
    if (uColon != std::string::npos && uColon < s.find_first_of("/?") && isSchemeText(s.substr(0, uColon))) {
        t.sScheme = s.substr(0, uColon);
        s.erase(0, uColon + 1);
    }
    if (s.compare(0, 2, "//") == 0) {
        size_t uEnd = std::min(s.find_first_of("/?", 2), s.size());
        t.bAuthority = true;
        t.sAuthority = s.substr(2, uEnd - 2);
        s.erase(0, uEnd);
    }
    size_t uQuery = s.find('?');
    t.sPath = s.substr(0, std::min(uQuery, s.size()));
    if (uQuery != std::string::npos) {
        t.bQuery = true;
        t.sQuery = s.substr(uQuery + 1);
    }
    return t;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string sIn)
{
    std::string sOut;
    while (!sIn.empty()) {
        if (sIn.compare(0, 3, "../") == 0) {
            sIn.erase(0, 3);
        } else if (sIn.compare(0, 2, "./") == 0) {
            sIn.erase(0, 2);
        } else if (sIn.compare(0, 3, "/./") == 0 || sIn == "/.") {
            sIn.replace(0, sIn == "/." ? 2 : 3, "/");
        } else if (sIn.compare(0, 4, "/../") == 0 || sIn == "/..") {
            sIn.replace(0, sIn == "/.." ? 3 : 4, "/");
            size_t uLast = sOut.rfind('/');
            sOut.erase(uLast == std::string::npos ? 0 : uLast);
        } else if (sIn == "." || sIn == "..") {
            sIn.clear();
        } else {
            size_t uNext = std::min(sIn.find('/', 1), sIn.size());
            sOut.append(sIn, 0, uNext);
            sIn.erase(0, uNext);
        }
    }
    return sOut;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const UriParts& tBase, const std::string& sRefPath)
{
    if (tBase.bAuthority && tBase.sPath.empty())
        return "/" + sRefPath;
    size_t uSlash = tBase.sPath.rfind('/');
    return uSlash == std::string::npos ? sRefPath : tBase.sPath.substr(0, uSlash + 1) + sRefPath;
}

std::string joinUri(const UriParts& t)
{
    std::string s = t.sScheme.empty() ? "" : t.sScheme + ":";
    if (t.bAuthority)
        s += "//" + t.sAuthority;
    s += t.sPath;
    if (t.bQuery)
        s += "?" + t.sQuery;
    return s;
}

// ---- bodies -----------------------------------------------------------------------------------

enum class eBodyKind { kLength, kChunked, kClose };

// How a body is delimited (RFC 9112 section 6.3), and whether a failed body is cut back:
// only a Content-Length body can be resumed with a Range request.
struct BodyFraming {
    eBodyKind eKind = eBodyKind::kClose;
    int64_t llLength = 0;
    bool bCutBack = false;
};

// The chunked transfer coding (RFC 9112 section 7.1), fed with the bytes as they arrive. Hands
// out the data bytes as spans of the input; extensions and trailers are read and dropped.
// A line ends with LF, a CR right before it dropped. Refuses a size line over
// kMaxChunkSizeLine bytes, a trailer section over kMaxTrailers bytes, a size that is not
// hexadecimal or does not fit 64 bits, and, as kTooLarge, a chunk that would take the data
// past ullRoom bytes.
class cChunkDecoder {
public:
    enum class eState { kSizeLine, kData, kDataEnd, kDataLf, kTrailers, kDone, kBad, kTooLarge };

    explicit cChunkDecoder(uint64_t ullRoom) : m_ullRoom(ullRoom) {}

    // Consumes bytes from pch (uLen of them) until a data span is ready, the body ended, a
    // fault was found, or the input is used up. Returns the bytes consumed; *ppchData and
    // *puData give the data span (none: *puData 0).
    size_t step(const char* pch, size_t uLen, const char** ppchData, size_t* puData)
    {
        *puData = 0;
        size_t uUsed = 0;
        while (uUsed < uLen && *puData == 0 && !finished()) {
            if (m_eState == eState::kData) {
                size_t uTake = static_cast<size_t>(std::min<uint64_t>(m_ullLeft, uLen - uUsed));
                *ppchData = pch + uUsed;
                *puData = uTake;
                m_ullLeft -= uTake;
                if (m_ullLeft == 0)
                    m_eState = eState::kDataEnd;
                uUsed += uTake;
            } else {
                byte(pch[uUsed++]);
            }
        }
        return uUsed;
    }
    eState state() const { return m_eState; }
    bool finished() const { return m_eState == eState::kDone || m_eState == eState::kBad || m_eState == eState::kTooLarge; }
    const char* fault() const { return m_pchFault; }
    uint64_t refusedSize() const { return m_ullLeft; }

private:
    void byte(char c)
    {
        switch (m_eState) {
        case eState::kSizeLine:
            if (c == '\n')
                return sizeLineDone();
            if (m_sLine.size() >= kMaxChunkSizeLine + 1)   // room for the CR before the LF
                return bad("a chunk-size line over 1024 bytes");
            m_sLine += c;
            return;
        case eState::kDataEnd:
            if (c == '\r')
                m_eState = eState::kDataLf;
            else if (c == '\n')
                m_eState = eState::kSizeLine;
            else
                bad("no line end behind the chunk data");
            return;
        case eState::kDataLf:
            if (c == '\n')
                m_eState = eState::kSizeLine;
            else
                bad("no line end behind the chunk data");
            return;
        case eState::kTrailers:
            return trailerByte(c);
        default:
            return;
        }
    }

    void sizeLineDone()
    {
        if (!m_sLine.empty() && m_sLine.back() == '\r')
            m_sLine.pop_back();
        if (m_sLine.size() > kMaxChunkSizeLine)
            return bad("a chunk-size line over 1024 bytes");
        size_t uDigits = m_sLine.find_first_not_of("0123456789abcdefABCDEF");
        uDigits = std::min(uDigits, m_sLine.size());
        const char chAfter = uDigits < m_sLine.size() ? m_sLine[uDigits] : ';';
        if (uDigits == 0 || (chAfter != ';' && chAfter != ' ' && chAfter != '\t'))
            return bad("a chunk size that is not hexadecimal");
        if (m_sLine.find('\r') != std::string::npos)
            return bad("a bare CR in a chunk-size line");
        uint64_t ullSize = 0;
        for (size_t i = 0; i < uDigits; ++i) {
            if (ullSize > (UINT64_MAX >> 4))
                return bad("a chunk size beyond 64 bits");
            ullSize = (ullSize << 4) | static_cast<uint64_t>(hexDigitValue(m_sLine[i]));
        }
        m_sLine.clear();
        if (ullSize > m_ullRoom - m_ullData) {
            m_ullLeft = ullSize;
            m_eState = eState::kTooLarge;
            return;
        }
        m_ullData += ullSize;
        m_ullLeft = ullSize;
        m_eState = ullSize == 0 ? eState::kTrailers : eState::kData;
    }

    void trailerByte(char c)
    {
        if (++m_uTrailerBytes > kMaxTrailers)
            return bad("trailers over 4096 bytes");
        if (c != '\n') {
            ++m_uLineLen;
            m_chLast = c;
            return;
        }
        const bool bEmpty = m_uLineLen == 0 || (m_uLineLen == 1 && m_chLast == '\r');
        m_uLineLen = 0;
        if (bEmpty)
            m_eState = eState::kDone;
    }

    void bad(const char* pchWhy)
    {
        m_pchFault = pchWhy;
        m_eState = eState::kBad;
    }

    eState m_eState = eState::kSizeLine;
    std::string m_sLine;
    uint64_t m_ullRoom;
    uint64_t m_ullData = 0;     // data bytes announced so far
    uint64_t m_ullLeft = 0;     // of the current chunk
    size_t m_uTrailerBytes = 0;
    size_t m_uLineLen = 0;      // of the current trailer line
    char m_chLast = '\0';
    const char* m_pchFault = "";
};

// The local file a body goes to: appends up to the download limit and remembers its size at
// the start, so that a body that cannot be resumed is cut back to it.
class cBodyFile {
public:
    cBodyFile(int iFd, uint64_t ullLimit, cDownloadObserver* pObserver)
        : m_iFd(iFd), m_ullLimit(ullLimit), m_pObserver(pObserver)
    {
        struct stat st;
        m_ullStart = fstat(iFd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        m_ullRoom = ullLimit > m_ullStart ? ullLimit - m_ullStart : 0;
    }
    uint64_t room() const { return m_ullRoom; }
    uint64_t limit() const { return m_ullLimit; }
    int64_t received() const { return m_llReceived; }

    // Appends the bytes, as many as the limit leaves. 0; kDownloadTooLarge when the limit
    // cut them; -1 when a write failed (both logged).
    int append(const char* pch, size_t uLen)
    {
        m_llReceived += static_cast<int64_t>(uLen);
        int iResult = 0;
        if (uLen > m_ullRoom) {
            uLen = static_cast<size_t>(m_ullRoom);
            BODYLOG("[Log]: Stopped at the limit of %" PRIu64 " bytes.\n", m_ullLimit);
            iResult = kDownloadTooLarge;
        }
        if (!writeFull(m_iFd, pch, uLen)) {
            BODYLOG("[Log]: Unable to write to the local file: %s\n", strerror(errno));
            return -1;
        }
        if (m_pObserver)
            m_pObserver->append(pch, uLen);
        m_ullRoom -= uLen;
        return iResult;
    }

    void cutBack()
    {
        if (ftruncate(m_iFd, static_cast<off_t>(m_ullStart)) == 0)
            BODYLOG("[Log]: Local file cut back to %" PRIu64 " bytes.\n", m_ullStart);
        else
            BODYLOG("[Log]: Unable to write to the local file: %s\n", strerror(errno));
    }

private:
    int m_iFd;
    uint64_t m_ullLimit;
    cDownloadObserver* m_pObserver;
    uint64_t m_ullStart = 0;
    uint64_t m_ullRoom = 0;
    int64_t m_llReceived = 0;
};

constexpr int kNeedMore = 1;

// Feeds received bytes to the chunk decoder and the data to the file. kNeedMore while the
// body goes on; 0 at its end; -1, kDownloadTooLarge (logged).
int takeChunked(cChunkDecoder& tChunks, const char* pch, size_t uLen, cBodyFile& tFile)
{
    size_t uPos = 0;
    while (uPos < uLen && !tChunks.finished()) {
        const char* pchData = nullptr;
        size_t uData = 0;
        uPos += tChunks.step(pch + uPos, uLen - uPos, &pchData, &uData);
        if (uData > 0) {
            int iResult = tFile.append(pchData, uData);
            if (iResult != 0)
                return iResult;
        }
    }
    if (tChunks.state() == cChunkDecoder::eState::kBad) {
        BODYLOG("[Log]: Bad chunked body: %s, after %" PRId64 " bytes.\n", tChunks.fault(), tFile.received());
        return -1;
    }
    if (tChunks.state() == cChunkDecoder::eState::kTooLarge) {
        BODYLOG("[Log]: Refused: %" PRIu64 " more bytes would take the file past the limit of %" PRIu64
                " bytes.\n", tChunks.refusedSize(), tFile.limit());
        return kDownloadTooLarge;
    }
    return tChunks.state() == cChunkDecoder::eState::kDone ? 0 : kNeedMore;
}

// What a receive of 0 bytes (the peer closed) means for the body.
int closedAt(const BodyFraming& tFraming, const cBodyFile& tFile)
{
    if (tFraming.eKind == eBodyKind::kClose)
        return 0;
    if (tFraming.eKind == eBodyKind::kLength)
        BODYLOG("[Log]: Connection closed after %" PRId64 " of %" PRId64 " bytes.\n", tFile.received(),
                tFraming.llLength);
    else
        BODYLOG("[Log]: Connection closed inside the chunked body after %" PRId64 " bytes.\n", tFile.received());
    return -1;
}

// Receives the body into the file, under the stall rule. 0 when it ended as its framing
// says; -1 or kDownloadTooLarge otherwise (logged).
int receiveBody(int iSock, const BodyFraming& tFraming, cBodyFile& tFile)
{
    const RunSettings& tSettings = currentRunSettings();
    cRateWatch tWatch(tSettings.iNetTimeout, tSettings.iMinRate);
    cChunkDecoder tChunks(tFile.room());
    // One fixed buffer, whatever the body's size: the peak memory of a download stays small.
    static thread_local char s_aBody[kBodyChunk];
    for (;;) {
        size_t uWant = kBodyChunk;
        if (tFraming.eKind == eBodyKind::kLength) {
            if (tFile.received() >= tFraming.llLength)
                return 0;
            uWant = static_cast<size_t>(std::min<int64_t>(kBodyChunk, tFraming.llLength - tFile.received()));
        }
        const uint64_t ullGot = static_cast<uint64_t>(tFile.received());
        int iRead = tWatch.on() ? receiveWatched(iSock, s_aBody, uWant, tWatch, ullGot)
                                : readData(iSock, s_aBody, static_cast<int>(uWant));
        if (iRead == kStalled) {
            BODYLOG("[Log]: Stalled: fewer than %d bytes per second over %d s, after %" PRId64 " bytes.\n",
                    tSettings.iMinRate, tSettings.iNetTimeout, tFile.received());
            return -1;
        }
        if (iRead < 0) {
            BODYLOG("[Log]: Receive failed after %" PRId64 " bytes.\n", tFile.received());
            return -1;
        }
        if (iRead == 0)
            return closedAt(tFraming, tFile);
        if (tFraming.eKind == eBodyKind::kChunked) {
            int iResult = takeChunked(tChunks, s_aBody, static_cast<size_t>(iRead), tFile);
            if (iResult != kNeedMore)
                return iResult;
        } else {
            int iResult = tFile.append(s_aBody, static_cast<size_t>(iRead));
            if (iResult != 0)
                return iResult;
        }
    }
}

}  // namespace

// ---- URL parsing ------------------------------------------------------------------------

int getHost(const char* url, char* pHost, unsigned int iBuffLen)
{
    if (pHost == nullptr || iBuffLen == 0)
        return -1;
    memset(pHost, 0, iBuffLen);
    if (url == nullptr)
        return -1;
    const HostSpan tHost = hostSpan(hostStart(url));
    if (tHost.uLen == 0 || tHost.uLen >= iBuffLen)
        return -1;
    memcpy(pHost, tHost.pch, tHost.uLen);
    return 0;
}

int getPort(const char* url)
{
    if (url == nullptr)
        return kDefaultPort;
    const char* pchColon = hostSpan(hostStart(url)).pchAfter;
    if (*pchColon != ':')
        return kDefaultPort;
    const char* pchPort = pchColon + 1;
    size_t uLen = strcspn(pchPort, "/");
    int iPort = 0;
    if (uLen > kPortTextRoom || !readSmallInt(pchPort, uLen, &iPort))
        return kDefaultPort;
    return iPort;
}

int getFilePath(const char* url, char* pFilePath, unsigned int iBuffLen)
{
    if (url == nullptr || pFilePath == nullptr || iBuffLen == 0)
        return -1;
    const char* pchSlash = strchr(hostStart(url), '/');
    if (pchSlash == nullptr) {
        if (iBuffLen < 2)
            return -1;
        strcpy(pFilePath, "/");
        return 0;
    }
    size_t uLen = strlen(pchSlash);
    if (uLen >= iBuffLen)
        return -1;
    memcpy(pFilePath, pchSlash, uLen + 1);
    return 0;
}

int getFileName(const char* url, char* pFile, unsigned int iBuffLen)
{
    if (pFile == nullptr || iBuffLen == 0)
        return 0;
    pFile[0] = '\0';
    if (url == nullptr)
        return 0;
    size_t uUrlLen = strlen(url);
    if (uUrlLen == 0 || url[uUrlLen - 1] == '/')
        return 0;
    const char* pchStart = hostStart(url);
    const char* pchSlash = nullptr;
    for (const char* pch = url + uUrlLen - 1; pch > pchStart; --pch) {
        if (*pch == '/') {
            pchSlash = pch;
            break;
        }
    }
    if (pchSlash == nullptr)
        return 0;
    size_t uLen = std::min(strlen(pchSlash + 1), static_cast<size_t>(iBuffLen) - 1);
    memcpy(pFile, pchSlash + 1, uLen);
    pFile[uLen] = '\0';
    return 0;
}

int resolveReference(const char* pchBase, const char* pchRef, std::string* psOut)
{
    if (pchBase == nullptr || pchRef == nullptr || psOut == nullptr)
        return -1;
    const UriParts tBase = splitUri(std::string("http://") + hostStart(pchBase));
    const UriParts tRef = splitUri(pchRef);
    UriParts t = tRef;
    if (!tRef.sScheme.empty()) {
        t.sPath = removeDotSegments(tRef.sPath);
    } else {
        t.sScheme = tBase.sScheme;
        if (tRef.bAuthority) {
            t.sPath = removeDotSegments(tRef.sPath);
        } else {
            t.bAuthority = tBase.bAuthority;
            t.sAuthority = tBase.sAuthority;
            if (tRef.sPath.empty()) {
                t.sPath = tBase.sPath;
                t.bQuery = tRef.bQuery || tBase.bQuery;
                t.sQuery = tRef.bQuery ? tRef.sQuery : tBase.sQuery;
            } else {
                t.sPath = removeDotSegments(tRef.sPath[0] == '/' ? tRef.sPath : mergePaths(tBase, tRef.sPath));
            }
        }
    }
    *psOut = joinUri(t);
    return 0;
}

// ---- connection --------------------------------------------------------------------------

namespace {

// openSocket, with the fallback table only for a host of the URL (never for a proxy).
int openSocket(const char* host, int port, bool bFallback)
{
    std::vector<PeerAddress> vPeers;
    if (!resolveHost(host ? host : "", port, bFallback, &vPeers)) {
        SOCKLOG("Error when try to begin to connect\n");
        return -1;
    }
    const int iTimeout = currentRunSettings().iNetTimeout;
    const int64_t llDeadline = monotonicMs() + static_cast<int64_t>(std::max(iTimeout, 0)) * 1000;
    for (size_t i = 0; i < vPeers.size(); ++i) {
        const PeerAddress& tPeer = vPeers[i];
        // TCP's protocol number is fixed; asking /etc/protocols for it would only add a way
        // to fail on hosts that lack the file.
        cFdGuard tSock(socket(tPeer.tAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (tSock.get() < 0) {
            SOCKLOG("Error when try to get the protocol and create the socket\n");
            return -1;
        }
        SOCKLOG("succ get the protocol and create the socket\n");
        SOCKLOG("start to connect\n");
        // Every address gets its share of what is left of the one time-out.
        const int64_t llShare = (llDeadline - monotonicMs()) / static_cast<int64_t>(vPeers.size() - i);
        const int iWaitMs = iTimeout > 0 ? static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(llShare, INT_MAX))) : -1;
        eConnect eResult = eConnect::kFailed;
        if (setTimeout(tSock.get(), iTimeout, SO_RCVTIMEO) == 0 && setTimeout(tSock.get(), iTimeout, SO_SNDTIMEO) == 0)
            eResult = connectBounded(tSock.get(), reinterpret_cast<const struct sockaddr*>(&tPeer.tAddr), tPeer.uLen, iWaitMs);
        if (eResult == eConnect::kOk)
            return tSock.release();
        if (i + 1 < vPeers.size()) {
            SOCKLOG("Cannot connect to %s, trying the next address\n", addressText(tPeer).c_str());
            continue;
        }
        if (eResult == eConnect::kTimedOut)
            SOCKLOG("Time-out after %d s when try to connect\n", iTimeout);
        SOCKLOG("Error when try to begin to connect\n");
    }
    return -1;
}

}  // namespace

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
        tv.tv_sec = time > 0 ? time : 0;
        tv.tv_usec = 0;
        return setsockopt(sock_fd, SOL_SOCKET, type, &tv, sizeof(tv)) == 0 ? 0 : -1;
    }
    return setsockopt(sock_fd, SOL_SOCKET, type, &time, sizeof(time)) == 0 ? 0 : -1;
}

// ---- request and response header ----------------------------------------------------------

namespace {

// genHttpHeader with a Proxy-Authorization value ("" for none) and the Range start it used
// (0: no Range line) in *pllRange.
int genHttpHeader(const char* host, const char* file, const char* pFileFullPath, char* pHeader,
                  unsigned int iBuffLen, const std::string& sProxyAuth, int64_t* pllRange)
{
    RUNLOG("pFileFullPath=%s\n\n", shown(pFileFullPath).c_str());
    if (host == nullptr || file == nullptr || pHeader == nullptr || iBuffLen == 0)
        return -1;
    memset(pHeader, 0, iBuffLen);
    // A CR or LF in either would let a URL add header lines of its own.
    if (hasControlChar(std::string(host)) || hasControlChar(std::string(file)) || hasControlChar(sProxyAuth))
        return -1;
    int64_t llSize = pFileFullPath ? localFileSize(pFileFullPath) : 0;
    *pllRange = llSize;

    size_t uLen = 0;
    auto append = [&](const char* pchFormat, auto... args) {
        if (uLen + 1 >= iBuffLen)
            return;
        int iWritten = snprintf(pHeader + uLen, iBuffLen - uLen, pchFormat, args...);
        if (iWritten > 0)
            uLen = std::min(uLen + static_cast<size_t>(iWritten), static_cast<size_t>(iBuffLen) - 1);
    };
    append("GET %s HTTP/1.1\r\n", file);
    if (llSize > 0)
        append("Range: bytes=%" PRId64 "-\r\n", llSize);
    append("Host: %s\r\n", host);
    if (!sProxyAuth.empty())
        append("Proxy-Authorization: %s\r\n", sProxyAuth.c_str());
    append("%s", "Accept:*/*\r\n");
    append("%s", "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Ubuntu )\r\n");
    append("%s", "Connection:Keep-Alive\r\n\r\n");
    return uLen + 1 >= iBuffLen ? -1 : 0;
}

// True when the last byte stored ends an empty line: LF LF, or LF CR LF. A bare CR ends no
// line (RFC 9112 section 2.2).
bool headerEnded(const char* pchHeader, size_t uLen)
{
    if (uLen < 2 || pchHeader[uLen - 1] != '\n')
        return false;
    return pchHeader[uLen - 2] == '\n' || (uLen >= 3 && pchHeader[uLen - 2] == '\r' && pchHeader[uLen - 3] == '\n');
}

// getResponseHeader against a deadline shared by every header of one answer (llDeadlineMs
// 0: none); iLimit is the time-out the line names.
int getResponseHeader(int sock_fd, char* pHeader, unsigned int iBuffLen, int64_t llDeadlineMs, int iLimit)
{
    if (pHeader == nullptr || iBuffLen == 0)
        return -1;
    memset(pHeader, 0, iBuffLen);
    size_t uRoom = iBuffLen - 1;
    for (size_t uLen = 0; uLen < uRoom;) {
        ssize_t iRead = recv(sock_fd, pHeader + uLen, 1, MSG_DONTWAIT);
        if (iRead == 0)
            return -1;
        if (iRead == 1) {
            ++uLen;
            if (headerEnded(pHeader, uLen))
                return 0;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int iWaitMs = -1;
        if (llDeadlineMs != 0) {
            int64_t llLeft = llDeadlineMs - monotonicMs();
            if (llLeft <= 0) {
                RUNLOG("[Log]: No whole response header within %d s.\n", iLimit);
                return -1;
            }
            iWaitMs = static_cast<int>(std::min<int64_t>(llLeft, INT_MAX));
        }
        struct pollfd tPoll = {sock_fd, POLLIN, 0};
        poll(&tPoll, 1, iWaitMs);
    }
    return -1;
}

// A deadline iLimit seconds from now, 0 for none.
int64_t headerDeadline(int iLimit)
{
    return iLimit > 0 ? monotonicMs() + static_cast<int64_t>(iLimit) * 1000 : 0;
}

}  // namespace

int genHttpHeader(const char* host, const char* file, const char* pFileFullPath, char* pHeader,
                  unsigned int iBuffLen)
{
    int64_t llRange = 0;
    return genHttpHeader(host, file, pFileFullPath, pHeader, iBuffLen, std::string(), &llRange);
}

int sendRequest(const char* request, int sock_fd)
{
    if (request == nullptr)
        return -1;
    size_t uLen = strlen(request);
    size_t uSent = 0;
    while (uSent < uLen) {
        ssize_t iSent = send(sock_fd, request + uSent, uLen - uSent, MSG_NOSIGNAL);
        if (iSent < 0 && errno == EINTR)
            continue;
        if (iSent <= 0)
            return -1;
        uSent += static_cast<size_t>(iSent);
    }
    return static_cast<int>(uSent);
}

int getResponseHeader(int sock_fd, char* pHeader, unsigned int iBuffLen)
{
    // One deadline for the whole header: a time-out per receive would let a host that sends
    // a byte now and then keep the header going for hours.
    const int iLimit = currentRunSettings().iNetTimeout;
    return getResponseHeader(sock_fd, pHeader, iBuffLen, headerDeadline(iLimit), iLimit);
}

int getHostState(const char* pHeader)
{
    if (pHeader == nullptr || strnlen(pHeader, 13) < 12)
        return 0;
    if (strncmp(pHeader, "HTTP/1.", 7) != 0 || !isDigit(pHeader[7]) || pHeader[8] != ' ')
        return 0;
    if (!isDigit(pHeader[9]) || !isDigit(pHeader[10]) || !isDigit(pHeader[11]))
        return 0;
    const char chAfter = pHeader[12];
    if (chAfter != ' ' && chAfter != '\r' && chAfter != '\n' && chAfter != '\0')
        return 0;
    return (pHeader[9] - '0') * 100 + (pHeader[10] - '0') * 10 + (pHeader[11] - '0');
}

int getField(const char* pHeader, const char* field, char* pRet, unsigned int iBuffLen)
{
    if (pRet == nullptr || iBuffLen == 0)
        return -1;
    memset(pRet, 0, iBuffLen);
    if (pHeader == nullptr || field == nullptr || *field == '\0')
        return -1;
    const char* pchFrom = pHeader;
    const char* pchValue = nullptr;
    size_t uLen = 0;
    if (!nextField(&pchFrom, field, &pchValue, &uLen))
        return -1;
    // A value cut to its room could pass for another one (a shorter length or total).
    if (uLen >= iBuffLen)
        return -1;
    memcpy(pRet, pchValue, uLen);
    const char* pchEnd = pchValue + uLen;
    return (*pchEnd == '\n' || (pchEnd[0] == '\r' && pchEnd[1] == '\n')) ? 0 : -1;
}

// ---- the download task ----------------------------------------------------------------------

namespace {

// The body as performDownload receives it: the framing decided, the file opened, a failure of
// a body that cannot be resumed cut back. Named like the public call so that its lines carry
// the same function name whichever way a caller came in.
int performDownload(int sock_fd, const BodyFraming& tFraming, const char* pFileFullPath, uint64_t ullLimit,
                    bool bStartAfresh, cDownloadObserver* pObserver)
{
    const char* pchPath = pFileFullPath ? pFileFullPath : "";
    RUNLOG("pFileFullPath=%s\n\n", shown(pchPath).c_str());
    cFdGuard tFd(open(pchPath, O_WRONLY | O_CREAT | O_APPEND | kLocalOpenFlags, 0666));
    if (tFd.get() < 0) {
        RUNLOG("[Log]:Unable to create new file for download task.\n");
        return -1;
    }
    // Cut through the descriptor the body goes through: a path could name another file by now.
    if (bStartAfresh && ftruncate(tFd.get(), 0) != 0) {
        RUNLOG("[Log]: Unable to write to the local file: %s\n", strerror(errno));
        return -1;
    }
    if (bStartAfresh && pObserver)
        pObserver->restart();
    RUNLOG("[Log]: Receiving data...\n");
    cBodyFile tFile(tFd.get(), ullLimit, pObserver);
    int iResult = 0;
    if (tFraming.eKind == eBodyKind::kLength && static_cast<uint64_t>(tFraming.llLength) > tFile.room()) {
        RUNLOG("[Log]: Refused: %" PRId64 " more bytes would take the file past the limit of %" PRIu64
               " bytes.\n", tFraming.llLength, ullLimit);
        iResult = kDownloadTooLarge;
    } else {
        iResult = receiveBody(sock_fd, tFraming, tFile);
    }
    RUNLOG("\n[Log]: End receive data.\n");
    if (iResult != 0 && tFraming.bCutBack)
        tFile.cutBack();
    if (tFd.reset() != 0 && iResult == 0) {
        RUNLOG("[Log]: Unable to write to the local file: %s\n", strerror(errno));
        iResult = -1;
    }
    return iResult;
}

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
    int iPort = kDefaultPort;
    bool bProxied = false;
    std::string sProxyAuth;   // a secret: the request, never a line
    std::optional<cFdGuard> tSock;
    char szResponse[kResponseBufSize] = {0};
    int iState = 0;
    int64_t llRange = 0;      // the Range start of the request; 0: none
    cDownloadObserver* pObserver = nullptr;
};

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
    t.iPort = getPort(url);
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

// The connection for the current hop: to the proxy that the environment names for its host,
// or to the host. The descriptor, or -1 (logged).
int openConnection(DownloadTask& t)
{
    t.bProxied = false;
    t.sProxyAuth.clear();
    if (t.tProxyEnv.sHttpProxy.empty() || proxyBypassed(t.tProxyEnv.sNoProxy, t.szHost))
        return openSocket(t.szHost, t.iPort, true);
    ProxyTarget tProxy;
    if (parseProxyUrl(t.tProxyEnv.sHttpProxy, &tProxy) != 0) {
        // The value may hold a password: it is not shown.
        TASKLOG("[Log]: http_proxy is not an http:// proxy URL.\n");
        return -1;
    }
    TASKLOG("[Log]: Through the proxy %s port %d.\n", shown(tProxy.sHost.c_str()).c_str(), tProxy.iPort);
    t.bProxied = true;
    t.sProxyAuth = tProxy.sAuthorization;
    return openSocket(tProxy.sHost.c_str(), tProxy.iPort, false);
}

// Reads response headers until one is final: interim 1xx answers (RFC 9110 section 15.2) are
// skipped, a 101 is final (nothing asked to switch protocols). All of them share the one
// time limit of the response header. False when none arrived whole.
bool readFinalHeader(DownloadTask& t)
{
    const int iLimit = currentRunSettings().iNetTimeout;
    const int64_t llDeadline = headerDeadline(iLimit);
    for (int iInterim = 0;; ++iInterim) {
        if (getResponseHeader(t.tSock->get(), t.szResponse, sizeof(t.szResponse), llDeadline, iLimit) != 0)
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
    t.tSock.reset();
    const int iSock = openConnection(t);
    if (iSock < 0) {
        TASKLOG("[Log]: Error Occurs when open a connection\n");
        TASKLOG("End Task\n");
        return -1;
    }
    t.tSock.emplace(iSock);
    TASKLOG("[Log]: Generate http request header.\n");
    if (bFirstHop && t.bUrlNamesNoFile) {
        removeLocalFile(t.szFullPath);
        if (t.pObserver)
            t.pObserver->restart();
    }
    const std::string sHostLine = hostLine(t.szHost, t.iPort);
    // A proxy is asked for the absolute URL (RFC 9112 section 3.2.2).
    const std::string sTarget = t.bProxied ? "http://" + sHostLine + t.szPath : std::string(t.szPath);
    char szRequest[kRequestBufSize];
    if (genHttpHeader(sHostLine.c_str(), sTarget.c_str(), t.szFullPath, szRequest, sizeof(szRequest), t.sProxyAuth,
                      &t.llRange) != 0) {
        TASKLOG("genHttpHeader error");
        return -1;
    }
    TASKLOG("[Log]: Send request.\n");
    int iSent = sendRequest(szRequest, t.tSock->get());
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
    const char* pchRefusal = nullptr;
    if (iHop >= kMaxRedirects)
        pchRefusal = "more than 5 redirects";
    else if (startsWithNoCase(sNext.c_str(), "https:", 6))
        pchRefusal = "HTTPS is not supported";
    else if (!startsWithNoCase(sNext.c_str(), "http://", 7))
        pchRefusal = "only http:// is followed";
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
            isDigit(sRange[sStart.size()]))
            return true;
        TASKLOG("[Log]: Partial answer refused: Content-Range \"%s\" does not start at %" PRId64 ".\n",
                shownOutside(sRange).c_str(), t.llRange);
        return false;
    }
    TASKLOG("[Log]: Partial answer refused: %s.\n", pchWhy);
    return false;
}

// True when every value is a plain decimal number and all are the same; *pllLength is it.
bool readContentLengths(const std::vector<std::string>& vsValues, int64_t* pllLength)
{
    for (const std::string& s : vsValues) {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
            TASKLOG("[Log]: Bad framing: Content-Length is not a number: \"%s\".\n", shownOutside(s).c_str());
            return false;
        }
        if (readDecimal(s.c_str(), s.size()) != readDecimal(vsValues[0].c_str(), vsValues[0].size())) {
            TASKLOG("[Log]: Bad framing: two different Content-Length values.\n");
            return false;
        }
    }
    *pllLength = readDecimal(vsValues[0].c_str(), vsValues[0].size());
    return true;
}

// How the answer's body is delimited (RFC 9112 section 6.3). False, logged, for an answer
// whose framing is ambiguous or uses a coding the client does not decode.
bool bodyFraming(const DownloadTask& t, BodyFraming* pFraming)
{
    for (const std::string& s : fieldValues(t.szResponse, "Content-Encoding"))
        if (!equalNoCase(s, "identity")) {
            TASKLOG("[Log]: Bad framing: Content-Encoding \"%s\" is not supported.\n", shownOutside(s).c_str());
            return false;
        }
    const std::vector<std::string> vsCoding = fieldValues(t.szResponse, "Transfer-Encoding");
    const std::vector<std::string> vsLength = fieldValues(t.szResponse, "Content-Length");
    if (!vsCoding.empty() && !vsLength.empty()) {
        TASKLOG("[Log]: Bad framing: Content-Length together with Transfer-Encoding.\n");
        return false;
    }
    if (!vsCoding.empty()) {
        if (vsCoding.size() > 1 || !equalNoCase(vsCoding[0], "chunked")) {
            TASKLOG("[Log]: Bad framing: Transfer-Encoding \"%s\" is not supported.\n", shownOutside(vsCoding[0]).c_str());
            return false;
        }
        *pFraming = {eBodyKind::kChunked, 0, true};
        return true;
    }
    if (t.iState == 204) {
        *pFraming = {eBodyKind::kLength, 0, false};
        return true;
    }
    if (vsLength.empty()) {
        *pFraming = {eBodyKind::kClose, 0, true};
        return true;
    }
    *pFraming = {eBodyKind::kLength, 0, false};
    return readContentLengths(vsLength, &pFraming->llLength);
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
    if ((t.iState == 206 && !partialAccepted(t)) || !bodyFraming(t, &tFraming)) {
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
    int iResult = performDownload(t.tSock->get(), tFraming, t.szFullPath, t.ullLimit, bAfresh, t.pObserver);
    t.tSock.reset();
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

int performDownload(int sock_fd, const char* pLength, const char* pFileFullPath)
{
    BodyFraming tFraming;
    if (pLength != nullptr)
        tFraming = {eBodyKind::kLength, readContentLength(pLength), false};
    return performDownload(sock_fd, tFraming, pFileFullPath, currentRunSettings().ullMaxDownload, false, nullptr);
}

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

std::string maskLicenseKey(const std::string& sIn)
{
    // The run's secret first, whole in every spelling: a key holding "&" would otherwise keep
    // its part after the "&" below.
    const std::string sText = maskSecret(sIn);
    static const char kKey[] = "licensekey=";
    const size_t uKeyLen = sizeof(kKey) - 1;
    std::string sLower(sText);
    std::transform(sLower.begin(), sLower.end(), sLower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::string sOut;
    size_t uPos = 0;
    for (size_t uHit = sLower.find(kKey); uHit != std::string::npos; uHit = sLower.find(kKey, uPos)) {
        size_t uValue = uHit + uKeyLen;
        size_t uEnd = std::min(sText.find('&', uValue), sText.size());
        sOut.append(sText, uPos, uValue - uPos);
        if (uEnd > uValue)
            sOut += "***";
        uPos = uEnd;
    }
    sOut.append(sText, uPos, std::string::npos);
    return sOut;
}
