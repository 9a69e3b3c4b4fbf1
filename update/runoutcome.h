// How an update run ended: one outcome per way, each with its exit status, the category
// word of its standard-error line and one fixed reason text. The run's closing log line,
// its standard-error line and its exit status all come from this one table, so that cron,
// monitoring and the log never disagree.
//
// Exit statuses: 0 installed, nothing offered (a phased update that does not take this host
// yet, or the version already installed, included), or another run holds the lock; 2 usage;
// 3 configuration or working directory; 4 update host; 5 package; 6 installation;
// 7 installed but the new version or the manifest's signing time not recorded; 8 the
// manifest's signature or its times refused (only when signing keys are built in).
#ifndef ROVOZIZI_RUNOUTCOME_H
#define ROVOZIZI_RUNOUTCOME_H

#include <string>

enum class eRunOutcome {
    kInstalled,
    kNoUpdate,
    kLockBusy,
    kUsage,
    kConfUnreadable,
    kConfTooLarge,
    kConfShortRead,
    kGroupMissing,
    kKeyMissing,
    kInstallDirEmpty,
    kInstallVersionUnsafe,
    kContentDirFailed,
    kNoAnswerName,
    kPackageDirFailed,
    kNoAnswer,
    kAnswerTooLarge,
    kNotManifest,
    kOfferedVersionUnsafe,
    kPackageUrlUnsafe,
    kPackagePathTooLong,
    kPackageNotDownloaded,
    kDigestMismatch,
    kInstallFailed,
    kInstallKilled,
    kInstallTimedOut,
    kWriteBackFailed,
    kManifestUnsigned,
    kManifestMalformed,
    kManifestUnknownKey,
    kManifestBadSignature,
    kManifestExpired,
    kManifestOlder,
    kSignedRecordUnreadable,
    kSha256Mismatch,
    kSignedRecordFailed,
    kPhasedUpdatesInvalid,
    kPhaseInvalid,
    kPhaseNotYet,
    kPhaseNotFull,
    kAlreadyInstalled,
    kManifestOtherProduct,
};

struct RunOutcomeInfo {
    int iStatus;               // the process's exit status
    const char* pchCategory;   // the word of the standard-error line ("configuration", ...)
    const char* pchReason;     // the fixed reason, the same in the log and on standard error
};

const RunOutcomeInfo& runOutcomeInfo(eRunOutcome eOutcome);

// "run ended: status N: GROUP: REASON\n", GROUP "-" when empty.
std::string runEndedLine(eRunOutcome eOutcome, const std::string& sGroup);

// The messages that open and close a run in the log, as a reader of the log finds them: the
// first is kRunStartPrefix, the group and a line end; the last is runEndedLine's.
extern const char kRunStartPrefix[];  // "start to update: "
extern const char kRunEndedPrefix[];  // "run ended: status "

// A closing message read back, without its line end.
struct RunEnded {
    int iStatus = 0;
    std::string sGroup;   // "-" for a run without a group
    std::string sReason;
};
// Parses "run ended: status N: GROUP: REASON" (N one to three digits, at most 255). The
// group may hold ": " (no reason does), so the last ": " ends it. false for any other text.
bool parseRunEnded(const std::string& sMessage, RunEnded* ptEnded);

// The standard-error line of an outcome, "" for status 0:
// "rovozizi-update: CATEGORY: REASON (group GROUP; see LOGFILE)\n", and for a usage error
// "rovozizi-update: usage: rovozizi-update GROUP (see --help)\n".
std::string runStderrLine(eRunOutcome eOutcome, const std::string& sGroup, const std::string& sLogFile);

#endif
