// Signed manifests: the one place that knows their form, for the update run (verify) and for
// rovozizi-admin (compose, sign, verify).
//
// A signed manifest's plain text (what decryptCipher gives) is the signed text, then the line
// "Sig0=<value>":
// - the Sig0= line starts at offset 0 or right after an LF, and it is the only line of the
//   whole text that starts with "Sig0="; after its value comes CR LF, LF or the end of the
//   text, and nothing else follows;
// - the signed text is every byte before that line, and it ends with an LF;
// - no NUL anywhere;
// - the value is the bare signature of signify.h (100 characters of canonical base64: "Ed",
//   the 8-byte key number, the Ed25519 signature of the signed text), so
//   `signify -V -p KEY.pub -x SIG -m TEXT` verifies TEXT, the signed text, with SIG a
//   signature file holding the value.
// The signed text is lines ended by LF or CR LF (a lone CR is refused). "Signed0=" and
// "Expires0=" each stand once, at a line start, and hold a UTC time written exactly
// YYYY-MM-DDThh:mm:ssZ, a real date from 1970 on, Expires0 later than Signed0. "Product0=",
// "Version0=", "UpdateURL0=", "MD0=", "SHA0=", "Size0=" and "Phase0=" each stand at most once,
// and then at a line start; when Version0, UpdateURL0 and MD0 all have a value the manifest
// offers an update, and then SHA0 is the package's SHA-256 in 64 lower-case hexadecimal digits
// and Size0 its size in bytes (1 to 20 decimal digits, at most 2^64 - 1). Product0 names the
// group the manifest is for; whether it is the host's group is checkSignedProduct's to say. Phase0's value is kept as written: whether it
// is a valid phase is phasedrollout.h's to say, so that signed and unsigned manifests judge
// it alike. Any other line is the publisher's and is covered by the signature.
//
// Checks run in the order of eSignedResult below (form, then key, then signature, then the
// signed fields), and the first failure is returned, so nothing of an unverified text is read.
// The time checks against a clock and against the last installed manifest are separate calls.
#ifndef ROVOZIZI_SIGNEDMANIFEST_H
#define ROVOZIZI_SIGNEDMANIFEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signify.h"

enum eSignedResult : int {
    kSignedOk = 0,
    kSignedNoSigLine = 1,     // no line starts with "Sig0=" (an empty text included)
    kSignedNul = 2,           // a NUL byte in the text
    kSignedTwoSigLines = 3,   // more than one line starts with "Sig0="
    kSignedAfterSigLine = 4,  // something follows the Sig0= line's CR LF or LF, or a byte
                              // other than CR LF, LF or the end follows its value
    kSignedNoFinalLf = 5,     // the signed text is empty or does not end with an LF
    kSignedBadSigValue = 6,   // the value is not 100 characters of canonical base64 of 74
                              // bytes starting "Ed"
    kSignedUnknownKey = 7,    // no given key has the signature's key number
    kSignedBadSignature = 8,  // the keys with that number all refuse the signature
    kSignedLoneCr = 9,        // a CR not followed by an LF in the signed text
    kSignedBadSigned = 10,    // Signed0= missing, repeated, not at a line start, or no valid time
    kSignedBadExpires = 11,   // Expires0= likewise
    kSignedBadField = 12,     // Product0=, Version0=, UpdateURL0=, MD0=, SHA0=, Size0= or Phase0=
                              // repeated or not at a line start
    kSignedBadSha = 13,       // offers an update without SHA0= of 64 lower-case hex digits
    kSignedExpired = 14,      // checkSignedTimes: Expires0 not later than the clock
    kSignedOlder = 15,        // checkSignedTimes: Signed0 earlier than the recorded one
    kSignedBadSize = 16,      // offers an update without a Size0= byte count
    kSignedTimesReversed = 17,// Expires0 not later than Signed0
    kSignedOtherProduct = 18, // checkSignedProduct: Product0 missing or not the group
};

// A text for each result, without a final newline, and without ": " in it (the run's log and
// the admin tool quote it); "unknown result" for any other value.
const char* signedResultMessage(int iResult);

// What a verified signed text says. Values run to the line's CR or LF, not trimmed; a field
// that is absent is empty.
struct SignedManifest {
    std::string sSignedText;       // the bytes the signature covers
    std::string sSigned, sExpires; // the two times as written
    std::int64_t llSigned = 0;     // the same as seconds since 1970-01-01T00:00:00Z
    std::int64_t llExpires = 0;
    std::string sProduct;          // Product0's value ("" when absent)
    bool bProduct = false;         // a Product0= line stands in the signed text
    std::string sVersion, sUrl, sMd5, sSha256;
    std::uint64_t ullSize = 0;     // Size0's value; checked only when the manifest offers
    std::string sPhase;            // Phase0's value as written
    bool bPhase = false;           // a Phase0= line stands in the signed text
    bool bOffers = false;          // Version0, UpdateURL0 and MD0 all have a value
    std::uint8_t aKeyNum[kSignifyKeyNumBytes] = {0};  // the key that signed it
};

// Splits and verifies sPlain against the uKeys keys at pKeys (null allowed when 0) and reads
// the signed fields. kSignedOk fills *ptOut; any other result leaves it as it was.
int verifySignedManifest(const std::string& sPlain, const cSignifyPublicKey* pKeys, size_t uKeys,
                         SignedManifest* ptOut);

// kSignedOtherProduct unless the text has a Product0= line whose value is sGroup byte for
// byte; else kSignedOk. One key may sign many products; none stands in for another.
int checkSignedProduct(const SignedManifest& tManifest, const std::string& sGroup);

// kSignedExpired when llExpires <= llNow; kSignedOlder when pllFloor is not null and
// llSigned < *pllFloor; else kSignedOk.
int checkSignedTimes(const SignedManifest& tManifest, std::int64_t llNow, const std::int64_t* pllFloor);

// "YYYY-MM-DDThh:mm:ssZ" (exactly 20 bytes, a real date and time of day, year 1970 to 9999)
// as seconds since the epoch, computed without the local time zone. false for anything else.
bool parseUtcTime(const std::string& sText, std::int64_t* pllSec);
// The inverse, for 0 <= llSec < 253402300800 (10000-01-01); "" outside.
std::string formatUtcTime(std::int64_t llSec);

// What a signed manifest offers: the package's version, URL, MD5 (hex), SHA-256 (64 lower-case
// hex digits) and size in bytes. An empty sVersion offers nothing.
struct SignedOffer {
    std::string sVersion, sUrl, sMd5, sSha256;
    std::uint64_t ullSize = 0;
};

// The signed text of a manifest, LF line ends: Signed0, Expires0, Product0 (when sProduct is
// not empty), then, when tOffer.sVersion is not empty, Version0, UpdateURL0, MD0, SHA0 and
// Size0. The caller checks the values.
std::string composeSignedText(std::int64_t llSigned, std::int64_t llExpires, const std::string& sProduct,
                              const SignedOffer& tOffer);

// sSignedText followed by its "Sig0=" line (LF-ended) under tKey.
std::string signManifestText(const std::string& sSignedText, const cSignifySecretKey& tKey);

// The text a publisher re-signs: sPlain without a final Sig0= line (when it has one, it must
// pass the form checks; the signature is not verified) and without its Signed0= and Expires0=
// lines. kSignedOk with *psRest set, or the form check's result (*psRest untouched).
int unsignedRest(const std::string& sPlain, std::string* psRest);

// The ROVOZIZI_SIGNING_PUBKEY form: blank-separated (space, TAB, CR, LF) base64 lines of
// signify public keys. true with *pvKeys replaced (empty for an empty or all-blank text);
// false (*pvKeys untouched) when a key is malformed or two keys share a key number.
bool parseSigningKeyList(const std::string& sList, std::vector<cSignifyPublicKey>* pvKeys);

#endif
