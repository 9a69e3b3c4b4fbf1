// The run's manifest: what the update host's answer offers, once it has passed every check.
// Reading deciphers the answer; with signing keys built in it verifies the signed manifest
// (signedmanifest.h) and keeps the group's signing-time floor; then it reads the fields and
// applies their rules. Each step writes its run-log lines (runlog.h), a refusal the line that
// says why; what the run does next is the caller's.
#ifndef ROVOZIZI_RUNMANIFEST_H
#define ROVOZIZI_RUNMANIFEST_H

#include <cstdint>
#include <string>

#include "signedmanifest.h"

// The values of the manifest keys "Version0=", "UpdateURL0=" and "MD0=": from the first
// occurrence of the key anywhere in the text to the next CR or LF or the end. An absent key
// gives position -1 and an empty value.
struct ManifestFields {
    int iIdxVer = -1, iIdxURL = -1, iIdxMD5 = -1;
    std::string sNewVer, sURL, sMD5;
};
ManifestFields parseManifest(const std::string& sManifest);

// How reading ended. Every result but kOffers ends the run.
enum class eManifestRead {
    kOffers,          // an update: Version0, UpdateURL0 and MD0 set, the version and URL safe
    kNoOffer,         // an empty answer (no keys built in), or Version0, UpdateURL0 or MD0
                      // missing or empty
    kNotManifest,     // the answer does not decipher, deciphers to nothing, or its text holds
                      // a control byte other than TAB, CR and LF
    kUnsigned,        // keys built in: an empty answer, or no Sig0= line
    kMalformed,       // keys built in: the signed form or a signed field is refused
    kUnknownKey,      // keys built in: none has the signature's key number, or they cannot be read
    kBadSignature,    // keys built in: the signature does not verify
    kOtherProduct,    // keys built in: Product0 missing or not the group
    kExpired,         // keys built in: Expires0 not later than the clock
    kOlder,           // keys built in: Signed0 earlier than the group's floor
    kFloorUnreadable, // keys built in: the group's floor cannot be read, or is not a floor
    kVersionUnsafe,   // the offered version breaks the rule of versioncheck.h
    kUrlUnsafe,       // the package URL holds a control byte
};

// What the manifest is read from and judged by.
struct ManifestSource {
    const char* pchAnswer = "";  // the answer's first bytes, NUL-terminated; the cipher text
                                 // ends at the first NUL
    int iAnswerBytes = 0;        // how many bytes were read; 0 is an empty answer
    std::string sGroup;          // the run's group: what Product0 must name, whose floor it is
    std::string sContentDir;     // the group's records (grouprecords.h), the floor among them
    std::string sSigningKeys;    // parseSigningKeyList's form; blank: manifests are not signed
    std::int64_t llNow = 0;      // the host's clock, seconds since the epoch
};

// An offer the run may act on.
struct RunManifest {
    bool bSigned = false;          // keys are built in: tSigned holds the verified manifest
    SignedManifest tSigned;
    std::string sText;             // what the fields were read from: the signed text when
                                   // signed, else the deciphered text up to its first NUL
    ManifestFields tFields;
    bool bFloorUnrecorded = false; // its signing time could not be kept as the floor (logged);
                                   // the run goes on and ends with 7 after installing
};

// Reads the answer of tSource into *ptManifest, which is set on kOffers only. The first check
// that fails decides, in this order: the answer is not empty and deciphers; with keys built in,
// the signature, the product, the clock and the floor; the text is text; it offers (all three
// fields); the version rule; the URL rule. With keys built in, a manifest that verifies, is for
// the group, has not expired and was signed no earlier than the group's floor (the Signed0 kept
// in GROUP.signed) raises the floor to its Signed0 before its fields are read: the floor rises
// even when nothing is offered, and never falls.
eManifestRead readManifest(const ManifestSource& tSource, RunManifest* ptManifest);

// The manifest's Phase0 line: *pbFound, and *psValue as written ("" when there is none).
// false, logged, when an unsigned manifest holds more than one Phase0 line at a line start
// (a signed one with two has been refused as kMalformed).
bool phaseValue(const RunManifest& tManifest, bool* pbFound, std::string* psValue);

// Whether the package's SHA-256 is worth computing: the manifest is signed, or names SHA0 (then
// the digest is only logged). SHA-256 costs as much again as MD5.
bool wantsSha256(const RunManifest& tManifest);

// The package's MD5 (hex) against MD0, in either case.
bool md5Matches(const RunManifest& tManifest, const std::string& sMd5Hex);

// The package's SHA-256 (hex) against SHA0: binding on a signed manifest only, true otherwise.
bool sha256Matches(const RunManifest& tManifest, const std::string& sSha256Hex);

#endif
