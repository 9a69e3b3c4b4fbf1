#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "rijndael.h"
#include "testhex.h"

namespace {
typedef std::vector<UINT8> Bytes;

Bytes hexBytes(const std::string& sHex)
{
    const std::string s = fromHex(sHex);
    return Bytes(s.begin(), s.end());
}

Bytes counting(size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<UINT8>(i);
    return v;
}

// Exposes what the contract fixes about the object's state.
class ProbedRijndael : public Rijndael {
public:
    UINT32 rounds() const { return m_uRounds; }
    Mode mode() const { return m_mode; }
    Direction direction() const { return m_direction; }
    State state() const { return m_state; }
    const UINT8* vector() const { return m_initVector; }
};

const Rijndael::KeyLength kKeyLengths[] = {Rijndael::Key16Bytes, Rijndael::Key24Bytes,
                                           Rijndael::Key32Bytes};
const size_t kKeyBytes[] = {16, 24, 32};

Bytes padEncrypted(Rijndael::Mode eMode, const Bytes& vKey, Rijndael::KeyLength eLen,
                   const UINT8* pIv, const Bytes& vPlain)
{
    Rijndael aes;
    EXPECT_EQ(aes.init(eMode, Rijndael::Encrypt, vKey.data(), eLen, pIv), 0);
    Bytes vOut(vPlain.size() / 16 * 16 + 16);
    int iLen = aes.padEncrypt(vPlain.data(), static_cast<int>(vPlain.size()), vOut.data());
    EXPECT_EQ(iLen, static_cast<int>(vOut.size()));
    return vOut;
}
}  // namespace

// FIPS-197 Appendix C: one block, each key size, both directions.
TEST(Rijndael, Fips197AppendixC)
{
    static const char* kCipher[] = {"69c4e0d86a7b0430d8cdb78070b4c55a", "dda97ca4864cdfe06eaf70a0ec0d7191",
                                    "8ea2b7ca516745bfeafc49904b496089"};
    const Bytes vPlain = hexBytes("00112233445566778899aabbccddeeff");
    for (int k = 0; k < 3; ++k) {
        const Bytes vKey = counting(kKeyBytes[k]);
        Rijndael enc, dec;
        ASSERT_EQ(enc.init(Rijndael::ECB, Rijndael::Encrypt, vKey.data(), kKeyLengths[k], nullptr), 0);
        ASSERT_EQ(dec.init(Rijndael::ECB, Rijndael::Decrypt, vKey.data(), kKeyLengths[k], nullptr), 0);
        UINT8 aOut[16], aBack[16];
        EXPECT_EQ(enc.blockEncrypt(vPlain.data(), 128, aOut), 128);
        EXPECT_EQ(toHex(aOut, 16), kCipher[k]);
        EXPECT_EQ(dec.blockDecrypt(aOut, 128, aBack), 128);
        EXPECT_EQ(toHex(aBack, 16), toHex(vPlain));
    }
}

// NIST SP 800-38A F.2.5 / F.2.6: CBC-AES256, four blocks, both directions, also in place.
TEST(Rijndael, Sp800_38aCbcAes256)
{
    const Bytes vKey = hexBytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes vIv = counting(16);
    const Bytes vPlain = hexBytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string sCipher = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    Rijndael enc, dec;
    ASSERT_EQ(enc.init(Rijndael::CBC, Rijndael::Encrypt, vKey.data(), Rijndael::Key32Bytes, vIv.data()), 0);
    ASSERT_EQ(dec.init(Rijndael::CBC, Rijndael::Decrypt, vKey.data(), Rijndael::Key32Bytes, vIv.data()), 0);
    for (int iRun = 0; iRun < 2; ++iRun) {  // the chain restarts from the vector on every call
        Bytes vOut(64);
        EXPECT_EQ(enc.blockEncrypt(vPlain.data(), 512, vOut.data()), 512);
        EXPECT_EQ(toHex(vOut), sCipher);
        EXPECT_EQ(dec.blockDecrypt(vOut.data(), 512, vOut.data()), 512);
        EXPECT_EQ(toHex(vOut), toHex(vPlain));
    }
}

// SP 800-38A F.3.1: CFB1-AES128 turns the bits of 0x6bc1 into those of 0x68b3. The rest of
// the block is checked against OpenSSL's aes-128-cfb1.
TEST(Rijndael, Cfb1KnownAnswerAndOpenssl)
{
    const Bytes vKey = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes vIv = counting(16);
    const Bytes vPlain = hexBytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    Rijndael enc;
    ASSERT_EQ(enc.init(Rijndael::CFB1, Rijndael::Encrypt, vKey.data(), Rijndael::Key16Bytes, vIv.data()), 0);
    Bytes vOut(32);
    EXPECT_EQ(enc.blockEncrypt(vPlain.data(), 256, vOut.data()), 256);
    EXPECT_EQ(toHex(vOut).substr(0, 4), "68b3");

    ProcessResult r = runProcess({"/usr/bin/openssl", "enc", "-aes-128-cfb1", "-K", toHex(vKey), "-iv", toHex(vIv)},
                                 std::string(vPlain.begin(), vPlain.end()));
    ASSERT_EQ(r.iExitCode, 0) << r.sErr;
    EXPECT_EQ(toHex(vOut), toHex(r.sOut));

    // Decryption runs the forward cipher, on an Encrypt object as on a Decrypt one.
    for (Rijndael::Direction eDir : {Rijndael::Encrypt, Rijndael::Decrypt}) {
        Rijndael dec;
        ASSERT_EQ(dec.init(Rijndael::CFB1, eDir, vKey.data(), Rijndael::Key16Bytes, vIv.data()), 0);
        Bytes vBack(32);
        EXPECT_EQ(dec.blockDecrypt(vOut.data(), 256, vBack.data()), 256);
        EXPECT_EQ(toHex(vBack), toHex(vPlain)) << eDir;
    }
}

// Output bit k depends only on input bits 0..k: flipping input bit k leaves every earlier
// output bit as it was and flips output bit k.
TEST(Rijndael, Cfb1OutputBitDependsOnlyOnEarlierInput)
{
    const Bytes vKey = counting(32);
    const Bytes vIv = hexBytes("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    const Bytes vPlain = hexBytes("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
    Rijndael enc;
    ASSERT_EQ(enc.init(Rijndael::CFB1, Rijndael::Encrypt, vKey.data(), Rijndael::Key32Bytes, vIv.data()), 0);
    Bytes vRef(32);
    enc.blockEncrypt(vPlain.data(), 256, vRef.data());
    auto bit = [](const Bytes& v, int k) { return (v[k / 8] >> (7 - k % 8)) & 1; };
    for (int k : {0, 1, 7, 8, 100, 127, 128, 200, 255}) {
        Bytes vIn = vPlain, vOut(32);
        vIn[k / 8] ^= static_cast<UINT8>(0x80 >> (k % 8));
        enc.blockEncrypt(vIn.data(), 256, vOut.data());
        for (int j = 0; j < k; ++j)
            ASSERT_EQ(bit(vOut, j), bit(vRef, j)) << "flip " << k << " changed bit " << j;
        EXPECT_NE(bit(vOut, k), bit(vRef, k)) << k;
    }
}

// Padding: every length 1..48, ECB and CBC, each key size; the result length, the padding
// bytes (seen through a decryption without unpadding) and the round trip.
TEST(Rijndael, PadRoundTripAllLengths)
{
    std::mt19937 rng(197);
    const Bytes vIv = hexBytes("000102030405060708090a0b0c0d0e0f");
    for (Rijndael::Mode eMode : {Rijndael::ECB, Rijndael::CBC}) {
        for (int k = 0; k < 3; ++k) {
            Bytes vKey(kKeyBytes[k]);
            for (auto& b : vKey)
                b = static_cast<UINT8>(rng());
            Rijndael dec, raw;
            ASSERT_EQ(dec.init(eMode, Rijndael::Decrypt, vKey.data(), kKeyLengths[k], vIv.data()), 0);
            ASSERT_EQ(raw.init(eMode, Rijndael::Decrypt, vKey.data(), kKeyLengths[k], vIv.data()), 0);
            for (size_t uLen = 1; uLen <= 48; ++uLen) {
                Bytes vPlain(uLen);
                for (auto& b : vPlain)
                    b = static_cast<UINT8>(rng());
                const Bytes vCipher = padEncrypted(eMode, vKey, kKeyLengths[k], vIv.data(), vPlain);
                ASSERT_EQ(vCipher.size(), 16 * (uLen / 16 + 1));

                Bytes vPadded(vCipher.size());
                raw.blockDecrypt(vCipher.data(), static_cast<int>(8 * vCipher.size()), vPadded.data());
                const UINT8 uPad = static_cast<UINT8>(vCipher.size() - uLen);
                EXPECT_EQ(Bytes(vPadded.begin(), vPadded.begin() + uLen), vPlain);
                EXPECT_EQ(Bytes(vPadded.begin() + uLen, vPadded.end()), Bytes(uPad, uPad));

                Bytes vBack(vCipher.size(), 0xEE);
                EXPECT_EQ(dec.padDecrypt(vCipher.data(), static_cast<int>(vCipher.size()), vBack.data()),
                          static_cast<int>(uLen));
                EXPECT_EQ(Bytes(vBack.begin(), vBack.begin() + uLen), vPlain);
                EXPECT_EQ(vBack.back(), 0xEE) << "wrote the whole last block";
            }
        }
    }
}

TEST(Rijndael, PadEncryptLengths)
{
    const Bytes vKey = counting(16);
    Rijndael enc;
    ASSERT_EQ(enc.init(Rijndael::CBC, Rijndael::Encrypt, vKey.data(), Rijndael::Key16Bytes, nullptr), 0);
    Bytes vIn(16, 0x41), vOut(48, 0xEE);
    EXPECT_EQ(enc.padEncrypt(vIn.data(), 0, vOut.data()), 0);
    EXPECT_EQ(vOut, Bytes(48, 0xEE));
    EXPECT_EQ(enc.padEncrypt(nullptr, 16, vOut.data()), 0);
    EXPECT_EQ(enc.padEncrypt(vIn.data(), 1, vOut.data()), 16);
    EXPECT_EQ(enc.padEncrypt(vIn.data(), 16, vOut.data()), 32);
    EXPECT_EQ(Bytes(vOut.begin() + 32, vOut.end()), Bytes(16, 0xEE));
    EXPECT_EQ(enc.padEncrypt(vIn.data(), Rijndael::kMaxPadInputOctets + 1, vOut.data()), -1);
}

// Damaged ciphertext: wrong lengths, and last blocks whose final byte or pad run is wrong.
TEST(Rijndael, PadDecryptRefusesCorruptData)
{
    const Bytes vKey = counting(32);
    Rijndael ecb, dec;
    ASSERT_EQ(ecb.init(Rijndael::ECB, Rijndael::Encrypt, vKey.data(), Rijndael::Key32Bytes, nullptr), 0);
    ASSERT_EQ(dec.init(Rijndael::ECB, Rijndael::Decrypt, vKey.data(), Rijndael::Key32Bytes, nullptr), 0);
    Bytes vOut(64);
    const Bytes vAny(32, 0x11);
    EXPECT_EQ(dec.padDecrypt(vAny.data(), 15, vOut.data()), -7);
    EXPECT_EQ(dec.padDecrypt(vAny.data(), 17, vOut.data()), -7);
    EXPECT_EQ(dec.padDecrypt(vAny.data(), 0, vOut.data()), 0);
    EXPECT_EQ(dec.padDecrypt(nullptr, 16, vOut.data()), 0);

    static const char* kBadLastBlocks[] = {
        "41414141414141414141414141414100",  // pad length 0
        "41414141414141414141414141414111",  // pad length 17
        "41414141414141414141414141410303",  // says 3, holds two
        "00101010101010101010101010101010",  // says 16, first byte differs
    };
    for (const char* szLast : kBadLastBlocks) {
        Bytes vBlocks = hexBytes(std::string("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a") + szLast);
        Bytes vCipher(32);
        ecb.blockEncrypt(vBlocks.data(), 256, vCipher.data());
        Bytes vPlain(32, 0);
        EXPECT_EQ(dec.padDecrypt(vCipher.data(), 32, vPlain.data()), -7) << szLast;
        EXPECT_EQ(toHex(vPlain.data(), 16), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a") << "first block written";
    }
}

TEST(Rijndael, InitChecksInOrderAndFailureInvalidates)
{
    const Bytes vKey = counting(32);
    const Bytes vIv = hexBytes("ffeeddccbbaa99887766554433221100");
    static const struct {
        int iMode, iDir, iKeyLen;
        bool bNullKey;
        int iResult;
    } kCases[] = {
        {3, 2, 3, true, -1},  // mode checked first
        {1, 2, 3, true, -2},  // then direction
        {1, 1, 3, true, -3},  // then key length
        {1, 1, -1, false, -3},
        {1, 1, 2, true, -4},  // then the key
    };
    for (const auto& c : kCases) {
        ProbedRijndael aes;
        ASSERT_EQ(aes.init(Rijndael::ECB, Rijndael::Encrypt, vKey.data(), Rijndael::Key16Bytes, nullptr), 0);
        EXPECT_EQ(aes.init(static_cast<Rijndael::Mode>(c.iMode), static_cast<Rijndael::Direction>(c.iDir),
                           c.bNullKey ? nullptr : vKey.data(), static_cast<Rijndael::KeyLength>(c.iKeyLen),
                           vIv.data()),
                  c.iResult);
        EXPECT_EQ(aes.state(), Rijndael::Invalid);
        if (c.iResult <= -2) {
            EXPECT_EQ(aes.mode(), Rijndael::CBC);
        }
        if (c.iResult <= -3) {
            EXPECT_EQ(aes.direction(), Rijndael::Decrypt);
            EXPECT_EQ(toHex(aes.vector(), 16), toHex(vIv));
        }
        Bytes vIn(32, 1), vOut(48);
        EXPECT_EQ(aes.blockEncrypt(vIn.data(), 256, vOut.data()), -5);
        EXPECT_EQ(aes.blockDecrypt(vIn.data(), 256, vOut.data()), -5);
        EXPECT_EQ(aes.padEncrypt(vIn.data(), 32, vOut.data()), -5);
        EXPECT_EQ(aes.padDecrypt(vIn.data(), 32, vOut.data()), -5);
    }
    Rijndael fresh;
    UINT8 aBuf[16] = {};
    EXPECT_EQ(fresh.blockEncrypt(aBuf, 128, aBuf), -5);
}

TEST(Rijndael, RoundsFollowKeyLength)
{
    const Bytes vKey = counting(32);
    const UINT32 kRounds[] = {10, 12, 14};
    for (int k = 0; k < 3; ++k) {
        ProbedRijndael aes;
        ASSERT_EQ(aes.init(Rijndael::CBC, Rijndael::Decrypt, vKey.data(), kKeyLengths[k], nullptr), 0);
        EXPECT_EQ(aes.state(), Rijndael::Valid);
        EXPECT_EQ(aes.rounds(), kRounds[k]);
        EXPECT_EQ(toHex(aes.vector(), 16), std::string(32, '0'));
    }
}

TEST(Rijndael, WrongDirectionAndUnsupportedMode)
{
    const Bytes vKey = counting(16);
    Bytes vIn(32, 7), vOut(48);
    Rijndael dec, enc, cfbEnc, cfbDec;
    ASSERT_EQ(dec.init(Rijndael::CBC, Rijndael::Decrypt, vKey.data(), Rijndael::Key16Bytes, nullptr), 0);
    ASSERT_EQ(enc.init(Rijndael::ECB, Rijndael::Encrypt, vKey.data(), Rijndael::Key16Bytes, nullptr), 0);
    ASSERT_EQ(cfbEnc.init(Rijndael::CFB1, Rijndael::Encrypt, vKey.data(), Rijndael::Key16Bytes, nullptr), 0);
    ASSERT_EQ(cfbDec.init(Rijndael::CFB1, Rijndael::Decrypt, vKey.data(), Rijndael::Key16Bytes, nullptr), 0);
    EXPECT_EQ(dec.padEncrypt(vIn.data(), 32, vOut.data()), -5);
    EXPECT_EQ(dec.blockEncrypt(vIn.data(), 256, vOut.data()), -6);
    EXPECT_EQ(enc.blockDecrypt(vIn.data(), 256, vOut.data()), -6);
    EXPECT_EQ(enc.padDecrypt(vIn.data(), 32, vOut.data()), -6);
    EXPECT_EQ(cfbEnc.padEncrypt(vIn.data(), 32, vOut.data()), -1);
    EXPECT_EQ(cfbDec.padDecrypt(vIn.data(), 32, vOut.data()), -1);
    EXPECT_EQ(cfbDec.padDecrypt(vIn.data(), 31, vOut.data()), -7);  // length is checked first
    EXPECT_EQ(cfbDec.blockEncrypt(vIn.data(), 256, vOut.data()), -6);
}

TEST(Rijndael, BlockOperationsIgnorePartialBlocks)
{
    const Bytes vKey = counting(16);
    Rijndael enc;
    ASSERT_EQ(enc.init(Rijndael::CBC, Rijndael::Encrypt, vKey.data(), Rijndael::Key16Bytes, nullptr), 0);
    Bytes vIn(32, 3), vOut(32, 0xEE);
    EXPECT_EQ(enc.blockEncrypt(vIn.data(), 200, vOut.data()), 128);
    EXPECT_EQ(Bytes(vOut.begin() + 16, vOut.end()), Bytes(16, 0xEE));
    EXPECT_EQ(enc.blockEncrypt(vIn.data(), 127, vOut.data()), 0);
    EXPECT_EQ(enc.blockEncrypt(vIn.data(), 0, vOut.data()), 0);
    EXPECT_EQ(enc.blockEncrypt(nullptr, 128, vOut.data()), 0);
    EXPECT_EQ(enc.blockEncrypt(vIn.data(), -128, vOut.data()), 0);
}

// input == outBuffer is allowed: each operation must give what it gives into a separate buffer.
TEST(Rijndael, InPlaceMatchesSeparateBuffers)
{
    const Bytes vKey = counting(32);
    const Bytes vIv = hexBytes("0f0e0d0c0b0a09080706050403020100");
    const Bytes vPlain = hexBytes("00112233445566778899aabbccddeeff0123456789abcdeffedcba98765432100a0b");
    for (Rijndael::Mode eMode : {Rijndael::ECB, Rijndael::CBC, Rijndael::CFB1}) {
        Rijndael enc, dec;
        ASSERT_EQ(enc.init(eMode, Rijndael::Encrypt, vKey.data(), Rijndael::Key32Bytes, vIv.data()), 0);
        ASSERT_EQ(dec.init(eMode, eMode == Rijndael::CFB1 ? Rijndael::Encrypt : Rijndael::Decrypt, vKey.data(),
                           Rijndael::Key32Bytes, vIv.data()),
                  0);
        Bytes vApart(32), vSame(vPlain.begin(), vPlain.begin() + 32);
        enc.blockEncrypt(vPlain.data(), 256, vApart.data());
        enc.blockEncrypt(vSame.data(), 256, vSame.data());
        EXPECT_EQ(vSame, vApart) << eMode;
        dec.blockDecrypt(vSame.data(), 256, vSame.data());
        EXPECT_EQ(vSame, Bytes(vPlain.begin(), vPlain.begin() + 32)) << eMode;
        if (eMode == Rijndael::CFB1)
            continue;
        Bytes vPadApart(48), vPadSame = vPlain;
        vPadSame.resize(48);
        EXPECT_EQ(enc.padEncrypt(vPlain.data(), 34, vPadApart.data()), 48);
        EXPECT_EQ(enc.padEncrypt(vPadSame.data(), 34, vPadSame.data()), 48);
        EXPECT_EQ(vPadSame, vPadApart) << eMode;
        EXPECT_EQ(dec.padDecrypt(vPadSame.data(), 48, vPadSame.data()), 34);
        EXPECT_EQ(Bytes(vPadSame.begin(), vPadSame.begin() + 34), vPlain) << eMode;
    }
}
