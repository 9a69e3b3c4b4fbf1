// The run's manifest read directly: the order of the field rules, what an unsigned text is
// read up to, the signed checks against a clock and a floor given here, and what the
// manifest asks of the package.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "build_settings.h"
#include "cmd5.h"
#include "fsops.h"
#include "rijndael.h"
#include "runmanifest.h"
#include "runsettings.h"
#include "signedmanifest.h"
#include "signify.h"
#include "tempdir.h"
#include "testcipher.h"

namespace {
const std::string kUrl = "http://127.0.0.1/p/up.tar.gz";
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kSha(64, 'a');
const std::int64_t kSigned = 1767225600;  // 2026-01-01T00:00:00Z
const std::int64_t kExpires = kSigned + 30 * 86400;

std::string offer(const std::string& sVersion, const std::string& sUrl = kUrl, const std::string& sMd5 = kMd5)
{
    return "Version0=" + sVersion + "\r\nUpdateURL0=" + sUrl + "\r\nMD0=" + sMd5 + "\r\n";
}

// sPlain enciphered as the update host does, NUL bytes included (encipherManifest stops at one).
std::string encipherBytes(const std::string& sPlain)
{
    const std::string sKey = cMD5().CalcMD5FromString(ROVOZIZI_MANIFEST_PASSPHRASE);
    Rijndael tAes;
    EXPECT_EQ(tAes.init(Rijndael::CBC, Rijndael::Encrypt, reinterpret_cast<const UINT8*>(sKey.data()),
                        Rijndael::Key32Bytes, nullptr), 0);
    std::vector<UINT8> vOut(sPlain.size() + Rijndael::kBlockBytes);
    const int iLen = tAes.padEncrypt(reinterpret_cast<const UINT8*>(sPlain.data()), static_cast<int>(sPlain.size()),
                                     vOut.data());
    EXPECT_GT(iLen, 0);
    return CBase64().base64_encode(vOut.data(), iLen > 0 ? static_cast<unsigned int>(iLen) : 0);
}

struct TestKey {
    cSignifySecretKey tSec;
    cSignifyPublicKey tPub;
    std::string sLine;  // the ROVOZIZI_SIGNING_PUBKEY form
    TestKey()
    {
        EXPECT_EQ(signifyGenerateKeyPair(tSec, tPub), kSignifyOk);
        std::string sFile;
        signifyFormatPublicKey(tPub, "test", sFile);
        sLine = sFile.substr(sFile.find('\n') + 1, 56);
    }
};

const TestKey& key()
{
    static const TestKey s_tKey;
    return s_tKey;
}

class RunManifestRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunSettings tSettings = defaultRunSettings();
        tSettings.sLogFile = m_tDir.file("run.log");
        setRunSettings(tSettings);
    }
    void TearDown() override { setRunSettings(defaultRunSettings()); }

    // Reads sAnswer, the answer's bytes as the run holds them, for the group "demo".
    eManifestRead read(const std::string& sAnswer, RunManifest* pt, const std::string& sKeys = "",
                       std::int64_t llNow = kSigned)
    {
        ManifestSource tSource;
        tSource.pchAnswer = sAnswer.c_str();
        tSource.iAnswerBytes = static_cast<int>(sAnswer.size());
        tSource.sGroup = "demo";
        tSource.sContentDir = m_sContentDir;
        tSource.sSigningKeys = sKeys;
        tSource.llNow = llNow;
        return readManifest(tSource, pt);
    }
    std::string floorFile() const { return m_sContentDir + "/demo.signed"; }

    TempDir m_tDir;
    std::string m_sContentDir = m_tDir.file("update");
};
}  // namespace

// Without keys: which rule decides when several could, and that only an offer fills the result.
TEST_F(RunManifestRead, FieldRulesInTheirOrder)
{
    struct Case {
        const char* pchName;
        std::string sAnswer;  // as received
        eManifestRead eWant;
        std::string sVersion;  // the offered version when it offers
    };
    const Case aCases[] = {
        {"an offer", encipherManifest(offer("1.1")), eManifestRead::kOffers, "1.1"},
        {"LF ends and lines of its own between", encipherManifest("Note0=hi\nVersion0=2\nX=y\nUpdateURL0=" + kUrl +
                                                                  "\nMD0=" + kMd5),
         eManifestRead::kOffers, "2"},
        {"an empty answer", "", eManifestRead::kNoOffer, ""},
        {"not enciphered", "<html>error</html>", eManifestRead::kNotManifest, ""},
        {"a control byte in the text", encipherManifest(offer("1.1") + "Note0=\x01\r\n"),
         eManifestRead::kNotManifest, ""},
        {"no MD0", encipherManifest("Version0=1.1\r\nUpdateURL0=" + kUrl + "\r\n"), eManifestRead::kNoOffer, ""},
        {"an empty URL", encipherManifest(offer("1.1", "")), eManifestRead::kNoOffer, ""},
        // Nothing offered wins over an unsafe version: nothing would have been installed anyway.
        {"an unsafe version without MD0", encipherManifest("Version0=../x\r\nUpdateURL0=" + kUrl + "\r\n"),
         eManifestRead::kNoOffer, ""},
        {"an unsafe version", encipherManifest(offer("../x")), eManifestRead::kVersionUnsafe, ""},
        {"a TAB in the version", encipherManifest(offer("1\t1")), eManifestRead::kVersionUnsafe, ""},
        {"the version is judged before the URL", encipherManifest(offer("a=b", "http://127.0.0.1/a\tb")),
         eManifestRead::kVersionUnsafe, ""},
        {"a TAB in the URL", encipherManifest(offer("1.1", "http://127.0.0.1/a\tb")), eManifestRead::kUrlUnsafe, ""},
        // An unsigned manifest ends at its first NUL, as it always has.
        {"MD0 after a NUL", encipherBytes("Version0=1.1\r\nUpdateURL0=" + kUrl + "\r\n" + std::string(1, '\0') +
                                          "MD0=" + kMd5 + "\r\n"),
         eManifestRead::kNoOffer, ""},
    };
    ASSERT_TRUE(makeDirs(m_sContentDir));
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pchName);
        RunManifest tManifest;
        tManifest.tFields.sNewVer = "untouched";
        EXPECT_EQ(read(c.sAnswer, &tManifest), c.eWant);
        if (c.eWant != eManifestRead::kOffers) {
            EXPECT_EQ(tManifest.tFields.sNewVer, "untouched");
            continue;
        }
        EXPECT_EQ(tManifest.tFields.sNewVer, c.sVersion);
        EXPECT_EQ(tManifest.tFields.sURL, kUrl);
        EXPECT_EQ(tManifest.tFields.sMD5, kMd5);
        EXPECT_FALSE(tManifest.bSigned);
    }
    EXPECT_FALSE(pathExists(floorFile())) << "an unsigned manifest keeps no floor";
}

// With a key: the clock and the floor given here decide, and the floor moves only upwards.
TEST_F(RunManifestRead, SignedAgainstTheClockAndTheFloor)
{
    SignedOffer tOffer;
    tOffer.sVersion = "1.1";
    tOffer.sUrl = kUrl;
    tOffer.sMd5 = kMd5;
    tOffer.sSha256 = kSha;
    tOffer.ullSize = 4096;
    const std::string sAnswer = encipherManifest(signManifestText(composeSignedText(kSigned, kExpires, "demo", tOffer),
                                                                  key().tSec));
    const std::string sAt = formatUtcTime(kSigned) + "\n";
    struct Case {
        const char* pchName;
        std::int64_t llNow;
        std::string sFloorBefore;  // "" for none
        eManifestRead eWant;
        std::string sFloorAfter;
    };
    const Case aCases[] = {
        {"no floor yet", kSigned, "", eManifestRead::kOffers, sAt},
        {"the last second before it expires", kExpires - 1, "", eManifestRead::kOffers, sAt},
        {"the second it expires", kExpires, "", eManifestRead::kExpired, ""},
        {"signed at the floor", kSigned, sAt, eManifestRead::kOffers, sAt},
        {"signed after the floor", kSigned, formatUtcTime(kSigned - 1) + "\n", eManifestRead::kOffers, sAt},
        {"signed before the floor", kSigned, formatUtcTime(kSigned + 1) + "\n", eManifestRead::kOlder,
         formatUtcTime(kSigned + 1) + "\n"},
        {"a floor without its LF", kSigned, formatUtcTime(kSigned - 1), eManifestRead::kFloorUnreadable,
         formatUtcTime(kSigned - 1)},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pchName);
        removeTree(m_sContentDir);
        ASSERT_TRUE(makeDirs(m_sContentDir));
        if (!c.sFloorBefore.empty())
            writeFileBytes(floorFile(), c.sFloorBefore);
        RunManifest tManifest;
        EXPECT_EQ(read(sAnswer, &tManifest, key().sLine, c.llNow), c.eWant);
        EXPECT_EQ(pathExists(floorFile()) ? readFileBytes(floorFile()) : "", c.sFloorAfter);
        if (c.eWant != eManifestRead::kOffers)
            continue;
        EXPECT_TRUE(tManifest.bSigned);
        EXPECT_FALSE(tManifest.bFloorUnrecorded);
        EXPECT_EQ(tManifest.tFields.sNewVer, "1.1");
        EXPECT_EQ(tManifest.tSigned.sSha256, kSha);
        EXPECT_EQ(tManifest.tSigned.ullSize, 4096u);
        EXPECT_EQ(tManifest.sText.find("Sig0="), std::string::npos) << "fields come from the signed text";
    }

    // A floor that cannot be kept does not stop this offer; the result says so.
    removeTree(m_sContentDir);
    RunManifest tManifest;
    EXPECT_EQ(read(sAnswer, &tManifest, key().sLine), eManifestRead::kOffers);
    EXPECT_TRUE(tManifest.bFloorUnrecorded);
}

// What the manifest asks of the package's digests, signed or not.
TEST_F(RunManifestRead, WhatThePackageMustMatch)
{
    SignedOffer tOffer;
    tOffer.sVersion = "1.1";
    tOffer.sUrl = kUrl;
    tOffer.sMd5 = "0123456789ABCDEF0123456789ABCDEF";
    tOffer.sSha256 = kSha;
    tOffer.ullSize = 1;
    const std::string sSignedText = composeSignedText(kSigned, kExpires, "demo", tOffer);
    ASSERT_TRUE(makeDirs(m_sContentDir));
    RunManifest tSigned, tPlain, tPlainSha;
    ASSERT_EQ(read(encipherManifest(signManifestText(sSignedText, key().tSec)), &tSigned, key().sLine),
              eManifestRead::kOffers);
    ASSERT_EQ(read(encipherManifest(offer("1.1", kUrl, tOffer.sMd5)), &tPlain), eManifestRead::kOffers);
    // A client without keys reads a signed site's text and ignores its SHA0.
    ASSERT_EQ(read(encipherManifest(sSignedText), &tPlainSha), eManifestRead::kOffers);

    const std::string sOtherSha(64, 'b');
    for (const RunManifest* pt : {&tSigned, &tPlain, &tPlainSha}) {
        // Publishers write MD0 in either case; md5sum prints lower case.
        EXPECT_TRUE(md5Matches(*pt, kMd5));
        EXPECT_TRUE(md5Matches(*pt, tOffer.sMd5));
        EXPECT_FALSE(md5Matches(*pt, "1123456789abcdef0123456789abcdef"));
        EXPECT_FALSE(md5Matches(*pt, ""));
        EXPECT_EQ(sha256Matches(*pt, sOtherSha), !pt->bSigned);
        EXPECT_TRUE(sha256Matches(*pt, kSha));
    }
    EXPECT_FALSE(sha256Matches(tSigned, ""));
    EXPECT_TRUE(wantsSha256(tSigned));
    EXPECT_FALSE(wantsSha256(tPlain));
    EXPECT_TRUE(wantsSha256(tPlainSha));
}
