// rovozizi-admin fleet: what the fleet did, read from the update host's access logs, for a
// person or (--json) for monitoring.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "admin.h"
#include "decimal.h"
#include "fleetreport.h"
#include "jsontext.h"
#include "signedmanifest.h"
#include "versioncheck.h"

const char kAdminFleetUsage[] =
    "  rovozizi-admin fleet [--json] [--site DIR] [--path P] [--stale HOURS] LOG...\n"
    "                                             what the fleet did, from the update host's\n"
    "                                             access logs (combined or common format, plain\n"
    "                                             or gzip, - for stdin): hosts per version, the\n"
    "                                             outcome of each host's last run, silent hosts\n"
    "                                             (default 3 h), with --site the offer's progress;\n"
    "                                             exit 1, printing nothing on stdout, when a log\n"
    "                                             or the site cannot be read\n";

namespace {
constexpr std::uint64_t kMaxStaleHours = 1000000;
constexpr std::int64_t kSecondsPerHour = 3600;

struct FleetOptions {
    bool bJson = false;
    std::string sSite;  // "" without --site
    std::string sPath = kFleetCheckPath;
    std::uint64_t ullStaleHours = 3;
    std::vector<std::string> vsLogs;
};

int parseFleetOptions(int argc, char** argv, FleetOptions* pt)
{
    bool bOptions = true;
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        const bool bValued = sArg == "--site" || sArg == "--path" || sArg == "--stale";
        if (bOptions && bValued && i + 1 >= argc)
            return adminUsageError("fleet: " + sArg + " needs a value");
        if (bOptions && sArg == "--json") {
            pt->bJson = true;
        } else if (bOptions && sArg == "--site") {
            pt->sSite = argv[++i];
        } else if (bOptions && sArg == "--path") {
            pt->sPath = argv[++i];
            if (pt->sPath.empty() || pt->sPath[0] != '/')
                return adminUsageError("fleet: --path takes a request path starting with /");
        } else if (bOptions && sArg == "--stale") {
            const std::string sHours = argv[++i];
            if (!parseDecimal(sHours, kMaxStaleHours, &pt->ullStaleHours))
                return adminUsageError("fleet: --stale takes a whole number of hours, not \"" + sHours + "\"");
        } else if (bOptions && sArg == "--") {
            bOptions = false;
        } else if (bOptions && sArg.size() > 1 && sArg[0] == '-') {
            return adminUsageError("fleet: unknown option " + sArg);
        } else {
            pt->vsLogs.push_back(sArg);
        }
    }
    if (pt->vsLogs.empty())
        return adminUsageError("fleet needs at least one LOG (- for standard input)");
    return kAdminOk;
}

// Text from the logs for a terminal: control bytes as \xHH, so a value cannot move the cursor
// or start a line of its own.
std::string shown(const std::string& s)
{
    if (s.empty())
        return "-";
    std::string sOut;
    for (unsigned char c : s) {
        if (isControlByte(c)) {
            char szHex[5];
            snprintf(szHex, sizeof(szHex), "\\x%02X", c);
            sOut += szHex;
        } else {
            sOut += static_cast<char>(c);
        }
    }
    return sOut;
}

std::string jsonTime(bool bSet, std::int64_t llTime)
{
    const std::string s = bSet ? formatUtcTime(llTime) : "";
    return s.empty() ? "null" : "\"" + s + "\"";
}

std::string textTime(bool bSet, std::int64_t llTime)
{
    const std::string s = bSet ? formatUtcTime(llTime) : "";
    return s.empty() ? "none" : s;
}

void printJson(const FleetOptions& tOpt, const std::vector<FleetFile>& vFiles, const FleetCounts& t,
               const SiteOffer* ptOffer, const OfferCounts& tProgress)
{
    printf("{\"lines\": %" PRIu64 ", \"unreadable\": %" PRIu64 ", \"checks\": %" PRIu64 ", \"hosts\": %" PRIu64
           ", \"silent\": %" PRIu64 ", \"stale_hours\": %" PRIu64 ", \"no_report\": %" PRIu64
           ",\n \"first\": %s, \"last\": %s, \"clock\": %s,\n \"versions\": {",
           t.ullLines, t.ullUnreadable, t.ullChecks, t.ullHosts, t.ullSilent, tOpt.ullStaleHours, t.ullNoReport,
           jsonTime(t.bWindow, t.llFirst).c_str(), jsonTime(t.bWindow, t.llLast).c_str(),
           jsonTime(t.bClock, t.llClock).c_str());
    const char* pchSep = "";
    for (const auto& [sVersion, ullHosts] : t.mVersions) {
        printf("%s%s: %" PRIu64, pchSep, jsonQuoted(sVersion).c_str(), ullHosts);
        pchSep = ", ";
    }
    printf("},\n \"outcomes\": {");
    pchSep = "";
    for (const auto& [sOffer, mOutcomes] : t.mOutcomes) {
        printf("%s%s: {", pchSep, jsonQuoted(sOffer).c_str());
        const char* pchInner = "";
        for (const auto& [iOutcome, ullHosts] : mOutcomes) {
            printf("%s\"%s\": %" PRIu64, pchInner, outcomeText(iOutcome).c_str(), ullHosts);
            pchInner = ", ";
        }
        printf("}");
        pchSep = ", ";
    }
    printf("},\n \"files\": [");
    pchSep = "";
    for (const FleetFile& tFile : vFiles) {
        printf("%s{\"name\": %s, \"lines\": %" PRIu64 ", \"unreadable\": %" PRIu64 ", \"compressed\": %s, \"cut\": %s}",
               pchSep, jsonQuoted(tFile.sName).c_str(), tFile.ullLines, tFile.ullUnreadable,
               tFile.bCompressed ? "true" : "false", tFile.bCut ? "true" : "false");
        pchSep = ", ";
    }
    printf("]");
    if (ptOffer != nullptr) {
        if (ptOffer->bOffers)
            printf(",\n \"offer\": {\"version\": %s, \"phase\": %d", jsonQuoted(ptOffer->sVersion).c_str(),
                   ptOffer->iPhase);
        else
            printf(",\n \"offer\": {\"version\": null, \"phase\": null");
        printf(", \"eligible\": %" PRIu64 ", \"upgraded\": %" PRIu64 ", \"failed\": %" PRIu64
               ", \"pending\": %" PRIu64 "}",
               tProgress.ullEligible, tProgress.ullUpgraded, tProgress.ullFailed, tProgress.ullPending);
    }
    printf("}\n");
}

void printText(const FleetOptions& tOpt, const std::vector<FleetFile>& vFiles, const FleetCounts& t,
               const SiteOffer* ptOffer, const OfferCounts& tProgress)
{
    printf("logs:      %zu file%s, %" PRIu64 " lines, %" PRIu64 " unreadable\n", vFiles.size(),
           vFiles.size() == 1 ? "" : "s", t.ullLines, t.ullUnreadable);
    for (const FleetFile& tFile : vFiles)
        printf("  %s: %" PRIu64 " lines, %" PRIu64 " unreadable%s\n", shown(tFile.sName).c_str(), tFile.ullLines,
               tFile.ullUnreadable, tFile.bCut ? ", CUT SHORT (the compressed data ends early)" : "");
    printf("window:    %s to %s (check requests, UTC)\n", textTime(t.bWindow, t.llFirst).c_str(),
           textTime(t.bWindow, t.llLast).c_str());
    printf("hosts:     %" PRIu64 " seen in %" PRIu64 " check requests\n", t.ullHosts, t.ullChecks);
    printf("silent:    %" PRIu64 " (latest request over %" PRIu64 " h before %s, the logs' last time)\n", t.ullSilent,
           tOpt.ullStaleHours, textTime(t.bClock, t.llClock).c_str());
    printf("no report: %" PRIu64 " (first run, or a client that does not report its last run)\n", t.ullNoReport);
    printf("installed versions:\n");
    for (const auto& [sVersion, ullHosts] : t.mVersions)
        printf("  %-24s %8" PRIu64 "\n", shown(sVersion).c_str(), ullHosts);
    printf("last runs by offered version:\n");
    for (const auto& [sOffer, mOutcomes] : t.mOutcomes) {
        printf("  %s\n", shown(sOffer).c_str());
        for (const auto& [iOutcome, ullHosts] : mOutcomes)
            printf("    %-22s %8" PRIu64 "\n", outcomeText(iOutcome).c_str(), ullHosts);
    }
    if (ptOffer == nullptr)
        return;
    if (!ptOffer->bOffers) {
        printf("offer:     none (%s offers no update)\n", shown(tOpt.sSite).c_str());
        return;
    }
    printf("offer:     %s at %d %%: %" PRIu64 " eligible, %" PRIu64 " upgraded, %" PRIu64 " failed, %" PRIu64
           " pending\n",
           shown(ptOffer->sVersion).c_str(), ptOffer->iPhase, tProgress.ullEligible, tProgress.ullUpgraded,
           tProgress.ullFailed, tProgress.ullPending);
}
}  // namespace

int adminFleet(int argc, char** argv)
{
    FleetOptions tOpt;
    if (int iRet = parseFleetOptions(argc, argv, &tOpt))
        return iRet;
    SiteOffer tOffer;
    std::string sError;
    if (!tOpt.sSite.empty() && !readSiteOffer(tOpt.sSite, &tOffer, &sError))
        return adminError(sError);
    FleetTally tTally(tOpt.sPath);
    std::vector<FleetFile> vFiles(tOpt.vsLogs.size());
    for (size_t u = 0; u < tOpt.vsLogs.size(); ++u)
        if (!tTally.readFile(tOpt.vsLogs[u], &vFiles[u], &sError))
            return adminError(tOpt.vsLogs[u] + ": " + sError);
    const FleetCounts tCounts = tTally.counts(static_cast<std::int64_t>(tOpt.ullStaleHours) * kSecondsPerHour);
    const SiteOffer* ptOffer = tOpt.sSite.empty() ? nullptr : &tOffer;
    const OfferCounts tProgress = ptOffer != nullptr ? tTally.offerCounts(tOffer) : OfferCounts{};
    if (tOpt.bJson)
        printJson(tOpt, vFiles, tCounts, ptOffer, tProgress);
    else
        printText(tOpt, vFiles, tCounts, ptOffer, tProgress);
    return kAdminOk;
}
