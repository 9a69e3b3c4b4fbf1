#include "hexcode.h"

namespace {
const char* digits(eHexCase eCase)
{
    return eCase == eHexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
}
}  // namespace

char* hexEncodeInto(const void* pData, size_t uLen, eHexCase eCase, char* pchOut)
{
    const char* pchDigits = digits(eCase);
    const unsigned char* pby = static_cast<const unsigned char*>(pData);
    for (size_t i = 0; i < uLen; ++i) {
        pchOut[2 * i] = pchDigits[pby[i] >> 4];
        pchOut[2 * i + 1] = pchDigits[pby[i] & 15];
    }
    pchOut[2 * uLen] = '\0';
    return pchOut;
}

std::string hexEncode(const void* pData, size_t uLen, eHexCase eCase)
{
    std::string s(2 * uLen, '\0');
    hexEncodeInto(pData, uLen, eCase, &s[0]);  // writes the NUL std::string keeps anyway
    return s;
}

bool isUnreservedByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percentEncode(const std::string& sText, KeepByteFn pfnKeep, eHexCase eCase)
{
    std::string sOut;
    sOut.reserve(sText.size());
    for (unsigned char c : sText) {
        if (pfnKeep(c)) {
            sOut += static_cast<char>(c);
        } else {
            char szHex[3];
            sOut += '%';
            sOut += hexEncodeInto(&c, 1, eCase, szHex);
        }
    }
    return sOut;
}
