// getHostState and getField on any header text (field names in any case, at line starts,
// bare-LF line ends), against an independent model of what httpmessage.h promises, with the
// value buffers of the download client and a small room from the input, guarded behind.
//
// Input: one byte for the small room (1 to 64), a field name, NUL, then the header text (up
// to its first NUL).
#include <algorithm>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "httpmessage.h"

namespace {
typedef std::string::size_type size_type;
const size_type npos = std::string::npos;

// "HTTP/1.x NNN" then a blank, CR, LF or the end: NNN; anything else: 0.
void checkHostState(const std::string& sHeader)
{
    int iExpected = 0;
    auto digit = [&](size_t u) { return u < sHeader.size() && sHeader[u] >= '0' && sHeader[u] <= '9'; };
    if (sHeader.compare(0, 7, "HTTP/1.") == 0 && digit(7) && sHeader.size() > 8 && sHeader[8] == ' ' && digit(9) &&
        digit(10) && digit(11) && (sHeader.size() == 12 || std::string(" \r\n").find(sHeader[12]) != npos))
        iExpected = std::stoi(sHeader.substr(9, 3));
    FUZZ_CHECK(getHostState(sHeader.c_str()) == iExpected);
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value as httpmessage.h describes it: the first line behind an LF that starts with the name in any case
// and a ':' right behind it; blanks and tabs skipped; up to the next CR or LF. Too long for
// the room: refused, nothing kept. Not ended by CR LF or LF: refused, the value kept.
int expectedField(const std::string& sHeader, const std::string& sField, size_t uRoom,
                  std::string* psValue)
{
    psValue->clear();
    size_type uValue = npos;
    for (size_type uLf = sHeader.find('\n'); uLf != npos && uValue == npos; uLf = sHeader.find('\n', uLf + 1)) {
        size_type uLine = uLf + 1;
        if (sHeader.size() < uLine + sField.size() + 1 || sHeader[uLine + sField.size()] != ':')
            continue;
        bool bSame = true;
        for (size_t i = 0; i < sField.size() && bSame; ++i)
            bSame = lower(sHeader[uLine + i]) == lower(sField[i]);
        if (bSame)
            uValue = uLine + sField.size() + 1;
    }
    if (uValue == npos)
        return -1;
    uValue = std::min(sHeader.find_first_not_of(" \t", uValue), sHeader.size());
    size_type uEnd = std::min(sHeader.find_first_of("\r\n", uValue), sHeader.size());
    const std::string sValue = sHeader.substr(uValue, uEnd - uValue);
    if (sValue.size() >= uRoom)
        return -1;
    *psValue = sValue;
    const bool bLineEnd = uEnd < sHeader.size() &&
                          (sHeader[uEnd] == '\n' || (uEnd + 1 < sHeader.size() && sHeader[uEnd + 1] == '\n'));
    return bLineEnd ? 0 : -1;
}

void checkField(const std::string& sHeader, const std::string& sField, size_t uRoom)
{
    cGuardedBuffer tValue(uRoom);
    int iRet = getField(sHeader.c_str(), sField.c_str(), tValue.data(), static_cast<unsigned int>(uRoom));
    FUZZ_CHECK(tValue.guardIntact() && tValue.terminated());
    std::string sExpected;
    FUZZ_CHECK(iRet == expectedField(sHeader, sField, uRoom, &sExpected));
    FUZZ_CHECK(tValue.text() == sExpected);
    FUZZ_CHECK(tValue.zeroFrom(sExpected.size()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    const size_t uSmall = tIn.byte() % 64 + 1;
    std::string sField = tIn.cString();
    const std::string sHeader = tIn.cString();

    checkHostState(sHeader);
    // The download client's fields and rooms, and one field and room from the input.
    checkField(sHeader, "Content-Length", 32);
    checkField(sHeader, "Content-Range", 64);
    if (!sField.empty())
        checkField(sHeader, sField, uSmall);
    return 0;
}
