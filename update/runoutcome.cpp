/*
 * Maps each run outcome to its exit status, category and fixed reason, and builds lines from them:
 * the closing "run ended" log line, the standard-error line for a failure, and parseRunEnded,
 * which reads the log line back. runOutcomeInfo scans the table; runEndedLine and parseRunEnded
 * share kRunEndedPrefix and the ": " separators, so the written form and its reader must change
 * together.
 */
#include "runoutcome.h"

#include "decimal.h"

const char kRunStartPrefix[] = "start to update: ";
// parseRunEnded recognizes a closing line only by this exact prefix.
const char kRunEndedPrefix[] = "run ended: status ";

namespace {
// Rows are found by comparing the outcome, so their order need not follow the enumeration.
struct OutcomeRow {
    eRunOutcome eOutcome;
    RunOutcomeInfo tInfo;
};

// The reasons are read by people and by the package's status command: keep each text fixed.
const OutcomeRow kOutcomes[] = {
    {eRunOutcome::kInstalled, {0, "", "installed"}},
    {eRunOutcome::kNoUpdate, {0, "", "no update offered"}},
    {eRunOutcome::kLockBusy, {0, "", "another run holds the lock"}},
    {eRunOutcome::kUsage, {2, "usage", "not exactly one argument"}},
    {eRunOutcome::kConfUnreadable, {3, "configuration", "the configuration file cannot be opened"}},
    {eRunOutcome::kConfTooLarge, {3, "configuration", "the configuration file is larger than 128000 bytes"}},
    {eRunOutcome::kConfShortRead, {3, "configuration", "the configuration file could not be read whole"}},
    {eRunOutcome::kGroupMissing, {3, "configuration", "the group is not in the configuration"}},
    {eRunOutcome::kKeyMissing, {3, "configuration", "a setting is missing from the group"}},
    {eRunOutcome::kInstallDirEmpty, {3, "configuration", "InstallDir is empty"}},
    {eRunOutcome::kInstallVersionUnsafe, {3, "configuration", "InstallVersion cannot name a package directory"}},
    {eRunOutcome::kContentDirFailed, {3, "configuration", "the content directory cannot be created"}},
    {eRunOutcome::kNoAnswerName, {3, "configuration", "no answer file can be created"}},
    {eRunOutcome::kPackageDirFailed, {3, "configuration", "the package directory cannot be created"}},
    {eRunOutcome::kNoAnswer, {4, "update host", "no answer from the update host"}},
    {eRunOutcome::kAnswerTooLarge, {4, "update host", "the answer is larger than 64 KiB"}},
    {eRunOutcome::kNotManifest, {4, "update host", "the answer is not a manifest for this client"}},
    {eRunOutcome::kOfferedVersionUnsafe, {4, "update host", "the offered version cannot name a package directory"}},
    {eRunOutcome::kPackageUrlUnsafe, {4, "update host", "the package URL holds a control character"}},
    {eRunOutcome::kPackagePathTooLong, {4, "update host", "the package directory name is too long"}},
    {eRunOutcome::kPackageNotDownloaded, {5, "package", "the package could not be downloaded"}},
    {eRunOutcome::kDigestMismatch, {5, "package", "the package's digest differs from the manifest's"}},
    {eRunOutcome::kInstallFailed, {6, "installation", "the installation command failed"}},
    {eRunOutcome::kInstallKilled, {6, "installation", "the installation command was killed by a signal"}},
    {eRunOutcome::kInstallTimedOut, {6, "installation", "the installation command ran past its time limit"}},
    {eRunOutcome::kWriteBackFailed, {7, "version record", "installed, but the new version could not be recorded"}},
    {eRunOutcome::kManifestUnsigned, {8, "authenticity", "the manifest is not signed"}},
    {eRunOutcome::kManifestMalformed, {8, "authenticity", "the signed manifest is malformed"}},
    {eRunOutcome::kManifestUnknownKey, {8, "authenticity", "the manifest is not signed by a built-in key"}},
    {eRunOutcome::kManifestBadSignature, {8, "authenticity", "the manifest's signature does not verify"}},
    {eRunOutcome::kManifestExpired, {8, "authenticity", "the manifest has expired"}},
    {eRunOutcome::kManifestOlder, {8, "authenticity", "the manifest is older than the last installed one"}},
    {eRunOutcome::kSignedRecordUnreadable,
     {8, "authenticity", "the signing time of the last installed manifest cannot be read"}},
    {eRunOutcome::kSha256Mismatch, {5, "package", "the package's SHA-256 differs from the manifest's"}},
    {eRunOutcome::kSignedRecordFailed,
     {7, "version record", "installed, but the manifest's signing time could not be recorded"}},
    {eRunOutcome::kPhasedUpdatesInvalid, {3, "configuration", "PhasedUpdates is neither always nor never"}},
    {eRunOutcome::kPhaseInvalid, {4, "update host", "the manifest's Phase0 is not a whole number from 0 to 100"}},
    {eRunOutcome::kPhaseNotYet, {0, "", "not yet in the update's phase"}},
    {eRunOutcome::kPhaseNotFull, {0, "", "the update is not yet offered to every host"}},
    {eRunOutcome::kAlreadyInstalled, {0, "", "already installed"}},
    {eRunOutcome::kManifestOtherProduct, {8, "authenticity", "the manifest is for another product"}},
};

// An empty group shows as "-", so a closing line always has a group field between its separators.
const char* groupShown(const std::string& sGroup)
{
    return sGroup.empty() ? "-" : sGroup.c_str();
}
}  // namespace

const RunOutcomeInfo& runOutcomeInfo(eRunOutcome eOutcome)
{
    // A linear scan in which the first matching row wins; the reference points into the static
    // table and stays valid.
    for (const OutcomeRow& tRow : kOutcomes)
        if (tRow.eOutcome == eOutcome)
            return tRow.tInfo;
    // Every enumerator has its row (the outcome tests walk them all); a failure is never 0.
    static const RunOutcomeInfo s_tUnknown = {3, "configuration", "unknown outcome"};
    return s_tUnknown;
}

std::string runEndedLine(eRunOutcome eOutcome, const std::string& sGroup)
{
    const RunOutcomeInfo& tInfo = runOutcomeInfo(eOutcome);
    // Example: kNoUpdate for group "web" gives "run ended: status 0: web: no update offered" and
    // an LF.
    return kRunEndedPrefix + std::to_string(tInfo.iStatus) + ": " + groupShown(sGroup) + ": " +
           tInfo.pchReason + "\n";
}

std::string runStderrLine(eRunOutcome eOutcome, const std::string& sGroup, const std::string& sLogFile)
{
    const RunOutcomeInfo& tInfo = runOutcomeInfo(eOutcome);
    // Outcomes with status 0 print nothing on standard error.
    if (tInfo.iStatus == 0)
        return "";
    // The usage line names no group or log, since a run refused for usage has no group to name.
    if (eOutcome == eRunOutcome::kUsage)
        return "rovozizi-update: usage: rovozizi-update GROUP (see --help)\n";
    // Example: kDigestMismatch with an empty group gives "rovozizi-update: package: the package's
    // digest differs from the manifest's (group -; see LOG)" with LOG the log file.
    return std::string("rovozizi-update: ") + tInfo.pchCategory + ": " + tInfo.pchReason + " (group " +
           groupShown(sGroup) + "; see " + sLogFile + ")\n";
}

bool parseRunEnded(const std::string& sMessage, RunEnded* ptEnded)
{
    const size_t uPrefix = sizeof(kRunEndedPrefix) - 1;
    if (sMessage.compare(0, uPrefix, kRunEndedPrefix) != 0)
        return false;
    // The first ": " after the prefix ends the status, and the last ": " in the message starts the
    // reason; the group lies between them and may itself hold ": ".
    const size_t uColon = sMessage.find(": ", uPrefix);
    const size_t uLast = sMessage.rfind(": ");
    std::uint64_t ullStatus = 0;
    // A message with a single separator is refused, and so is a status of more than three digits
    // or one parseDecimal refuses under its bound of 255.
    if (uColon == std::string::npos || uLast == uColon || uColon - uPrefix > 3 ||
        !parseDecimal(sMessage.data() + uPrefix, uColon - uPrefix, 255, &ullStatus))
        return false;
    ptEnded->iStatus = static_cast<int>(ullStatus);
    ptEnded->sGroup = sMessage.substr(uColon + 2, uLast - uColon - 2);
    // Example: "run ended: status 4: web: no answer from the update host" gives status 4, group
    // "web" and that reason.
    ptEnded->sReason = sMessage.substr(uLast + 2);
    return true;
}
