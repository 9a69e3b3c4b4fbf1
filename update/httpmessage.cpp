#include "httpmessage.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "decimal.h"
#include "httpconn.h"
#include "httplog.h"
#include "localfile.h"
#include "runsettings.h"
#include "versioncheck.h"

namespace {

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(const std::string& sA, const char* pchB)
{
    return sA.size() == strlen(pchB) && startsWithNoCase(sA.c_str(), pchB, sA.size());
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The decimal number of the digits at pch; a number beyond the 64-bit range saturates so that
// the download limit refuses it rather than wrapping it into a small size.
std::int64_t readDecimal(const char* pch, size_t uLen)
{
    std::uint64_t ullValue = 0;
    readLeadingDecimal(pch, uLen, INT64_MAX, &ullValue);
    return static_cast<std::int64_t>(ullValue);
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


// True when the last byte stored ends an empty line: LF LF, or LF CR LF. A bare CR ends no
// line (RFC 9112 section 2.2).
bool headerEnded(const char* pchHeader, size_t uLen)
{
    if (uLen < 2 || pchHeader[uLen - 1] != '\n')
        return false;
    return pchHeader[uLen - 2] == '\n' || (uLen >= 3 && pchHeader[uLen - 2] == '\r' && pchHeader[uLen - 3] == '\n');
}

// True when every value is a plain decimal number and all are the same; *pllLength is it.
bool readContentLengths(const std::vector<std::string>& vsValues, std::int64_t* pllLength)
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

}  // namespace

bool startsWithNoCase(const char* pchText, const char* pchPrefix, size_t uLen)
{
    for (size_t i = 0; i < uLen; ++i)
        if (pchText[i] == '\0' || lowerAscii(pchText[i]) != lowerAscii(pchPrefix[i]))
            return false;
    return true;
}

bool rangeNamesTotal(const char* pchRange, const char* pchCheck)
{
    size_t uCheckLen = strlen(pchCheck);
    for (const char* pch = strstr(pchRange, pchCheck); pch; pch = strstr(pch + 1, pchCheck))
        if (!isDigit(pch[uCheckLen]))
            return true;
    return false;
}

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

int genHttpHeader(const char* host, const char* file, const char* pFileFullPath, std::int64_t llRange,
                  const std::string& sProxyAuth, char* pHeader, unsigned int iBuffLen)
{
    RUNLOG("pFileFullPath=%s\n\n", shown(pFileFullPath).c_str());
    if (host == nullptr || file == nullptr || pHeader == nullptr || iBuffLen == 0)
        return -1;
    memset(pHeader, 0, iBuffLen);
    // A CR or LF in either would let a URL add header lines of its own.
    if (hasControlChar(std::string(host)) || hasControlChar(std::string(file)) || hasControlChar(sProxyAuth))
        return -1;

    size_t uLen = 0;
    auto append = [&](const char* pchFormat, auto... args) {
        if (uLen + 1 >= iBuffLen)
            return;
        int iWritten = snprintf(pHeader + uLen, iBuffLen - uLen, pchFormat, args...);
        if (iWritten > 0)
            uLen = std::min(uLen + static_cast<size_t>(iWritten), static_cast<size_t>(iBuffLen) - 1);
    };
    append("GET %s HTTP/1.1\r\n", file);
    if (llRange > 0)
        append("Range: bytes=%" PRId64 "-\r\n", llRange);
    append("Host: %s\r\n", host);
    if (!sProxyAuth.empty())
        append("Proxy-Authorization: %s\r\n", sProxyAuth.c_str());
    append("%s", "Accept:*/*\r\n");
    append("%s", "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Ubuntu )\r\n");
    append("%s", "Connection:Keep-Alive\r\n\r\n");
    return uLen + 1 >= iBuffLen ? -1 : 0;
}

int genHttpHeader(const char* host, const char* file, const char* pFileFullPath, char* pHeader,
                  unsigned int iBuffLen)
{
    const std::int64_t llRange = pFileFullPath ? localFileSize(pFileFullPath) : 0;
    return genHttpHeader(host, file, pFileFullPath, llRange, std::string(), pHeader, iBuffLen);
}

int getResponseHeader(const HttpStream& tStream, char* pHeader, unsigned int iBuffLen, std::int64_t llDeadlineMs,
                      int iLimit)
{
    if (pHeader == nullptr || iBuffLen == 0)
        return -1;
    memset(pHeader, 0, iBuffLen);
    size_t uRoom = iBuffLen - 1;
    for (size_t uLen = 0; uLen < uRoom;) {
        const int iRead = receiveNow(tStream, pHeader + uLen, 1);
        if (iRead == 0 || iRead == -1)
            return -1;
        if (iRead == 1) {
            ++uLen;
            if (headerEnded(pHeader, uLen))
                return 0;
            continue;
        }
        const int iWaitMs = msUntil(llDeadlineMs);
        if (iWaitMs == 0) {
            RUNLOG("[Log]: No whole response header within %d s.\n", iLimit);
            return -1;
        }
        waitForStream(tStream, iWaitMs);
    }
    return -1;
}

int getResponseHeader(int sock_fd, char* pHeader, unsigned int iBuffLen)
{
    // One deadline for the whole header: a time-out per receive would let a host that sends
    // a byte now and then keep the header going for hours.
    const int iLimit = currentRunSettings().iNetTimeout;
    return getResponseHeader(HttpStream{sock_fd, nullptr}, pHeader, iBuffLen, deadlineAfter(iLimit), iLimit);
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


bool bodyFraming(const char* pchHeader, int iState, BodyFraming* pFraming)
{
    // RFC 9112 section 6.3: whatever its fields say, these answers end at their header.
    if (iState == 204 || iState == 304) {
        *pFraming = {eBodyKind::kLength, 0, false};
        return true;
    }
    for (const std::string& s : fieldValues(pchHeader, "Content-Encoding"))
        if (!equalNoCase(s, "identity")) {
            TASKLOG("[Log]: Bad framing: Content-Encoding \"%s\" is not supported.\n", shownOutside(s).c_str());
            return false;
        }
    const std::vector<std::string> vsCoding = fieldValues(pchHeader, "Transfer-Encoding");
    const std::vector<std::string> vsLength = fieldValues(pchHeader, "Content-Length");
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
    if (vsLength.empty()) {
        *pFraming = {eBodyKind::kClose, 0, true};
        return true;
    }
    *pFraming = {eBodyKind::kLength, 0, false};
    return readContentLengths(vsLength, &pFraming->llLength);
}

std::int64_t readContentLength(const char* pchText)
{
    return readDecimal(pchText, strlen(pchText));
}
