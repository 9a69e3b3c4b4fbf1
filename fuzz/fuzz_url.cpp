// The four URL functions on any text, each against the piece its header comment names, with a
// small room taken from the input and the download client's 2048 bytes, guarded behind.
//
// Input: one byte for the small room (1 to 64), then the URL (up to its first NUL).
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "httpurl.h"

namespace {
typedef std::string::size_type size_type;
const size_type npos = std::string::npos;

size_type hostStart(const std::string& sUrl)
{
    size_type u = sUrl.find("//");
    return u == npos ? 0 : u + 2;
}

// The host behind the host start and where the text behind it starts; bValid false for a
// bracket that is empty, not closed before a '/' or '?', or followed by anything but ':', '/',
// '?', end.
struct tHostPart {
    std::string sHost;
    size_type uAfter;
    bool bValid;
};

tHostPart hostPart(const std::string& sUrl)
{
    size_type uStart = hostStart(sUrl);
    if (uStart >= sUrl.size() || sUrl[uStart] != '[') {
        size_type uStop = sUrl.find_first_of("/:?", uStart);
        return {sUrl.substr(uStart, uStop == npos ? npos : uStop - uStart), uStop, true};
    }
    const tHostPart tBad = {"", sUrl.find_first_of("/?", uStart), false};
    size_type uClose = sUrl.find_first_of("]/?", uStart + 1);
    if (uClose == npos || sUrl[uClose] != ']' || uClose == uStart + 1)
        return tBad;
    size_type uAfter = uClose + 1;
    if (uAfter < sUrl.size() && sUrl[uAfter] != ':' && sUrl[uAfter] != '/' && sUrl[uAfter] != '?')
        return tBad;
    return {sUrl.substr(uStart + 1, uClose - uStart - 1), uAfter < sUrl.size() ? uAfter : npos, true};
}

void checkHost(const std::string& sUrl, size_t uRoom)
{
    cGuardedBuffer tHost(uRoom);
    int iRet = getHost(sUrl.c_str(), tHost.data(), static_cast<unsigned int>(uRoom));
    FUZZ_CHECK(tHost.guardIntact());
    const tHostPart t = hostPart(sUrl);
    bool bFits = t.bValid && !t.sHost.empty() && t.sHost.size() < uRoom;
    FUZZ_CHECK(iRet == (bFits ? 0 : -1));
    FUZZ_CHECK(tHost.text() == (bFits ? t.sHost : std::string()));
    // Cleared first: nothing but zeros behind the host.
    FUZZ_CHECK(tHost.zeroFrom(bFits ? t.sHost.size() : 0));
}

void checkPort(const std::string& sUrl)
{
    int iPort = getPort(sUrl.c_str());
    size_type uColon = hostPart(sUrl).uAfter;
    int iExpected = 80;
    if (uColon != npos && sUrl[uColon] == ':') {
        size_type uSlash = sUrl.find_first_of("/?", uColon + 1);
        const std::string sText = sUrl.substr(uColon + 1, uSlash == npos ? npos : uSlash - uColon - 1);
        int iRead = 0;
        if (sText.size() <= 5 && sscanf(sText.c_str(), "%d", &iRead) == 1)
            iExpected = iRead;
    }
    FUZZ_CHECK(iPort == iExpected);
}

void checkFilePath(const std::string& sUrl, size_t uRoom)
{
    cGuardedBuffer tPath(uRoom);
    int iRet = getFilePath(sUrl.c_str(), tPath.data(), static_cast<unsigned int>(uRoom));
    FUZZ_CHECK(tPath.guardIntact());
    // The path starts at the first '/' or '?' behind the host start; a query right behind the
    // authority is asked for as "/?...".
    size_type uPath = sUrl.find_first_of("/?", hostStart(sUrl));
    const std::string sPath =
        uPath == npos ? "/" : (sUrl[uPath] == '?' ? "/" + sUrl.substr(uPath) : sUrl.substr(uPath));
    if (sPath.size() >= uRoom) {
        FUZZ_CHECK(iRet == -1 && tPath.untouched());
    } else {
        FUZZ_CHECK(iRet == 0 && tPath.terminated() && tPath.text() == sPath);
    }
}

void checkFileName(const std::string& sUrl, size_t uRoom)
{
    cGuardedBuffer tName(uRoom);
    FUZZ_CHECK(getFileName(sUrl.c_str(), tName.data(), static_cast<unsigned int>(uRoom)) == 0);
    FUZZ_CHECK(tName.guardIntact() && tName.terminated());
    // Only slashes behind the host start count; the host start itself is not examined.
    size_type uStart = hostStart(sUrl);
    size_type uSlash = sUrl.empty() ? npos : sUrl.rfind('/');
    size_type uPath = sUrl.find_first_of("/?", uStart);
    std::string sName;
    if (uPath != npos && sUrl[uPath] == '/' && uSlash != npos && uSlash > uStart)
        sName = sUrl.substr(uSlash + 1, uRoom - 1);
    FUZZ_CHECK(tName.text() == sName);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    const size_t uSmall = tIn.byte() % 64 + 1;
    const std::string sUrl = tIn.cString();

    checkPort(sUrl);
    for (size_t uRoom : {uSmall, static_cast<size_t>(2048)}) {
        checkHost(sUrl, uRoom);
        checkFilePath(sUrl, uRoom);
        checkFileName(sUrl, uRoom);
    }
    return 0;
}
