// The run's settings: every value an update run takes from the build, gathered in one
// record so that a test (or the demo) can run a whole update against its own files.
#ifndef ROVOZIZI_RUNSETTINGS_H
#define ROVOZIZI_RUNSETTINGS_H

#include <cstdint>
#include <string>

// Seconds between the TERM and the KILL that stop an installation command past its limit.
constexpr int kInstallGraceSec = 10;

struct RunSettings {
    std::string sConfFile;      // the encrypted configuration
    std::string sLogFile;       // the run log
    std::string sIssueFile;     // the operating-system banner
    std::string sLockFile;      // the lock shared by runs and configuration edits
    std::string sUpdateScheme;  // scheme of the check URL: "http" or "https"
    std::string sUpdateHost;    // host of the check URL; row 2 of the fallback table
    int iUpdatePort;            // port of the check URL
    std::string sUpdateAddr;    // numeric address of row 2; "" for none
    std::string sUpdateHost2;   // row 1 of the fallback table
    std::string sUpdateAddr2;   // numeric address of row 1 and of the default; "" for none
    int iNetTimeout;            // seconds a connect or a receive may wait; 0 waits for ever
    std::uint64_t ullMaxDownload;  // bytes one download may write
    // A body that brings fewer bytes per second than this, averaged over any iNetTimeout
    // seconds of it, has stalled; 0 turns the rule off (so does an iNetTimeout of 0).
    int iMinRate;
    int iInstallTimeout;        // seconds the installation command may run; 0 waits for ever
    int iInstallGrace;          // seconds between TERM and KILL once that limit ran out
    // The signify public keys a manifest must be signed with, as ROVOZIZI_SIGNING_PUBKEY
    // gives them (see parseSigningKeyList in signedmanifest.h); empty: manifests are not
    // required to be signed. A text that holds a malformed key refuses every manifest.
    std::string sSigningKeys;
    // The CA certificates (a PEM file) an HTTPS server's certificate must chain to; "" for the
    // system's store.
    std::string sCaFile;
    // For simulations of many hosts on one machine: when not empty, the run takes this as
    // the hardware text (and its MD5 as the host key) instead of the interfaces' MAC texts.
    // The client's main never sets it; defaultRunSettings() leaves it empty.
    std::string sHardInfoOverride;
};

// A record holding the build settings.
RunSettings defaultRunSettings();

// The record the run log and the download client read. Until a record is installed it is
// defaultRunSettings(). Installing copies the record; not thread-safe (one run, one thread).
const RunSettings& currentRunSettings();
void setRunSettings(const RunSettings& tSettings);

#endif
