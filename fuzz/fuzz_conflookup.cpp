// The configuration lookups on any text: the plain lookup against a model written from its
// header comment, the comment-aware lookup against the properties of the value it locates, and the
// typed readers against that value.
//
// Input: group name, NUL, key name, NUL, configuration text (any bytes).
#include <string>

#include "confrw.h"
#include "fuzz_support.h"

namespace {
typedef std::string::size_type size_type;
const size_type npos = std::string::npos;
const char kUntouched[] = "\x01untouched";

// The plain lookup as confrw.h describes it; the header text is cut to the lookup's
// 1024-byte buffer.
int plainLookup(const std::string& sText, const std::string& sGroup, const std::string& sKey,
                std::string* psValue)
{
    const std::string sHeader = ("[" + sGroup + "]").substr(0, 1023);
    size_type uGroup = sText.find(sHeader);
    if (uGroup == npos)
        return -1;
    size_type uEnd = sText.find("\n[", uGroup + 1);
    const std::string sSection = sText.substr(uGroup, uEnd == npos ? npos : uEnd - uGroup);
    size_type uKey = sSection.find(sKey);
    if (uKey == npos)
        return -2;
    size_type uValue = uKey + sKey.size() + 1;
    *psValue = uValue >= sSection.size() ? "" : sSection.substr(uValue, sSection.find_first_of("\r\n", uValue) - uValue);
    return 0;
}

void checkPlainLookup(const std::string& sText, const std::string& sGroup, const std::string& sKey)
{
    std::string sRead = kUntouched;
    int iRet = readStrConfStrFromStrNoCom(sText, sGroup.c_str(), sKey.c_str(), &sRead);
    std::string sExpected;
    FUZZ_CHECK(iRet == plainLookup(sText, sGroup, sKey, &sExpected));
    FUZZ_CHECK(sRead == (iRet == 0 ? sExpected : std::string(kUntouched)));
}

std::string trimmed(const std::string& s)
{
    size_type uFirst = s.find_first_not_of(" \t");
    if (uFirst == npos)
        return "";
    return s.substr(uFirst, s.find_last_not_of(" \t") - uFirst + 1);
}

// Optional sign, then one or more digits and nothing else.
bool isDecimal(const std::string& s)
{
    size_type uDigits = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    return uDigits < s.size() && s.find_first_not_of("0123456789", uDigits) == npos;
}

// isOverflow's verdict, computed with a wider type.
bool fitsInt32(const std::string& s, int* piValue)
{
    bool bNegative = s[0] == '-';
    int64_t llMagnitude = leadingDecimal(s, s[0] == '+' || s[0] == '-' ? 1 : 0);
    if (llMagnitude > (bNegative ? 2147483648LL : 2147483647LL))
        return false;
    *piValue = static_cast<int>(bNegative ? -llMagnitude : llMagnitude);
    return true;
}

void checkIsOverflow(const std::string& s)
{
    int iValue = 12345;
    int iRet = isOverflow(s.c_str(), &iValue);
    int iExpected = 0;
    bool bValid = isDecimal(s) && fitsInt32(s, &iExpected);
    FUZZ_CHECK(iRet == (bValid ? 0 : -1));
    FUZZ_CHECK(iValue == (bValid ? iExpected : 12345));
}

void checkTypedReaders(const std::string& sText, const char* pchGroup, const char* pchKey,
                       bool bFound, const std::string& sLocated)
{
    const std::string sValue = trimmed(sLocated);

    std::string sRead = kUntouched;
    int iRet = readStrConfStrFromStr(sText, pchGroup, pchKey, &sRead);
    if (!bFound) {
        FUZZ_CHECK(iRet == -1 && sRead == kUntouched);
    } else if (sValue.empty()) {
        FUZZ_CHECK(iRet == -3 && sRead.empty());
    } else {
        FUZZ_CHECK(iRet == 0 && sRead == sValue);
    }

    bool bRead = true;
    iRet = readBoolConfStrFromStr(sText, pchGroup, pchKey, &bRead);
    std::string sLower = sValue;
    for (char& c : sLower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    bool bTrue = sLower == "t" || sLower == "true" || sLower == "1";
    bool bFalse = sLower == "f" || sLower == "false" || sLower == "0";
    if (!bFound)
        FUZZ_CHECK(iRet == -1 && bRead);
    else if (bTrue || bFalse)
        FUZZ_CHECK(iRet == 0 && bRead == bTrue);
    else
        FUZZ_CHECK(iRet == -3 && bRead);

    int iRead = 12345;
    iRet = readIntConfStrFromStr(sText, pchGroup, pchKey, &iRead);
    int iExpected = 0;
    if (!bFound)
        FUZZ_CHECK(iRet == -1 && iRead == 12345);
    else if (!isDecimal(sValue))
        FUZZ_CHECK(iRet == -3 && iRead == 12345);
    else if (!fitsInt32(sValue, &iExpected))
        FUZZ_CHECK(iRet == -4);
    else
        FUZZ_CHECK(iRet == 0 && iRead == iExpected);
    if (bFound)
        checkIsOverflow(sValue.c_str());

    sRead = kUntouched;
    iRet = readMultiStrConfStrFromStr(sText, pchGroup, pchKey, &sRead);
    FUZZ_CHECK(iRet == (bFound ? 0 : -1));
    if (!bFound) {
        FUZZ_CHECK(sRead == kUntouched);
    } else {
        size_type uFirst = sLocated.find_first_not_of(" \t");
        bool bQuoteAtLineEnd = uFirst != npos && sLocated[uFirst] == '"' && uFirst + 1 == sLocated.size();
        // A continued value is made of later lines, so it can only be shorter than the text.
        if (!bQuoteAtLineEnd)
            FUZZ_CHECK(sRead == sLocated);
        else
            FUZZ_CHECK(sRead.size() < sText.size());
    }
}

// The located value: behind an "=" after the key (and after the group's header), free of
// "#", "=", CR and LF, and ended by one of "#", CR, LF or the end of the text.
void checkCommentAware(const std::string& sText, const std::string& sGroup, const std::string& sKey)
{
    size_type uBegin = 7, uEnd = 7;
    int iRet = findValueInternal(sText, sGroup.c_str(), sKey.c_str(), &uBegin, &uEnd);
    FUZZ_CHECK(iRet == 0 || iRet == -1);
    if (sText.empty() || sKey.empty())
        FUZZ_CHECK(iRet == -1);
    std::string sLocated;
    if (iRet == 0) {
        FUZZ_CHECK(uBegin >= 1 && uBegin <= sText.size());
        FUZZ_CHECK(uEnd + 1 >= uBegin && uEnd + 1 <= sText.size());
        FUZZ_CHECK(sText[uBegin - 1] == '=');
        sLocated = sText.substr(uBegin, uEnd + 1 - uBegin);
        FUZZ_CHECK(sLocated.find_first_of("#=\r\n") == npos);
        FUZZ_CHECK(uEnd + 1 == sText.size() || isInclude(sText[uEnd + 1], "#\r\n"));
        size_type uKey = sText.find(sKey);
        FUZZ_CHECK(uKey != npos && uKey + sKey.size() < uBegin);
        if (!sGroup.empty()) {
            size_type uHeader = sText.find("[" + sGroup + "]");
            FUZZ_CHECK(uHeader != npos && uHeader < uBegin);
        }
    } else {
        FUZZ_CHECK(uBegin == 7 && uEnd == 7);
    }
    checkTypedReaders(sText, sGroup.c_str(), sKey.c_str(), iRet == 0, sLocated);
}

// The token search on a framed text: a hit is the token, in range, with accepted neighbours.
void checkTokenSearch(const std::string& sText, const std::string& sToken, size_type uStart,
                      size_type uEnd)
{
    const std::string sFramed = "\n" + sText + "\n";
    size_type uHit = findUncommentString(sFramed, sToken, uStart, uEnd);
    if (uHit != npos) {
        FUZZ_CHECK(!sToken.empty() && uHit >= uStart && uHit <= uEnd && uHit >= 1);
        FUZZ_CHECK(sFramed.compare(uHit, sToken.size(), sToken) == 0);
        FUZZ_CHECK(isInclude(sFramed[uHit - 1], " \t\n"));
        FUZZ_CHECK(uHit + sToken.size() < sFramed.size());
        FUZZ_CHECK(isInclude(sFramed[uHit + sToken.size()], " =#\t\r\n"));
        size_type uLine = sFramed.find_last_of("\r\n", uHit - 1) + 1;
        FUZZ_CHECK(sFramed.substr(uLine, uHit - uLine).find_first_of("#=") == npos);
    }
    size_type uGroup = findNextGrpPos(sFramed, uStart);
    if (uGroup != npos) {
        FUZZ_CHECK(uGroup >= uStart && uGroup < sFramed.size() && sFramed[uGroup] == '[');
        FUZZ_CHECK(isInclude(sFramed[uGroup - 1], " \t\n"));
        size_type uClose = sFramed.find(']', uGroup);
        FUZZ_CHECK(uClose != npos && sFramed.find_first_of("#\r\n", uGroup) > uClose);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    const std::string sGroup = tIn.cString();
    const std::string sKey = tIn.cString();
    const std::string sText = tIn.rest();

    checkPlainLookup(sText, sGroup, sKey);
    checkCommentAware(sText, sGroup, sKey);
    // Offsets taken from the input's own sizes, so that ranges both inside and past the text
    // occur.
    checkTokenSearch(sText, sKey, sGroup.size(), sGroup.size() + sText.size() / 2);
    checkTokenSearch(sText, "[" + sGroup + "]", 0, npos);
    return 0;
}
