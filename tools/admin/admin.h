// rovozizi-admin: one program, one subcommand group per source file.
//
// Each group is a function that receives the arguments from its own name on
// (argv[0] is the group's name) and returns the process exit status:
// 0 done, 1 an error (one line on stderr naming the file and the cause), 2 a usage error.
#ifndef ROVOZIZI_ADMIN_H
#define ROVOZIZI_ADMIN_H

#include <cstdint>
#include <string>

#include "signify.h"

struct AdminCommand {
    const char* pchName;                  // the group's word on the command line
    int (*pfRun)(int argc, char** argv);  // argv[0] is pchName
    const char* pchUsage;                 // usage lines, each ending in "\n"
};

// The groups, each defined in its own file.
int adminConf(int argc, char** argv);
extern const char kAdminConfUsage[];
int adminIdentity(int argc, char** argv);
extern const char kAdminIdentityUsage[];
int adminPublish(int argc, char** argv);
extern const char kAdminPublishUsage[];
int adminManifest(int argc, char** argv);
extern const char kAdminManifestUsage[];
int adminMd5(int argc, char** argv);
extern const char kAdminMd5Usage[];
int adminFetch(int argc, char** argv);
extern const char kAdminFetchUsage[];
int adminStatus(int argc, char** argv);
int adminRollout(int argc, char** argv);
extern const char kAdminRolloutUsage[];
extern const char kAdminStatusUsage[];
int adminFleet(int argc, char** argv);
extern const char kAdminFleetUsage[];
int adminKeygen(int argc, char** argv);
extern const char kAdminKeygenUsage[];
int adminSha256(int argc, char** argv);
extern const char kAdminSha256Usage[];
// "manifest sign", "manifest verify" and "manifest phase": argv[0] is "manifest", argv[1]
// the subcommand.
int manifestSign(int argc, char** argv);
int manifestVerify(int argc, char** argv);
int manifestPhase(int argc, char** argv);

// Exit statuses.
constexpr int kAdminOk = 0;
constexpr int kAdminFail = 1;
constexpr int kAdminUsage = 2;

// Prints "rovozizi-admin: " + sMessage + "\n" on stderr; returns kAdminFail.
int adminError(const std::string& sMessage);
// Prints "rovozizi-admin: " + sMessage + " (see rovozizi-admin --help)" on stderr, one line;
// returns kAdminUsage.
int adminUsageError(const std::string& sMessage);
// True when sArg is "-h" or "--help".
bool isHelpFlag(const char* pchArg);
// Prints the usage of every group on stdout.
void printAdminUsage();

// Manifests, shared by the manifest and publish commands.
// The manifest that offers one package, with the client's three keys and CR LF line ends.
std::string manifestText(const std::string& sVersion, const std::string& sUrl, const std::string& sMd5);
// Enciphers a manifest as an update host serves it (Base64, no line end). false, with the
// reason in *psError, for an empty manifest, a NUL byte, or more than the 751 bytes that the
// client's 1023-character answer can hold.
bool encipherManifest(const std::string& sPlain, std::string* psCipher, std::string* psError);

// Signing, shared by the manifest and publish commands.
struct SignOptions {
    std::string sSecFile;  // --sign SEC: the signify secret key; empty: not signed
    int iDays = 30;        // --expires DAYS: Expires0 is this many days after Signed0
    bool bExpires = false; // --expires was given
    std::string sProduct;  // --product NAME: the group the manifest is for (Product0)
    bool bProduct = false; // --product was given
};
// Takes "--sign SEC", "--expires DAYS" (1 to 3650) or "--product NAME" (not empty, no control
// byte) at argv[*pi], moving *pi past its value: 1 taken, 0 not one of them, -1 a usage error
// described in *psError.
int takeSignOption(int argc, char** argv, int* pi, SignOptions* ptOpt, std::string* psError);
// Whether the command writes a new signed text (make, publish: --product is needed with
// --sign) or re-signs one that keeps its Product0 (manifest sign, manifest phase: --product is
// refused).
enum class eSignUse { kComposes, kResigns };
// false, with *psError, when --expires or --product came without --sign, or --product is
// missing or refused for eUse.
bool checkSignOptions(const SignOptions& tOpt, eSignUse eUse, std::string* psError);
// Reads and parses a signify secret key file; *psError names the file and signify.h's cause
// (a passphrase-protected key is refused).
bool loadSecretKey(const std::string& sPath, cSignifySecretKey* ptKey, std::string* psError);

// What a manifest offers; sSha256 is the package's SHA-256 (64 lower-case hex digits), ullSize
// its size in bytes (Size0); iPhase the Phase0 percentage (0 to 100), or -1 for a manifest
// without Phase0 (every host).
struct ManifestOffer {
    std::string sVersion, sUrl, sMd5, sSha256;
    std::uint64_t ullSize = 0;
    int iPhase = -1;
};
// The plain text of a manifest signed now under tOpt for the product tOpt.sProduct
// (composeSignedText with Size0, its Phase0 line when tOffer has one, then the Sig0= line),
// checked the way clients check it before it is given out. false with *psError otherwise.
bool signedManifestPlain(const ManifestOffer& tOffer, const SignOptions& tOpt, std::string* psPlain,
                         std::string* psError);
// Signs sSignedText under tOpt's key and checks the result like signedManifestPlain.
bool signAndCheck(const std::string& sSignedText, const SignOptions& tOpt, std::string* psPlain,
                  std::string* psError);
// Sets the served manifest sFile's Phase0 to iPercent in place (written to a new file and
// renamed). A signed manifest needs tOpt.sSecFile and is signed again; an unsigned one is
// rewritten unsigned. true with *psDone, one line saying what was done; false with *psError,
// naming the file.
bool setManifestPhase(const std::string& sFile, int iPercent, const SignOptions& tOpt, std::string* psDone,
                      std::string* psError);
// Whether the served manifest sFile carries a Sig0= line; false with *psError when it cannot
// be read or deciphered.
bool servedManifestIsSigned(const std::string& sFile, bool* pbSigned, std::string* psError);

// Deciphers a served manifest (Base64 text) into its plain bytes; false with the cause.
bool decipherManifestText(const std::string& sCipher, std::string* psPlain, std::string* psError);

// Reads a whole file, or standard input for "-". On failure fills *psError with the cause
// (strerror text) and returns false.
bool readInputBytes(const std::string& sPath, std::string* psData, std::string* psError);

#endif
