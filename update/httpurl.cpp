/*
 * Picks the host, port, path and file name out of a URL string without decoding it, resolves
 * redirect references and formats the Host value. hostStart finds the text behind the first "//",
 * and hostSpan measures the host there (an IPv6 address without its brackets) and where the text
 * behind it begins; getHost, getPort and urlPort all go through this pair, so they agree on where
 * the host ends. getFilePath and getFileName search from the host start for the first '/' or '?'.
 * resolveReference splits base and reference into UriParts, combines them with mergePaths and
 * removeDotSegments as RFC 3986 section 5.2 does, and joins the result with joinUri.
 */
#include "httpurl.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "decimal.h"

namespace {

// Five characters hold the longest valid port, "65535".
constexpr size_t kPortTextRoom = 5;
constexpr int kDefaultPort = kHttpDefaultPort;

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
        // An unbracketed host ends at '/', ':' or '?': for "h:8080/x" the length is 1 and pchAfter
        // points at the ':'.
        size_t uLen = strcspn(pchStart, "/:?");
        return {pchStart, uLen, pchStart + uLen};
    }
    // This failed result's pchAfter lands on a '/', a '?' or the end, never on a ':', so portOr
    // falls back to its default port.
    const HostSpan tNone = {pchStart, 0, pchStart + strcspn(pchStart, "/?")};
    size_t uInside = strcspn(pchStart + 1, "]/?");
    const char* pchClose = pchStart + 1 + uInside;
    // An empty "[]" is refused, and so is a '[' whose ']' does not come before the first '/' or
    // '?'.
    if (*pchClose != ']' || uInside == 0)
        return tNone;
    if (pchClose[1] != ':' && pchClose[1] != '/' && pchClose[1] != '?' && pchClose[1] != '\0')
        return tNone;
    return {pchStart + 1, uInside, pchClose + 1};
}

// Reads a number the way "%d" does from at most uLen characters: leading white space, an
// optional sign, then digits.
bool readSmallInt(const char* pch, size_t uLen, int* piValue)
{
    size_t i = 0;
    // These are the white-space characters of the C locale: the blank and '\t' through '\r'.
    while (i < uLen && (pch[i] == ' ' || (pch[i] >= '\t' && pch[i] <= '\r')))
        ++i;
    bool bNegative = false;
    if (i < uLen && (pch[i] == '+' || pch[i] == '-')) {
        bNegative = pch[i] == '-';
        ++i;
    }
    std::uint64_t ullValue = 0;
    // A zero result means that no number could be read, and the port text is then refused.
    if (readLeadingDecimal(pch + i, uLen - i, INT_MAX, &ullValue) == 0)
        return false;
    *piValue = bNegative ? -static_cast<int>(ullValue) : static_cast<int>(ullValue);
    return true;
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
    // The fragment is cut first, so a '#' and anything behind it never affects the scheme,
    // authority, path or query.
    s = s.substr(0, std::min(s.find('#'), s.size()));
    size_t uColon = s.find(':');
    // A ':' ends a scheme only when it comes before any '/' or '?' and the text in front of it is
    // valid scheme text: "a/b:c" and "1x:y" have no scheme.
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
            // With no '/' left the whole output is erased, so "/.." cannot climb above the root.
            sOut.erase(uLast == std::string::npos ? 0 : uLast);
        } else if (sIn == "." || sIn == "..") {
            sIn.clear();
        } else {
            // The else branch moves one segment, including its leading '/', to the output:
            // "/a/b/../c" goes to "/a", "/a/b", back to "/a", and finally "/a/c".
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
    // The base path up to and including its last '/' is kept: base "/a/b" with "c" gives "/a/c".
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

}  // namespace

int getHost(const char* url, char* pHost, unsigned int iBuffLen)
{
    if (pHost == nullptr || iBuffLen == 0)
        return -1;
    // The buffer is zeroed whenever it is usable, so on any later failure the caller sees an empty
    // host, and a successful copy is already terminated.
    memset(pHost, 0, iBuffLen);
    if (url == nullptr)
        return -1;
    const HostSpan tHost = hostSpan(hostStart(url));
    // A length equal to iBuffLen is refused so that one byte is left for the terminating zero.
    if (tHost.uLen == 0 || tHost.uLen >= iBuffLen)
        return -1;
    memcpy(pHost, tHost.pch, tHost.uLen);
    return 0;
}

namespace {

int portOr(const char* url, int iDefault)
{
    if (url == nullptr)
        return iDefault;
    const char* pchColon = hostSpan(hostStart(url)).pchAfter;
    if (*pchColon != ':')
        return iDefault;
    const char* pchPort = pchColon + 1;
    size_t uLen = strcspn(pchPort, "/?");
    int iPort = 0;
    // For ":123456" the length is 6, so the default port is used; "8080" reads as 8080.
    if (uLen > kPortTextRoom || !readSmallInt(pchPort, uLen, &iPort))
        return iDefault;
    return iPort;
}

}  // namespace

int getPort(const char* url)
{
    return portOr(url, kDefaultPort);
}

bool isHttpsUrl(const char* url)
{
    return url != nullptr && strncasecmp(url, "https://", 8) == 0;
}

int urlPort(const char* url)
{
    return portOr(url, isHttpsUrl(url) ? kHttpsDefaultPort : kHttpDefaultPort);
}

int getFilePath(const char* url, char* pFilePath, unsigned int iBuffLen)
{
    if (url == nullptr || pFilePath == nullptr || iBuffLen == 0)
        return -1;
    // A query right behind the authority has an empty path (RFC 3986 section 3.3), which a
    // request names as "/".
    const char* pchPath = strpbrk(hostStart(url), "/?");
    const char* pchRoot = (pchPath == nullptr || *pchPath == '?') ? "/" : "";
    if (pchPath == nullptr)
        pchPath = "";
    const size_t uRoot = strlen(pchRoot);
    const size_t uLen = strlen(pchPath);
    // uRoot + uLen characters plus the terminating zero must fit into iBuffLen.
    if (uRoot + uLen >= iBuffLen)
        return -1;
    memcpy(pFilePath, pchRoot, uRoot);
    memcpy(pFilePath + uRoot, pchPath, uLen + 1);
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
    const char* pchPath = strpbrk(pchStart, "/?");
    if (pchPath == nullptr || *pchPath == '?')
        return 0;   // no path: a query right behind the authority names no file
    const char* pchSlash = nullptr;
    for (const char* pch = url + uUrlLen - 1; pch > pchStart; --pch) {
        if (*pch == '/') {
            pchSlash = pch;
            break;
        }
    }
    if (pchSlash == nullptr)
        return 0;
    // Unlike getHost, an overlong name is cut to fit rather than refused.
    size_t uLen = std::min(strlen(pchSlash + 1), static_cast<size_t>(iBuffLen) - 1);
    memcpy(pFile, pchSlash + 1, uLen);
    pFile[uLen] = '\0';
    return 0;
}

int resolveReference(const char* pchBase, const char* pchRef, std::string* psOut)
{
    if (pchBase == nullptr || pchRef == nullptr || psOut == nullptr)
        return -1;
    const UriParts tBase = splitUri(std::string(isHttpsUrl(pchBase) ? "https://" : "http://") + hostStart(pchBase));
    const UriParts tRef = splitUri(pchRef);
    UriParts t = tRef;
    if (!tRef.sScheme.empty()) {
        t.sPath = removeDotSegments(tRef.sPath);
    } else {
        t.sScheme = tBase.sScheme;
        // A reference starting with "//" keeps its own authority but takes the base's scheme.
        if (tRef.bAuthority) {
            t.sPath = removeDotSegments(tRef.sPath);
        } else {
            t.bAuthority = tBase.bAuthority;
            t.sAuthority = tBase.sAuthority;
            // An empty reference path keeps the base path; "?q" replaces the base's query, while
            // "" keeps it.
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

std::string hostLine(const char* pchHost, int iPort, int iDefaultPort)
{
    // Any ':' in the host marks it as an IPv6 address, which is put in brackets.
    std::string s = strchr(pchHost, ':') ? "[" + std::string(pchHost) + "]" : std::string(pchHost);
    // Only the low 16 bits are written: 65616 & 0xFFFF is 80, which is then left out as the
    // default. A default of -1 never equals a value in 0..65535, so the port is always written.
    const int iWirePort = static_cast<int>(static_cast<unsigned int>(iPort) & 0xFFFFu);
    if (iWirePort != iDefaultPort)
        s += ":" + std::to_string(iWirePort);
    return s;
}
