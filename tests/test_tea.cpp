#include <cstring>
#include <random>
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

std::string encryptBytes(const std::string& sPlain)
{
    unsigned char* pby = nullptr;
    int iLen = static_cast<int>(sPlain.size());
    CTea::Encrypt(reinterpret_cast<const unsigned char*>(sPlain.data()), pby, iLen);
    std::string sOut(reinterpret_cast<char*>(pby), static_cast<size_t>(iLen));
    delete[] pby;
    return sOut;
}

std::string encryptHex(const std::string& sPlain)
{
    std::string s = encryptBytes(sPlain);
    return toHex(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

std::string decryptBytes(std::string s)
{
    CTea::Decrypt(reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(s.size()));
    return s;
}
}  // namespace

// Known answers computed independently of this code with the default key.
TEST(Tea, KnownAnswers)
{
    EXPECT_EQ(encryptHex("[demo]\nInstallVersion=1.0\n"),
              "17674e64d80a62dbb2a8f4c7cafaa3bc8c2ac8d82453c70d69e81fc164426db0");
    EXPECT_EQ(encryptHex(std::string(8, '\0')), "976e3fa60816e4ec");
    // Both words have the sign bit set: only the sign-copying shift gives this.
    EXPECT_EQ(encryptHex(std::string(8, '\xff')), "960171aeb6c8a268");
}

TEST(Tea, PaddingAndLengths)
{
    EXPECT_EQ(encryptBytes("").size(), 0u);
    EXPECT_EQ(encryptBytes("1234567").size(), 8u);
    EXPECT_EQ(encryptBytes("12345678").size(), 8u);
    EXPECT_EQ(encryptBytes("123456789").size(), 16u);
    // Zero padding fills the last block: "1234567" and "1234567\0" encipher alike.
    EXPECT_EQ(encryptBytes("1234567"), encryptBytes(std::string("1234567\0", 8)));
    EXPECT_EQ(decryptBytes(encryptBytes("123456789")), std::string("123456789\0\0\0\0\0\0\0", 16));
}

TEST(Tea, BlocksAreIndependent)
{
    std::string s = encryptBytes("abcdefghXXXXXXXXabcdefgh");
    EXPECT_EQ(s.substr(0, 8), s.substr(16, 8));
    EXPECT_NE(s.substr(0, 8), s.substr(8, 8));
}

TEST(Tea, RoundTripRandomAndPartialTail)
{
    std::mt19937 gen(7);
    for (int iLen : {1, 7, 8, 9, 13, 64, 1000, 1025}) {
        std::string s(static_cast<size_t>(iLen), '\0');
        for (char& c : s)
            c = static_cast<char>(gen());
        std::string sCipher = encryptBytes(s);
        std::string sBack = decryptBytes(sCipher);
        EXPECT_EQ(sBack.substr(0, s.size()), s) << iLen;
    }
    // Deciphering 13 bytes changes the first block and leaves the last 5 as they are.
    std::string s13 = encryptBytes("ABCDEFGH") + "tail!";
    std::string sOut = decryptBytes(s13);
    EXPECT_EQ(sOut, "ABCDEFGHtail!");
    // Below one block nothing changes.
    EXPECT_EQ(decryptBytes("short"), "short");
}

TEST(Tea, Encrypt2CapacityEdges)
{
    const std::string sPlain = "123456789";
    unsigned char aOut[16];
    memset(aOut, 0xAA, sizeof(aOut));
    int iCap = 15;
    EXPECT_EQ(CTea::Encrypt2(reinterpret_cast<const unsigned char*>(sPlain.data()), 9, aOut, &iCap), -1);
    EXPECT_EQ(iCap, 15);
    for (unsigned char c : aOut)
        EXPECT_EQ(c, 0xAA);
    iCap = 16;
    EXPECT_EQ(CTea::Encrypt2(reinterpret_cast<const unsigned char*>(sPlain.data()), 9, aOut, &iCap), 0);
    EXPECT_EQ(iCap, 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(aOut), 16), encryptBytes(sPlain));
}

TEST(Tea, FileFunctions)
{
    TempDir tDir;
    std::string sPlain(2500, '\0');
    for (size_t i = 0; i < sPlain.size(); ++i)
        sPlain[i] = static_cast<char>(i * 7 + 3);
    writeFileBytes(tDir.file("plain"), sPlain);
    ASSERT_TRUE(CTea::EncryptTFile(tDir.file("plain").c_str(), tDir.file("cipher").c_str()));
    EXPECT_EQ(readFileBytes(tDir.file("cipher")), encryptBytes(sPlain));
    ASSERT_TRUE(CTea::DecryptTFile(tDir.file("cipher").c_str(), tDir.file("back").c_str()));
    EXPECT_EQ(readFileBytes(tDir.file("back")), sPlain + std::string(4, '\0'));

    EXPECT_FALSE(CTea::EncryptTFile("", tDir.file("x").c_str()));
    EXPECT_FALSE(CTea::EncryptTFile(nullptr, tDir.file("x").c_str()));
    EXPECT_FALSE(CTea::DecryptTFile(tDir.file("plain").c_str(), ""));
    EXPECT_FALSE(CTea::EncryptTFile(tDir.file("missing").c_str(), tDir.file("x").c_str()));
    EXPECT_FALSE(CTea::EncryptTFile(tDir.file("plain").c_str(), (tDir.file("plain") + "/x").c_str()));
    // Empty source, empty destination.
    writeFileBytes(tDir.file("empty"), "");
    ASSERT_TRUE(CTea::EncryptTFile(tDir.file("empty").c_str(), tDir.file("empty.out").c_str()));
    EXPECT_EQ(readFileBytes(tDir.file("empty.out")), "");
}
