// downloadFile against any answer from the update host: the answer's bytes are served from a
// loopback listener, and the result and the local file must be exactly what the answer's
// interim answers, status, framing (chunked, Content-Length, close), Content-Range and
// Location call for. The local file never grows past the download limit (a body over it is
// kDownloadTooLarge). The listener is the client's proxy (http_proxy, with credentials), so
// that a Location naming any host still comes back to it and nothing leaves the machine;
// one call makes one connection, or one per redirect (at most 6).
//
// Input: one byte choosing the local file before the call (none, empty, or 1 to 86 bytes),
// then the answer bytes, sent whole, after which the server closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "httpdown.h"
#include "httpmessage.h"
#include "runsettings.h"

namespace {
constexpr uint64_t kDownloadLimit = 4096;
constexpr size_t kHeaderRoom = 65536;  // the client's header block room
constexpr size_t kRequestMax = 65536;
constexpr int kPollMs = 100;
constexpr int kConnTimeoutSec = 2;

// One connection at a time: reads the request up to its blank line, sends the current answer
// whole and closes, so the client always sees the end of the stream and never waits for a
// time-out.
class cLoopbackServer {
public:
    bool start()
    {
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_iListen < 0)
            return false;
        struct sockaddr_in tAddr;
        memset(&tAddr, 0, sizeof(tAddr));
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uLen = sizeof(tAddr);
        if (bind(m_iListen, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0 ||
            listen(m_iListen, 4) != 0 ||
            getsockname(m_iListen, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen) != 0)
            return false;
        m_iPort = ntohs(tAddr.sin_port);
        m_thread = std::thread([this] { serve(); });
        return true;
    }
    void stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_iListen >= 0)
            close(m_iListen);
        m_iListen = -1;
    }
    int port() const { return m_iPort; }

    void setAnswer(const std::string& sAnswer)
    {
        std::lock_guard<std::mutex> tLock(m_mutex);
        m_sAnswer = sAnswer;
    }
    // Waits (at most 3 s) until every connection made so far has been served: a redirect's
    // last hop may close before sending, and the server sees that only when it gets to it.
    void waitIdle()
    {
        for (int i = 0; i < 300; ++i) {
            struct pollfd tPoll = {m_iListen, POLLIN, 0};
            const bool bPending = poll(&tPoll, 1, 0) > 0;
            if (!bPending && !m_bBusy)
                return;
            usleep(10000);
        }
    }
    // The connections served so far and the last request received.
    unsigned long connections(std::string* psRequest)
    {
        std::lock_guard<std::mutex> tLock(m_mutex);
        *psRequest = m_sRequest;
        return m_ulConnections;
    }

private:
    void serve()
    {
        while (!m_bStop) {
            struct pollfd tPoll = {m_iListen, POLLIN, 0};
            if (poll(&tPoll, 1, kPollMs) <= 0)
                continue;
            m_bBusy = true;
            int iConn = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (iConn >= 0) {
                handle(iConn);
                close(iConn);
            }
            m_bBusy = false;
        }
    }
    void handle(int iConn)
    {
        struct timeval tv = {kConnTimeoutSec, 0};
        setsockopt(iConn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(iConn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        std::string sRequest;
        char aBuf[4096];
        while (sRequest.size() < kRequestMax && sRequest.find("\r\n\r\n") == std::string::npos) {
            ssize_t iRead = recv(iConn, aBuf, sizeof(aBuf), 0);
            if (iRead <= 0)
                break;
            sRequest.append(aBuf, static_cast<size_t>(iRead));
        }
        std::string sAnswer;
        {
            std::lock_guard<std::mutex> tLock(m_mutex);
            m_sRequest = sRequest;
            ++m_ulConnections;
            sAnswer = m_sAnswer;
        }
        // The client may stop reading and close early (a refused body); each send either
        // makes progress or fails, so the loop ends.
        for (size_t uSent = 0; uSent < sAnswer.size();) {
            ssize_t iSent = send(iConn, sAnswer.data() + uSent, sAnswer.size() - uSent, MSG_NOSIGNAL);
            if (iSent <= 0)
                break;
            uSent += static_cast<size_t>(iSent);
        }
        shutdown(iConn, SHUT_WR);
    }

    int m_iListen = -1;
    int m_iPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bBusy{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_sAnswer;
    std::string m_sRequest;
    unsigned long m_ulConnections = 0;
};

cLoopbackServer* g_pServer = nullptr;
std::string g_sDir;
std::string g_sLocal;
std::string g_sUrl;

void cleanUp()
{
    if (g_pServer)
        g_pServer->stop();
    unlink(g_sLocal.c_str());
    rmdir(g_sDir.c_str());
}

bool readLocal(std::string* psContent)
{
    std::ifstream tIn(g_sLocal, std::ios::binary);
    if (!tIn)
        return false;
    psContent->assign(std::istreambuf_iterator<char>(tIn), std::istreambuf_iterator<char>());
    return true;
}

void writeLocal(const std::string& sContent)
{
    std::ofstream tOut(g_sLocal, std::ios::binary | std::ios::trunc);
    tOut << sContent;
    FUZZ_CHECK(tOut.good());
}

// What the client makes of the answer, from the answer alone.
struct tExpected {
    int iResult;
    bool bExists;
    std::string sContent;
};

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameNoCase(const std::string& sA, const std::string& sB)
{
    if (sA.size() != sB.size())
        return false;
    for (size_t i = 0; i < sA.size(); ++i)
        if (lower(sA[i]) != lower(sB[i]))
            return false;
    return true;
}

// The values of the lines named sName (any case, at a line start behind the first line, ':'
// right behind the name): blanks and tabs trimmed at both ends, up to CR or LF.
std::vector<std::string> values(const std::string& sHeader, const std::string& sName)
{
    std::vector<std::string> vs;
    for (size_t u = sHeader.find('\n'); u != std::string::npos; u = sHeader.find('\n', u + 1)) {
        const std::string sLine = sHeader.substr(u + 1, sName.size() + 1);
        if (sLine.size() != sName.size() + 1 || sLine.back() != ':' || !sameNoCase(sLine.substr(0, sName.size()), sName))
            continue;
        size_t uStart = sHeader.find_first_not_of(" \t", u + 1 + sName.size() + 1);
        uStart = std::min(uStart, sHeader.size());
        size_t uEnd = std::min(sHeader.find_first_of("\r\n", uStart), sHeader.size());
        std::string sValue = sHeader.substr(uStart, uEnd - uStart);
        while (!sValue.empty() && (sValue.back() == ' ' || sValue.back() == '\t'))
            sValue.pop_back();
        vs.push_back(sValue);
    }
    return vs;
}

// The length of the header at the start of sBytes (through LF LF or LF CR LF), or npos.
size_t headerLength(const std::string& sBytes)
{
    for (size_t u = sBytes.find('\n'); u != std::string::npos; u = sBytes.find('\n', u + 1)) {
        if (u + 1 < sBytes.size() && sBytes[u + 1] == '\n')
            return u + 2;
        if (u + 2 < sBytes.size() && sBytes[u + 1] == '\r' && sBytes[u + 2] == '\n')
            return u + 3;
    }
    return std::string::npos;
}

enum class eBody { kOk, kCut, kBad, kTooLarge };

// The chunked coding read the way the rules say, from the whole body at once.
eBody decodeChunked(const std::string& sBody, uint64_t ullRoom, std::string* psData)
{
    size_t uPos = 0;
    for (;;) {
        size_t uLf = sBody.find('\n', uPos);
        size_t uLineLen = (uLf == std::string::npos ? sBody.size() : uLf) - uPos;
        if (uLineLen > 1025)
            return eBody::kBad;
        if (uLf == std::string::npos)
            return eBody::kCut;
        std::string sLine = sBody.substr(uPos, uLineLen);
        uPos = uLf + 1;
        if (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        if (sLine.size() > 1024)
            return eBody::kBad;
        size_t uDigits = std::min(sLine.find_first_not_of("0123456789abcdefABCDEF"), sLine.size());
        if (uDigits == 0 || (uDigits < sLine.size() && sLine[uDigits] != ';' && sLine[uDigits] != ' ' && sLine[uDigits] != '\t'))
            return eBody::kBad;
        if (sLine.find('\r') != std::string::npos)
            return eBody::kBad;
        uint64_t ullSize = 0;
        for (size_t i = 0; i < uDigits; ++i) {
            if (ullSize >> 60)
                return eBody::kBad;
            const char c = lower(sLine[i]);
            ullSize = ullSize * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (ullSize > ullRoom - psData->size())
            return eBody::kTooLarge;
        if (ullSize == 0)
            break;
        if (ullSize > sBody.size() - uPos) {
            return eBody::kCut;
        }
        *psData += sBody.substr(uPos, static_cast<size_t>(ullSize));
        uPos += static_cast<size_t>(ullSize);
        if (uPos >= sBody.size())
            return eBody::kCut;
        if (sBody[uPos] == '\n') {
            ++uPos;
        } else if (sBody[uPos] == '\r') {
            if (uPos + 1 >= sBody.size())
                return eBody::kCut;
            if (sBody[uPos + 1] != '\n')
                return eBody::kBad;
            uPos += 2;
        } else {
            return eBody::kBad;
        }
    }
    size_t uCount = 0;
    size_t uLineLen = 0;
    char chLast = 0;
    for (; uPos < sBody.size(); ++uPos) {
        if (++uCount > 4096)
            return eBody::kBad;
        const char c = sBody[uPos];
        if (c != '\n') {
            ++uLineLen;
            chLast = c;
            continue;
        }
        if (uLineLen == 0 || (uLineLen == 1 && chLast == '\r'))
            return eBody::kOk;
        uLineLen = 0;
    }
    return eBody::kCut;
}

// The final answer's header (as the client reads it: up to a NUL) and its body; false when
// no final header arrives whole (room, end of the bytes, more than 10 interim answers).
bool finalAnswer(const std::string& sAnswer, std::string* psHeader, std::string* psBody)
{
    size_t uStart = 0;
    for (int iInterim = 0;; ++iInterim) {
        const size_t uLen = headerLength(sAnswer.substr(uStart, kHeaderRoom));
        if (uLen == std::string::npos)
            return false;
        const std::string sRaw = sAnswer.substr(uStart, uLen);
        *psHeader = sRaw.substr(0, std::min(sRaw.find('\0'), sRaw.size()));
        const int iState = getHostState(psHeader->c_str());
        uStart += uLen;
        if (iState < 100 || iState > 199 || iState == 101) {
            *psBody = sAnswer.substr(uStart);
            return true;
        }
        if (iInterim >= 10)
            return false;
    }
}

bool isFollowed(int iState)
{
    return iState == 301 || iState == 302 || iState == 303 || iState == 307 || iState == 308;
}

// A 2xx answer: the framing decided as RFC 9112 section 6.3 says, then the body.
tExpected expectedBody(const std::string& sHeader, int iState, const std::string& sBody, const std::string& sBefore,
                       const tExpected& tUnchanged)
{
    const bool bRanged = !sBefore.empty();
    if (iState == 206) {
        const std::vector<std::string> vsRange = values(sHeader, "Content-Range");
        const std::string sStart = "bytes " + std::to_string(sBefore.size()) + "-";
        if (!bRanged || vsRange.empty() || vsRange[0].size() <= sStart.size() ||
            !sameNoCase(vsRange[0].substr(0, sStart.size()), sStart) || !isdigit(static_cast<unsigned char>(vsRange[0][sStart.size()])))
            return tUnchanged;
    }
    // A 204 has no body, whatever its fields say.
    if (iState == 204)
        return {0, true, sBefore};
    for (const std::string& s : values(sHeader, "Content-Encoding"))
        if (!sameNoCase(s, "identity"))
            return tUnchanged;
    const std::vector<std::string> vsCoding = values(sHeader, "Transfer-Encoding");
    const std::vector<std::string> vsLength = values(sHeader, "Content-Length");
    if (!vsCoding.empty() && (!vsLength.empty() || vsCoding.size() > 1 || !sameNoCase(vsCoding[0], "chunked")))
        return tUnchanged;
    // A ranged request answered with 200 starts the file afresh; any other 2xx appends.
    const std::string sBase = (bRanged && iState == 200) ? "" : sBefore;
    const uint64_t ullRoom = kDownloadLimit - sBase.size();
    if (!vsCoding.empty()) {
        std::string sData;
        const eBody e = decodeChunked(sBody, ullRoom, &sData);
        if (e == eBody::kOk)
            return {0, true, sBase + sData};
        return {e == eBody::kTooLarge ? kDownloadTooLarge : -1, true, sBase};
    }
    if (vsLength.empty())
        return sBody.size() > ullRoom ? tExpected{kDownloadTooLarge, true, sBase} : tExpected{0, true, sBase + sBody};
    for (const std::string& s : vsLength)
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || leadingDecimal(s.c_str()) != leadingDecimal(vsLength[0].c_str()))
            return tUnchanged;
    const int64_t llLength = leadingDecimal(vsLength[0].c_str());
    if (static_cast<uint64_t>(llLength) > ullRoom)
        return {kDownloadTooLarge, true, sBase};
    if (sBody.size() < static_cast<uint64_t>(llLength))
        return {-1, true, sBase + sBody};
    return {0, true, sBase + sBody.substr(0, static_cast<size_t>(llLength))};
}

tExpected expectedOutcome(const std::string& sAnswer, bool bHadFile, const std::string& sBefore, bool* pbRedirects)
{
    const tExpected tUnchanged = {-1, bHadFile, sBefore};
    *pbRedirects = false;
    std::string sHeader;
    std::string sBody;
    if (!finalAnswer(sAnswer, &sHeader, &sBody))
        return tUnchanged;
    const int iState = getHostState(sHeader.c_str());
    const std::vector<std::string> vsLocation = values(sHeader, "Location");
    // Every connection gets the same answer: a redirect leads only to itself, until the
    // sixth is refused (or its Location is refused sooner).
    if (isFollowed(iState) && !vsLocation.empty() && !vsLocation[0].empty()) {
        *pbRedirects = true;
        return tUnchanged;
    }
    if (iState >= 200 && iState <= 299)
        return expectedBody(sHeader, iState, sBody, sBefore, tUnchanged);
    if (iState == 416) {
        if (!bHadFile)
            return {-1, false, ""};
        char szRange[64];
        getField(sHeader.c_str(), "Content-Range", szRange, sizeof(szRange));
        const std::string sRange = szRange;
        const std::string sTotal = "*/" + std::to_string(sBefore.size());
        for (size_t u = sRange.find(sTotal); u != std::string::npos; u = sRange.find(sTotal, u + 1)) {
            size_t uAfter = u + sTotal.size();
            if (uAfter == sRange.size() || sRange[uAfter] < '0' || sRange[uAfter] > '9')
                return {0, true, sBefore};
        }
        return {-1, false, ""};
    }
    return tUnchanged;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* pchTmp = getenv("TMPDIR");
    std::string sTemplate = std::string(pchTmp && *pchTmp ? pchTmp : "/tmp") + "/rovozizi-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&sTemplate[0]) != nullptr);
    g_sDir = sTemplate;
    g_sLocal = g_sDir + "/up.tar.gz";

    g_pServer = new cLoopbackServer;
    FUZZ_CHECK(g_pServer->start());
    g_sUrl = "http://origin.invalid/pkg/up.tar.gz";
    setenv("http_proxy", ("http://fz:pw@127.0.0.1:" + std::to_string(g_pServer->port())).c_str(), 1);
    unsetenv("no_proxy");

    RunSettings tSettings = defaultRunSettings();
    // Millions of calls would fill any log file; the lines themselves are not under test.
    tSettings.sLogFile = "/dev/null";
    tSettings.iNetTimeout = 1;
    tSettings.ullMaxDownload = kDownloadLimit;
    // The answer comes whole and at once, so one byte a second never stalls it, while the
    // body is still read the way the stall rule reads it.
    tSettings.iMinRate = 1;
    setRunSettings(tSettings);
    atexit(cleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    const uint8_t byLocal = tIn.byte();
    const std::string sAnswer = tIn.rest();

    // No local file, an empty one, or one of 1 to 86 bytes, for which a Range request is sent.
    unlink(g_sLocal.c_str());
    const bool bHadFile = byLocal % 3 != 0;
    std::string sBefore;
    if (byLocal % 3 == 2)
        sBefore.assign(static_cast<size_t>(byLocal / 3) + 1, 'L');
    if (bHadFile)
        writeLocal(sBefore);

    std::string sRequest;
    g_pServer->waitIdle();
    const unsigned long ulBefore = g_pServer->connections(&sRequest);
    g_pServer->setAnswer(sAnswer);
    int iResult = downloadFile(g_sUrl.c_str(), "", g_sDir.c_str());
    g_pServer->waitIdle();
    const unsigned long ulAfter = g_pServer->connections(&sRequest);

    bool bRedirects = false;
    const tExpected t = expectedOutcome(sAnswer, bHadFile, sBefore, &bRedirects);
    FUZZ_CHECK(bRedirects ? (ulAfter > ulBefore && ulAfter <= ulBefore + 6) : ulAfter == ulBefore + 1);
    if (!bRedirects) {
        FUZZ_CHECK(sRequest.rfind("GET " + g_sUrl + " HTTP/1.1\r\nHost: origin.invalid\r\n", 0) == 0 ||
                   sRequest.rfind("GET " + g_sUrl + " HTTP/1.1\r\nRange: ", 0) == 0);
    }
    // A redirect's last hop may have connected and then found its URL unfit for a request
    // (a control character): nothing was sent on it.
    if (!bRedirects || !sRequest.empty()) {
        FUZZ_CHECK(sRequest.rfind("GET http://", 0) == 0);
        FUZZ_CHECK(sRequest.find("\r\nProxy-Authorization: Basic Zno6cHc=\r\n") != std::string::npos);
        FUZZ_CHECK(sRequest.size() >= 4 && sRequest.compare(sRequest.size() - 4, 4, "\r\n\r\n") == 0);
        const std::string sRange = "\r\nRange: bytes=" + std::to_string(sBefore.size()) + "-\r\n";
        FUZZ_CHECK((sRequest.find("\r\nRange:") != std::string::npos) == !sBefore.empty());
        if (!sBefore.empty())
            FUZZ_CHECK(sRequest.find(sRange) != std::string::npos);
    }

    std::string sAfter;
    const bool bExists = readLocal(&sAfter);
    FUZZ_CHECK(!bExists || sAfter.size() <= kDownloadLimit);
    FUZZ_CHECK(iResult == t.iResult);
    FUZZ_CHECK(bExists == t.bExists);
    if (bExists)
        FUZZ_CHECK(sAfter == t.sContent);
    return 0;
}
