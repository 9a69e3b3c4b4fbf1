#include "jsontext.h"

#include <cstdio>

namespace {
// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes there are not one.
size_t utf8Length(const unsigned char* p, size_t uLeft)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t uLen = 0;
    unsigned char cLow = 0x80, cHigh = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        uLen = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        uLen = 3, cLow = c == 0xE0 ? 0xA0 : 0x80, cHigh = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        uLen = 4, cLow = c == 0xF0 ? 0x90 : 0x80, cHigh = c == 0xF4 ? 0x8F : 0xBF;
    if (uLen == 0 || uLeft < uLen || p[1] < cLow || p[1] > cHigh)
        return 0;
    for (size_t i = 2; i < uLen; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return uLen;
}
}  // namespace

std::string jsonQuoted(const std::string& s)
{
    std::string sOut = "\"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = p[i];
        const size_t uLen = utf8Length(p + i, s.size() - i);
        if (c == '"' || c == '\\') {
            sOut += '\\';
            sOut += static_cast<char>(c);
        } else if (uLen == 0 || c < 0x20 || c == 0x7F) {
            char szEsc[7];
            snprintf(szEsc, sizeof(szEsc), "\\u%04x", c);
            sOut += szEsc;
        } else {
            sOut.append(s, i, uLen);
            i += uLen;
            continue;
        }
        ++i;
    }
    return sOut + "\"";
}
