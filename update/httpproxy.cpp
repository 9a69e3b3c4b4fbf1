#include "httpproxy.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "base64.h"
#include "decimal.h"
#include "versioncheck.h"

namespace {

constexpr int kDefaultProxyPort = 1080;
constexpr int kMaxPort = 65535;

char lowerAscii(char c)
{
    // ASCII only and independent of the locale, so host and scheme comparisons give the same
    // result everywhere.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(const std::string& sA, const std::string& sB)
{
    if (sA.size() != sB.size())
        return false;
    for (size_t i = 0; i < sA.size(); ++i)
        if (lowerAscii(sA[i]) != lowerAscii(sB[i]))
            return false;
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lowerAscii(c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// %XX decoded; false on a '%' without two hexadecimal digits behind it.
bool percentDecode(const std::string& sIn, std::string* psOut)
{
    psOut->clear();
    for (size_t i = 0; i < sIn.size(); ++i) {
        if (sIn[i] != '%') {
            *psOut += sIn[i];
            continue;
        }
        // Two characters must follow the '%': for "%4" at the end, i = 0 and the size is 2, so 0 +
        // 2 >= 2 refuses it.
        if (i + 2 >= sIn.size())
            return false;
        int iHigh = hexValue(sIn[i + 1]);
        int iLow = hexValue(sIn[i + 2]);
        if (iHigh < 0 || iLow < 0)
            return false;
        *psOut += static_cast<char>(iHigh * 16 + iLow);
        i += 2;
    }
    return true;
}

// "Basic " + base64("user:password") from the URL's user part (still percent-encoded).
bool basicAuthorization(const std::string& sUserInfo, std::string* psOut)
{
    // Without a ':' the whole user part is the user (substr up to npos) and the password stays
    // empty, so "user@host" encodes "user:".
    size_t uColon = sUserInfo.find(':');
    std::string sUser;
    std::string sPassword;
    if (!percentDecode(sUserInfo.substr(0, uColon), &sUser))
        return false;
    if (uColon != std::string::npos && !percentDecode(sUserInfo.substr(uColon + 1), &sPassword))
        return false;
    *psOut = "Basic " + CBase64().base64_encode(sUser + ":" + sPassword);
    return true;
}

// host[:port] or [v6][:port] into pProxy's host and port.
bool readHostPort(const std::string& sAuthority, ProxyTarget* pProxy)
{
    std::string sHost;
    size_t uAfter;
    if (!sAuthority.empty() && sAuthority[0] == '[') {
        // "[]" yields an empty host here and is refused by the empty check below.
        size_t uClose = sAuthority.find(']');
        if (uClose == std::string::npos)
            return false;
        sHost = sAuthority.substr(1, uClose - 1);
        uAfter = uClose + 1;
    } else {
        // find gives npos when there is no ':', and min caps that at the size, so the whole
        // authority becomes the host.
        uAfter = std::min(sAuthority.find(':'), sAuthority.size());
        sHost = sAuthority.substr(0, uAfter);
    }
    if (sHost.empty())
        return false;
    int iPort = kDefaultProxyPort;
    // Behind a bracketed host only ":port" may follow, so "[::1]x" is refused; a port text longer
    // than five characters or equal to 0 is refused too.
    if (uAfter < sAuthority.size()) {
        const std::string sPort = sAuthority.substr(uAfter + 1);
        std::uint64_t ullPort = 0;
        if (sAuthority[uAfter] != ':' || sPort.size() > 5 || !parseDecimal(sPort, kMaxPort, &ullPort) ||
            ullPort < 1)
            return false;
        iPort = static_cast<int>(ullPort);
    }
    pProxy->sHost = sHost;
    pProxy->iPort = iPort;
    return true;
}

// The address bytes of an IP literal (IPv6 with or without brackets); "" for a name.
std::string addressBytes(std::string sText)
{
    // Brackets are stripped so that "[::1]" and "::1" give the same bytes.
    if (sText.size() >= 2 && sText.front() == '[' && sText.back() == ']')
        sText = sText.substr(1, sText.size() - 2);
    unsigned char aBuf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, sText.c_str(), aBuf) == 1)
        return std::string("4") + std::string(reinterpret_cast<char*>(aBuf), 4);
    if (inet_pton(AF_INET6, sText.c_str(), aBuf) == 1)
        return std::string("6") + std::string(reinterpret_cast<char*>(aBuf), 16);
    return "";
}

bool entryMatches(std::string sEntry, std::string sHost)
{
    if (sEntry == "*")
        return true;
    // An address is matched as an address, never as the tail of a name.
    const std::string sEntryAddr = addressBytes(sEntry);
    const std::string sHostAddr = addressBytes(sHost);
    // When either side is an address, only equal addresses match; a name entry against an address
    // host compares "" with the address bytes and fails.
    if (!sEntryAddr.empty() || !sHostAddr.empty())
        return sEntryAddr == sHostAddr;
    if (!sEntry.empty() && sEntry.front() == '.')
        sEntry.erase(0, 1);
    if (!sEntry.empty() && sEntry.back() == '.')
        sEntry.pop_back();
    if (!sHost.empty() && sHost.back() == '.')
        sHost.pop_back();
    if (sEntry.empty() || sHost.size() < sEntry.size())
        return false;
    if (sHost.size() == sEntry.size())
        return equalNoCase(sHost, sEntry);
    const size_t uCut = sHost.size() - sEntry.size();
    // The character just before the matching tail must be a dot: "a.example.com" has uCut 2 and a
    // '.' at index 1, while "badexample.com" has 'd' at index 2.
    return sHost[uCut - 1] == '.' && equalNoCase(sHost.substr(uCut), sEntry);
}

}  // namespace

// Only the lower-case variables are read; an unset one becomes "".
ProxyEnv proxyEnvFromEnvironment()
{
    ProxyEnv tEnv;
    const char* pchProxy = getenv("http_proxy");
    const char* pchHttpsProxy = getenv("https_proxy");
    const char* pchNoProxy = getenv("no_proxy");
    tEnv.sHttpProxy = pchProxy ? pchProxy : "";
    tEnv.sHttpsProxy = pchHttpsProxy ? pchHttpsProxy : "";
    tEnv.sNoProxy = pchNoProxy ? pchNoProxy : "";
    return tEnv;
}

int parseProxyUrl(const std::string& sUrl, ProxyTarget* pProxy)
{
    // Control characters are refused before anything is parsed.
    if (sUrl.empty() || hasControlChar(sUrl))
        return -1;
    std::string sRest = sUrl;
    size_t uScheme = sRest.find("://");
    if (uScheme != std::string::npos) {
        if (!equalNoCase(sRest.substr(0, uScheme), "http"))
            return -1;
        sRest.erase(0, uScheme + 3);
    }
    sRest = sRest.substr(0, std::min(sRest.find_first_of("/?#"), sRest.size()));
    ProxyTarget tProxy;
    // The last '@' is taken, so in "u:p@ss@host" the user part is "u:p@ss" and the host is "host".
    size_t uAt = sRest.rfind('@');
    if (uAt != std::string::npos) {
        if (!basicAuthorization(sRest.substr(0, uAt), &tProxy.sAuthorization))
            return -1;
        sRest.erase(0, uAt + 1);
    }
    if (!readHostPort(sRest, &tProxy))
        return -1;
    *pProxy = tProxy;
    return 0;
}

bool proxyBypassed(const std::string& sNoProxy, const std::string& sHost)
{
    size_t uPos = 0;
    // The condition is <= so that the last entry, which is behind the final comma, is tested; uPos
    // then becomes size + 1 and the loop ends, and an empty list runs once with an empty entry.
    while (uPos <= sNoProxy.size()) {
        size_t uComma = std::min(sNoProxy.find(',', uPos), sNoProxy.size());
        std::string sEntry = sNoProxy.substr(uPos, uComma - uPos);
        size_t uFirst = sEntry.find_first_not_of(" \t");
        size_t uLast = sEntry.find_last_not_of(" \t");
        // An entry of blanks only becomes "" and is skipped rather than matching.
        sEntry = uFirst == std::string::npos ? "" : sEntry.substr(uFirst, uLast - uFirst + 1);
        if (!sEntry.empty() && entryMatches(sEntry, sHost))
            return true;
        uPos = uComma + 1;
    }
    return false;
}
