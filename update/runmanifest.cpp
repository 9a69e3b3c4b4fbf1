/*
 * Turns the update host's answer into an offer the run may act on. readManifest deciphers the
 * answer; when signing keys are configured it then checks the signature, the product, the expiry
 * and the group's signing-time floor, raising the floor for a newer manifest. After that it checks
 * that the text is text, parses the three fields and applies the version and URL rules. The first
 * failing check logs why and returns its eManifestRead, and *ptManifest is written on kOffers
 * only. The phase and digest helpers then read a built RunManifest: fields from tSigned when it is
 * signed, from the text otherwise.
 */
#include "runmanifest.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <utility>
#include <vector>

#include "confrw.h"
#include "fdio.h"
#include "fsops.h"
#include "grouprecords.h"
#include "hexcode.h"
#include "phasedrollout.h"
#include "runlog.h"
#include "versioncheck.h"

namespace {
// decryptCipher's buffer: at most 1023 plain bytes and a NUL (confrw.h).
constexpr int kPlainBufBytes = 1024;

// A deciphered manifest is text: no control byte but TAB, CR and LF. Bytes deciphered under
// another key, or from an answer that was never enciphered, almost never are.
bool isManifestText(const char* pchText)
{
    // The check ends at the first NUL, so bytes after it are not looked at.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pchText); *p; ++p)
        if (isControlByte(*p) && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return true;
}

// Deciphers the answer into *psPlain, NUL bytes included. A result when reading ends here.
std::optional<eManifestRead> decipherAnswer(const ManifestSource& tSource, bool bSigned, std::string* psPlain)
{
    // With keys configured, an empty answer counts as an unsigned manifest; without them it is
    // simply no offer.
    if (tSource.iAnswerBytes == 0 && bSigned) {
        RUNLOG("signed manifest refused: the answer is empty; nothing is installed\n");
        return eManifestRead::kUnsigned;
    }
    if (tSource.iAnswerBytes == 0) {
        RUNLOG("the manifest offers no update: the answer is empty\n");
        return eManifestRead::kNoOffer;
    }
    char szPlain[kPlainBufBytes] = {0};
    int iPlainSize = decryptCipher(tSource.pchAnswer, szPlain, sizeof(szPlain));
    RUNLOG("uiPlainSize=%d\n\n", iPlainSize);
    // A negative result from decryptCipher is refused as not a manifest for this client.
    if (iPlainSize < 0) {
        RUNLOG("the answer is not a manifest for this client (decryptCipher returned %d)\n", iPlainSize);
        return eManifestRead::kNotManifest;
    }
    // Clamping keeps the NUL written next inside the 1024-byte buffer.
    if (iPlainSize >= kPlainBufBytes)
        iPlainSize = kPlainBufBytes - 1;
    szPlain[iPlainSize] = '\0';
    RUNLOG("szPlain=<\n%s\n>\n\n", outsideText(szPlain).c_str());
    if (iPlainSize == 0) {
        RUNLOG("the answer is not a manifest for this client (it does not decipher into text)\n");
        return eManifestRead::kNotManifest;
    }
    // Copied with its length, so embedded NUL bytes reach signature checking; the unsigned path
    // cuts at the first one later.
    psPlain->assign(szPlain, static_cast<size_t>(iPlainSize));
    return std::nullopt;
}

std::string keyNumberHex(const SignedManifest& tManifest)
{
    return hexEncode(tManifest.aKeyNum, sizeof(tManifest.aKeyNum), eHexCase::kLower);
}

// Any result not listed, an unknown one included, maps to kMalformed.
eManifestRead signedRefusal(int iResult)
{
    switch (iResult) {
    case kSignedNoSigLine: return eManifestRead::kUnsigned;
    case kSignedUnknownKey: return eManifestRead::kUnknownKey;
    case kSignedBadSignature: return eManifestRead::kBadSignature;
    default: return eManifestRead::kMalformed;
    }
}

// Reads the recorded signing time: true with *pbFound false when there is no record.
bool readSignedRecord(const std::string& sPath, bool* pbFound, std::int64_t* pllSigned)
{
    char szText[64] = {0};
    // O_NOFOLLOW makes the open fail when the record is a symbolic link, which then counts as
    // unreadable.
    cFdGuard tFd(open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    *pbFound = !(tFd.get() < 0 && errno == ENOENT);
    if (!*pbFound)
        return true;
    const ssize_t iRead = tFd.get() < 0 ? -1 : readFull(tFd.get(), szText, sizeof(szText) - 1);
    if (iRead < 0)
        return false;
    // One time and its LF, as raiseSignedFloor writes it.
    if (iRead == 21 && szText[20] == '\n' && parseUtcTime(std::string(szText, 20), pllSigned))
        return true;
    // Set so that the caller's strerror names the reason even though no system call failed.
    errno = EINVAL;
    return false;
}

// Keeps the verified manifest's signing time as the group's floor. A floor that cannot be kept
// lets a replay through later, not now: the run goes on and says so at its end.
void raiseSignedFloor(RunManifest* pt, const std::string& sRecord)
{
    // Writes the same one-time-and-LF form that readSignedRecord accepts.
    if (replaceFileDurably(sRecord, pt->tSigned.sSigned + "\n")) {
        RUNLOG("recorded the manifest's signing time %s in %s\n", pt->tSigned.sSigned.c_str(),
               outsideText(sRecord).c_str());
        return;
    }
    RUNLOG("the manifest's signing time could not be recorded in %s (%s)\n", outsideText(sRecord).c_str(),
           strerror(errno));
    // The run goes on with the old floor; this flag lets it report the failure at its end.
    pt->bFloorUnrecorded = true;
}

// Signed0 against the floor: the signing time of the newest manifest this group has verified.
// The floor rises to every newer verified manifest, before its phase and any download, and
// never falls, so a host that has seen a halt cannot be made to take the halted release.
std::optional<eManifestRead> checkSignedFloor(const ManifestSource& tSource, RunManifest* pt)
{
    const std::string sRecord = groupRecordPath(tSource.sContentDir, tSource.sGroup, kSignedRecordSuffix);
    bool bFound = false;
    std::int64_t llFloor = 0;
    if (!readSignedRecord(sRecord, &bFound, &llFloor)) {
        RUNLOG("cannot read the signing time of the last installed manifest from %s (%s); nothing is "
               "installed\n", outsideText(sRecord).c_str(), strerror(errno));
        return eManifestRead::kFloorUnreadable;
    }
    // Only a strictly older manifest is refused; one signed at the floor itself passes.
    if (bFound && pt->tSigned.llSigned < llFloor) {
        RUNLOG("signed manifest refused: signed %s, before %s of the newest manifest this host has verified; "
               "nothing is installed\n", pt->tSigned.sSigned.c_str(), formatUtcTime(llFloor).c_str());
        return eManifestRead::kOlder;
    }
    // Written only when there is no record or the manifest is newer; an equal time leaves the
    // record untouched.
    if (!bFound || pt->tSigned.llSigned > llFloor)
        raiseSignedFloor(pt, sRecord);
    return std::nullopt;
}

// The signature, then the times; on success the signed text is what the fields come from.
std::optional<eManifestRead> verifyAnswerSignature(const ManifestSource& tSource, const std::string& sPlain,
                                                   RunManifest* pt)
{
    std::vector<cSignifyPublicKey> vKeys;
    // Keys that cannot be parsed are reported as an unknown key, since no key can then match.
    if (!parseSigningKeyList(tSource.sSigningKeys, &vKeys)) {
        RUNLOG("signed manifest refused: the built-in signing keys cannot be read; nothing is installed\n");
        return eManifestRead::kUnknownKey;
    }
    // On success this fills pt->tSigned, which every later check and the field reading use.
    const int iResult = verifySignedManifest(sPlain, vKeys.data(), vKeys.size(), &pt->tSigned);
    if (iResult != kSignedOk) {
        RUNLOG("signed manifest refused: %s; nothing is installed\n", signedResultMessage(iResult));
        return signedRefusal(iResult);
    }
    const SignedManifest& m = pt->tSigned;
    RUNLOG("signed manifest: signed %s with key %s, expires %s\n", m.sSigned.c_str(), keyNumberHex(m).c_str(),
           m.sExpires.c_str());
    if (checkSignedProduct(m, tSource.sGroup) != kSignedOk) {
        RUNLOG("signed manifest refused: it is for the product <%s>, this run for <%s>; nothing is installed\n",
               m.bProduct ? outsideText(m.sProduct).c_str() : "(no Product0)", outsideText(tSource.sGroup).c_str());
        return eManifestRead::kOtherProduct;
    }
    // Only an expired result refuses here; other results of checkSignedTimes let the manifest
    // through.
    if (checkSignedTimes(m, tSource.llNow, nullptr) == kSignedExpired) {
        RUNLOG("signed manifest refused: it expired at %s and the clock says %s; nothing is installed\n",
               m.sExpires.c_str(), formatUtcTime(tSource.llNow).c_str());
        return eManifestRead::kExpired;
    }
    // The floor comes last, so it rises only for a manifest that passed signature, product and
    // expiry.
    return checkSignedFloor(tSource, pt);
}
}  // namespace

eManifestRead readManifest(const ManifestSource& tSource, RunManifest* ptManifest)
{
    // Built in a local copy, so *ptManifest is left as it was on every refusal.
    RunManifest t;
    // Any character other than space, TAB, CR or LF in the key text turns signing on.
    t.bSigned = tSource.sSigningKeys.find_first_not_of(" \t\r\n") != std::string::npos;
    std::string sPlain;
    if (std::optional<eManifestRead> eEnd = decipherAnswer(tSource, t.bSigned, &sPlain))
        return *eEnd;
    if (t.bSigned) {
        if (std::optional<eManifestRead> eEnd = verifyAnswerSignature(tSource, sPlain, &t))
            return *eEnd;
        // The fields come from the verified signed text, not from the whole deciphered answer.
        t.sText = t.tSigned.sSignedText;
    } else {
        t.sText = sPlain.c_str();  // up to the first NUL, as unsigned manifests have always been read
    }
    // Checked on the text the fields will actually be read from.
    if (!isManifestText(t.sText.c_str())) {
        RUNLOG("the answer is not a manifest for this client (it does not decipher into text)\n");
        return eManifestRead::kNotManifest;
    }
    RUNLOG("%s\n", "start to parse\n");

    t.tFields = parseManifest(t.sText);
    const ManifestFields& m = t.tFields;
    RUNLOG("iIdxVer=%d\n", m.iIdxVer);
    RUNLOG("iIdxURL=%d\n", m.iIdxURL);
    RUNLOG("iIdxMD5=%d\n", m.iIdxMD5);
    RUNLOG("sNewVer=<%s>\n\n\n", outsideText(m.sNewVer).c_str());
    RUNLOG("sURL=<%s>\n\n\n", outsideText(m.sURL).c_str());
    RUNLOG("sMD5=<%s>\n\n\n", outsideText(m.sMD5).c_str());

    // All three are needed; any empty one makes the answer no offer, even after the floor was
    // raised.
    if (m.sNewVer.empty() || m.sURL.empty() || m.sMD5.empty()) {
        RUNLOG("the manifest offers no update: Version0, UpdateURL0 or MD0 is missing or empty\n");
        return eManifestRead::kNoOffer;
    }
    if (const char* pchWhy = unsafeVersionReason(m.sNewVer)) {
        RUNLOG("the offered version %s; nothing is installed\n", pchWhy);
        return eManifestRead::kVersionUnsafe;
    }
    if (hasControlChar(m.sURL)) {
        RUNLOG("the package URL holds a control character; nothing is installed\n");
        return eManifestRead::kUrlUnsafe;
    }
    *ptManifest = std::move(t);
    return eManifestRead::kOffers;
}

bool phaseValue(const RunManifest& tManifest, bool* pbFound, std::string* psValue)
{
    // A signed manifest's phase was already read and judged during verification, so this never
    // fails.
    if (tManifest.bSigned) {
        *pbFound = tManifest.tSigned.bPhase;
        *psValue = tManifest.tSigned.sPhase;
        return true;
    }
    // Counts the Phase0 lines in the unsigned text; none gives *pbFound false and is still a
    // success.
    const int iLines = findPhaseLines(tManifest.sText, psValue);
    *pbFound = iLines > 0;
    if (iLines > 1) {
        RUNLOG("the manifest holds more than one Phase0 line; nothing is installed\n");
        return false;
    }
    return true;
}

bool wantsSha256(const RunManifest& tManifest)
{
    // For an unsigned manifest, "SHA0=" anywhere in the text is enough, not only at a line start.
    return tManifest.bSigned || tManifest.sText.find("SHA0=") != std::string::npos;
}

bool md5Matches(const RunManifest& tManifest, const std::string& sMd5Hex)
{
    // Both sides are lowered on copies, so "ABC" and "abc" match.
    std::string sWant = tManifest.tFields.sMD5, sGot = sMd5Hex;
    ToLowerString(sWant);
    ToLowerString(sGot);
    return sGot == sWant;
}

bool sha256Matches(const RunManifest& tManifest, const std::string& sSha256Hex)
{
    // A signed manifest demands an exact, case-sensitive match; an unsigned one always passes.
    return !tManifest.bSigned || sSha256Hex == tManifest.tSigned.sSha256;
}

ManifestFields parseManifest(const std::string& sManifest)
{
    ManifestFields m;
    struct { const char* pchKey; int* piIdx; std::string* psValue; } aKeys[] = {
        {"Version0=", &m.iIdxVer, &m.sNewVer},
        {"UpdateURL0=", &m.iIdxURL, &m.sURL},
        {"MD0=", &m.iIdxMD5, &m.sMD5},
    };
    for (auto& k : aKeys) {
        // The first occurrence anywhere in the text counts, even inside another line. Example:
        // "Version0=abc\r\nUpdateURL0=…" gives iIdxVer 0 and sNewVer "abc".
        size_t uIdx = sManifest.find(k.pchKey);
        if (uIdx == std::string::npos)
            continue;
        *k.piIdx = static_cast<int>(uIdx);
        size_t uStart = uIdx + strlen(k.pchKey);
        // Searching from the key's own position finds the same line end as from uStart, since no
        // key holds a CR or LF.
        size_t uEnd = sManifest.find_first_of("\r\n", uIdx);
        if (uEnd == std::string::npos)
            uEnd = sManifest.size();
        *k.psValue = uEnd > uStart ? sManifest.substr(uStart, uEnd - uStart) : "";
    }
    return m;
}
