// rovozizi-admin rollout: a phased rollout that steps and halts itself, one decision per cron
// call, from the site's manifest, the rollout's state file and the update host's access logs.
// The decision rules are rollout.h's; this file reads, writes and reports.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin.h"
#include "decimal.h"
#include "fleetreport.h"
#include "fsops.h"
#include "jsontext.h"
#include "rollout.h"
#include "runlock.h"
#include "signedmanifest.h"
#include "versioncheck.h"

// Help text; the exit statuses it names are kAdminOk, kRolloutHalted, the usage error and
// kRolloutCannotRead.
const char kAdminRolloutUsage[] =
    "  rovozizi-admin rollout step SITE --log LOG... [--steps 1,5,25,50,100] [--hold HOURS]\n"
    "                         [--min-hosts N] [--max-failed PCT] [--silent HOURS]\n"
    "                         [--sign SEC [--expires DAYS]] [--state FILE] [--now TIME] [--json]\n"
    "                                             one decision a call (for cron): step the phase,\n"
    "                                             hold, or halt it (Phase0=0); exit 0 stepped or\n"
    "                                             held, 1 halted, 2 usage, 3 the site, the state or\n"
    "                                             the logs cannot be read (nothing changed)\n"
    "  rovozizi-admin rollout status SITE [--state FILE] [--json]\n"
    "                                             the rollout's state; exit 1 when halted\n"
    "  rovozizi-admin rollout resume SITE [--sign SEC [--expires DAYS]] [--state FILE] [--now TIME]\n"
    "                                             back to the step before the halt, the failures\n"
    "                                             seen so far accepted\n";

namespace {
// Exit statuses besides kAdminOk and the usage error, matching the help text.
constexpr int kRolloutHalted = 1;
constexpr int kRolloutCannotRead = 3;
constexpr std::int64_t kSecondsPerHour = 3600;
// One year in hours (8760) is the cap for --hold and --silent, which also keeps the hours within
// an int.
constexpr std::uint64_t kMaxHours = 24 * 365;

struct RolloutOptions {
    std::string sCommand;  // step, status, resume
    std::string sSite;
    std::vector<std::string> vsLogs;
    RolloutPolicy tPolicy;
    SignOptions tSign;
    std::string sState;    // "" for SITE.rollout
    // bNow marks an explicit --now; without it, parseRolloutOptions fills llNow from
    // time(nullptr), in seconds.
    bool bNow = false;
    std::int64_t llNow = 0;
    bool bJson = false;
};

int usage(const std::string& sWhy)
{
    return adminUsageError("rollout: " + sWhy);
}

bool readWhole(const std::string& sText, std::uint64_t ullMax, std::uint64_t* pull)
{
    // At most 20 characters, the digit count of UINT64_MAX, before parseDecimal applies ullMax.
    return !sText.empty() && sText.size() <= 20 && parseDecimal(sText, ullMax, pull);
}

// One valued option of the policy; 1 taken, 0 not one of them, -1 a usage error (*psError).
int takePolicyOption(const std::string& sOpt, const std::string& sValue, RolloutOptions* pt, std::string* psError)
{
    // Errors are noticed only by *psError being filled, so it must arrive empty; a field may be
    // assigned even when its value is refused, and the -1 return then ends the parse.
    std::uint64_t ull = 0;
    if (sOpt == "--steps") {
        if (!parseRolloutSteps(sValue, &pt->tPolicy.viSteps))
            *psError = "--steps takes increasing percentages from 1 to 100 ending with 100, such as 1,5,25,50,100";
    } else if (sOpt == "--hold" || sOpt == "--silent") {
        if (!readWhole(sValue, kMaxHours, &ull))
            *psError = sOpt + " takes a whole number of hours";
        (sOpt == "--hold" ? pt->tPolicy.iHoldHours : pt->tPolicy.iSilentHours) = static_cast<int>(ull);
    } else if (sOpt == "--min-hosts") {
        if (!readWhole(sValue, UINT32_MAX, &pt->tPolicy.ullMinHosts))
            *psError = "--min-hosts takes a whole number";
    } else if (sOpt == "--max-failed") {
        if (!readWhole(sValue, 100, &ull))
            *psError = "--max-failed takes a whole percentage from 0 to 100";
        pt->tPolicy.iMaxFailedPct = static_cast<int>(ull);
    } else if (sOpt == "--state") {
        pt->sState = sValue;
    } else if (sOpt == "--now") {
        pt->bNow = parseUtcTime(sValue, &pt->llNow);
        if (!pt->bNow)
            *psError = "--now takes a UTC time written YYYY-MM-DDThh:mm:ssZ";
    } else {
        // 0 lets the caller report the option as unknown rather than as wrongly valued.
        return 0;
    }
    return psError->empty() ? 1 : -1;
}

int parseRolloutOptions(int argc, char** argv, RolloutOptions* pt)
{
    // argv[1] must be the subcommand, and at least one more argument must follow it.
    if (argc < 3)
        return usage("step, status or resume and SITE expected");
    pt->sCommand = argv[1];
    if (pt->sCommand != "step" && pt->sCommand != "status" && pt->sCommand != "resume")
        return usage("unknown subcommand " + pt->sCommand);
    for (int i = 2; i < argc; ++i) {
        const std::string sArg = argv[i];
        std::string sError;
        // Signing options are tried first; takeSignOption may advance i over their values.
        const int iSign = takeSignOption(argc, argv, &i, &pt->tSign, &sError);
        if (iSign < 0)
            return usage(sError);
        if (iSign > 0)
            continue;
        if (sArg == "--json") {
            pt->bJson = true;
        } else if (sArg == "--log") {
            // Every operand up to the next option is a log.
            for (; i + 1 < argc && argv[i + 1][0] != '-'; ++i)
                pt->vsLogs.push_back(argv[i + 1]);
            // This check also passes when an earlier --log already gave files.
            if (pt->vsLogs.empty())
                return usage("--log needs at least one LOG");
        } else if (sArg.size() > 2 && sArg.compare(0, 2, "--") == 0) {
            if (i + 1 >= argc)
                return usage(sArg + " needs a value");
            const int iTaken = takePolicyOption(sArg, argv[i + 1], pt, &sError);
            if (iTaken == 0)
                return usage("unknown option " + sArg);
            if (iTaken < 0)
                return usage(sError);
            // Skips the value just consumed.
            ++i;
        } else if (pt->sSite.empty()) {
            pt->sSite = sArg;
        } else {
            return usage("unexpected argument " + sArg);
        }
    }
    std::string sError;
    if (pt->sSite.empty())
        return usage(pt->sCommand + " needs SITE");
    // Only step reads logs, and resume prints no JSON.
    if (pt->sCommand == "step" && pt->vsLogs.empty())
        return usage("step needs --log LOG...");
    if (pt->sCommand != "step" && !pt->vsLogs.empty())
        return usage(pt->sCommand + " takes no --log");
    if (pt->sCommand == "resume" && pt->bJson)
        return usage("resume takes no --json");
    // Checked for re-signing an existing manifest, unlike publish and manifest make, which compose
    // a new one.
    if (!checkSignOptions(pt->tSign, eSignUse::kResigns, &sError))
        return usage(sError);
    // Trailing slashes are removed but "/" stays, so the default state lands beside the site:
    // "/srv/site/" becomes "/srv/site" and the state file "/srv/site.rollout", not
    // "/srv/site/.rollout" inside it.
    while (pt->sSite.size() > 1 && pt->sSite.back() == '/')
        pt->sSite.pop_back();
    if (pt->sState.empty())
        pt->sState = pt->sSite + ".rollout";
    // Every time comparison in this call uses this one llNow.
    if (!pt->bNow)
        pt->llNow = time(nullptr);
    return kAdminOk;
}

// The web server serves the site: the state, which names the halt's reasons, stays outside.
bool stateOutsideSite(const RolloutOptions& t)
{
    char szSite[PATH_MAX], szStateDir[PATH_MAX];
    const size_t uSlash = t.sState.find_last_of('/');
    // The state's directory: "." when there is no slash, "/" when the only slash leads the path,
    // otherwise everything before the last slash.
    const std::string sStateDir = uSlash == std::string::npos ? "." : uSlash == 0 ? "/" : t.sState.substr(0, uSlash);
    if (realpath(t.sSite.c_str(), szSite) == nullptr || realpath(sStateDir.c_str(), szStateDir) == nullptr)
        return true;  // the reads that follow say what is missing
    const std::string sSite = szSite, sDir = szStateDir;
    // Inside means the canonical state directory equals the site or starts with it followed by
    // '/'; the '/' keeps "/srv/site2" from counting as inside "/srv/site".
    return !(sDir == sSite || (sDir.size() > sSite.size() && sDir.compare(0, sSite.size(), sSite) == 0 &&
                               sDir[sSite.size()] == '/'));
}

// The state: false with *psError when it exists and cannot be read; absent gives a fresh one.
bool loadState(const std::string& sPath, RolloutState* pt, std::string* psError)
{
    std::string sText;
    // No file means no rollout yet, so a default state is returned; an existing file that cannot
    // be read or parsed is an error and is never replaced by a fresh state.
    if (!pathExists(sPath)) {
        *pt = RolloutState();
        return true;
    }
    if (!readInputBytes(sPath, &sText, psError))
        return false;
    if (!parseRolloutState(sText, pt)) {
        *psError = "not a rollout state file";
        return false;
    }
    return true;
}

bool saveState(const std::string& sPath, const RolloutState& t, std::string* psError)
{
    // The cause comes from errno as left by replaceFileDurably.
    if (replaceFileDurably(sPath, rolloutStateText(t)))
        return true;
    *psError = sPath + ": " + strerror(errno);
    return false;
}

const char* actionWord(eRolloutAction e)
{
    // kHold breaks to the final return, so every value gets a word.
    switch (e) {
    case eRolloutAction::kStep: return "step";
    case eRolloutAction::kHalt: return "halt";
    case eRolloutAction::kDone: return "done";
    case eRolloutAction::kHalted: return "halted";
    case eRolloutAction::kHold: break;
    }
    return "hold";
}

std::string timeText(std::int64_t ll)
{
    // Zero means the time was never set, and it prints as "-".
    return ll == 0 ? "-" : formatUtcTime(ll);
}

void printState(const RolloutState& t, std::int64_t llNow)
{
    printf("rollout of %s: began %s\n", t.sVersion.c_str(), timeText(t.llBegan).c_str());
    // Hours since the step began, truncated: 5400 seconds print as 1 h.
    printf("  step:      %d %% since %s (%lld h)\n", t.iStep, timeText(t.llStepBegan).c_str(),
           static_cast<long long>((llNow - t.llStepBegan) / kSecondsPerHour));
    if (t.bHalted)
        printf("  halted:    %s (resume goes back to %d %%)\n", t.sHaltReason.c_str(), t.iStepBeforeHalt);
    if (t.ullAcceptedFailed > 0 || t.ullAcceptedSilent > 0)
        printf("  accepted:  %llu failed, %llu silent (by a resume)\n",
               static_cast<unsigned long long>(t.ullAcceptedFailed), static_cast<unsigned long long>(t.ullAcceptedSilent));
}

void printDecision(const RolloutOptions& o, const RolloutState& t, const RolloutDecision& d, const RolloutSample& s)
{
    // One JSON object on one line; t is the state the decision was made from, and "phase" is the
    // decision's new step.
    if (o.bJson) {
        printf("{\"version\": %s, \"began\": \"%s\", \"step\": %d, \"step_began\": \"%s\", \"decision\": \"%s\", "
               "\"phase\": %d, \"reason\": %s, \"eligible\": %llu, \"reported\": %llu, \"installed\": %llu, "
               "\"failed\": %llu, \"silent\": %llu, \"checked_since_step\": %llu, \"reported_since_step\": %llu}\n",
               jsonQuoted(t.sVersion).c_str(), timeText(t.llBegan).c_str(), t.iStep, timeText(t.llStepBegan).c_str(),
               actionWord(d.eAction), d.iNewStep, jsonQuoted(d.sReason).c_str(),
               static_cast<unsigned long long>(s.ullEligible), static_cast<unsigned long long>(s.ullReported),
               static_cast<unsigned long long>(s.ullInstalled), static_cast<unsigned long long>(s.ullFailed),
               static_cast<unsigned long long>(s.ullSilent), static_cast<unsigned long long>(s.ullCheckedSinceStep),
               static_cast<unsigned long long>(s.ullReportedSinceStep));
        return;
    }
    printState(t, o.llNow);
    // " to N %" appears only for a step or a halt; the temporary string lives until the end of the
    // printf statement, so its c_str stays valid.
    printf("  decision:  %s%s: %s\n", actionWord(d.eAction),
           d.eAction == eRolloutAction::kStep || d.eAction == eRolloutAction::kHalt
               ? (" to " + std::to_string(d.iNewStep) + " %").c_str()
               : "",
           d.sReason.c_str());
    printf("  hosts:     %llu in the phase, %llu reported (%llu installed, %llu failed), %llu silent\n",
           static_cast<unsigned long long>(s.ullEligible), static_cast<unsigned long long>(s.ullReported),
           static_cast<unsigned long long>(s.ullInstalled), static_cast<unsigned long long>(s.ullFailed),
           static_cast<unsigned long long>(s.ullSilent));
    printf("  this step: %llu checked in, %llu reported\n", static_cast<unsigned long long>(s.ullCheckedSinceStep),
           static_cast<unsigned long long>(s.ullReportedSinceStep));
}

int cannotRead(const std::string& sWhy)
{
    // Prints the message and gives exit status 3.
    fprintf(stderr, "rovozizi-admin: rollout: %s; nothing changed\n", sWhy.c_str());
    return kRolloutCannotRead;
}

// Every log into the tally: false with *psError when one cannot be read.
bool readLogs(const RolloutOptions& o, FleetTally* ptTally, std::string* psError)
{
    // Every log feeds one tally; the per-file FleetFile result is discarded, and the first
    // unreadable log ends the call.
    for (const std::string& sLog : o.vsLogs) {
        FleetFile tFile;
        std::string sError;
        if (!ptTally->readFile(sLog, &tFile, &sError)) {
            *psError = sLog + ": " + sError;
            return false;
        }
    }
    return true;
}

// Sets the site's phase; false with the cause printed.
bool setPhase(const RolloutOptions& o, int iPercent)
{
    std::string sDone, sError;
    // tSign is passed along so that a signed manifest is re-signed when its phase changes; sDone
    // is not used.
    if (setManifestPhase(o.sSite + "/pages/check/updateini.aspx", iPercent, o.tSign, &sDone, &sError))
        return true;
    fprintf(stderr, "rovozizi-admin: rollout: %s\n", sError.c_str());
    return false;
}

// A new version starts its own rollout, at the phase the publisher gave it.
int beginRollout(const RolloutOptions& o, const SiteOffer& tOffer, RolloutState& t)
{
    std::string sError;
    // The old state is dropped, so a new version starts with no halt and no accepted failures, at
    // the manifest's own phase.
    t = RolloutState();
    t.sVersion = tOffer.sVersion;
    // Beginning now means only log lines from this moment on count, as the message says; no logs
    // are read on this call.
    t.llBegan = t.llStepBegan = o.llNow;
    t.iStep = tOffer.iPhase;
    if (!saveState(o.sState, t, &sError))
        return cannotRead(sError);
    printf("rollout of %s began at %d %%; log lines from %s on count for it\n", t.sVersion.c_str(), t.iStep,
           timeText(t.llBegan).c_str());
    return kAdminOk;
}

int rolloutStep(const RolloutOptions& o, RolloutState& t)
{
    std::string sError;
    SiteOffer tOffer;
    // The order is: read the offer, start a new rollout for a new version, stop if halted, adopt a
    // changed phase, tally the logs, decide, change the manifest, save the state, then print.
    if (!readSiteOffer(o.sSite, &tOffer, &sError))
        return cannotRead(sError);
    if (!tOffer.bOffers) {
        printf("the site offers no update: nothing to roll out\n");
        return kAdminOk;
    }
    // Checked before the halt test, so publishing a new version clears a halt.
    if (t.sVersion != tOffer.sVersion)
        return beginRollout(o, tOffer, t);
    // A halted rollout reads no logs and changes nothing until resume.
    if (t.bHalted) {
        printState(t, o.llNow);
        printf("  decision:  halted: rovozizi-admin rollout resume %s goes on\n", o.sSite.c_str());
        return kRolloutHalted;
    }
    // A phase set by hand, for example with manifest phase, becomes the current step, and its hold
    // time restarts.
    if (tOffer.iPhase != t.iStep) {
        printf("the site's phase is %d %%, not %d %%: taken as the step, from now\n", tOffer.iPhase, t.iStep);
        t.iStep = tOffer.iPhase;
        t.llStepBegan = o.llNow;
    }
    // Only log lines from llBegan on are counted.
    FleetTally tTally(kFleetCheckPath, t.llBegan);
    if (!readLogs(o, &tTally, &sError))
        return cannotRead(sError);
    const FleetCounts tCounts = tTally.counts(0);
    // The logs' latest time must be later than the one saved by the last call, so two calls over
    // the same logs cannot both decide.
    if (!tCounts.bClock || tCounts.llClock <= t.llLogClock)
        return cannotRead("the logs hold nothing new since the last call");
    const RolloutSample tSample =
        tTally.rolloutSample(tOffer, t.llStepBegan, o.llNow, std::int64_t(o.tPolicy.iSilentHours) * kSecondsPerHour);
    const RolloutDecision d = decideRollout(o.tPolicy, t, tSample, o.llNow);
    // The copy lets the printout show the state the decision was made from.
    const RolloutState tBefore = t;
    if (d.eAction == eRolloutAction::kStep || d.eAction == eRolloutAction::kHalt) {
        // The manifest changes before the state is saved; if setPhase fails, the state file is
        // left as it was and the call exits 3.
        if (!setPhase(o, d.iNewStep))
            return kRolloutCannotRead;
        if (d.eAction == eRolloutAction::kHalt) {
            // The halt records the step to return to and the failed and silent counts it saw,
            // which resume then accepts.
            t.bHalted = true;
            t.sHaltReason = d.sReason;
            t.iStepBeforeHalt = t.iStep;
            t.ullAcceptedFailed = tSample.ullFailed;
            t.ullAcceptedSilent = tSample.ullSilent;
        }
        t.iStep = d.iNewStep;
        t.llStepBegan = o.llNow;
    }
    // Updated on every decision, hold included, so the next call needs newer log lines.
    t.llLogClock = tCounts.llClock;
    if (!saveState(o.sState, t, &sError))
        return cannotRead(sError);
    printDecision(o, tBefore, d, tSample);
    return d.eAction == eRolloutAction::kHalt ? kRolloutHalted : kAdminOk;
}

int rolloutResume(const RolloutOptions& o, RolloutState& t)
{
    std::string sError;
    // Only a halted rollout can resume.
    if (!t.bHalted)
        return adminError("rollout resume: " + (t.sVersion.empty() ? std::string("no rollout") : "the rollout of " + t.sVersion) +
                          " is not halted");
    // The manifest is restored first; the state is saved only after setPhase succeeds.
    if (!setPhase(o, t.iStepBeforeHalt))
        return kAdminFail;
    t.bHalted = false;
    // The accepted counts recorded at the halt stay, and the step's hold time restarts now.
    t.iStep = t.iStepBeforeHalt;
    t.llStepBegan = o.llNow;
    t.sHaltReason.clear();
    if (!saveState(o.sState, t, &sError))
        return adminError(sError);
    printf("rollout of %s resumed at %d %%; %llu failed and %llu silent hosts so far are accepted\n",
           t.sVersion.c_str(), t.iStep, static_cast<unsigned long long>(t.ullAcceptedFailed),
           static_cast<unsigned long long>(t.ullAcceptedSilent));
    return kAdminOk;
}

int rolloutStatus(const RolloutOptions& o, const RolloutState& t)
{
    if (t.sVersion.empty()) {
        // JSON output is null when no rollout has begun.
        printf(o.bJson ? "null\n" : "no rollout has begun\n");
        return kAdminOk;
    }
    if (o.bJson)
        printf("{\"version\": %s, \"began\": \"%s\", \"step\": %d, \"step_began\": \"%s\", \"halted\": %s, "
               "\"halt_reason\": %s, \"step_before_halt\": %d}\n",
               jsonQuoted(t.sVersion).c_str(), timeText(t.llBegan).c_str(), t.iStep, timeText(t.llStepBegan).c_str(),
               t.bHalted ? "true" : "false", t.bHalted ? jsonQuoted(t.sHaltReason).c_str() : "null",
               t.iStepBeforeHalt);
    else
        printState(t, o.llNow);
    // Exits 1 when halted, as step does.
    return t.bHalted ? kRolloutHalted : kAdminOk;
}
}  // namespace

int adminRollout(int argc, char** argv)
{
    // Help is checked before parsing, which would demand SITE.
    if (argc >= 2 && isHelpFlag(argv[1])) {
        fputs(kAdminRolloutUsage, stdout);
        return kAdminOk;
    }
    RolloutOptions o;
    if (int iStatus = parseRolloutOptions(argc, argv, &o))
        return iStatus;
    // Refused before any state or manifest is read.
    if (!stateOutsideSite(o))
        return usage("the state file " + o.sState + " is inside the site, which the web server serves");
    // step and resume may rewrite the manifest's phase, and a signed manifest can only be
    // rewritten with the key; status touches no manifest.
    if (o.sCommand != "status") {
        bool bSigned = false;
        std::string sError;
        if (!servedManifestIsSigned(o.sSite + "/pages/check/updateini.aspx", &bSigned, &sError))
            return cannotRead(sError);
        if (bSigned && o.tSign.sSecFile.empty())
            return usage("the site's manifest is signed: " + o.sCommand + " needs --sign SEC to change its phase");
    }
    // Two calls at once would both decide on the same state.
    cRunLock tLock;
    const std::string sLock = o.sState + ".lock";
    // The lock file sits beside the state; any result other than kLocked exits 3 without waiting.
    if (tLock.tryLock(sLock.c_str()) != cRunLock::kLocked)
        return cannotRead("another rollout call holds " + sLock);
    // The state is loaded under the lock, so the state this call decides on is the one it writes
    // back.
    RolloutState t;
    std::string sError;
    if (!loadState(o.sState, &t, &sError))
        return cannotRead(o.sState + ": " + sError);
    if (o.sCommand == "status")
        return rolloutStatus(o, t);
    if (o.sCommand == "resume")
        return rolloutResume(o, t);
    return rolloutStep(o, t);
}
