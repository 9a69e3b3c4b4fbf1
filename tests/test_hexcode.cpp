// hexEncode and percentEncode against printf's own hex conversion, for every byte value.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "hexcode.h"

namespace {
std::string allBytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

std::string printfHex(const std::string& s, const char* pchFormat)
{
    std::string sOut;
    for (unsigned char c : s) {
        char sz[8];
        snprintf(sz, sizeof(sz), pchFormat, c);
        sOut += sz;
    }
    return sOut;
}

bool isSlash(unsigned char c) { return c == '/'; }
}  // namespace

TEST(HexCode, EveryByteInBothCases)
{
    const std::string s = allBytes();
    EXPECT_EQ(hexEncode(s.data(), s.size(), eHexCase::kLower), printfHex(s, "%02x"));
    EXPECT_EQ(hexEncode(s.data(), s.size(), eHexCase::kUpper), printfHex(s, "%02X"));
    EXPECT_EQ(hexEncode(nullptr, 0, eHexCase::kLower), "");

    char sz[11] = "xxxxxxxxxx";
    const unsigned char a[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_STREQ(hexEncodeInto(a, sizeof(a), eHexCase::kUpper, sz), "000FA0FF");
    EXPECT_EQ(sz[9], 'x');  // nothing written past the NUL
}

TEST(HexCode, PercentEncodeKeepsOnlyWhatTheCallerKeeps)
{
    const std::string s = allBytes();
    std::string sUpper, sLower;
    for (unsigned char c : s) {
        const bool bUnreserved = isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        EXPECT_EQ(isUnreservedByte(c), bUnreserved) << int(c);
        sUpper += bUnreserved ? std::string(1, static_cast<char>(c)) : printfHex(std::string(1, c), "%%%02X");
        sLower += bUnreserved ? std::string(1, static_cast<char>(c)) : printfHex(std::string(1, c), "%%%02x");
    }
    EXPECT_EQ(percentEncode(s, isUnreservedByte), sUpper);
    EXPECT_EQ(percentEncode(s, isUnreservedByte, eHexCase::kLower), sLower);

    EXPECT_EQ(percentEncode("a/b c", isSlash), "%61/%62%20%63");
    EXPECT_EQ(percentEncode("", isSlash), "");
}

TEST(HexCode, DigitValuesAgreeWithStrtol)
{
    for (int i = 1; i < 256; ++i) {
        const char sz[2] = {static_cast<char>(i), '\0'};
        char* pchEnd = nullptr;
        const long lValue = strtol(sz, &pchEnd, 16);
        const bool bDigit = *pchEnd == '\0' && !isspace(i) && sz[0] != '+' && sz[0] != '-';
        EXPECT_EQ(hexDigitValue(sz[0]), bDigit ? static_cast<int>(lValue) : -1) << i;
    }
    EXPECT_EQ(hexDigitValue('\0'), -1);
}
