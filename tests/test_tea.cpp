/*
 * Checks CTea through encipherConf and an in-place decrypt: fixed hex answers, zero padding up to
 * whole 8-byte blocks, each block enciphered on its own, round trips, the output-capacity check of
 * Encrypt2, and the two file functions. encryptHex turns cipher bytes into hex so they can be
 * compared with the known answers. decryptBytes deciphers a copy of its argument and returns it,
 * so the output of encipherConf can be fed straight back.
 */
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tea.h"
#include "tempdir.h"
#include "testcipher.h"
#include "testhex.h"

namespace {
// encipherConf is CTea::Encrypt on a string: these tests check it through the helper.
std::string encryptHex(const std::string& sPlain)
{
    return toHex(encipherConf(sPlain));
}

std::string decryptBytes(std::string s)
{
    // Decrypt works in place on the copy's buffer; the tests below show it changes only whole
    // 8-byte blocks.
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
    // Lengths round up to a multiple of 8: 0 stays 0, 7 and 8 give 8, and 9 gives 16.
    EXPECT_EQ(encipherConf("").size(), 0u);
    EXPECT_EQ(encipherConf("1234567").size(), 8u);
    EXPECT_EQ(encipherConf("12345678").size(), 8u);
    EXPECT_EQ(encipherConf("123456789").size(), 16u);
    // Zero padding fills the last block: "1234567" and "1234567\0" encipher alike.
    EXPECT_EQ(encipherConf("1234567"), encipherConf(std::string("1234567\0", 8)));
    // Deciphering does not strip the padding: the 9 bytes come back followed by 7 NUL bytes.
    EXPECT_EQ(decryptBytes(encipherConf("123456789")), std::string("123456789\0\0\0\0\0\0\0", 16));
}

TEST(Tea, BlocksAreIndependent)
{
    // The same 8 plain bytes in blocks 0 and 2 give the same cipher block, so no block depends on
    // the one before it.
    std::string s = encipherConf("abcdefghXXXXXXXXabcdefgh");
    EXPECT_EQ(s.substr(0, 8), s.substr(16, 8));
    EXPECT_NE(s.substr(0, 8), s.substr(8, 8));
}

TEST(Tea, RoundTripRandomAndPartialTail)
{
    // A fixed seed keeps the random inputs the same on every run.
    std::mt19937 gen(7);
    // The lengths sit on both sides of the 8-byte block boundary. Only the first s.size() bytes
    // are compared, because the padding trails them.
    for (int iLen : {1, 7, 8, 9, 13, 64, 1000, 1025}) {
        std::string s(static_cast<size_t>(iLen), '\0');
        for (char& c : s)
            c = static_cast<char>(gen());
        std::string sCipher = encipherConf(s);
        std::string sBack = decryptBytes(sCipher);
        EXPECT_EQ(sBack.substr(0, s.size()), s) << iLen;
    }
    // Deciphering 13 bytes changes the first block and leaves the last 5 as they are.
    std::string s13 = encipherConf("ABCDEFGH") + "tail!";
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
    // 9 bytes need 16 bytes of room, so 15 is refused with -1. iCap keeps its value, and the 0xAA
    // fill shows that no byte was written.
    int iCap = 15;
    EXPECT_EQ(CTea::Encrypt2(reinterpret_cast<const unsigned char*>(sPlain.data()), 9, aOut, &iCap), -1);
    EXPECT_EQ(iCap, 15);
    for (unsigned char c : aOut)
        EXPECT_EQ(c, 0xAA);
    iCap = 16;
    EXPECT_EQ(CTea::Encrypt2(reinterpret_cast<const unsigned char*>(sPlain.data()), 9, aOut, &iCap), 0);
    EXPECT_EQ(iCap, 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(aOut), 16), encipherConf(sPlain));
}

TEST(Tea, FileFunctions)
{
    TempDir tDir;
    std::string sPlain(2500, '\0');
    for (size_t i = 0; i < sPlain.size(); ++i)
        sPlain[i] = static_cast<char>(i * 7 + 3);
    writeFileBytes(tDir.file("plain"), sPlain);
    ASSERT_TRUE(CTea::EncryptTFile(tDir.file("plain").c_str(), tDir.file("cipher").c_str()));
    EXPECT_EQ(readFileBytes(tDir.file("cipher")), encipherConf(sPlain));
    ASSERT_TRUE(CTea::DecryptTFile(tDir.file("cipher").c_str(), tDir.file("back").c_str()));
    // 2500 bytes pad to 2504, so the deciphered file ends with 4 NUL bytes.
    EXPECT_EQ(readFileBytes(tDir.file("back")), sPlain + std::string(4, '\0'));

    // An empty or null path, a missing source, and a destination whose parent is a regular file
    // all return false.
    EXPECT_FALSE(CTea::EncryptTFile("", tDir.file("x").c_str()));
    EXPECT_FALSE(CTea::EncryptTFile(nullptr, tDir.file("x").c_str()));
    EXPECT_FALSE(CTea::DecryptTFile(tDir.file("plain").c_str(), ""));
    EXPECT_FALSE(CTea::EncryptTFile(tDir.file("missing").c_str(), tDir.file("x").c_str()));
    EXPECT_FALSE(CTea::EncryptTFile(tDir.file("plain").c_str(), (tDir.file("plain") + "/x").c_str()));
    // Empty source, empty destination.
    writeFileBytes(tDir.file("empty"), "");
    // An empty source still succeeds and gives an empty output file.
    ASSERT_TRUE(CTea::EncryptTFile(tDir.file("empty").c_str(), tDir.file("empty.out").c_str()));
    EXPECT_EQ(readFileBytes(tDir.file("empty.out")), "");
}
