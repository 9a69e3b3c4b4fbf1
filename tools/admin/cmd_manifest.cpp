// The publisher's side of the manifest cipher ("manifest") and the client's package digest
// ("md5"): what an update host serves must be exactly what the client can read.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin.h"
#include "base64.h"
#include "cmd5.h"
#include "confrw.h"
#include "decimal.h"
#include "phasedrollout.h"
#include "signedmanifest.h"
#include "versioncheck.h"

const char kAdminManifestUsage[] =
    "  rovozizi-admin manifest encrypt [FILE|-]   plain manifest in, one line of Base64 out\n"
    "  rovozizi-admin manifest decrypt [FILE|-]   Base64 in, plain manifest out\n"
    "  rovozizi-admin manifest make --version V --url URL --md5 HEX [--sha256 HEX]\n"
    "                                [--size BYTES] [--phase N]\n"
    "                                [--sign SEC --product GROUP [--expires DAYS]]\n"
    "                                             print the enciphered manifest for a package\n"
    "                                             (signed: --sha256 and --size needed, for the\n"
    "                                             group GROUP; expires in 30 days;\n"
    "                                             --phase: offered to N % of the hosts)\n"
    "  rovozizi-admin manifest sign FILE --sign SEC [--expires DAYS]\n"
    "                                             re-sign a served manifest with new Signed0 and\n"
    "                                             Expires0, in place, without repacking\n"
    "  rovozizi-admin manifest phase FILE N [--sign SEC [--expires DAYS]]\n"
    "                                             set a served manifest's Phase0 to N %, in place;\n"
    "                                             a signed one only with --sign, which re-signs it\n"
    "  rovozizi-admin manifest verify FILE --pub PUB\n"
    "                                             print a served manifest's signed fields; exit 1\n"
    "                                             unless its signature holds and it has not expired\n";
const char kAdminMd5Usage[] =
    "  rovozizi-admin md5 FILE...                 print each file's digest as the client computes it\n";

namespace {
// The client reads only the first 1023 characters of the host's answer; 751 bytes of
// manifest are the most that encipher into that many (1004 characters; 752 give 1024).
constexpr size_t kClientAnswerChars = 1023;
// The client reads at most 1023 characters, so a manifest longer than this limit is refused before
// it is enciphered, with the byte count given in the message.
constexpr size_t kMaxManifestBytes = 751;

// "-" is the path readSingleInput uses when no FILE is given, so messages say standard input
// instead of a bare dash.
std::string inputName(const std::string& sPath)
{
    return sPath == "-" ? "standard input" : sPath;
}

// The client refuses a version that could not serve as a directory name and a configuration
// value; a manifest offering one would install nothing anywhere.
std::string versionProblem(const std::string& sVersion)
{
    // An empty version gets its own message here, ahead of the shared rules in
    // unsafeVersionReason.
    if (sVersion.empty())
        return "is empty";
    // unsafeVersionReason yields a reason text or nullptr; nullptr becomes "", which offerProblem
    // reads as no problem.
    const char* pchReason = unsafeVersionReason(sVersion);
    return pchReason != nullptr ? pchReason : "";
}

std::string urlProblem(const std::string& sUrl)
{
    if (sUrl.compare(0, 7, "http://") != 0 || sUrl.size() == 7)
        return "is not an http:// URL";
    // The URL ends up inside one of manifestText's CRLF-terminated lines, so a CR, LF or other
    // control character would break the manifest's lines.
    if (hasControlChar(sUrl) || sUrl.find(' ') != std::string::npos)
        return "holds a blank or a control character";
    return "";
}

bool isMd5Text(const std::string& s)
{
    // Upper- and lower-case digits both pass, unlike isSha256Text; the cast to unsigned char keeps
    // bytes above 127 from reaching isxdigit as negative values.
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Enciphers sPlain and prints it as one line. sWhat names the input in messages.
int printEnciphered(const std::string& sPlain, const std::string& sWhat)
{
    std::string sCipher, sError;
    // All limits on the plain text live in encipherManifest, so encrypt and make refuse the same
    // inputs.
    if (!encipherManifest(sPlain, &sCipher, &sError))
        return adminError(sWhat + ": " + sError);
    fwrite(sCipher.data(), 1, sCipher.size(), stdout);
    fputc('\n', stdout);
    // Flushing and checking the result turns a failed write, such as a closed pipe, into an error
    // exit instead of a silent success.
    return fflush(stdout) == 0 ? kAdminOk : adminError("standard output: " + std::string(strerror(errno)));
}

// Reads the one optional FILE|- argument (default: standard input).
bool readSingleInput(int argc, char** argv, std::string* psPath, std::string* psData, int* piStatus)
{
    // argv[1] is the subcommand and argv[2] the optional FILE, so any fourth argument is one too
    // many.
    if (argc > 3) {
        *piStatus = adminUsageError(std::string("manifest ") + argv[1] + ": too many arguments");
        return false;
    }
    *psPath = argc == 3 ? argv[2] : "-";
    std::string sError;
    if (!readInputBytes(*psPath, psData, &sError)) {
        *piStatus = adminError(inputName(*psPath) + ": " + sError);
        return false;
    }
    return true;
}

int manifestEncrypt(int argc, char** argv)
{
    std::string sPath, sPlain;
    int iStatus = kAdminOk;
    if (!readSingleInput(argc, argv, &sPath, &sPlain, &iStatus))
        return iStatus;
    return printEnciphered(sPlain, inputName(sPath));
}

int manifestDecrypt(int argc, char** argv)
{
    std::string sPath, sText, sPlain, sError;
    int iStatus = kAdminOk;
    if (!readSingleInput(argc, argv, &sPath, &sText, &iStatus))
        return iStatus;
    const std::string sWhat = inputName(sPath);
    // Deciphering comes first, so a text the cipher rejects never reaches the length check.
    if (!decipherManifestText(sText, &sPlain, &sError))
        return adminError(sWhat + ": " + sError);
    // Counts only the leading run of Base64 characters, the part a client would receive; the count
    // stops at the first other byte, such as the newline that encrypt prints.
    size_t uChars = std::find_if(sText.begin(), sText.end(), [](char c) {
                        return !CBase64::is_base64(static_cast<unsigned char>(c));
                    }) - sText.begin();
    // A text past the client's 1023 characters still deciphers here, so this is only a warning and
    // the plain text is printed anyway.
    if (uChars > kClientAnswerChars)
        fprintf(stderr, "rovozizi-admin: warning: %s: %zu characters; the client reads only the first %zu\n",
                sWhat.c_str(), uChars, kClientAnswerChars);
    // No newline is added; the plain manifest carries its own CRLF line ends.
    fwrite(sPlain.data(), 1, sPlain.size(), stdout);
    return fflush(stdout) == 0 ? kAdminOk : adminError("standard output: " + std::string(strerror(errno)));
}

bool isSha256Text(const std::string& s)
{
    // Only lower-case digits pass, unlike isMd5Text, so an upper-case SHA-256 is refused.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// What clients would refuse in an offer, as an error message; "" when nothing.
std::string offerProblem(const ManifestOffer& t, bool bSha)
{
    // Checks run in the order version, URL, MD5, SHA-256, and only the first failure is reported;
    // the SHA-256 is checked only when bSha says it was given.
    std::string sProblem = versionProblem(t.sVersion);
    if (!sProblem.empty())
        return "version \"" + t.sVersion + "\" " + sProblem;
    sProblem = urlProblem(t.sUrl);
    if (!sProblem.empty())
        return "URL \"" + t.sUrl + "\" " + sProblem;
    if (!isMd5Text(t.sMd5))
        return "MD5 \"" + t.sMd5 + "\" is not 32 hexadecimal digits";
    if (bSha && !isSha256Text(t.sSha256))
        return "SHA-256 \"" + t.sSha256 + "\" is not 64 lower-case hexadecimal digits";
    return "";
}

int manifestMake(int argc, char** argv)
{
    // kOptions, apsValues and abSeen are parallel arrays: index 0 is the version, 1 the URL, 2 the
    // MD5, 3 the SHA-256, 4 the phase and 5 the size. The abSeen tests below depend on this order.
    static const char* const kOptions[] = {"--version", "--url", "--md5", "--sha256", "--phase", "--size"};
    constexpr int kOptionCount = 6;
    ManifestOffer tOffer;
    std::string sPhase, sSize;
    std::string* apsValues[] = {&tOffer.sVersion, &tOffer.sUrl, &tOffer.sMd5, &tOffer.sSha256, &sPhase, &sSize};
    bool abSeen[kOptionCount] = {false, false, false, false, false, false};
    SignOptions tSign;
    // Starts at 2 because argv[1] is "make".
    for (int i = 2; i < argc; ++i) {
        std::string sError;
        // takeSignOption gets &i so it can step over the values of the signing options it
        // consumes; a positive result means consumed, negative a usage error, zero not a signing
        // option.
        const int iTaken = takeSignOption(argc, argv, &i, &tSign, &sError);
        if (iTaken != 0) {
            if (iTaken < 0)
                return adminUsageError("manifest make: " + sError);
            continue;
        }
        const std::string sOpt = argv[i];
        // std::find returns the end pointer when sOpt is not listed, which makes iWhich equal
        // kOptionCount.
        const int iWhich = static_cast<int>(std::find(kOptions, kOptions + kOptionCount, sOpt) - kOptions);
        if (iWhich == kOptionCount)
            return adminUsageError("manifest make: unknown option " + sOpt);
        if (i + 1 >= argc)
            return adminUsageError("manifest make: " + sOpt + " needs a value");
        // A repeated option is refused instead of letting the later value win.
        if (abSeen[iWhich])
            return adminUsageError("manifest make: " + sOpt + " given twice");
        abSeen[iWhich] = true;
        *apsValues[iWhich] = argv[++i];
    }
    std::string sError;
    // Validates the collected signing options for composing a new manifest; the rules belong to
    // checkSignOptions.
    if (!checkSignOptions(tSign, eSignUse::kComposes, &sError))
        return adminUsageError("manifest make: " + sError);
    if (!abSeen[0] || !abSeen[1] || !abSeen[2])
        return adminUsageError("manifest make: --version, --url and --md5 are all needed");
    if (!tSign.sSecFile.empty() && (!abSeen[3] || !abSeen[5]))
        return adminUsageError("manifest make: --sign needs --sha256 and --size (clients check the package's "
                               "SHA-256 and take no byte past its size)");
    // Twenty is the digit count of UINT64_MAX (18446744073709551615), so longer text is refused
    // before parsing; parseDecimal then applies the bound itself.
    if (abSeen[5] && (sSize.empty() || sSize.size() > 20 || !parseDecimal(sSize, UINT64_MAX, &tOffer.ullSize)))
        return adminUsageError("manifest make: --size takes the package's size in bytes, not \"" + sSize + "\"");
    if (abSeen[4] && !parsePhasePercent(sPhase, &tOffer.iPhase))
        return adminUsageError("manifest make: --phase takes a whole number from 0 to 100, not \"" + sPhase + "\"");
    // abSeen[3] applies the SHA-256 check only when --sha256 was given.
    const std::string sProblem = offerProblem(tOffer, abSeen[3]);
    if (!sProblem.empty())
        return adminError(sProblem);
    if (tSign.sSecFile.empty()) {
        const std::string sSha = abSeen[3] ? "SHA0=" + tOffer.sSha256 + "\r\n" : "";
        const std::string sSizeLine = abSeen[5] ? "Size0=" + std::to_string(tOffer.ullSize) + "\r\n" : "";
        std::string sPlain = manifestText(tOffer.sVersion, tOffer.sUrl, tOffer.sMd5) + sSha + sSizeLine;
        if (tOffer.iPhase >= 0)
            sPlain = withPhaseLine(sPlain, tOffer.iPhase);
        return printEnciphered(sPlain, "manifest");
    }
    std::string sPlain;
    // A signed manifest is composed entirely by signedManifestPlain from the offer and the signing
    // options.
    if (!signedManifestPlain(tOffer, tSign, &sPlain, &sError))
        return adminError(sError);
    return printEnciphered(sPlain, "manifest");
}
}  // namespace

std::string manifestText(const std::string& sVersion, const std::string& sUrl, const std::string& sMd5)
{
    // Values are joined without escaping, so callers must reject CR, LF and other control
    // characters before composing; urlProblem and the version checks do this.
    return "Version0=" + sVersion + "\r\nUpdateURL0=" + sUrl + "\r\nMD0=" + sMd5 + "\r\n";
}

bool encipherManifest(const std::string& sPlain, std::string* psCipher, std::string* psError)
{
    if (sPlain.empty()) {
        *psError = "the manifest is empty";
        return false;
    }
    // encryptPlain receives c_str(), which would end the text at the first NUL and silently drop
    // the rest.
    if (sPlain.find('\0') != std::string::npos) {
        *psError = "the manifest holds a NUL byte";
        return false;
    }
    // Checked on the plain text, so the operator is told the byte count instead of a bare
    // enciphering failure.
    if (sPlain.size() > kMaxManifestBytes) {
        *psError = "the manifest is " + std::to_string(sPlain.size()) + " bytes; the client reads at most " +
                   std::to_string(kMaxManifestBytes);
        return false;
    }
    // One extra byte for the terminator; the buffer is zero-filled, and encryptPlain is given the
    // 1023-character capacity.
    char szCipher[kClientAnswerChars + 1] = {};
    // encryptPlain returns the cipher's length, with zero or less meaning failure.
    int iLen = encryptPlain(sPlain.c_str(), szCipher, kClientAnswerChars);
    if (iLen <= 0) {
        *psError = "the manifest cannot be enciphered";
        return false;
    }
    // The length comes from iLen, not from a terminator search.
    psCipher->assign(szCipher, static_cast<size_t>(iLen));
    return true;
}

int adminManifest(int argc, char** argv)
{
    // argv[1] must be the subcommand.
    if (argc < 2)
        return adminUsageError("manifest: encrypt, decrypt, make, sign, phase or verify expected");
    const std::string sSub = argv[1];
    // Help is checked before dispatch, so "manifest --help" prints the usage instead of an
    // unknown-subcommand error.
    if (isHelpFlag(argv[1])) {
        fputs(kAdminManifestUsage, stdout);
        return kAdminOk;
    }
    if (sSub == "encrypt")
        return manifestEncrypt(argc, argv);
    if (sSub == "decrypt")
        return manifestDecrypt(argc, argv);
    if (sSub == "make")
        return manifestMake(argc, argv);
    if (sSub == "sign")
        return manifestSign(argc, argv);
    if (sSub == "verify")
        return manifestVerify(argc, argv);
    if (sSub == "phase")
        return manifestPhase(argc, argv);
    return adminUsageError("manifest: unknown subcommand " + sSub);
}

int adminMd5(int argc, char** argv)
{
    if (argc < 2)
        return adminUsageError("md5: no file given");
    cMD5 md5;
    int iStatus = kAdminOk;
    for (int i = 1; i < argc; ++i) {
        // errno is cleared so that a failure CalcMD5FromFile does not explain is not blamed on an
        // earlier errno; an empty digest counts as a failure.
        errno = 0;
        const std::string sDigest = md5.CalcMD5FromFile(argv[i]);
        if (sDigest.empty()) {
            std::string sCause = errno != 0 ? strerror(errno) : "cannot be read";
            // The error status is kept while the remaining files are still digested, so every file
            // is tried and one unreadable file makes the whole command fail.
            iStatus = adminError(std::string(argv[i]) + ": " + sCause);
            continue;
        }
        // The digest, two blanks, then the name as given.
        printf("%s  %s\n", sDigest.c_str(), argv[i]);
    }
    return fflush(stdout) == 0 ? iStatus : adminError("standard output: " + std::string(strerror(errno)));
}
