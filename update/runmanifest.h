// The run's manifest: the update host's answer deciphered, its signature and the group's
// signing-time floor checked when signing keys are built in, its fields read and their rules
// applied, each step in the run log.
#ifndef ROVOZIZI_RUNMANIFEST_H
#define ROVOZIZI_RUNMANIFEST_H

#include <optional>
#include <string>

#include "runoutcome.h"
#include "signedmanifest.h"

// The values of the manifest keys "Version0=", "UpdateURL0=" and "MD0=": from the first
// occurrence of the key anywhere in the text to the next CR or LF or the end. An absent key
// gives position -1 and an empty value.
struct ManifestFields {
    int iIdxVer = -1, iIdxURL = -1, iIdxMD5 = -1;
    std::string sNewVer, sURL, sMD5;
};
ManifestFields parseManifest(const std::string& sManifest);

constexpr int kTextBufBytes = 1024;
constexpr int kAnswerBufBytes = 1024;

// The part of the run's state that the manifest reads and leaves.
struct RunManifest {
    char szProduct[kTextBufBytes] = {0};
    // InstallDir + "/update": answers, packages, the group's records; set once the settings
    // are read, so that the run's outcome is kept from then on
    std::string sContentDir;
    int iAnswerBytes = 0;      // bytes of the answer read back into szRes
    char szRes[kAnswerBufBytes] = {0};
    char szPlain[kAnswerBufBytes] = {0};
    int iPlainSize = 0;
    std::string sManifestText;  // what the fields are read from: the signed text when signed
    bool bSigned = false;       // signing keys are built in: tSigned holds the verified manifest
    SignedManifest tSigned;
    bool bFloorUnrecorded = false;  // the verified manifest's signing time could not be kept
    ManifestFields tManifest;
    std::string sOffer;         // the offered version once it passed the version rules
};

// Deciphers the answer, checks its signature when keys are built in and takes the manifest's
// fields. An outcome when the run ends here.
std::optional<eRunOutcome> readManifest(RunManifest& t);

// The manifest's Phase0 value: true with *psValue when it has one; an outcome when the run
// ends here. A signed manifest has been checked for one line at most already.
std::optional<eRunOutcome> phaseValue(const RunManifest& t, bool* pbFound, std::string* psValue);

#endif
