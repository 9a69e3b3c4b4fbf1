#include "runmanifest.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <vector>

#include "confrw.h"
#include "fdio.h"
#include "fsops.h"
#include "grouprecords.h"
#include "hexcode.h"
#include "phasedrollout.h"
#include "runlog.h"
#include "runsettings.h"
#include "versioncheck.h"

namespace {
// A deciphered manifest is text: no control byte but TAB, CR and LF. Bytes deciphered under
// another key, or from an answer that was never enciphered, almost never are.
bool isManifestText(const char* pchText)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pchText); *p; ++p)
        if (isControlByte(*p) && *p != '\t' && *p != '\r' && *p != '\n')
            return false;
    return true;
}

// Deciphers the answer into t.szPlain. An outcome when the run ends here.
std::optional<eRunOutcome> decipherAnswer(RunManifest& t)
{
    if (t.iAnswerBytes == 0 && t.bSigned) {
        RUNLOG("signed manifest refused: the answer is empty; nothing is installed\n");
        return eRunOutcome::kManifestUnsigned;
    }
    if (t.iAnswerBytes == 0) {
        RUNLOG("the manifest offers no update: the answer is empty\n");
        return eRunOutcome::kNoUpdate;
    }
    t.iPlainSize = decryptCipher(t.szRes, t.szPlain, sizeof(t.szPlain));
    RUNLOG("uiPlainSize=%d\n\n", t.iPlainSize);
    if (t.iPlainSize < 0) {
        RUNLOG("the answer is not a manifest for this client (decryptCipher returned %d)\n", t.iPlainSize);
        return eRunOutcome::kNotManifest;
    }
    if (t.iPlainSize >= kAnswerBufBytes)
        t.iPlainSize = kAnswerBufBytes - 1;
    t.szPlain[t.iPlainSize] = '\0';
    RUNLOG("szPlain=<\n%s\n>\n\n", outsideText(t.szPlain).c_str());
    if (t.iPlainSize == 0) {
        RUNLOG("the answer is not a manifest for this client (it does not decipher into text)\n");
        return eRunOutcome::kNotManifest;
    }
    return std::nullopt;
}

std::string keyNumberHex(const SignedManifest& tManifest)
{
    return hexEncode(tManifest.aKeyNum, sizeof(tManifest.aKeyNum), eHexCase::kLower);
}

eRunOutcome signedRefusal(int iResult)
{
    switch (iResult) {
    case kSignedNoSigLine: return eRunOutcome::kManifestUnsigned;
    case kSignedUnknownKey: return eRunOutcome::kManifestUnknownKey;
    case kSignedBadSignature: return eRunOutcome::kManifestBadSignature;
    default: return eRunOutcome::kManifestMalformed;
    }
}

// The record of the signing time of the manifest the group was last installed from.
std::string signedRecordPath(const RunManifest& t)
{
    return groupRecordPath(t.sContentDir, t.szProduct, kSignedRecordSuffix);
}

// Reads the recorded signing time: true with *pbFound false when there is no record.
bool readSignedRecord(const std::string& sPath, bool* pbFound, std::int64_t* pllSigned)
{
    char szText[64] = {0};
    cFdGuard tFd(open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    *pbFound = !(tFd.get() < 0 && errno == ENOENT);
    if (!*pbFound)
        return true;
    const ssize_t iRead = tFd.get() < 0 ? -1 : readFull(tFd.get(), szText, sizeof(szText) - 1);
    if (iRead < 0)
        return false;
    // One time and its LF, as recordSigningTime writes it.
    if (iRead == 21 && szText[20] == '\n' && parseUtcTime(std::string(szText, 20), pllSigned))
        return true;
    errno = EINVAL;
    return false;
}

// Keeps the verified manifest's signing time as the group's floor. A floor that cannot be kept
// lets a replay through later, not now: the run goes on and says so at its end.
void raiseSignedFloor(RunManifest& t, const std::string& sRecord)
{
    if (replaceFileDurably(sRecord, t.tSigned.sSigned + "\n")) {
        RUNLOG("recorded the manifest's signing time %s in %s\n", t.tSigned.sSigned.c_str(),
               outsideText(sRecord).c_str());
        return;
    }
    RUNLOG("the manifest's signing time could not be recorded in %s (%s)\n", outsideText(sRecord).c_str(),
           strerror(errno));
    t.bFloorUnrecorded = true;
}

// Signed0 against the floor: the signing time of the newest manifest this group has verified.
// The floor rises to every newer verified manifest, before its phase and any download, and
// never falls, so a host that has seen a halt cannot be made to take the halted release.
std::optional<eRunOutcome> checkSignedFloor(RunManifest& t)
{
    const std::string sRecord = signedRecordPath(t);
    bool bFound = false;
    std::int64_t llFloor = 0;
    if (!readSignedRecord(sRecord, &bFound, &llFloor)) {
        RUNLOG("cannot read the signing time of the last installed manifest from %s (%s); nothing is "
               "installed\n", outsideText(sRecord).c_str(), strerror(errno));
        return eRunOutcome::kSignedRecordUnreadable;
    }
    if (bFound && t.tSigned.llSigned < llFloor) {
        RUNLOG("signed manifest refused: signed %s, before %s of the newest manifest this host has verified; "
               "nothing is installed\n", t.tSigned.sSigned.c_str(), formatUtcTime(llFloor).c_str());
        return eRunOutcome::kManifestOlder;
    }
    if (!bFound || t.tSigned.llSigned > llFloor)
        raiseSignedFloor(t, sRecord);
    return std::nullopt;
}

// The signature, then the times; on success the signed text is what the fields come from.
std::optional<eRunOutcome> verifyAnswerSignature(RunManifest& t)
{
    std::vector<cSignifyPublicKey> vKeys;
    if (!parseSigningKeyList(currentRunSettings().sSigningKeys, &vKeys)) {
        RUNLOG("signed manifest refused: the built-in signing keys cannot be read; nothing is installed\n");
        return eRunOutcome::kManifestUnknownKey;
    }
    const std::string sPlain(t.szPlain, static_cast<size_t>(t.iPlainSize));
    const int iResult = verifySignedManifest(sPlain, vKeys.data(), vKeys.size(), &t.tSigned);
    if (iResult != kSignedOk) {
        RUNLOG("signed manifest refused: %s; nothing is installed\n", signedResultMessage(iResult));
        return signedRefusal(iResult);
    }
    const SignedManifest& m = t.tSigned;
    RUNLOG("signed manifest: signed %s with key %s, expires %s\n", m.sSigned.c_str(), keyNumberHex(m).c_str(),
           m.sExpires.c_str());
    if (checkSignedProduct(m, t.szProduct) != kSignedOk) {
        RUNLOG("signed manifest refused: it is for the product <%s>, this run for <%s>; nothing is installed\n",
               m.bProduct ? outsideText(m.sProduct).c_str() : "(no Product0)", outsideText(t.szProduct).c_str());
        return eRunOutcome::kManifestOtherProduct;
    }
    const std::int64_t llNow = time(nullptr);
    if (checkSignedTimes(m, llNow, nullptr) == kSignedExpired) {
        RUNLOG("signed manifest refused: it expired at %s and the clock says %s; nothing is installed\n",
               m.sExpires.c_str(), formatUtcTime(llNow).c_str());
        return eRunOutcome::kManifestExpired;
    }
    return checkSignedFloor(t);
}

}  // namespace

// Deciphers the answer, checks its signature when keys are built in and takes the manifest's
// fields. An outcome when the run ends here.
std::optional<eRunOutcome> readManifest(RunManifest& t)
{
    if (std::optional<eRunOutcome> eEnd = decipherAnswer(t))
        return eEnd;
    if (t.bSigned) {
        if (std::optional<eRunOutcome> eEnd = verifyAnswerSignature(t))
            return eEnd;
        t.sManifestText = t.tSigned.sSignedText;
    } else {
        t.sManifestText = t.szPlain;
    }
    if (!isManifestText(t.sManifestText.c_str())) {
        RUNLOG("the answer is not a manifest for this client (it does not decipher into text)\n");
        return eRunOutcome::kNotManifest;
    }
    RUNLOG("%s\n", "start to parse\n");

    t.tManifest = parseManifest(t.sManifestText);
    const ManifestFields& m = t.tManifest;
    RUNLOG("iIdxVer=%d\n", m.iIdxVer);
    RUNLOG("iIdxURL=%d\n", m.iIdxURL);
    RUNLOG("iIdxMD5=%d\n", m.iIdxMD5);
    RUNLOG("sNewVer=<%s>\n\n\n", outsideText(m.sNewVer).c_str());
    RUNLOG("sURL=<%s>\n\n\n", outsideText(m.sURL).c_str());
    RUNLOG("sMD5=<%s>\n\n\n", outsideText(m.sMD5).c_str());

    if (m.sNewVer.empty() || m.sURL.empty() || m.sMD5.empty()) {
        RUNLOG("the manifest offers no update: Version0, UpdateURL0 or MD0 is missing or empty\n");
        return eRunOutcome::kNoUpdate;
    }
    if (const char* pchWhy = unsafeVersionReason(m.sNewVer)) {
        RUNLOG("the offered version %s; nothing is installed\n", pchWhy);
        return eRunOutcome::kOfferedVersionUnsafe;
    }
    t.sOffer = m.sNewVer;
    if (hasControlChar(m.sURL)) {
        RUNLOG("the package URL holds a control character; nothing is installed\n");
        return eRunOutcome::kPackageUrlUnsafe;
    }
    return std::nullopt;
}

// The manifest's Phase0 value: true with *psValue when it has one; an outcome when the run
// ends here. A signed manifest has been checked for one line at most already.
std::optional<eRunOutcome> phaseValue(const RunManifest& t, bool* pbFound, std::string* psValue)
{
    if (t.bSigned) {
        *pbFound = t.tSigned.bPhase;
        *psValue = t.tSigned.sPhase;
        return std::nullopt;
    }
    const int iLines = findPhaseLines(t.sManifestText, psValue);
    *pbFound = iLines > 0;
    if (iLines > 1) {
        RUNLOG("the manifest holds more than one Phase0 line; nothing is installed\n");
        return eRunOutcome::kPhaseInvalid;
    }
    return std::nullopt;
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
        size_t uIdx = sManifest.find(k.pchKey);
        if (uIdx == std::string::npos)
            continue;
        *k.piIdx = static_cast<int>(uIdx);
        size_t uStart = uIdx + strlen(k.pchKey);
        size_t uEnd = sManifest.find_first_of("\r\n", uIdx);
        if (uEnd == std::string::npos)
            uEnd = sManifest.size();
        *k.psValue = uEnd > uStart ? sManifest.substr(uStart, uEnd - uStart) : "";
    }
    return m;
}
