#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tea.h"
#include "tempdir.h"

namespace {
std::string toHex(const unsigned char* p, int n)
{
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

std::string encryptHex(const std::string& sPlain)
{
    unsigned char* pby = nullptr;
    int iLen = static_cast<int>(sPlain.size());
    CTea::Encrypt(reinterpret_cast<const unsigned char*>(sPlain.data()), pby, iLen);
    std::string sHex = toHex(pby, iLen);
    delete[] pby;
    return sHex;
}
}  // namespace

// Known answers computed independently of this code with the default key.
TEST(Tea, KnownAnswers)
{
    EXPECT_EQ(encryptHex("[demo]\nInstallVersion=1.0\n"),
              "17674e64d80a62dbb2a8f4c7cafaa3bc8c2ac8d82453c70d69e81fc164426db0");
    EXPECT_EQ(encryptHex(std::string(8, '\0')), "976e3fa60816e4ec");
    EXPECT_EQ(encryptHex(std::string(8, '\xff')), "960171aeb6c8a268");
}
