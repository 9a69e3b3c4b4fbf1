#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ed25519.h"
#include "process.h"
#include "tempdir.h"
#include "testhex.h"

namespace {
const uint8_t* u8(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// ---- a reader for the vector file's JSON ------------------------------------------------
//
// Just enough JSON for the vector file: objects, arrays, strings (escapes of one character and
// \u00XX), numbers, true, false and null. A syntax error fails the test.

struct JsonValue {
    enum eKind { kNull, kBool, kNumber, kString, kArray, kObject } eKind = kNull;
    std::string sText;  // a string's value, or a number's or literal's text
    std::vector<JsonValue> vItems;
    std::vector<std::pair<std::string, JsonValue>> vMembers;

    const JsonValue& operator[](const std::string& sKey) const
    {
        static const JsonValue s_null;
        for (const auto& m : vMembers)
            if (m.first == sKey)
                return m.second;
        return s_null;
    }
};

class cJsonReader {
public:
    explicit cJsonReader(const std::string& s) : m_s(s) {}

    bool parse(JsonValue& v)
    {
        if (!value(v, 0))
            return false;
        skipSpace();
        return m_uPos == m_s.size();
    }

private:
    void skipSpace()
    {
        while (m_uPos < m_s.size() && strchr(" \t\r\n", m_s[m_uPos]) != nullptr && m_s[m_uPos])
            ++m_uPos;
    }
    bool eat(char c)
    {
        skipSpace();
        if (m_uPos < m_s.size() && m_s[m_uPos] == c) {
            ++m_uPos;
            return true;
        }
        return false;
    }
    bool string(std::string& sOut)
    {
        if (!eat('"'))
            return false;
        while (m_uPos < m_s.size() && m_s[m_uPos] != '"') {
            char c = m_s[m_uPos++];
            if (c == '\\') {
                if (m_uPos >= m_s.size())
                    return false;
                const char e = m_s[m_uPos++];
                static const std::map<char, char> kEscapes = {{'"', '"'}, {'\\', '\\'}, {'/', '/'},
                                                              {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                                              {'r', '\r'}, {'t', '\t'}};
                if (e == 'u') {
                    if (m_uPos + 4 > m_s.size())
                        return false;
                    const unsigned long ul = std::stoul(m_s.substr(m_uPos, 4), nullptr, 16);
                    m_uPos += 4;
                    c = ul < 0x80 ? static_cast<char>(ul) : '?';  // comments only; never hex
                } else if (kEscapes.count(e) != 0) {
                    c = kEscapes.at(e);
                } else {
                    return false;
                }
            }
            sOut += c;
        }
        return m_uPos++ < m_s.size();
    }
    bool value(JsonValue& v, int iDepth)
    {
        if (iDepth > 32)
            return false;
        skipSpace();
        if (m_uPos >= m_s.size())
            return false;
        const char c = m_s[m_uPos];
        if (c == '{') {
            v.eKind = JsonValue::kObject;
            ++m_uPos;
            if (eat('}'))
                return true;
            do {
                std::pair<std::string, JsonValue> m;
                if (!string(m.first) || !eat(':') || !value(m.second, iDepth + 1))
                    return false;
                v.vMembers.push_back(std::move(m));
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            v.eKind = JsonValue::kArray;
            ++m_uPos;
            if (eat(']'))
                return true;
            do {
                v.vItems.emplace_back();
                if (!value(v.vItems.back(), iDepth + 1))
                    return false;
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            v.eKind = JsonValue::kString;
            return string(v.sText);
        }
        const size_t uStart = m_uPos;
        while (m_uPos < m_s.size() && strchr("+-.0123456789eEtruefalsn", m_s[m_uPos]) != nullptr &&
               m_s[m_uPos])
            ++m_uPos;
        v.sText = m_s.substr(uStart, m_uPos - uStart);
        if (v.sText == "true" || v.sText == "false")
            v.eKind = JsonValue::kBool;
        else if (v.sText == "null")
            v.eKind = JsonValue::kNull;
        else if (!v.sText.empty() && v.sText.find_first_not_of("+-.0123456789eE") == std::string::npos)
            v.eKind = JsonValue::kNumber;
        else
            return false;
        return true;
    }

    const std::string& m_s;
    size_t m_uPos = 0;
};

struct WycheproofCase {
    int iId;
    std::string sPub, sMsg, sSig, sResult, sFlags;
};

std::vector<WycheproofCase> loadWycheproof(int& iDeclared)
{
    const std::string sJson =
        readFileBytes(std::string(ROVOZIZI_SOURCE_DIR) + "/tests/vectors/wycheproof_ed25519_test.json");
    JsonValue root;
    EXPECT_TRUE(cJsonReader(sJson).parse(root)) << "the vector file is not well-formed JSON";
    iDeclared = std::atoi(root["numberOfTests"].sText.c_str());
    std::vector<WycheproofCase> v;
    for (const JsonValue& group : root["testGroups"].vItems) {
        EXPECT_EQ(group["type"].sText, "EddsaVerify");
        const std::string sPub = fromHex(group["publicKey"]["pk"].sText);
        for (const JsonValue& t : group["tests"].vItems) {
            WycheproofCase c;
            c.iId = std::atoi(t["tcId"].sText.c_str());
            c.sPub = sPub;
            c.sMsg = fromHex(t["msg"].sText);
            c.sSig = fromHex(t["sig"].sText);
            c.sResult = t["result"].sText;
            for (const JsonValue& f : t["flags"].vItems)
                c.sFlags += f.sText + " ";
            v.push_back(c);
        }
    }
    return v;
}

// Runs openssl with its arguments; standard output, or "" (and a test failure) on an error.
std::string openssl(const std::vector<std::string>& vsArgs)
{
    std::vector<std::string> v{"/usr/bin/openssl"};
    v.insert(v.end(), vsArgs.begin(), vsArgs.end());
    const ProcessResult r = runProcess(v);
    EXPECT_EQ(r.iExitCode, 0) << vsArgs[0] << ": " << r.sErr;
    return r.iExitCode == 0 ? r.sOut : "";
}
}  // namespace

// Every vector of the Wycheproof file. The file has no "acceptable" results; were one to
// appear, it must be refused: this verifier takes one encoding per signature and nothing
// that any strict verifier would refuse. A signature of a length other than 64 bytes cannot
// be passed to ed25519Verify at all, which refuses it by type, so it counts as refused.
TEST(Ed25519, WycheproofVectors)
{
    int iDeclared = -1;
    const std::vector<WycheproofCase> vCases = loadWycheproof(iDeclared);
    ASSERT_GT(iDeclared, 0);
    ASSERT_EQ(vCases.size(), static_cast<size_t>(iDeclared)) << "the reader missed vectors";
    int iValid = 0;
    for (const auto& c : vCases) {
        ASSERT_EQ(c.sPub.size(), 32u) << c.iId;
        ASSERT_TRUE(c.sResult == "valid" || c.sResult == "invalid" || c.sResult == "acceptable")
            << c.iId << " " << c.sResult;
        const bool bAccepted =
            c.sSig.size() == 64 &&
            ed25519Verify(u8(c.sSig), u8(c.sPub), c.sMsg.data(), c.sMsg.size()) == kEd25519Ok;
        EXPECT_EQ(bAccepted, c.sResult == "valid") << "tcId " << c.iId << " (" << c.sFlags << ")";
        iValid += c.sResult == "valid";
    }
    EXPECT_GT(iValid, 0);
}

// RFC 8032 section 7.1, TEST 1, 2, 3 and 1024: seed to public key to signature, exactly.
// The 1023-byte message of TEST 1024 is taken from the Wycheproof file's known answers, which
// hold the four with their public keys (the seeds are only in the RFC).
TEST(Ed25519, Rfc8032KnownAnswers)
{
    static const struct {
        const char* szName;
        const char* szSeed;
        const char* szPub;
        const char* szMsg;  // null: from the vector file
        const char* szSig;
    } kCases[] = {
        {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
         "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
        {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
         "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", nullptr,
         "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
         "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    };
    int iDeclared = -1;
    const std::vector<WycheproofCase> vVectors = loadWycheproof(iDeclared);
    for (const auto& c : kCases) {
        std::string sMsg;
        if (c.szMsg != nullptr) {
            sMsg = fromHex(c.szMsg);
        } else {
            for (const auto& v : vVectors)
                if (toHex(u8(v.sPub), 32) == c.szPub && v.sResult == "valid" &&
                    toHex(u8(v.sSig), v.sSig.size()) == c.szSig)
                    sMsg = v.sMsg;
            ASSERT_EQ(sMsg.size(), 1023u) << c.szName << ": not found in the vector file";
        }
        const std::string sSeed = fromHex(c.szSeed);
        uint8_t aPub[32], aSig[64];
        ed25519PublicKey(aPub, u8(sSeed));
        EXPECT_EQ(toHex(aPub, 32), c.szPub) << c.szName;
        ed25519Sign(aSig, u8(sSeed), sMsg.data(), sMsg.size());
        EXPECT_EQ(toHex(aSig, 64), c.szSig) << c.szName;
        EXPECT_EQ(ed25519Verify(aSig, aPub, sMsg.data(), sMsg.size()), kEd25519Ok) << c.szName;
    }
}

// Random keys and messages: what is signed verifies, and one flipped bit of the message, the
// key or the signature is refused.
TEST(Ed25519, SignVerifyAndEveryFlippedBitFails)
{
    std::mt19937 rng(8032);
    for (size_t uLen : {0u, 1u, 31u, 64u, 127u, 128u, 129u, 300u}) {
        uint8_t aSeed[32], aPub[32], aSig[64];
        for (auto& b : aSeed)
            b = static_cast<uint8_t>(rng());
        std::string sMsg(uLen, '\0');
        for (auto& c : sMsg)
            c = static_cast<char>(rng());
        ed25519PublicKey(aPub, aSeed);
        ed25519Sign(aSig, aSeed, sMsg.data(), sMsg.size());
        ASSERT_EQ(ed25519Verify(aSig, aPub, sMsg.data(), sMsg.size()), kEd25519Ok) << uLen;

        for (size_t uBit = 0; uBit < uLen * 8; uBit += (uLen > 64 ? 13 : 1)) {
            std::string s = sMsg;
            s[uBit / 8] = static_cast<char>(s[uBit / 8] ^ (1 << (uBit % 8)));
            EXPECT_NE(ed25519Verify(aSig, aPub, s.data(), s.size()), kEd25519Ok) << uLen << " msg bit " << uBit;
        }
        EXPECT_NE(ed25519Verify(aSig, aPub, (sMsg + '\0').data(), uLen + 1), kEd25519Ok) << uLen;
        for (size_t uBit = 0; uBit < 256; ++uBit) {
            uint8_t aBad[32];
            memcpy(aBad, aPub, 32);
            aBad[uBit / 8] ^= static_cast<uint8_t>(1 << (uBit % 8));
            EXPECT_NE(ed25519Verify(aSig, aBad, sMsg.data(), uLen), kEd25519Ok) << uLen << " key bit " << uBit;
        }
        for (size_t uBit = 0; uBit < 512; ++uBit) {
            uint8_t aBad[64];
            memcpy(aBad, aSig, 64);
            aBad[uBit / 8] ^= static_cast<uint8_t>(1 << (uBit % 8));
            EXPECT_NE(ed25519Verify(aBad, aPub, sMsg.data(), uLen), kEd25519Ok) << uLen << " sig bit " << uBit;
        }
    }
}

// The points of order 1, 2, 4 and 8, and non-canonical encodings, as key and as R. S = 0 is
// canonical, so the refusal must name the key, or R; a sound key with the same signature only
// mismatches, which shows that the refusals come from the encodings.
TEST(Ed25519, SmallOrderAndNonCanonicalPointsAreRefused)
{
    static const char* const kBadPoints[] = {
        // small order (8 P = 0)
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        // x = 0 with the sign bit set
        "0100000000000000000000000000000000000000000000000000000000000080",
        // y = p, p + 1, 2^255 - 1: values of y at or above p
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        // y = 2: no x on the curve
        "0200000000000000000000000000000000000000000000000000000000000000",
    };
    const std::string sGoodPub =
        fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string sGoodR = sGoodPub;  // any sound point serves as R
    const std::string sZeroS(32, '\0');
    EXPECT_EQ(ed25519Verify(u8(sGoodR + sZeroS), u8(sGoodPub), "m", 1), kEd25519Mismatch);
    for (const char* szPoint : kBadPoints) {
        const std::string sPoint = fromHex(szPoint);
        EXPECT_EQ(ed25519Verify(u8(sGoodR + sZeroS), u8(sPoint), "m", 1), kEd25519BadPublicKey) << szPoint;
        EXPECT_EQ(ed25519Verify(u8(sPoint + sZeroS), u8(sGoodPub), "m", 1), kEd25519BadSignature) << szPoint;
    }
}

// S at or above the group order L is refused before anything else, even where S - L would
// make the signature valid.
TEST(Ed25519, NonCanonicalScalarIsRefused)
{
    static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    const std::string sSeed(32, '\x42');
    uint8_t aPub[32], aSig[64];
    ed25519PublicKey(aPub, u8(sSeed));
    ed25519Sign(aSig, u8(sSeed), "abc", 3);
    ASSERT_EQ(ed25519Verify(aSig, aPub, "abc", 3), kEd25519Ok);
    // S + L, in 32 bytes (S < 2^253, so no carry leaves them).
    uint8_t aMalleable[64];
    memcpy(aMalleable, aSig, 64);
    unsigned uCarry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned u = aSig[32 + i] + kL[i] + uCarry;
        aMalleable[32 + i] = static_cast<uint8_t>(u);
        uCarry = u >> 8;
    }
    EXPECT_EQ(ed25519Verify(aMalleable, aPub, "abc", 3), kEd25519BadSignature);
    uint8_t aExactlyL[64];
    memcpy(aExactlyL, aSig, 32);
    memcpy(aExactlyL + 32, kL, 32);
    EXPECT_EQ(ed25519Verify(aExactlyL, aPub, "abc", 3), kEd25519BadSignature);
}

// OpenSSL as the outside reference: the same seed gives the same public key and, Ed25519
// being deterministic, the same signature; each verifies the other's.
TEST(Ed25519, AgreesWithOpenssl)
{
    TempDir dir;
    std::mt19937 rng(25519);
    for (int iRound = 0; iRound < 4; ++iRound) {
        uint8_t aSeed[32], aPub[32], aSig[64];
        for (auto& b : aSeed)
            b = static_cast<uint8_t>(rng());
        std::string sMsg(static_cast<size_t>(iRound * 100 + 1), '\0');
        for (auto& c : sMsg)
            c = static_cast<char>(rng());
        ed25519PublicKey(aPub, aSeed);
        ed25519Sign(aSig, aSeed, sMsg.data(), sMsg.size());

        // PKCS#8 DER of an Ed25519 private key: a fixed 16-byte header, then the seed.
        const std::string sDer =
            fromHex("302e020100300506032b657004220420") + std::string(reinterpret_cast<char*>(aSeed), 32);
        const std::string sKey = dir.file("key.der"), sMsgPath = dir.file("msg"),
                          sSigPath = dir.file("sig"), sPubPath = dir.file("pub.der");
        writeFileBytes(sKey, sDer);
        writeFileBytes(sMsgPath, sMsg);
        openssl({"pkey", "-inform", "DER", "-in", sKey, "-pubout", "-outform", "DER", "-out", sPubPath});
        const std::string sPubDer = readFileBytes(sPubPath);
        ASSERT_EQ(sPubDer.size(), 44u);  // 12-byte header, then the key
        EXPECT_EQ(toHex(u8(sPubDer) + 12, 32), toHex(aPub, 32)) << iRound;

        openssl({"pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", sKey, "-in", sMsgPath,
                 "-out", sSigPath});
        const std::string sTheirSig = readFileBytes(sSigPath);
        ASSERT_EQ(sTheirSig.size(), 64u);
        EXPECT_EQ(toHex(u8(sTheirSig), 64), toHex(aSig, 64)) << iRound;
        EXPECT_EQ(ed25519Verify(u8(sTheirSig), aPub, sMsg.data(), sMsg.size()), kEd25519Ok);

        writeFileBytes(sSigPath, std::string(reinterpret_cast<char*>(aSig), 64));
        const std::string sOut =
            openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey", sPubPath,
                     "-in", sMsgPath, "-sigfile", sSigPath});
        EXPECT_NE(sOut.find("Signature Verified Successfully"), std::string::npos) << sOut;
    }
}

TEST(Ed25519, GeneratedKeysAreFreshAndConsistent)
{
    uint8_t aSeed1[32], aPub1[32], aSeed2[32], aPub2[32], aDerived[32], aSig[64];
    ASSERT_EQ(ed25519GenerateKeyPair(aSeed1, aPub1), kEd25519Ok);
    ASSERT_EQ(ed25519GenerateKeyPair(aSeed2, aPub2), kEd25519Ok);
    EXPECT_NE(memcmp(aSeed1, aSeed2, 32), 0);
    EXPECT_NE(memcmp(aPub1, aPub2, 32), 0);
    ed25519PublicKey(aDerived, aSeed1);
    EXPECT_EQ(memcmp(aDerived, aPub1, 32), 0);
    ed25519Sign(aSig, aSeed1, nullptr, 0);
    EXPECT_EQ(ed25519Verify(aSig, aPub1, nullptr, 0), kEd25519Ok);
    EXPECT_EQ(ed25519Verify(aSig, aPub2, nullptr, 0), kEd25519Mismatch);
}
