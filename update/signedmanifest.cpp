/*
 * Reads, checks, writes and signs the signed manifests whose form signedmanifest.h lays down.
 * verifySignedManifest runs splitSigned for the form, then the signify check over the bytes before
 * the Sig0= line, then readSignedFields, and returns the first non-zero eSignedResult.
 * checkSignedProduct and checkSignedTimes are separate later calls on its result. UTC times are
 * converted with a day count and never through the local time zone. composeSignedText and
 * signManifestText build texts in the same form, unsignedRest strips one back for re-signing, and
 * parseSigningKeyList turns the build's key text into signify keys.
 */
#include "signedmanifest.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "decimal.h"
#include "phasedrollout.h"

namespace {
typedef std::string::size_type size_type;
const size_type npos = std::string::npos;

const char kSigKey[] = "Sig0=";
const char kSignedKey[] = "Signed0=";
const char kExpiresKey[] = "Expires0=";
const char kProductKey[] = "Product0=";
const char kSizeKey[] = "Size0=";
// Twenty digits are enough for 18446744073709551615, the largest 64-bit value.
constexpr size_t kSizeMaxDigits = 20;
// Length of YYYY-MM-DDThh:mm:ssZ; parseUtcTime refuses any other length.
constexpr size_t kUtcTimeChars = 20;
// 10000-01-01T00:00:00Z: the first second that no longer has four year digits.
constexpr std::int64_t kUtcTimeEnd = 253402300800LL;

bool atLineStart(const std::string& s, size_type uPos)
{
    // A match at uPos counts as a line start only at offset 0 or right after an LF, so a key after
    // a lone CR does not count.
    return uPos == 0 || s[uPos - 1] == '\n';
}

// How many lines start with pchKey, counting no further than two; *puFirst is the first.
size_t linesStartingWith(const std::string& s, const char* pchKey, size_type* puFirst)
{
    size_t uCount = 0;
    // Matches that are not at a line start are skipped, and the search goes on from the next byte.
    // Counting stops at two, which is enough to tell one line from several. For "xSig0=a\nSig0=b"
    // the first match is skipped and the count is 1.
    for (size_type uPos = s.find(pchKey); uPos != npos && uCount < 2; uPos = s.find(pchKey, uPos + 1)) {
        if (!atLineStart(s, uPos))
            continue;
        if (uCount++ == 0)
            *puFirst = uPos;
    }
    return uCount;
}

// The one field pchKey of the signed text: kSignedOk with *psValue set (empty and *pbFound
// false when absent); iBad when it stands twice, or anywhere but at a line start.
int readField(const std::string& s, const char* pchKey, int iBad, std::string* psValue, bool* pbFound)
{
    const size_type uFirst = s.find(pchKey);
    *pbFound = uFirst != npos;
    psValue->clear();
    if (uFirst == npos)
        return kSignedOk;
    // Only the first occurrence is tested for the line start. A key that first appears mid-line,
    // or that appears a second time anywhere, gives iBad, even if a proper line exists elsewhere.
    if (!atLineStart(s, uFirst) || s.find(pchKey, uFirst + 1) != npos)
        return iBad;
    const size_type uStart = uFirst + strlen(pchKey);
    const size_type uEnd = s.find_first_of("\r\n", uStart);
    // The value runs up to the first CR or LF, or to the end of the text, and is not trimmed.
    psValue->assign(s, uStart, (uEnd == npos ? s.size() : uEnd) - uStart);
    return kSignedOk;
}

int readTimeField(const std::string& s, const char* pchKey, int iBad, std::string* psValue,
                  std::int64_t* pllSec)
{
    bool bFound = false;
    // A time field that is absent fails too, unlike the other fields.
    if (readField(s, pchKey, iBad, psValue, &bFound) != kSignedOk || !bFound)
        return iBad;
    return parseUtcTime(*psValue, pllSec) ? kSignedOk : iBad;
}

bool isSha256Text(const std::string& s)
{
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Splits sPlain into its signed text and signature value, checking the form only.
int splitSigned(const std::string& sPlain, std::string* psSigned, std::string* psValue)
{
    // A NUL byte anywhere in the text is refused before any other form check.
    if (sPlain.find('\0') != npos)
        return kSignedNul;
    size_type uSig = 0;
    const size_t uLines = linesStartingWith(sPlain, kSigKey, &uSig);
    if (uLines == 0)
        return kSignedNoSigLine;
    if (uLines > 1)
        return kSignedTwoSigLines;
    const size_type uValue = uSig + strlen(kSigKey);
    // The search stops at the first CR, so for "Sig0=abc\rX" the tail is "\rX" and is refused.
    size_type uEnd = sPlain.find_first_of("\r\n", uValue);
    if (uEnd == npos)
        uEnd = sPlain.size();
    const std::string sTail = sPlain.substr(uEnd);
    // The tail may be empty, LF or CR LF, so the Sig0= line is always the last line of the text.
    if (!sTail.empty() && sTail != "\n" && sTail != "\r\n")
        return kSignedAfterSigLine;
    // A Sig0= line that is not at offset 0 stands after an LF, so reaching this point leaves only
    // the empty signed text to refuse.
    if (uSig == 0)
        return kSignedNoFinalLf;
    psSigned->assign(sPlain, 0, uSig);
    psValue->assign(sPlain, uValue, uEnd - uValue);
    return kSignedOk;
}

bool hasLoneCr(const std::string& s)
{
    for (size_type uPos = s.find('\r'); uPos != npos; uPos = s.find('\r', uPos + 1))
        if (uPos + 1 >= s.size() || s[uPos + 1] != '\n')
            return true;
    return false;
}

// The signed fields of a verified text into *pt.
int readSignedFields(const std::string& s, SignedManifest* pt)
{
    // This runs first so that CR LF is the only way a CR appears; readField stops at that CR, so
    // no value carries it.
    if (hasLoneCr(s))
        return kSignedLoneCr;
    if (int iRet = readTimeField(s, kSignedKey, kSignedBadSigned, &pt->sSigned, &pt->llSigned))
        return iRet;
    if (int iRet = readTimeField(s, kExpiresKey, kSignedBadExpires, &pt->sExpires, &pt->llExpires))
        return iRet;
    // Equal times are refused as well, so a manifest is valid for at least one second.
    if (pt->llExpires <= pt->llSigned)
        return kSignedTimesReversed;
    std::string sSize;
    struct { const char* pchKey; std::string* psValue; } aFields[] = {
        {"Version0=", &pt->sVersion}, {"UpdateURL0=", &pt->sUrl}, {"MD0=", &pt->sMd5}, {"SHA0=", &pt->sSha256},
        {kSizeKey, &sSize},
    };
    // For these fields it does not matter whether they are present; an absent field is left empty
    // by readField.
    for (auto& f : aFields) {
        bool bFound = false;
        if (int iRet = readField(s, f.pchKey, kSignedBadField, f.psValue, &bFound))
            return iRet;
    }
    if (int iRet = readField(s, kProductKey, kSignedBadField, &pt->sProduct, &pt->bProduct))
        return iRet;
    if (int iRet = readField(s, kPhaseKey, kSignedBadField, &pt->sPhase, &pt->bPhase))
        return iRet;
    // Only these three fields decide whether an update is offered; SHA0 and Size0 are required
    // only in that case.
    pt->bOffers = !pt->sVersion.empty() && !pt->sUrl.empty() && !pt->sMd5.empty();
    if (pt->bOffers && !isSha256Text(pt->sSha256))
        return kSignedBadSha;
    // The digit cap is checked before parseDecimal is called with UINT64_MAX as its bound.
    if (pt->bOffers && (sSize.empty() || sSize.size() > kSizeMaxDigits ||
                        !parseDecimal(sSize, UINT64_MAX, &pt->ullSize)))
        return kSignedBadSize;
    return kSignedOk;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned uMonth, unsigned uDay)
{
    // Counts years from March, so the leap day falls at the end of a year. January and February
    // belong to the previous year.
    y -= uMonth <= 2;
    // Eras are 400-year blocks of 146097 days; for negative years the division is floored.
    const std::int64_t llEra = (y >= 0 ? y : y - 399) / 400;
    const unsigned uYoe = static_cast<unsigned>(y - llEra * 400);
    // Day of the year counted from March 1, with months mapped 3..12,1,2 to 0..11.
    const unsigned uDoy = (153 * (uMonth > 2 ? uMonth - 3 : uMonth + 9) + 2) / 5 + uDay - 1;
    const unsigned uDoe = uYoe * 365 + uYoe / 4 - uYoe / 100 + uDoy;
    // 719468 is the day number of 1970-01-01 in this count. For 1970-01-01, y is 1969, era 4, yoe
    // 369, doy 306 and doe 135080, and 4*146097+135080-719468 gives 0.
    return llEra * 146097 + static_cast<std::int64_t>(uDoe) - 719468;
}

// The digits of s[uPos, uPos + uCount) as a number, or -1 when one is not a digit.
int digitsAt(const std::string& s, size_t uPos, size_t uCount)
{
    std::uint64_t ullValue = 0;
    // The bound 9999 keeps the value within int. An out-of-range slice, or a field parseDecimal
    // rejects, gives -1, which every caller's range check refuses.
    if (uPos + uCount > s.size() || !parseDecimal(s.data() + uPos, uCount, 9999, &ullValue))
        return -1;
    return static_cast<int>(ullValue);
}

unsigned daysInMonth(int iYear, int iMonth)
{
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 2000 is a leap year, 1900 is not. The caller has already checked that
    // iMonth is between 1 and 12 before indexing.
    const bool bLeap = (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0;
    return iMonth == 2 && bLeap ? 29 : kDays[iMonth - 1];
}
}  // namespace

const char* signedResultMessage(int iResult)
{
    switch (iResult) {
    case kSignedOk: return "signature and fields are valid";
    case kSignedNoSigLine: return "no line starts with Sig0=";
    case kSignedNul: return "the text holds a NUL byte";
    case kSignedTwoSigLines: return "more than one line starts with Sig0=";
    case kSignedAfterSigLine: return "something follows the Sig0= value or its line";
    case kSignedNoFinalLf: return "the signed text before Sig0= is empty or does not end with a line feed";
    case kSignedBadSigValue: return "the Sig0= value is not a canonical signify signature";
    case kSignedUnknownKey: return "signed with a key that is not built in";
    case kSignedBadSignature: return "the signature does not match the signed text";
    case kSignedLoneCr: return "a carriage return without a line feed in the signed text";
    case kSignedBadSigned: return "Signed0= is missing, repeated, misplaced or not a UTC time";
    case kSignedBadExpires: return "Expires0= is missing, repeated, misplaced or not a UTC time";
    case kSignedBadField:
        return "Product0=, Version0=, UpdateURL0=, MD0=, SHA0=, Size0= or Phase0= is repeated or not at a line start";
    case kSignedBadSha: return "it offers an update without SHA0= of 64 lower-case hex digits";
    case kSignedExpired: return "Expires0 is not later than the clock";
    case kSignedOlder: return "Signed0 is earlier than that of the last installed manifest";
    case kSignedBadSize: return "it offers an update without Size0= of a decimal byte count";
    case kSignedTimesReversed: return "Expires0 is not later than Signed0";
    case kSignedOtherProduct: return "the manifest is for another product";
    default: return "unknown result";
    }
}

int verifySignedManifest(const std::string& sPlain, const cSignifyPublicKey* pKeys, size_t uKeys,
                         SignedManifest* ptOut)
{
    // Works on a local record so that *ptOut is assigned only when every check has passed.
    SignedManifest t;
    std::string sValue;
    // The Sig0= line stands after an LF, so a signed text that is not empty ends with one.
    if (int iRet = splitSigned(sPlain, &t.sSignedText, &sValue))
        return iRet;
    cSignifySignature tSig;
    if (signifyDecodeSignatureValue(sValue, tSig) != kSignifyOk)
        return kSignedBadSigValue;
    // The signature covers only the bytes before the Sig0= line, the trailing LF of the signed
    // text included.
    const int iVerify = signifyVerify(tSig, pKeys, uKeys, t.sSignedText.data(), t.sSignedText.size());
    if (iVerify == kSignifyUnknownKey)
        return kSignedUnknownKey;
    if (iVerify != kSignifyOk)
        return kSignedBadSignature;
    memcpy(t.aKeyNum, tSig.aKeyNum, sizeof(t.aKeyNum));
    // Fields are read only after the signature holds, so nothing unverified is parsed.
    if (int iRet = readSignedFields(t.sSignedText, &t))
        return iRet;
    *ptOut = t;
    return kSignedOk;
}

int checkSignedProduct(const SignedManifest& tManifest, const std::string& sGroup)
{
    // Without a Product0= line the result is kSignedOtherProduct even when sGroup is empty. An
    // empty Product0= value matches only an empty group.
    return tManifest.bProduct && tManifest.sProduct == sGroup ? kSignedOk : kSignedOtherProduct;
}

int checkSignedTimes(const SignedManifest& tManifest, std::int64_t llNow, const std::int64_t* pllFloor)
{
    // An expiry equal to the clock already counts as expired. A Signed0 equal to the floor passes
    // the next test.
    if (tManifest.llExpires <= llNow)
        return kSignedExpired;
    if (pllFloor != nullptr && tManifest.llSigned < *pllFloor)
        return kSignedOlder;
    return kSignedOk;
}

bool parseUtcTime(const std::string& s, std::int64_t* pllSec)
{
    // Separators must be at their fixed offsets before any digit is read.
    if (s.size() != kUtcTimeChars || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':' || s[19] != 'Z')
        return false;
    const int iYear = digitsAt(s, 0, 4), iMonth = digitsAt(s, 5, 2), iDay = digitsAt(s, 8, 2);
    const int iHour = digitsAt(s, 11, 2), iMin = digitsAt(s, 14, 2), iSec = digitsAt(s, 17, 2);
    // digitsAt allows at most 9999, so with the 1970 floor the year runs from 1970 to 9999.
    if (iYear < 1970 || iMonth < 1 || iMonth > 12 || iDay < 1 || iHour < 0 || iHour > 23 || iMin < 0 ||
        iMin > 59 || iSec < 0 || iSec > 59)
        return false;
    if (static_cast<unsigned>(iDay) > daysInMonth(iYear, iMonth))
        return false;
    const std::int64_t llDays = daysFromCivil(iYear, static_cast<unsigned>(iMonth), static_cast<unsigned>(iDay));
    *pllSec = llDays * 86400 + iHour * 3600 + iMin * 60 + iSec;
    return true;
}

std::string formatUtcTime(std::int64_t llSec)
{
    // Outside this range the year would not have four digits, or the time would come before the
    // epoch.
    if (llSec < 0 || llSec >= kUtcTimeEnd)
        return "";
    const time_t tSec = static_cast<time_t>(llSec);
    struct tm tmUtc;
    if (gmtime_r(&tSec, &tmUtc) == nullptr)
        return "";
    char szOut[32];
    // Inside the range the output is exactly 20 bytes, which fits szOut.
    strftime(szOut, sizeof(szOut), "%Y-%m-%dT%H:%M:%SZ", &tmUtc);
    return szOut;
}

std::string composeSignedText(std::int64_t llSigned, std::int64_t llExpires, const std::string& sProduct,
                              const SignedOffer& tOffer)
{
    // Every line ends in LF, so the signed text satisfies splitSigned's final-LF rule once
    // signManifestText appends the Sig0= line.
    std::string s = std::string(kSignedKey) + formatUtcTime(llSigned) + "\n" + kExpiresKey +
                    formatUtcTime(llExpires) + "\n";
    if (!sProduct.empty())
        s += kProductKey + sProduct + "\n";
    // The five offer fields are written together, or none of them is.
    if (!tOffer.sVersion.empty())
        s += "Version0=" + tOffer.sVersion + "\nUpdateURL0=" + tOffer.sUrl + "\nMD0=" + tOffer.sMd5 +
             "\nSHA0=" + tOffer.sSha256 + "\n" + kSizeKey + std::to_string(tOffer.ullSize) + "\n";
    return s;
}

std::string signManifestText(const std::string& sSignedText, const cSignifySecretKey& tKey)
{
    cSignifySignature tSig;
    signifySign(tKey, sSignedText.data(), sSignedText.size(), tSig);
    // The Sig0= line goes directly after the text's final LF and ends with its own LF.
    return sSignedText + kSigKey + signifyEncodeSignatureValue(tSig) + "\n";
}

int unsignedRest(const std::string& sPlain, std::string* psRest)
{
    std::string sText = sPlain, sValue;
    // A text without a Sig0= line is taken whole; any other form failure is returned and leaves
    // *psRest untouched.
    const int iSplit = splitSigned(sPlain, &sText, &sValue);
    if (iSplit == kSignedNoSigLine)
        sText = sPlain;
    else if (iSplit != kSignedOk)
        return iSplit;
    std::string sRest;
    // Lines are copied with their LF, and a last line without one is kept as it is. Every line
    // starting with Signed0= or Expires0= is dropped, however often it appears.
    for (size_type uPos = 0; uPos < sText.size();) {
        size_type uEnd = sText.find('\n', uPos);
        uEnd = uEnd == npos ? sText.size() : uEnd + 1;
        const std::string sLine = sText.substr(uPos, uEnd - uPos);
        if (sLine.compare(0, strlen(kSignedKey), kSignedKey) != 0 &&
            sLine.compare(0, strlen(kExpiresKey), kExpiresKey) != 0)
            sRest += sLine;
        uPos = uEnd;
    }
    *psRest = sRest;
    return kSignedOk;
}

bool parseSigningKeyList(const std::string& sList, std::vector<cSignifyPublicKey>* pvKeys)
{
    std::vector<cSignifyPublicKey> vKeys;
    const char kBlanks[] = " \t\r\n";
    // Blanks both separate and surround keys, so an empty or all-blank list yields no keys and
    // returns true.
    for (size_type uPos = sList.find_first_not_of(kBlanks); uPos != npos;
         uPos = sList.find_first_not_of(kBlanks, uPos)) {
        size_type uEnd = sList.find_first_of(kBlanks, uPos);
        if (uEnd == npos)
            uEnd = sList.size();
        // The line of a key file, in the file form that signify.h parses.
        const std::string sFile = std::string(kSignifyCommentPrefix) + "\n" + sList.substr(uPos, uEnd - uPos) + "\n";
        cSignifyPublicKey tKey;
        if (signifyParsePublicKey(sFile, tKey) != kSignifyOk)
            return false;
        // Two keys with the same key number are refused, whether or not the rest of the keys
        // differ.
        for (const cSignifyPublicKey& tOther : vKeys)
            if (memcmp(tOther.aKeyNum, tKey.aKeyNum, sizeof(tKey.aKeyNum)) == 0)
                return false;
        vKeys.push_back(tKey);
        uPos = uEnd;
    }
    *pvKeys = vKeys;
    return true;
}
