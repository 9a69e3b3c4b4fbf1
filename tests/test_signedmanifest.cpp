// The signed manifest's form, signature and times: every rule of signedmanifest.h as a row,
// on texts signed here with fresh keys.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "signedmanifest.h"
#include "signify.h"

namespace {
// 64 lowercase hex digits, the only SHA0 form accepted: rows below refuse upper case and 63
// digits.
const std::string kSha(64, 'a');
const std::int64_t kSigned = 1767225600;  // 2026-01-01T00:00:00Z
// Thirty days of 86400 seconds, so Expires0 reads 2026-01-31T00:00:00Z.
const std::int64_t kExpires = kSigned + 30 * 86400;

struct Keys {
    // The second pair supplies signatures the client must not accept and lists of several keys.
    cSignifySecretKey tSec, tOtherSec;
    cSignifyPublicKey tPub, tOtherPub;
    Keys()
    {
        EXPECT_EQ(signifyGenerateKeyPair(tSec, tPub), kSignifyOk);
        EXPECT_EQ(signifyGenerateKeyPair(tOtherSec, tOtherPub), kSignifyOk);
    }
};

const Keys& keys()
{
    // Built once, on first use, and shared by every test in the process, so keys are generated
    // only twice per run and a signature made in one test verifies with the same tPub in another.
    static const Keys s_tKeys;
    return s_tKeys;
}

std::string offerText()
{
    SignedOffer tOffer;
    tOffer.sVersion = "1.1";
    tOffer.sUrl = "http://127.0.0.1/p/up.tar.gz";
    tOffer.sMd5 = "0123456789ABCDEF0123456789ABCDEF";
    tOffer.sSha256 = kSha;
    tOffer.ullSize = 12345;
    // Rows below edit this text by exact substrings, so they depend on the lines composeSignedText
    // writes: Signed0, then Expires0 directly followed by Product0, Version0, UpdateURL0, MD0,
    // SHA0 and Size0, each ending in LF.
    return composeSignedText(kSigned, kExpires, "shop", tOffer);
}

std::string sigValue(const std::string& sText, const cSignifySecretKey& tKey)
{
    cSignifySignature tSig;
    // Only the base64 value, without "Sig0=" or a line end, so rows can attach it with LF, CR LF
    // or nothing, or to another text.
    signifySign(tKey, sText.data(), sText.size(), tSig);
    return signifyEncodeSignatureValue(tSig);
}

std::string signedBy(const std::string& sText)
{
    return signManifestText(sText, keys().tSec);
}

int verify(const std::string& sPlain, SignedManifest* pt = nullptr)
{
    SignedManifest t;
    // Only tPub is trusted here; when the caller passes no output, a local receives it, so the
    // result alone can be checked.
    return verifySignedManifest(sPlain, &keys().tPub, 1, pt != nullptr ? pt : &t);
}

std::string replaced(std::string s, const std::string& sFrom, const std::string& sTo)
{
    const size_t u = s.find(sFrom);
    EXPECT_NE(u, std::string::npos) << sFrom;
    // Only the first occurrence is replaced; a missing sFrom fails the test and returns s
    // unchanged.
    return u == std::string::npos ? s : s.replace(u, sFrom.size(), sTo);
}

// The base64 of a 74-byte signature value whose bytes are those of sBytes.
std::string valueOfBytes(const std::string& sBytes)
{
    // Encodes whatever bytes it is given without checking their count, so rows can build values of
    // the wrong length or with a changed first byte.
    return CBase64().base64_encode(sBytes);
}
}  // namespace

TEST(SignedManifest, ASignedOfferVerifiesAndGivesItsFields)
{
    SignedManifest t;
    ASSERT_EQ(verify(signedBy(offerText()), &t), kSignedOk);
    EXPECT_EQ(t.sSignedText, offerText());
    EXPECT_EQ(t.sSigned, "2026-01-01T00:00:00Z");
    EXPECT_EQ(t.llSigned, kSigned);
    EXPECT_EQ(t.sExpires, "2026-01-31T00:00:00Z");
    EXPECT_EQ(t.llExpires, kExpires);
    EXPECT_EQ(t.sVersion, "1.1");
    EXPECT_EQ(t.sUrl, "http://127.0.0.1/p/up.tar.gz");
    EXPECT_EQ(t.sMd5, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(t.sSha256, kSha);
    EXPECT_EQ(t.ullSize, 12345u);
    EXPECT_EQ(t.sProduct, "shop");
    EXPECT_TRUE(t.bProduct);
    EXPECT_TRUE(t.bOffers);
    // The product binds: the same manifest is no other group's, and one without Product0 is
    // nobody's.
    EXPECT_EQ(checkSignedProduct(t, "shop"), kSignedOk);
    // The product must match exactly: case and a trailing blank count, and an empty name matches
    // nothing.
    EXPECT_EQ(checkSignedProduct(t, "Shop"), kSignedOtherProduct);
    EXPECT_EQ(checkSignedProduct(t, "shop "), kSignedOtherProduct);
    EXPECT_EQ(checkSignedProduct(t, ""), kSignedOtherProduct);
    SignedManifest tNone;
    ASSERT_EQ(verify(signedBy(replaced(offerText(), "Product0=shop\n", "")), &tNone), kSignedOk);
    // Without Product0 the manifest still verifies but belongs to no group, not even the empty
    // one.
    EXPECT_EQ(checkSignedProduct(tNone, ""), kSignedOtherProduct);
    // The key number carried in the signature is reported, and it is tPub's.
    EXPECT_EQ(memcmp(t.aKeyNum, keys().tPub.aKeyNum, 8), 0);
    // The other key of a client's list verifies it too; a list without its key does not.
    const cSignifyPublicKey aBoth[] = {keys().tOtherPub, keys().tPub};
    // Order in the list does not matter; a count of 1 limits the search to tOtherPub, and a null
    // list with count 0 finds no key.
    EXPECT_EQ(verifySignedManifest(signedBy(offerText()), aBoth, 2, &t), kSignedOk);
    EXPECT_EQ(verifySignedManifest(signedBy(offerText()), aBoth, 1, &t), kSignedUnknownKey);
    EXPECT_EQ(verifySignedManifest(signedBy(offerText()), nullptr, 0, &t), kSignedUnknownKey);
}

// One row per rule: the plain text as the client deciphers it, and the result.
TEST(SignedManifest, EveryRuleOfTheForm)
{
    const std::string sText = offerText();
    const std::string sValue = sigValue(sText, keys().tSec);
    const std::string sPlain = sText + "Sig0=" + sValue + "\n";
    const std::string sTimes = "Signed0=2026-01-01T00:00:00Z\nExpires0=2026-01-31T00:00:00Z\n";
    // The value decodes to 74 bytes: a two-byte algorithm tag, an 8-byte key number and a 64-byte
    // signature, and sXd spoils the tag. Base64 of 74 bytes is 100 characters ending in one "=",
    // so index 98 is the last data character and substr(0, 99) drops the padding.
    std::string sSigBytes = CBase64().base64_decode(sValue);
    std::string sXd = sSigBytes;
    sXd[0] = 'X';
    struct Row {
        const char* pchName;
        std::string sPlain;
        int iResult;
    };
    // The rows also fix which check wins: a NUL after the Sig0 line is reported as a NUL, not as
    // text after the line, and a Sig0 line inside the signed text counts as a second Sig0 line.
    // Equal Signed0 and Expires0 count as reversed, Size0 accepts up to 2^64 - 1, and a text with
    // only the two times verifies while an offer without Size0 or SHA0 does not.
    const std::vector<Row> vRows = {
        {"LF after the value", sPlain, kSignedOk},
        {"CR LF after the value", sText + "Sig0=" + sValue + "\r\n", kSignedOk},
        {"the end after the value", sText + "Sig0=" + sValue, kSignedOk},
        {"CR LF line ends in the signed text",
         signedBy("Signed0=2026-01-01T00:00:00Z\r\nExpires0=2026-01-31T00:00:00Z\r\n"), kSignedOk},
        {"offers nothing", signedBy(sTimes), kSignedOk},
        {"a line of the publisher's own", signedBy("# release notes\n" + sText), kSignedOk},
        {"empty text", "", kSignedNoSigLine},
        {"no Sig0 line", sText, kSignedNoSigLine},
        {"Sig0 inside a line", sText + "xSig0=" + sValue + "\n", kSignedNoSigLine},
        {"Sig0 after a CR only", replaced(sPlain, "\nSig0=", "\rSig0="), kSignedNoSigLine},
        {"CR-only line ends", [&] {
             // Every LF becomes CR, so no line start exists for Sig0 and the line is not found,
             // although CR LF ends are accepted elsewhere.
             std::string s = sPlain;
             for (char& c : s)
                 c = c == '\n' ? '\r' : c;
             return s;
         }(), kSignedNoSigLine},
        {"NUL in the signed text", signedBy(replaced(sText, "1.1", std::string("1\0" "1", 3))), kSignedNul},
        {"NUL after the Sig0 line", sPlain + std::string(1, '\0'), kSignedNul},
        {"two Sig0 lines", sPlain + "Sig0=" + sValue + "\n", kSignedTwoSigLines},
        {"a Sig0 line inside the signed text", signedBy("Sig0=" + sValue + "\n" + sText), kSignedTwoSigLines},
        {"a field after the Sig0 line", sPlain + "Version0=6.6\n", kSignedAfterSigLine},
        {"an empty line after the Sig0 line", sPlain + "\n", kSignedAfterSigLine},
        {"CR CR LF after the value", sText + "Sig0=" + sValue + "\r\r\n", kSignedAfterSigLine},
        {"nothing before Sig0", "Sig0=" + sValue + "\n", kSignedNoFinalLf},
        {"a blank after the value", sText + "Sig0=" + sValue + " \n", kSignedBadSigValue},
        {"a character outside base64", replaced(sPlain, "Sig0=" + sValue.substr(0, 1), "Sig0=*"), kSignedBadSigValue},
        // The whole value is replaced: its last two characters alone ("0=") can also stand
        // earlier in the text, in "Version0=".
        {"stray bits before the padding",
         replaced(sPlain, "Sig0=" + sValue, "Sig0=" + sValue.substr(0, 98) + std::string(1, sValue[98] ^ 1) + "="),
         kSignedBadSigValue},
        {"no padding", replaced(sPlain, sValue, sValue.substr(0, 99)), kSignedBadSigValue},
        {"a 75-byte value", replaced(sPlain, sValue, valueOfBytes(sSigBytes + "x")), kSignedBadSigValue},
        {"not Ed", replaced(sPlain, sValue, valueOfBytes(sXd)), kSignedBadSigValue},
        {"signed by another key", sText + "Sig0=" + sigValue(sText, keys().tOtherSec) + "\n", kSignedUnknownKey},
        {"the signature of another text", sText + "Sig0=" + sigValue(sTimes, keys().tSec) + "\n",
         kSignedBadSignature},
        {"a lone CR in the signed text", signedBy(replaced(sText, "Z\nExpires0", "Z\rExpires0")), kSignedLoneCr},
        {"no Signed0", signedBy(replaced(sText, "Signed0=2026-01-01T00:00:00Z\n", "")), kSignedBadSigned},
        {"Signed0 twice", signedBy(sText + "Signed0=2026-01-02T00:00:00Z\n"), kSignedBadSigned},
        {"Signed0 inside a line", signedBy(replaced(sText, "Signed0=", "# Signed0=")), kSignedBadSigned},
        {"Signed0 of 2026-02-30", signedBy(replaced(sText, "2026-01-01T", "2026-02-30T")), kSignedBadSigned},
        {"no Expires0", signedBy(replaced(sText, "Expires0=", "Expired0=")), kSignedBadExpires},
        {"Expires0 with a one-digit month", signedBy(replaced(sText, "2026-01-31T", "2026-1-31T")), kSignedBadExpires},
        {"Expires0 without Z", signedBy(replaced(sText, "T00:00:00Z\nProduct0", "T00:00:00\nProduct0")),
         kSignedBadExpires},
        {"Expires0 with a blank after it", signedBy(replaced(sText, "00Z\nProduct0", "00Z \nProduct0")),
         kSignedBadExpires},
        {"Expires0 at Signed0", signedBy(replaced(sText, "2026-01-31T", "2026-01-01T")), kSignedTimesReversed},
        {"Expires0 before Signed0", signedBy(replaced(sText, "2026-01-31T", "2025-12-31T")), kSignedTimesReversed},
        {"Product0 twice", signedBy(sText + "Product0=other\n"), kSignedBadField},
        {"Product0 not at a line start", signedBy(replaced(sText, "Product0=", "# Product0=")), kSignedBadField},
        {"Size0 twice", signedBy(sText + "Size0=1\n"), kSignedBadField},
        {"an offer without Size0", signedBy(replaced(sText, "Size0=12345\n", "")), kSignedBadSize},
        {"an empty Size0", signedBy(replaced(sText, "Size0=12345", "Size0=")), kSignedBadSize},
        {"Size0 with a sign", signedBy(replaced(sText, "Size0=12345", "Size0=+12345")), kSignedBadSize},
        {"Size0 with a blank", signedBy(replaced(sText, "Size0=12345", "Size0=12345 ")), kSignedBadSize},
        {"Size0 past 64 bits", signedBy(replaced(sText, "Size0=12345", "Size0=18446744073709551616")),
         kSignedBadSize},
        {"Size0 of 2^64 - 1", signedBy(replaced(sText, "Size0=12345", "Size0=18446744073709551615")), kSignedOk},
        {"Version0 twice", signedBy(sText + "Version0=1.2\n"), kSignedBadField},
        {"MD0 inside the URL", signedBy(replaced(sText, "/p/up", "/MD0=/up")), kSignedBadField},
        {"SHA0 not at a line start", signedBy(replaced(sText, "SHA0=", "x SHA0=")), kSignedBadField},
        {"Phase0 twice", signedBy(sText + "Phase0=5\nPhase0=5\n"), kSignedBadField},
        {"Phase0 inside the URL", signedBy(replaced(sText, "/p/up", "/Phase0=5/up")), kSignedBadField},
        {"Phase0 not at a line start", signedBy(sText + "# Phase0=5\n"), kSignedBadField},
        {"an offer without SHA0", signedBy(replaced(sText, "SHA0=" + kSha + "\n", "")), kSignedBadSha},
        {"SHA0 in upper case", signedBy(replaced(sText, kSha, std::string(64, 'A'))), kSignedBadSha},
        {"SHA0 of 63 digits", signedBy(replaced(sText, kSha, kSha.substr(1))), kSignedBadSha},
    };
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        SignedManifest t;
        // A sentinel: every refused row must leave the output exactly as the caller set it.
        t.sVersion = "untouched";
        // The message of the actual result is printed, so a wrong result names itself.
        EXPECT_EQ(verify(r.sPlain, &t), r.iResult) << signedResultMessage(verify(r.sPlain));
        if (r.iResult != kSignedOk) {
            EXPECT_EQ(t.sVersion, "untouched") << "a refusal leaves the output as it was";
        }
        EXPECT_EQ(std::string(signedResultMessage(r.iResult)).find(": "), std::string::npos);
    }
}

TEST(SignedManifest, AManifestWithoutTheClassicLinesOffersNothing)
{
    SignedManifest t;
    ASSERT_EQ(verify(signedBy("Signed0=2026-01-01T00:00:00Z\nExpires0=2026-01-31T00:00:00Z\nVersion0=1.1\n"), &t),
              kSignedOk);
    // Version0 alone does not make an offer: bOffers stays false and sUrl empty, yet sVersion is
    // still filled in.
    EXPECT_FALSE(t.bOffers);
    EXPECT_EQ(t.sVersion, "1.1");
    EXPECT_TRUE(t.sUrl.empty());
}

// Phase0 is kept as written, whatever it holds: the run judges its value the same way for
// signed and unsigned manifests.
TEST(SignedManifest, Phase0IsReadFromTheSignedText)
{
    struct Row { const char* pchLine; bool bPhase; const char* pchPhase; };
    // Absence gives bPhase false while an empty value gives true, so the two stay apart; in "+7
    // \r\n" only the CR LF is removed and the sign and blank remain.
    const Row aRows[] = {
        {"", false, ""}, {"Phase0=25\n", true, "25"}, {"Phase0=\n", true, ""}, {"Phase0=+7 \r\n", true, "+7 "},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchLine);
        SignedManifest t;
        ASSERT_EQ(verify(signedBy(offerText() + r.pchLine), &t), kSignedOk);
        EXPECT_EQ(t.bPhase, r.bPhase);
        EXPECT_EQ(t.sPhase, r.pchPhase);
        EXPECT_TRUE(t.bOffers);
    }
}

// Any one byte changed in any signed line breaks the signature; the last LF, changed, also
// takes the Sig0= line off its line start.
TEST(SignedManifest, EveryFlippedByteOfTheSignedTextIsRefused)
{
    const std::string sText = offerText();
    const std::string sPlain = signedBy(sText);
    for (size_t u = 0; u < sText.size(); ++u) {
        std::string s = sPlain;
        // XOR 0x20 flips a letter's case and turns LF into '*', keeping the length. A flip
        // anywhere but the last byte, even one that joins two lines, gives kSignedBadSignature, so
        // the signature is judged before the fields; the final LF, flipped, leaves Sig0= off a
        // line start and the line is not found.
        s[u] = static_cast<char>(s[u] ^ 0x20);
        const int iExpected = u + 1 == sText.size() ? kSignedNoSigLine : kSignedBadSignature;
        ASSERT_EQ(verify(s), iExpected) << "byte " << u << " of\n" << sText;
    }
}

TEST(SignedManifest, UtcTimes)
{
    struct Row {
        const char* pchText;
        bool bValid;
        std::int64_t llSec;
    };
    // 2000 is a leap year and 2100 is not; 2038-01-19T03:14:08Z is 2^31 seconds, one past a signed
    // 32-bit count, and 9999-12-31T23:59:59Z is the last time accepted. Only four-digit years,
    // two-digit fields, a capital T and a final Z pass, with nothing around them.
    const Row aRows[] = {
        {"1970-01-01T00:00:00Z", true, 0},
        {"2000-02-29T12:34:56Z", true, 951827696},
        {"2024-02-29T23:59:59Z", true, 1709251199},
        {"2026-01-01T00:00:00Z", true, 1767225600},
        {"2038-01-19T03:14:08Z", true, 2147483648LL},
        {"9999-12-31T23:59:59Z", true, 253402300799LL},
        {"2026-02-30T00:00:00Z", false, 0},
        {"2100-02-29T00:00:00Z", false, 0},
        {"2026-04-31T00:00:00Z", false, 0},
        {"2026-13-01T00:00:00Z", false, 0},
        {"2026-00-01T00:00:00Z", false, 0},
        {"2026-01-00T00:00:00Z", false, 0},
        {"2026-01-01T24:00:00Z", false, 0},
        {"2026-01-01T00:60:00Z", false, 0},
        {"2026-01-01T00:00:60Z", false, 0},
        {"1969-12-31T23:59:59Z", false, 0},
        {"2026-1-01T00:00:00Z", false, 0},
        {"2026-01-01T0:00:00Z", false, 0},
        {"02026-01-01T00:00:00Z", false, 0},
        {"2026-01-01 00:00:00Z", false, 0},
        {"2026-01-01T00:00:00z", false, 0},
        {"2026-01-01T00:00:00", false, 0},
        {"2026-01-01T00:00:00+00:00", false, 0},
        {"2026-01-01T00:00:00Z ", false, 0},
        {"+026-01-01T00:00:00Z", false, 0},
        {"2026-01-01T00:00:0 Z", false, 0},
        {"", false, 0},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchText);
        // Preset to -1 so that a refusal which wrote to llSec would show.
        std::int64_t llSec = -1;
        EXPECT_EQ(parseUtcTime(r.pchText, &llSec), r.bValid);
        if (r.bValid) {
            EXPECT_EQ(llSec, r.llSec);
            // Every valid text formats back to itself, so parsing and formatting are exact
            // inverses on these rows.
            EXPECT_EQ(formatUtcTime(llSec), r.pchText);
        } else {
            EXPECT_EQ(llSec, -1) << "a refusal writes nothing";
        }
    }
    // Times before 1970 or past 9999-12-31T23:59:59Z (253402300799) have no text.
    EXPECT_EQ(formatUtcTime(-1), "");
    EXPECT_EQ(formatUtcTime(253402300800LL), "");
}

// Fourteen hours ahead of UTC: a local-time reading would be off by that much.
TEST(SignedManifest, TimesDoNotDependOnTheLocalZone)
{
    const char* pchOld = getenv("TZ");
    const std::string sOld = pchOld != nullptr ? pchOld : "";
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    std::int64_t llSec = 0;
    // All results are gathered while the zone is set and checked only after TZ is restored, so a
    // failing assertion cannot leave the zone changed for later tests.
    const bool bParsed = parseUtcTime("2026-03-01T00:00:00Z", &llSec);
    const std::string sFormatted = formatUtcTime(1772323200);
    SignedManifest t;
    const int iVerify = verify(signedBy(offerText()), &t);
    time_t tNow = 1772323200;  // the zone has been UTC+14 since 1995
    struct tm tmLocal;
    // 1772323200 is 2026-03-01T00:00:00Z, which this zone shows as 14:00.
    localtime_r(&tNow, &tmLocal);
    const int iLocalHour = tmLocal.tm_hour;
    if (pchOld != nullptr)
        setenv("TZ", sOld.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_EQ(iLocalHour, 14) << "the zone was not in effect, so the test proves nothing";
    EXPECT_TRUE(bParsed);
    EXPECT_EQ(llSec, 1772323200);
    EXPECT_EQ(sFormatted, "2026-03-01T00:00:00Z");
    EXPECT_EQ(iVerify, kSignedOk);
    EXPECT_EQ(t.llSigned, kSigned);
}

TEST(SignedManifest, ExpiryAndTheLastInstalledManifest)
{
    SignedManifest t;
    ASSERT_EQ(verify(signedBy(offerText()), &t), kSignedOk);
    const std::int64_t llBefore = kSigned - 1, llSame = kSigned, llAfter = kSigned + 1;
    // Expires0 is exclusive: one second before it passes and the second itself is expired, and a
    // last-installed manifest does not revive a lapsed one.
    EXPECT_EQ(checkSignedTimes(t, kExpires - 1, nullptr), kSignedOk);
    EXPECT_EQ(checkSignedTimes(t, kExpires, nullptr), kSignedExpired);
    EXPECT_EQ(checkSignedTimes(t, kExpires + 86400, &llBefore), kSignedExpired);
    // With the last installed manifest's Signed0 passed in, one signed earlier or at the same
    // second is accepted and one signed later makes this one kSignedOlder.
    EXPECT_EQ(checkSignedTimes(t, kSigned, &llBefore), kSignedOk);
    EXPECT_EQ(checkSignedTimes(t, kSigned, &llSame), kSignedOk);
    EXPECT_EQ(checkSignedTimes(t, kSigned, &llAfter), kSignedOlder);
}

TEST(SignedManifest, TheRestThatIsSignedAgain)
{
    const std::string sText = "# notes\r\n" + offerText();
    std::string sRest = "untouched";
    // The rest drops the Signed0, Expires0 and Sig0 lines and keeps every other line with its own
    // line end, CR LF included.
    ASSERT_EQ(unsignedRest(signedBy(sText), &sRest), kSignedOk);
    EXPECT_EQ(sRest, "# notes\r\nProduct0=shop\nVersion0=1.1\nUpdateURL0=http://127.0.0.1/p/up.tar.gz\nMD0="
                     "0123456789ABCDEF0123456789ABCDEF\nSHA0=" + kSha + "\nSize0=12345\n");
    // An unsigned manifest is taken whole; a broken signature line is not taken at all.
    ASSERT_EQ(unsignedRest("Version0=1\r\nMD0=x\r\n", &sRest), kSignedOk);
    EXPECT_EQ(sRest, "Version0=1\r\nMD0=x\r\n");
    EXPECT_EQ(unsignedRest(signedBy(sText) + "Version0=2\n", &sRest), kSignedAfterSigLine);
    // On a refusal sRest keeps the text of the previous call.
    EXPECT_EQ(sRest, "Version0=1\r\nMD0=x\r\n");
}

TEST(SignedManifest, SigningKeyLists)
{
    std::string sA, sB;
    ASSERT_EQ(signifyFormatPublicKey(keys().tPub, "a", sA), kSignifyOk);
    ASSERT_EQ(signifyFormatPublicKey(keys().tOtherPub, "b", sB), kSignifyOk);
    // The key is the second line of the formatted key, 56 base64 characters for 42 bytes: a
    // two-byte tag, an 8-byte key number and a 32-byte key.
    sA = sA.substr(sA.find('\n') + 1, 56);
    sB = sB.substr(sB.find('\n') + 1, 56);
    std::string sSameNumber = CBase64().base64_decode(sB);
    // tOtherPub's key under tPub's key number: the list must refuse two keys with one number even
    // when the keys differ.
    memcpy(&sSameNumber[2], keys().tPub.aKeyNum, 8);
    sSameNumber = CBase64().base64_encode(sSameNumber);
    struct Row {
        std::string sList;
        bool bOk;
        size_t uKeys;
    };
    // Blanks, tabs, CR and LF separate keys and an all-blank list gives no keys; a comma, a
    // shortened or lengthened value, padding or changed leading characters are refused.
    const Row aRows[] = {
        {"", true, 0}, {" \t\n", true, 0}, {sA, true, 1}, {sA + " " + sB, true, 2}, {"\t" + sB + "\n " + sA + "\r\n", true, 2},
        {sA + " " + sA, false, 0}, {sA + " " + sSameNumber, false, 0}, {sA + "x", false, 0},
        {sA.substr(0, 55), false, 0}, {sA + "=", false, 0}, {"QW" + sA.substr(2), false, 0}, {sA + "," + sB, false, 0},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.sList);
        // Seven placeholders: success replaces the contents with the parsed keys, failure leaves
        // all seven.
        std::vector<cSignifyPublicKey> vKeys(7);
        EXPECT_EQ(parseSigningKeyList(r.sList, &vKeys), r.bOk);
        EXPECT_EQ(vKeys.size(), r.bOk ? r.uKeys : 7u);
    }
    std::vector<cSignifyPublicKey> vKeys;
    ASSERT_TRUE(parseSigningKeyList(sB + " " + sA, &vKeys));
    // Keys keep their order in the list: sB first, then sA.
    EXPECT_EQ(memcmp(vKeys[1].aKey, keys().tPub.aKey, 32), 0);
}
