// One update run: configuration, host identity, check request, manifest, package,
// installation and write-back, in that fixed order, each step in the run log.
#ifndef ROVOZIZI_UDPRO_H
#define ROVOZIZI_UDPRO_H

#include <string>

#include "runsettings.h"

// Runs one update with the given settings, which it installs as the current run settings
// (the run log and the download client read them). argc and argv are the process's: exactly
// one argument, the configuration group. Returns 0 or -1 (the process exit status; -1
// leaves the process as 255). 0 also ends runs that installed nothing: only the run log
// tells them apart. A second run while one holds the settings' lock file ends with 0 at
// once, touching nothing.
int runUpdate(int argc, char** argv, const RunSettings& tSettings);

// The configuration text as the run logs it: group headers, comment lines, blank lines and
// keys stay; every value (everything after the first "=" of an item line) becomes "***".
// An empty value stays empty.
std::string maskConfValues(const std::string& sConf);

// The values of the manifest keys "Version0=", "UpdateURL0=" and "MD0=": from the first
// occurrence of the key anywhere in the text to the next CR or LF or the end. An absent key
// gives position -1 and an empty value.
struct ManifestFields {
    int iIdxVer = -1, iIdxURL = -1, iIdxMD5 = -1;
    std::string sNewVer, sURL, sMD5;
};
ManifestFields parseManifest(const std::string& sManifest);

// The shell script of the installation command: changes into "$1", unpacks "$2", changes
// into the oldest entry that is not an archive and runs ./up.sh there. The package directory
// and the archive name reach it as arguments, never as script text.
extern const char kInstallScript[];

#endif
