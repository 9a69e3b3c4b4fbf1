// One update run: configuration, host identity, check request, manifest, package,
// installation and write-back, in that fixed order, each step in the run log.
#ifndef ROVOZIZI_UDPRO_H
#define ROVOZIZI_UDPRO_H

#include <string>

#include "runlog.h"       // maskConfValues, once declared here
#include "runmanifest.h"  // parseManifest and ManifestFields, once declared here
#include "runsettings.h"

// Runs one update with the given settings, which it installs as the current run settings
// (the run log and the download client read them). argc and argv are the process's: exactly
// one argument, the configuration group. Returns the process's exit status, as tabled in
// runoutcome.h: 0 installed, nothing offered, or another run holds the lock; 2 to 8 for
// each kind of failure. Every run ends with the log line "run ended: status N: GROUP:
// REASON"; a status other than 0 also writes one line to standard error. A second run while
// one holds the settings' lock file ends with 0 at once, touching nothing. The new version
// is recorded only when the installation command exited with 0 within
// tSettings.iInstallTimeout seconds.
// With tSettings.sSigningKeys not blank, the deciphered manifest must be a signed manifest
// (signedmanifest.h) under one of those keys, for this group (Product0), not expired by this
// host's clock and signed no earlier than the newest one this group has verified, whose Signed0
// is kept in InstallDir/update/GROUP.signed (grouprecords.h) as soon as a newer one verifies,
// before its phase and any download. Its fields are read from the signed text alone, the
// package must have exactly Size0 bytes (no answer can stretch the download past them) and
// match its SHA0 as well as its MD0. A floor that cannot be kept ends an installation with 7.
// An offered version equal, byte for byte, to the recorded InstallVersion is not installed
// again: the run ends with 0 ("already installed") after the signature, the fields and the
// version rules, before the phase and any download.
// Every run that read its group's settings keeps how it ended in InstallDir/update/GROUP.last
// (grouprecords.h): the offered version (empty when none was offered and for statuses 4 and
// 8) and its exit status; the next check request reports it after osversion as
// "&lastoffer=V&laststatus=N".
// A manifest with a Phase0 line (read from the signed text when signed, at a line start, at
// most once) is a phased update (phasedrollout.h): before anything is downloaded, the run
// takes it only when this host's place for the offered version is in the phase, or the
// group's PhasedUpdates is "always"; with "never" only at 100 %. A Phase0 that is not a whole
// number from 0 to 100 ends the run with 4, a PhasedUpdates other than always, never or empty
// with 3, and a phase that does not take this host yet with 0.
int runUpdate(int argc, char** argv, const RunSettings& tSettings);

// The shell script of the installation command: changes into "$1", unpacks "$2", changes
// into the oldest entry that is not an archive and runs ./up.sh there (in "$1" itself when
// that entry is no directory). It stops, failing, when the change into "$1" or the unpack
// fails; otherwise its status is up.sh's. The package directory and the archive name reach
// it as arguments, never as script text.
extern const char kInstallScript[];

#endif
