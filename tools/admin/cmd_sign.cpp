// Signing keys, signed manifests and the package's SHA-256: the publisher's side of what a
// client built with ROVOZIZI_SIGNING_PUBKEY checks. The form of a signed manifest lives in
// signedmanifest.h; this file only composes, signs and reports.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "admin.h"
#include "confrw.h"
#include "decimal.h"
#include "fdio.h"
#include "fsops.h"
#include "hexcode.h"
#include "phasedrollout.h"
#include "sha2.h"
#include "signedmanifest.h"
#include "signify.h"
#include "versioncheck.h"

// Help text for keygen; the refusal it promises comes from adminKeygen's pathExists check and from
// O_EXCL in createNewFile.
const char kAdminKeygenUsage[] =
    "  rovozizi-admin keygen PUB SEC              make a signing key pair in signify's formats\n"
    "                                             (no passphrase); refuses to overwrite\n";
// adminSha256 prints each digest, then two spaces, then the file name, one line per file.
const char kAdminSha256Usage[] =
    "  rovozizi-admin sha256 FILE...              print each file's SHA-256 as a signed manifest's SHA0\n";

namespace {
// Expiry is whole days times this, so 30 days add 2592000 seconds to the signing time.
constexpr int kSecondsPerDay = 86400;
// Upper bound for --expires; it has four digits, which is why takeSignOption refuses any longer
// value before parsing it.
constexpr int kMaxExpiryDays = 3650;

// Creates sPath afresh with sData; false with *psError when it exists or cannot be written.
bool createNewFile(const std::string& sPath, const std::string& sData, mode_t uMode, std::string* psError)
{
    // O_CREAT with O_EXCL fails when the path already exists, even if it appeared after
    // adminKeygen's pathExists check, and O_NOFOLLOW refuses a symbolic link there.
    cFdGuard tFd(open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, uMode));
    // The steps short-circuit, so errno comes from the first one that fails; the result of
    // tFd.reset() is compared with 0 too, so the close's outcome counts as well.
    if (tFd.get() < 0 || !writeFull(tFd.get(), sData.data(), sData.size()) || fsync(tFd.get()) != 0 ||
        tFd.reset() != 0) {
        *psError = sPath + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Writes the secret key first and then the public key; if the public file cannot be created, the
// secret file from this run is removed, so a failed run leaves neither of its files behind.
int keygenWrite(const std::string& sPub, const std::string& sSec)
{
    cSignifySecretKey tSec;
    cSignifyPublicKey tPub;
    // Every failure of generation is reported with the missing-randomness message, whatever code
    // was returned.
    if (signifyGenerateKeyPair(tSec, tPub) != kSignifyOk)
        return adminError(signifyResultMessage(kSignifyNoRandom));
    std::string sSecText, sPubText, sError;
    // Both key texts are formatted in memory before either file is touched.
    signifyFormatSecretKey(tSec, "rovozizi secret key", sSecText);
    signifyFormatPublicKey(tPub, "rovozizi public key", sPubText);
    // Mode 0600 keeps the secret key to its owner; the umask can only remove permission bits from
    // it, never add them.
    if (!createNewFile(sSec, sSecText, 0600, &sError))
        return adminError(sError);
    // Overwrites the secret key's text once it is on disk, so the plaintext does not stay in this
    // buffer.
    std::fill(sSecText.begin(), sSecText.end(), '\0');
    if (!createNewFile(sPub, sPubText, 0644, &sError)) {
        // The secret file was created by this very call, so removing it cannot destroy an older
        // key.
        unlink(sSec.c_str());
        return adminError(sError);
    }
    // The line a client build takes as ROVOZIZI_SIGNING_PUBKEY.
    printf("%s", sPubText.substr(sPubText.find('\n') + 1).c_str());
    return kAdminOk;
}
}  // namespace

// argv[0] is the command name, so argc 3 means exactly PUB and SEC.
int adminKeygen(int argc, char** argv)
{
    if (argc != 3)
        return adminUsageError("keygen needs PUB and SEC");
    // Checked first to give a clear message; a file that appears after this check still makes
    // createNewFile fail.
    for (int i = 1; i < 3; ++i)
        if (pathExists(argv[i]))
            return adminError(std::string(argv[i]) + ": exists; refusing to overwrite a key");
    // Only the strings are compared: "k" and "./k" pass this check, then the second createNewFile
    // fails with EEXIST and the secret file just written is unlinked.
    if (strcmp(argv[1], argv[2]) == 0)
        return adminUsageError("keygen: PUB and SEC are the same file");
    return keygenWrite(argv[1], argv[2]);
}

// Keeps going after a file fails; the result is the value of the last adminError call when any
// file failed, otherwise kAdminOk.
int adminSha256(int argc, char** argv)
{
    if (argc < 2)
        return adminUsageError("sha256: no file given");
    int iStatus = kAdminOk;
    for (int i = 1; i < argc; ++i) {
        // Cleared so that an empty digest with errno still 0 gets the generic "cannot be read"
        // message instead of a stale system error.
        errno = 0;
        const std::string sDigest = sha256File(argv[i]);
        if (sDigest.empty()) {
            iStatus = adminError(std::string(argv[i]) + ": " + (errno != 0 ? strerror(errno) : "cannot be read"));
            continue;
        }
        printf("%s  %s\n", sDigest.c_str(), argv[i]);
    }
    // Write errors on stdout may only show up at the flush, for example on a full disk or a closed
    // pipe; a failed flush overrides the per-file status.
    return fflush(stdout) == 0 ? iStatus : adminError("standard output: " + std::string(strerror(errno)));
}

// Returns 0 when argv[*pi] is none of its three options, leaving *pi as it was; 1 when it took an
// option and its value, with *pi left on the value so the caller's loop steps past it; -1 with
// *psError set otherwise.
int takeSignOption(int argc, char** argv, int* pi, SignOptions* pt, std::string* psError)
{
    const std::string sOpt = argv[*pi];
    if (sOpt != "--sign" && sOpt != "--expires" && sOpt != "--product")
        return 0;
    // An option at the end of argv with no value is an error, never taken as a file name.
    if (*pi + 1 >= argc) {
        *psError = sOpt + " needs a value";
        return -1;
    }
    const std::string sValue = argv[++*pi];
    if (sOpt == "--sign") {
        pt->sSecFile = sValue;
        return 1;
    }
    if (sOpt == "--product") {
        // The group name must be non-empty and free of control characters.
        if (sValue.empty() || hasControlChar(sValue)) {
            *psError = "--product takes a group name without control characters";
            return -1;
        }
        pt->sProduct = sValue;
        pt->bProduct = true;
        return 1;
    }
    pt->bExpires = true;
    std::uint64_t ullDays = 0;
    // Values longer than four characters are refused unparsed; any parse failure leaves iDays at
    // 0, so "0", "abc" and "99999" all reach the same range error below.
    pt->iDays = sValue.size() <= 4 && parseDecimal(sValue, kMaxExpiryDays, &ullDays) ? static_cast<int>(ullDays) : 0;
    if (pt->iDays < 1 || pt->iDays > kMaxExpiryDays) {
        *psError = "--expires takes 1 to " + std::to_string(kMaxExpiryDays) + " days, not \"" + sValue + "\"";
        return -1;
    }
    return 1;
}

// Tests run in order and only the first problem is reported; *psError must be empty on entry,
// because the result is whether it is still empty.
bool checkSignOptions(const SignOptions& tOpt, eSignUse eUse, std::string* psError)
{
    if (tOpt.bExpires && tOpt.sSecFile.empty())
        *psError = "--expires needs --sign";
    else if (tOpt.bProduct && tOpt.sSecFile.empty())
        *psError = "--product needs --sign";
    else if (tOpt.bProduct && eUse == eSignUse::kResigns)
        *psError = "--product: re-signing keeps the manifest's Product0";
    else if (!tOpt.bProduct && !tOpt.sSecFile.empty() && eUse == eSignUse::kComposes)
        *psError = "--sign needs --product NAME, the configuration group the manifest is for";
    return psError->empty();
}

// Parses the key into *ptKey and prefixes the path to either failure message.
bool loadSecretKey(const std::string& sPath, cSignifySecretKey* ptKey, std::string* psError)
{
    std::string sText, sError;
    if (!readInputBytes(sPath, &sText, &sError)) {
        *psError = sPath + ": " + sError;
        return false;
    }
    const int iRet = signifyParseSecretKey(sText, *ptKey);
    // The file's text is zeroed after parsing, whatever the outcome.
    std::fill(sText.begin(), sText.end(), '\0');
    if (iRet != kSignifyOk) {
        *psError = sPath + ": " + signifyResultMessage(iRet);
        return false;
    }
    return true;
}

// Signs with the secret key, then verifies the result with the public half derived from that same
// key; text that verifySignedManifest refuses is never returned, and *psPlain is set only on
// success.
bool signAndCheck(const std::string& sSignedText, const SignOptions& tOpt, std::string* psPlain,
                  std::string* psError)
{
    cSignifySecretKey tKey;
    if (!loadSecretKey(tOpt.sSecFile, &tKey, psError))
        return false;
    const std::string sPlain = signManifestText(sSignedText, tKey);
    // What clients will check, checked here first with the key's own public half.
    cSignifyPublicKey tPub;
    signifyPublicOf(tKey, tPub);
    SignedManifest tManifest;
    // 1 is the number of keys at &tPub.
    const int iRet = verifySignedManifest(sPlain, &tPub, 1, &tManifest);
    if (iRet != kSignedOk) {
        *psError = std::string("the signed manifest would be refused: ") + signedResultMessage(iRet);
        return false;
    }
    *psPlain = sPlain;
    return true;
}

// Copies the offer into a SignedOffer, composes it with Signed0 now and Expires0 iDays later, and
// signs it; for example, iDays 30 at time 1000 gives an expiry of 1000 + 2592000 = 2593000.
bool signedManifestPlain(const ManifestOffer& tOffer, const SignOptions& tOpt, std::string* psPlain,
                         std::string* psError)
{
    // Both times come from one clock read, so they differ by exactly iDays days.
    const std::int64_t llNow = time(nullptr);
    SignedOffer tSigned;
    tSigned.sVersion = tOffer.sVersion;
    tSigned.sUrl = tOffer.sUrl;
    tSigned.sMd5 = tOffer.sMd5;
    tSigned.sSha256 = tOffer.sSha256;
    tSigned.ullSize = tOffer.ullSize;
    std::string sText = composeSignedText(llNow, llNow + std::int64_t(tOpt.iDays) * kSecondsPerDay,
                                          tOpt.sProduct, tSigned);
    // A negative iPhase means no Phase0 line; when one is added, it is added before signing, so
    // the signature covers it.
    if (tOffer.iPhase >= 0)
        sText = withPhaseLine(sText, tOffer.iPhase);
    return signAndCheck(sText, tOpt, psPlain, psError);
}

bool decipherManifestText(const std::string& sCipher, std::string* psPlain, std::string* psError)
{
    // The decoded bytes never outnumber the characters; the client's own buffer is 1024.
    std::vector<char> vPlain(std::max<size_t>(1024, sCipher.size() + 1));
    // The buffer holds at least 1024 bytes, for example 3001 for a 3000-character cipher; a
    // positive result is the number of plaintext bytes.
    const int iLen = decryptCipher(sCipher.c_str(), vPlain.data(), static_cast<unsigned int>(vPlain.size()));
    if (iLen == -7)
        *psError = "not a manifest for this pass phrase, or damaged";
    else if (iLen == 0)
        *psError = "no Base64 text at the start";
    else if (iLen < 0)
        *psError = "cannot be deciphered (result " + std::to_string(iLen) + ")";
    // Every result that is not positive has set *psError above.
    if (iLen <= 0)
        return false;
    // The length comes from iLen, so no terminator is needed and any NUL bytes are kept.
    psPlain->assign(vPlain.data(), static_cast<size_t>(iLen));
    return true;
}

namespace {
// FILE and the one option pchOption VALUE, in any order, from argv[2] on; other options go to
// takeSignOption when ptSign is not null.
bool fileAndOption(int argc, char** argv, const char* pchOption, std::string* psFile, std::string* psValue,
                   SignOptions* ptSign, int* piStatus)
{
    // argv[1] is the subcommand word, so messages read like "manifest sign: ...".
    const std::string sCmd = std::string("manifest ") + argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string sError;
        // Without ptSign no signing option is recognised, so --sign given to verify is reported as
        // unexpected.
        const int iTaken = ptSign != nullptr ? takeSignOption(argc, argv, &i, ptSign, &sError) : 0;
        if (iTaken < 0) {
            *piStatus = adminUsageError(sCmd + ": " + sError);
            return false;
        }
        if (iTaken > 0)
            continue;
        // When pchOption is --sign, takeSignOption consumes it first and this branch never fires;
        // a repeated option overwrites the earlier value, and an option with no value after it is
        // reported as unexpected.
        if (strcmp(argv[i], pchOption) == 0 && i + 1 < argc)
            *psValue = argv[++i];
        else if (psFile->empty() && argv[i][0] != '-')
            *psFile = argv[i];
        else {
            *piStatus = adminUsageError(sCmd + ": unexpected argument " + argv[i]);
            return false;
        }
    }
    // Callers that sign need --sign SEC; the others need pchOption's value.
    if (!psFile->empty() && (ptSign != nullptr ? !ptSign->sSecFile.empty() : !psValue->empty()))
        return true;
    *piStatus = adminUsageError(sCmd + " needs FILE and " + (ptSign != nullptr ? "--sign SEC" : pchOption));
    return false;
}

// Reads the file and deciphers it; whichever stage fails, its message gets the file name in front.
bool readPlainManifest(const std::string& sFile, std::string* psPlain, std::string* psError)
{
    std::string sCipher;
    if (!readInputBytes(sFile, &sCipher, psError) || !decipherManifestText(sCipher, psPlain, psError)) {
        *psError = sFile + ": " + *psError;
        return false;
    }
    return true;
}

// Prints the verified fields in a fixed order; the offer fields appear only when the manifest
// offers an update.
void printSignedFields(const SignedManifest& m)
{
    printf("Signed0:    %s\nExpires0:   %s\n", m.sSigned.c_str(), m.sExpires.c_str());
    printf("Product0:   %s\n", m.bProduct ? m.sProduct.c_str() : "(none: every client with a key refuses it)");
    if (m.bOffers)
        printf("Version0:   %s\nUpdateURL0: %s\nMD0:        %s\nSHA0:       %s\nSize0:      %llu\n",
               m.sVersion.c_str(), m.sUrl.c_str(), m.sMd5.c_str(), m.sSha256.c_str(),
               static_cast<unsigned long long>(m.ullSize));
    else
        printf("offers:     no update (no Version0, UpdateURL0 and MD0)\n");
    if (m.bPhase)
        printf("Phase0:     %s\n", m.sPhase.c_str());
    // The key number is shown as lowercase hex, for matching against the signing key.
    printf("key number: %s\n", hexEncode(m.aKeyNum, sizeof(m.aKeyNum), eHexCase::kLower).c_str());
}
}  // namespace

namespace {
// Signs sRest (a signed text without its Signed0= and Expires0= lines) afresh under tOpt and
// writes it enciphered over sFile. *pllNow is the new signing time.
bool resignRest(const std::string& sFile, std::string sRest, const SignOptions& tOpt, std::int64_t* pllNow,
                std::string* psError)
{
    // An empty rest stays empty; any other rest is made to end in a line feed before it is
    // appended after the new header.
    if (!sRest.empty() && sRest.back() != '\n')
        sRest += '\n';
    *pllNow = time(nullptr);
    // Product and offer are passed empty, so only the new times come from composeSignedText; the
    // rest of the text follows unchanged.
    const std::string sText =
        composeSignedText(*pllNow, *pllNow + std::int64_t(tOpt.iDays) * kSecondsPerDay, "", SignedOffer()) + sRest;
    std::string sSigned, sCipher;
    // Any failure before replaceFileDurably leaves the file untouched, and the new text is written
    // only once it has passed signAndCheck.
    if (!signAndCheck(sText, tOpt, &sSigned, psError) || !encipherManifest(sSigned, &sCipher, psError))
        return false;
    if (!replaceFileDurably(sFile, sCipher)) {
        *psError = strerror(errno);
        return false;
    }
    return true;
}

// Uses the same llNow and iDays as the signing, so the printed times match the signed ones.
std::string signingTimes(std::int64_t llNow, const SignOptions& tOpt)
{
    return "signed " + formatUtcTime(llNow) + ", expires " +
           formatUtcTime(llNow + std::int64_t(tOpt.iDays) * kSecondsPerDay);
}

bool hasSigLine(const std::string& sPlain)
{
    // Counts Sig0= only at the very start or at the start of a later line, never in the middle of
    // a line.
    return sPlain.compare(0, 5, "Sig0=") == 0 || sPlain.find("\nSig0=") != std::string::npos;
}

// FILE, N and the signing options of "manifest phase", from argv[2] on.
bool phaseArgs(int argc, char** argv, std::string* psFile, int* piPercent, SignOptions* ptOpt, int* piStatus)
{
    std::string sPercent, sError;
    bool bPercent = false;
    for (int i = 2; i < argc; ++i) {
        // On -1, sError holds takeSignOption's message and the check below reports it.
        const int iTaken = takeSignOption(argc, argv, &i, ptOpt, &sError);
        if (iTaken > 0)
            continue;
        // A dash word that is no signing option, or a third plain word, is unexpected.
        if (iTaken == 0 && (argv[i][0] == '-' || bPercent))
            sError = std::string("unexpected argument ") + argv[i];
        if (!sError.empty()) {
            *piStatus = adminUsageError("manifest phase: " + sError);
            return false;
        }
        // The first plain word is FILE and the second is N.
        if (psFile->empty()) {
            *psFile = argv[i];
        } else {
            sPercent = argv[i];
            bPercent = true;
        }
    }
    // Checked in this order; kResigns refuses --product and leaves --sign optional.
    if (psFile->empty() || !bPercent)
        *piStatus = adminUsageError("manifest phase needs FILE and N");
    else if (!parsePhasePercent(sPercent, piPercent))
        *piStatus = adminUsageError("manifest phase: N is a whole number from 0 to 100, not \"" + sPercent + "\"");
    else if (!checkSignOptions(*ptOpt, eSignUse::kResigns, &sError))
        *piStatus = adminUsageError("manifest phase: " + sError);
    else
        return true;
    return false;
}
}  // namespace

// Reads and deciphers the manifest, removes its old signed header with unsignedRest, and signs the
// remainder again with fresh times.
int manifestSign(int argc, char** argv)
{
    std::string sFile, sUnused, sPlain, sRest, sError;
    SignOptions tOpt;
    int iStatus = kAdminOk;
    // pchOption is --sign, which takeSignOption takes, so sUnused stays empty.
    if (!fileAndOption(argc, argv, "--sign", &sFile, &sUnused, &tOpt, &iStatus))
        return iStatus;
    if (!checkSignOptions(tOpt, eSignUse::kResigns, &sError))
        return adminUsageError("manifest sign: " + sError);
    if (!readPlainManifest(sFile, &sPlain, &sError))
        return adminError(sError);
    // A non-zero result is a signed-manifest code, reported through signedResultMessage.
    if (int iRet = unsignedRest(sPlain, &sRest))
        return adminError(sFile + ": " + signedResultMessage(iRet));
    std::int64_t llNow = 0;
    if (!resignRest(sFile, sRest, tOpt, &llNow, &sError))
        return adminError(sFile + ": " + sError);
    printf("re-signed %s: %s\n", sFile.c_str(), signingTimes(llNow, tOpt).c_str());
    return kAdminOk;
}

// Reports only whether a Sig0 line is present; the signature itself is not verified here.
bool servedManifestIsSigned(const std::string& sFile, bool* pbSigned, std::string* psError)
{
    std::string sPlain;
    if (!readPlainManifest(sFile, &sPlain, psError))
        return false;
    *pbSigned = hasSigLine(sPlain);
    return true;
}

bool setManifestPhase(const std::string& sFile, int iPercent, const SignOptions& tOpt, std::string* psDone,
                      std::string* psError)
{
    std::string sPlain, sRest, sError;
    if (!readPlainManifest(sFile, &sPlain, psError))
        return false;
    // Without a key, an unsigned manifest gets its Phase0 set and is enciphered again, while a
    // signed one is refused.
    if (tOpt.sSecFile.empty()) {
        std::string sCipher;
        if (hasSigLine(sPlain))
            sError = "the manifest is signed; a new Phase0 without --sign SEC would break its signature";
        else if (encipherManifest(withPhaseLine(sPlain, iPercent), &sCipher, &sError) &&
                 !replaceFileDurably(sFile, sCipher))
            sError = strerror(errno);
        if (!sError.empty()) {
            *psError = sFile + ": " + sError;
            return false;
        }
        *psDone = sFile + ": Phase0=" + std::to_string(iPercent) + " (not signed)";
        return true;
    }
    std::int64_t llNow = 0;
    // With a key, the old signed header is removed, Phase0 is set in what remains and the result
    // is signed again; failures are read from sError.
    if (int iRet = unsignedRest(sPlain, &sRest))
        sError = signedResultMessage(iRet);
    else
        resignRest(sFile, withPhaseLine(sRest, iPercent), tOpt, &llNow, &sError);
    if (!sError.empty()) {
        *psError = sFile + ": " + sError;
        return false;
    }
    *psDone = sFile + ": Phase0=" + std::to_string(iPercent) + ", " + signingTimes(llNow, tOpt);
    return true;
}

int manifestPhase(int argc, char** argv)
{
    std::string sFile, sDone, sError;
    int iPercent = 0, iStatus = kAdminOk;
    SignOptions tOpt;
    if (!phaseArgs(argc, argv, &sFile, &iPercent, &tOpt, &iStatus))
        return iStatus;
    if (!setManifestPhase(sFile, iPercent, tOpt, &sDone, &sError))
        return adminError(sError);
    printf("%s\n", sDone.c_str());
    return kAdminOk;
}

// Fails with kAdminFail when the signature is refused or the manifest has expired; the fields are
// printed only after verification succeeds.
int manifestVerify(int argc, char** argv)
{
    std::string sFile, sPubFile, sPlain, sPubText, sError;
    int iStatus = kAdminOk;
    if (!fileAndOption(argc, argv, "--pub", &sFile, &sPubFile, nullptr, &iStatus))
        return iStatus;
    cSignifyPublicKey tPub;
    if (!readInputBytes(sPubFile, &sPubText, &sError))
        return adminError(sPubFile + ": " + sError);
    // Any non-zero result counts as a failure to parse the key.
    if (int iRet = signifyParsePublicKey(sPubText, tPub))
        return adminError(sPubFile + ": " + signifyResultMessage(iRet));
    if (!readPlainManifest(sFile, &sPlain, &sError))
        return adminError(sError);
    SignedManifest tManifest;
    if (int iRet = verifySignedManifest(sPlain, &tPub, 1, &tManifest)) {
        printf("signature:  refused (%s)\n", signedResultMessage(iRet));
        return kAdminFail;
    }
    printSignedFields(tManifest);
    printf("signature:  good\n");
    const std::int64_t llNow = time(nullptr);
    // Only kSignedExpired fails the command; the current clock is printed with the verdict.
    const bool bExpired = checkSignedTimes(tManifest, llNow, nullptr) == kSignedExpired;
    printf("expiry:     %s (the clock says %s)\n", bExpired ? "expired" : "valid", formatUtcTime(llNow).c_str());
    return bExpired ? kAdminFail : kAdminOk;
}
