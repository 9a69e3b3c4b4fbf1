// rovozizi-admin status: what the last update run of each group said, read back from the run
// log (and the rotated log beside it), with the version the configuration records and the
// run's own record of its offer and status (GROUP.last).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "admin.h"
#include "build_settings.h"
#include "confrw.h"
#include "grouprecords.h"
#include "jsontext.h"
#include "runhistory.h"
#include "runlog.h"

// The exit codes described here are computed at the end of adminStatus; 3 is kStatusUnknown.
const char kAdminStatusUsage[] =
    "  rovozizi-admin status [--log FILE] [--conf FILE] [--json | --prometheus] [GROUP]\n"
    "                                             the last run of each group (or of GROUP): when,\n"
    "                                             its exit status and reason, the recorded version,\n"
    "                                             the last installation and the last run's own\n"
    "                                             report (GROUP.last); exit 0 all ended 0, 1 one did\n"
    "                                             not (a run with no end, killed or still running,\n"
    "                                             included), 3 no run found; --prometheus prints\n"
    "                                             node_exporter textfile metrics and exits 0\n";

namespace {
// Exit status when no run is found; a group with no run also yields it, unless another group has
// failed.
constexpr int kStatusUnknown = 3;

// The log and configuration paths default to the build's settings, and --log and --conf replace
// them.
struct StatusOptions {
    std::string sLog = ROVOZIZI_LOG_FILE;
    std::string sConf = ROVOZIZI_CONF_FILE;
    bool bJson = false;
    bool bPrometheus = false;
    std::string sGroup;  // "" for every group
    std::string sConfText;  // the deciphered configuration, read once; "" when unreadable
};

// What GROUP.last said, or why it could not say.
struct LastReport {
    // kUnknown when InstallDir cannot be found, kNoneYet when the record is absent, kFound when it
    // was read, kBad when it exists but cannot be read.
    enum eState { kUnknown, kNoneYet, kFound, kBad } eState = kUnknown;
    LastOutcome tLast;
    std::string sWhy;  // kUnknown, kBad: the cause
};

struct GroupStatus {
    std::string sGroup;
    // Points into the map in adminStatus, so it is valid only while that map exists.
    const GroupRuns* pRuns;  // nullptr when the logs hold no run of the group
    std::string sVersion;    // recorded InstallVersion; "" when it cannot be read
    LastReport tReport;
};

// A value of the group in the configuration text, or "" when the text could not be read
// (sConfText empty) or holds none.
std::string confValue(const std::string& sConfText, const std::string& sGroup, const char* pchKey)
{
    std::string sValue;
    // Any non-zero result of the reader counts as "no value", so a missing key and a read failure
    // look the same.
    if (sConfText.empty() || readStrConfStrFromStrNoCom(sConfText, sGroup.c_str(), pchKey, &sValue) != 0)
        return "";
    return sValue;
}

// Finds GROUP.last in the content directory of the group's InstallDir and classifies what reading
// it gives.
LastReport lastReport(const std::string& sConfText, const std::string& sGroup)
{
    LastReport tReport;
    const std::string sInstallDir = confValue(sConfText, sGroup, "InstallDir");
    if (sInstallDir.empty()) {
        // An empty sConfText means the configuration could not be read; otherwise the key is
        // missing.
        tReport.sWhy = sConfText.empty() ? "the configuration cannot be read" : "the group has no InstallDir";
        return tReport;
    }
    const std::string sPath = groupRecordPath(contentDirPath(sInstallDir), sGroup, kLastRecordSuffix);
    switch (readLastOutcome(sPath, &tReport.tLast)) {
    case kLastFound:
        tReport.eState = LastReport::kFound;
        break;
    case kLastAbsent:
        tReport.eState = LastReport::kNoneYet;
        break;
    case kLastUnreadable:
        tReport.eState = LastReport::kBad;
        // EINVAL is shown as a file that is not a record; any other errno is shown as the system
        // message.
        tReport.sWhy = sPath + ": " + (errno == EINVAL ? "not a record" : strerror(errno));
        break;
    }
    return tReport;
}

std::string jsonOrNull(const std::string& s)
{
    // Empty strings become JSON null, so an empty field and a missing one look the same.
    return s.empty() ? "null" : jsonQuoted(s);
}

// Writes a JSON array with one object per line and a comma before every object but the first; an
// empty vector gives "[" and "]" on separate lines.
void printJson(const std::vector<GroupStatus>& vGroups)
{
    printf("[");
    const char* pchSep = "";
    for (const GroupStatus& g : vGroups) {
        // A group with no runs uses a default RunRecord, whose empty strings come out as null.
        const RunRecord tRun = g.pRuns ? g.pRuns->tLast : RunRecord{};
        const bool bFound = g.tReport.eState == LastReport::kFound;
        // The std::to_string temporaries live until the end of the whole printf expression, so
        // their c_str pointers stay valid during the call.
        printf("%s\n  {\"group\": %s, \"started\": %s, \"ended\": %s, \"status\": %s, \"reason\": %s, "
               "\"version\": %s, \"last_installed\": %s, \"last_offer\": %s, \"last_status\": %s}",
               pchSep, jsonQuoted(g.sGroup).c_str(), jsonOrNull(tRun.sStarted).c_str(),
               jsonOrNull(tRun.sEnded).c_str(), tRun.ended() ? std::to_string(tRun.iStatus).c_str() : "null",
               jsonOrNull(tRun.sReason).c_str(), jsonOrNull(g.sVersion).c_str(),
               jsonOrNull(g.pRuns ? g.pRuns->sLastInstalled : "").c_str(),
               bFound ? jsonQuoted(g.tReport.tLast.sOffer).c_str() : "null",
               bFound ? std::to_string(g.tReport.tLast.iStatus).c_str() : "null");
        pchSep = ",";
    }
    printf("\n]\n");
}

std::string lastReportText(const LastReport& tReport)
{
    switch (tReport.eState) {
    // For example, "offered nothing, status 0" when the offer was empty.
    case LastReport::kFound: {
        const std::string& sOffer = tReport.tLast.sOffer;
        return (sOffer.empty() ? std::string("offered nothing") : "offered " + sOffer) + ", status " +
               std::to_string(tReport.tLast.iStatus);
    }
    case LastReport::kNoneYet:
        return "none yet";
    case LastReport::kBad:
        return "unreadable (" + tReport.sWhy + ")";
    // kUnknown leaves the switch and reaches the final return, which also covers any value outside
    // the enum.
    case LastReport::kUnknown:
        break;
    }
    return "unknown (" + tReport.sWhy + ")";
}

void printText(const std::vector<GroupStatus>& vGroups, const StatusOptions& tOpt)
{
    for (const GroupStatus& g : vGroups) {
        printf("%s\n", g.sGroup.c_str());
        // The last run line takes one of three forms: none found in either log, started with no
        // end, or ended with status and reason.
        if (!g.pRuns) {
            printf("  last run:          none found in %s or %s.1\n", tOpt.sLog.c_str(), tOpt.sLog.c_str());
        } else if (!g.pRuns->tLast.ended()) {
            printf("  last run:          started %s, no end (killed or still running)\n",
                   g.pRuns->tLast.sStarted.c_str());
        } else {
            const RunRecord& t = g.pRuns->tLast;
            // An ended run with no recorded start prints "?" in its place.
            printf("  last run:          %s to %s, status %d: %s\n", t.sStarted.empty() ? "?" : t.sStarted.c_str(),
                   t.sEnded.c_str(), t.iStatus, t.sReason.c_str());
        }
        printf("  recorded version:  %s\n", g.sVersion.empty() ? "(cannot be read)" : g.sVersion.c_str());
        const bool bInstalled = g.pRuns && !g.pRuns->sLastInstalled.empty();
        printf("  last installation: %s\n", bInstalled ? g.pRuns->sLastInstalled.c_str() : "none found");
        printf("  last report:       %s\n", lastReportText(g.tReport).c_str());
    }
}

// A label value as the Prometheus text format writes it: backslash, double quote and line
// feed escaped.
std::string promLabel(const std::string& s)
{
    std::string sOut;
    for (char c : s) {
        // A backslash or double quote gets a backslash before it, so a"b becomes a\"b.
        if (c == '\\' || c == '"')
            sOut += '\\';
        // A line feed becomes the two characters \n.
        if (c == '\n')
            sOut += "\\n";
        else
            sOut += c;
    }
    return sOut;
}

// One gauge family: its HELP and TYPE lines, then one sample for each group that has a value.
// fValue returns false for a group whose value is unknown; a sample's extra labels come after
// the group's.
template <typename F>
void printGauge(const char* pchName, const char* pchHelp, const std::vector<GroupStatus>& vGroups, F fValue)
{
    // HELP and TYPE are printed even when no group has a value, which gives a family with no
    // samples.
    printf("# HELP %s %s\n# TYPE %s gauge\n", pchName, pchHelp, pchName);
    for (const GroupStatus& g : vGroups) {
        long long llValue = 0;
        std::string sMoreLabels;
        // fValue fills the value and may add label text that starts with a comma.
        if (fValue(g, &llValue, &sMoreLabels))
            printf("%s{group=\"%s\"%s} %lld\n", pchName, promLabel(g.sGroup).c_str(), sMoreLabels.c_str(), llValue);
    }
}

void printPrometheus(const std::vector<GroupStatus>& vGroups)
{
    printGauge("rovozizi_last_run_status", "Exit status of the group's last update run that ended.", vGroups,
               [](const GroupStatus& g, long long* pllValue, std::string*) {
                   // Only a run that ended has an exit status to report.
                   if (!g.pRuns || !g.pRuns->tLast.ended())
                       return false;
                   *pllValue = g.pRuns->tLast.iStatus;
                   return true;
               });
    printGauge("rovozizi_last_run_timestamp_seconds", "When the group's last update run ended, in seconds since the epoch.",
               vGroups, [](const GroupStatus& g, long long* pllValue, std::string*) {
                   // A time that runLogTimeToEpoch cannot convert leaves the sample out instead of
                   // printing 0.
                   return g.pRuns && g.pRuns->tLast.ended() && runLogTimeToEpoch(g.pRuns->tLast.sEnded, pllValue);
               });
    printGauge("rovozizi_last_install_timestamp_seconds",
               "When the group's last installation ended, in seconds since the epoch.", vGroups,
               [](const GroupStatus& g, long long* pllValue, std::string*) {
                   return g.pRuns && runLogTimeToEpoch(g.pRuns->sLastInstalled, pllValue);
               });
    // An info-style gauge: the value is always 1, and the version is carried as a label.
    printGauge("rovozizi_installed_info", "The version the configuration records for the group.", vGroups,
               [](const GroupStatus& g, long long* pllValue, std::string* psMoreLabels) {
                   if (g.sVersion.empty())
                       return false;
                   *pllValue = 1;
                   *psMoreLabels = ",version=\"" + promLabel(g.sVersion) + "\"";
                   return true;
               });
}

// Returns kAdminOk or the result of adminUsageError; --log and --conf may repeat with the last one
// winning, and at most one GROUP is accepted.
int parseStatusOptions(int argc, char** argv, StatusOptions* pOpt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        if (sArg == "--json" || sArg == "--prometheus") {
            (sArg == "--json" ? pOpt->bJson : pOpt->bPrometheus) = true;
            if (pOpt->bJson && pOpt->bPrometheus)
                return adminUsageError("status: --json and --prometheus exclude each other");
        } else if (sArg == "--log" || sArg == "--conf") {
            if (i + 1 >= argc)
                return adminUsageError("status: " + sArg + " needs a file");
            (sArg == "--log" ? pOpt->sLog : pOpt->sConf) = argv[++i];
        } else if (sArg.empty() || sArg[0] == '-' || !pOpt->sGroup.empty()) {
            return adminUsageError("status: unexpected argument " + sArg);
        } else {
            pOpt->sGroup = sArg;
        }
    }
    return kAdminOk;
}
}  // namespace

int adminStatus(int argc, char** argv)
{
    StatusOptions tOpt;
    if (int iRet = parseStatusOptions(argc, argv, &tOpt))
        return iRet;
    cRunHistory tHistory;
    bool bFound = false;
    // The rotated .1 log is read before the live one; a missing file is not an error, but an
    // unreadable one stops the command.
    for (const std::string& sPath : {tOpt.sLog + ".1", tOpt.sLog}) {
        const cRunHistory::eRead eRead = tHistory.readLog(sPath);
        if (eRead == cRunHistory::kUnreadable)
            return adminError(sPath + ": cannot be read (" + strerror(errno) + ")");
        bFound = bFound || eRead == cRunHistory::kRead;
    }
    // The pRuns pointers below point into this map, which lives until the function returns.
    const std::map<std::string, GroupRuns> mRuns = tHistory.groups();

    // A failed read leaves sConfText empty, which confValue and lastReport treat as an unreadable
    // configuration.
    if (readTeaConfFile(tOpt.sConf.c_str(), &tOpt.sConfText) != 0)
        tOpt.sConfText.clear();
    std::vector<GroupStatus> vGroups;
    if (!tOpt.sGroup.empty()) {
        auto it = mRuns.find(tOpt.sGroup);
        // A named GROUP with no runs still gets an entry with pRuns null, so it is reported as
        // none found.
        vGroups.push_back(GroupStatus{tOpt.sGroup, it == mRuns.end() ? nullptr : &it->second, "", {}});
    } else {
        // "-" stands for the missing group of a run started without one: not a group.
        for (const auto& [sGroup, tRuns] : mRuns)
            if (sGroup != "-")
                vGroups.push_back(GroupStatus{sGroup, &tRuns, "", {}});
    }
    for (GroupStatus& g : vGroups) {
        g.sVersion = confValue(tOpt.sConfText, g.sGroup, "InstallVersion");
        g.tReport = lastReport(tOpt.sConfText, g.sGroup);
    }
    if (tOpt.bPrometheus) {
        // The metrics carry the statuses; a failed run must not keep them from being published.
        printPrometheus(vGroups);
        return kAdminOk;
    }
    if (tOpt.bJson)
        printJson(vGroups);
    else if (vGroups.empty())
        printf("no update run found in %s or %s.1%s\n", tOpt.sLog.c_str(), tOpt.sLog.c_str(),
               bFound ? "" : " (neither exists)");
    else
        printText(vGroups, tOpt);

    // Any group that failed or has no end gives kAdminFail, whatever the order; otherwise a group
    // with no run, or no groups at all, gives 3; otherwise 0.
    int iStatus = vGroups.empty() ? kStatusUnknown : kAdminOk;
    for (const GroupStatus& g : vGroups) {
        if (!g.pRuns)
            iStatus = iStatus == kAdminFail ? kAdminFail : kStatusUnknown;
        else if (!g.pRuns->tLast.ended() || g.pRuns->tLast.iStatus != 0)
            iStatus = kAdminFail;
    }
    return iStatus;
}
