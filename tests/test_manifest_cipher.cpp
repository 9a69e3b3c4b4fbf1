#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "build_settings.h"
#include "confrw.h"
#include "process.h"
#include "testcipher.h"
#include "testdigest.h"
#include "testhex.h"

namespace {
// The key text derived with md5sum, not with our own digest.
std::string keyText(bool bUpper = true)
{
    std::string s = md5sumOfBytes(ROVOZIZI_MANIFEST_PASSPHRASE);
    if (!bUpper)
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

const std::string kZeroIv(32, '0');

std::string opensslEncrypt(const std::string& sPlain, const std::string& sCipherName, const std::string& sKeyHex)
{
    ProcessResult r = runProcess(
        {"/usr/bin/openssl", "enc", "-" + sCipherName, "-K", sKeyHex, "-iv", kZeroIv, "-base64", "-A"}, sPlain);
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
    return r.sOut;
}

std::string randomPlain(size_t uLen, std::mt19937& rng)
{
    std::string s(uLen, '\0');
    for (auto& c : s)
        c = static_cast<char>(1 + rng() % 255);
    return s;
}

struct Decrypted {
    int iResult;
    std::vector<char> vBuf;
};

Decrypted decrypted(const std::string& sText, unsigned int uSize = 1024)
{
    Decrypted d{0, std::vector<char>(uSize, '\x5a')};
    d.iResult = decryptCipher(sText.c_str(), d.vBuf.data(), uSize);
    return d;
}

bool allBytes(const std::vector<char>& v, size_t uFrom, char c)
{
    return std::all_of(v.begin() + static_cast<long>(uFrom), v.end(), [c](char x) { return x == c; });
}
}  // namespace

// Both directions against OpenSSL: our text deciphers there, and OpenSSL's here.
TEST(ManifestCipher, InteroperatesWithOpenssl)
{
    const std::string sKeyHex = toHex(keyText());
    std::mt19937 rng(1321);
    for (size_t uLen : {1, 15, 16, 17, 100, 751, 1023}) {
        const std::string sPlain = randomPlain(uLen, rng);
        const std::string sOurs = encipherManifest(sPlain);
        EXPECT_EQ(sOurs.size(), (16 * (uLen / 16 + 1) + 2) / 3 * 4) << uLen;
        ProcessResult r = runProcess({"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-K", sKeyHex, "-iv",
                                      kZeroIv, "-base64", "-A"},
                                     sOurs);
        EXPECT_EQ(r.iExitCode, 0) << r.sErr;
        EXPECT_EQ(r.sOut, sPlain) << uLen;

        const std::string sTheirs = opensslEncrypt(sPlain, "aes-256-cbc", sKeyHex);
        Decrypted d = decrypted(sTheirs);
        ASSERT_EQ(d.iResult, static_cast<int>(uLen));
        EXPECT_EQ(std::string(d.vBuf.data(), uLen), sPlain);
        EXPECT_TRUE(allBytes(d.vBuf, uLen, '\0'));
    }
}

TEST(ManifestCipher, SixteenBytesMakeTwoBlocks)
{
    EXPECT_EQ(encipherManifest("0123456789abcdef").size(), 44u);
}

TEST(ManifestCipher, RoundTripEveryShortLength)
{
    std::mt19937 rng(4);
    for (size_t uLen = 1; uLen <= 64; ++uLen) {
        const std::string sPlain = randomPlain(uLen, rng);
        for (const char* szTail : {"", "\n", "\r\n"}) {
            Decrypted d = decrypted(encipherManifest(sPlain) + szTail);
            ASSERT_EQ(d.iResult, static_cast<int>(uLen));
            EXPECT_EQ(std::string(d.vBuf.data(), uLen), sPlain);
            EXPECT_TRUE(allBytes(d.vBuf, uLen, '\0'));
        }
    }
}

// With the client's 1024-byte buffer the largest readable ciphertext is 64 blocks.
TEST(ManifestCipher, BufferLimits)
{
    std::mt19937 rng(5);
    const std::string s1023 = encipherManifest(randomPlain(1023, rng));
    EXPECT_EQ(s1023.size(), 1368u);
    EXPECT_EQ(decrypted(s1023).iResult, 1023);

    Decrypted dLong = decrypted(encipherManifest(randomPlain(1024, rng)));
    EXPECT_EQ(dLong.iResult, -1);
    EXPECT_TRUE(allBytes(dLong.vBuf, 0, '\x5a')) << "buffer touched";

    const std::string sTiny = encipherManifest("a");
    Decrypted dSmall = decrypted(sTiny, 511);
    EXPECT_EQ(dSmall.iResult, -1);
    EXPECT_TRUE(allBytes(dSmall.vBuf, 0, '\x5a')) << "buffer touched";
    EXPECT_EQ(decrypted(sTiny, 512).iResult, 1);
}

TEST(ManifestCipher, DecryptFailures)
{
    std::mt19937 rng(6);
    std::string sPlain = randomPlain(100, rng);  // 7 blocks
    // Bytes that end a block once the text is cut there: never a valid pad length.
    sPlain[47] = 'x';
    sPlain[95] = 'x';
    const std::string sText = encipherManifest(sPlain);
    CBase64 b64;
    const std::string sCipher = b64.base64_decode(sText);

    std::string sFlipped = sCipher;  // CBC: flips the same bit of the last pad byte
    sFlipped[sFlipped.size() - 17] ^= 0x20;
    std::string sWrapped = sText;
    sWrapped.insert(64, "\n");

    static const struct {
        const char* szName;
        std::string sText;
        int iResult;
        size_t uWritten;  // leading plaintext bytes expected in the buffer
        size_t uZeroFrom; // all zero from here on
    } kCases[] = {
        {"empty", "", 0, 0, 0},
        {"starts with =", "=" + sText, 0, 0, 0},
        {"starts outside the alphabet", " " + sText, 0, 0, 0},
        {"not whole blocks", b64.base64_encode(sCipher.substr(0, 17)), -7, 0, 0},
        {"wrapped into lines", sWrapped, -7, 32, 32},  // 64 characters: three blocks
        {"last block dropped", b64.base64_encode(sCipher.substr(0, 96)), -7, 80, 80},
        {"pad byte damaged", b64.base64_encode(sFlipped), -7, 80, 96},  // block 6 garbled
    };
    for (const auto& c : kCases) {
        Decrypted d = decrypted(c.sText);
        EXPECT_EQ(d.iResult, c.iResult) << c.szName;
        EXPECT_EQ(std::string(d.vBuf.data(), c.uWritten), sPlain.substr(0, c.uWritten)) << c.szName;
        EXPECT_TRUE(allBytes(d.vBuf, c.uZeroFrom, '\0')) << c.szName;
    }

    char aBuf[1024];
    EXPECT_EQ(decryptCipher(nullptr, aBuf, sizeof(aBuf)), -1);
    EXPECT_EQ(decryptCipher(sText.c_str(), nullptr, 1024), -1);
}

// The key is the upper-case hex text: lower-case text, or the raw digest bytes as an AES-128
// key, must not yield the message.
TEST(ManifestCipher, OnlyTheUpperCaseKeyTextDeciphers)
{
    const std::string sPlain = "Version0=2.0\r\nUpdateURL0=http://127.0.0.1/up.tar.gz\r\nMD0=x\r\n";
    const std::string sLower = keyText(false);
    for (const auto& tKey : {std::make_pair(std::string("aes-256-cbc"), toHex(sLower)),
                             std::make_pair(std::string("aes-128-cbc"), sLower)}) {
        Decrypted d = decrypted(opensslEncrypt(sPlain, tKey.first, tKey.second));
        EXPECT_NE(std::string(d.vBuf.data(), sPlain.size()), sPlain) << tKey.first;
    }
}

TEST(ManifestCipher, EncryptRefusals)
{
    char aBuf[64];
    EXPECT_EQ(encryptPlain(nullptr, aBuf, sizeof(aBuf)), -1);
    EXPECT_EQ(encryptPlain("abc", nullptr, sizeof(aBuf)), -1);
    EXPECT_EQ(encryptPlain("", aBuf, sizeof(aBuf)), -1);

    const std::string sText = encipherManifest("0123456789abcdef");  // 44 characters
    std::fill(std::begin(aBuf), std::end(aBuf), '#');
    EXPECT_EQ(encryptPlain("0123456789abcdef", aBuf, 43), -1);
    EXPECT_EQ(encryptPlain("0123456789abcdef", aBuf, 44), 44);
    EXPECT_EQ(std::string(aBuf, 44), sText);
    EXPECT_EQ(aBuf[44], '#') << "no terminator is written";
}
