#include "testhex.h"

#include <gtest/gtest.h>

namespace {
int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string toHex(const void* p, size_t uLen)
{
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char* pby = static_cast<const unsigned char*>(p);
    std::string s;
    s.reserve(2 * uLen);
    for (size_t i = 0; i < uLen; ++i) {
        s += kDigits[pby[i] >> 4];
        s += kDigits[pby[i] & 15];
    }
    return s;
}

std::string toHex(const std::string& s)
{
    return toHex(s.data(), s.size());
}

std::string toHex(const std::vector<std::uint8_t>& v)
{
    return toHex(v.data(), v.size());
}

std::string fromHex(const std::string& sHex)
{
    EXPECT_EQ(sHex.size() % 2, 0u) << "odd number of hex digits: " << sHex;
    std::string s;
    s.reserve(sHex.size() / 2);
    for (size_t i = 0; i + 1 < sHex.size(); i += 2) {
        const int iHigh = digitValue(sHex[i]), iLow = digitValue(sHex[i + 1]);
        if (iHigh < 0 || iLow < 0) {
            ADD_FAILURE() << "not a hex digit at " << i << ": " << sHex;
            break;
        }
        s += static_cast<char>(iHigh * 16 + iLow);
    }
    return s;
}
