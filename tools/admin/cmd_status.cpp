// rovozizi-admin status: what the last update run of each group said, read back from the run
// log (and the rotated log beside it), with the version the configuration records.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "admin.h"
#include "build_settings.h"
#include "confrw.h"
#include "decimal.h"

const char kAdminStatusUsage[] =
    "  rovozizi-admin status [--log FILE] [--conf FILE] [--json] [GROUP]\n"
    "                                             the last run of each group (or of GROUP): when,\n"
    "                                             its exit status and reason, the recorded version\n"
    "                                             and the last installation; exit 0 all ended 0,\n"
    "                                             1 one did not, 3 no run found\n";

namespace {
constexpr int kStatusUnknown = 3;

// The run's first and last lines, as the update run writes them after the "[file:line:function]"
// head; the lock-busy reason marks runs that did nothing.
const char kStartMark[] = "]start to update: ";
const char kEndMark[] = "]run ended: status ";
const char kLockBusyReason[] = "another run holds the lock";
const char kInstalledReason[] = "installed";
constexpr size_t kTimeChars = 19;  // "YYYY-MM-DD hh:mm:ss"

struct RunEnd {
    std::string sStarted;  // "" when the run's first line was not found
    std::string sEnded;
    int iStatus = -1;
    std::string sReason;
};

struct GroupState {
    std::vector<std::string> vsOpenStarts;  // start times of runs not ended yet, oldest first
    bool bHasRun = false;
    RunEnd tLast;
    std::string sLastInstalled;
};

struct StatusOptions {
    std::string sLog = ROVOZIZI_LOG_FILE;
    std::string sConf = ROVOZIZI_CONF_FILE;
    bool bJson = false;
    std::string sGroup;  // "" for every group
    std::string sConfText;  // the deciphered configuration, read once; "" when unreadable
};

std::string lineTime(const std::string& sLine)
{
    return sLine.size() >= kTimeChars ? sLine.substr(0, kTimeChars) : "";
}

// "N: GROUP: REASON" after the end mark; the reasons hold no ": ", so the last one splits.
bool parseEnd(const std::string& sRest, int* piStatus, std::string* psGroup, std::string* psReason)
{
    size_t uColon = sRest.find(": ");
    size_t uLast = sRest.rfind(": ");
    if (uColon == std::string::npos || uLast == uColon || uColon == 0 || uColon > 3)
        return false;
    std::uint64_t ullStatus = 0;
    if (!parseDecimal(sRest.data(), uColon, 999, &ullStatus))
        return false;
    *piStatus = static_cast<int>(ullStatus);
    *psGroup = sRest.substr(uColon + 2, uLast - uColon - 2);
    *psReason = sRest.substr(uLast + 2);
    return true;
}

// A lock-busy run starts after the run holding the lock and ends at once: it takes the newest
// open start. Any other run of the group holds the lock, so it is the oldest one still open.
void noteEnd(GroupState& tState, const std::string& sTime, int iStatus, const std::string& sReason)
{
    std::string sStarted;
    if (!tState.vsOpenStarts.empty()) {
        const bool bBusy = sReason == kLockBusyReason;
        auto it = bBusy ? tState.vsOpenStarts.end() - 1 : tState.vsOpenStarts.begin();
        sStarted = *it;
        tState.vsOpenStarts.erase(it);
    }
    if (sReason == kLockBusyReason)
        return;
    tState.bHasRun = true;
    tState.tLast = RunEnd{sStarted, sTime, iStatus, sReason};
    if (iStatus == 0 && sReason == kInstalledReason)
        tState.sLastInstalled = sTime;
}

// Reads one log into the groups' states. false when the file exists but cannot be read.
bool readLog(const std::string& sPath, std::map<std::string, GroupState>* pmStates, bool* pbFound)
{
    std::ifstream tIn(sPath, std::ios::binary);
    if (!tIn)
        return true;
    *pbFound = true;
    std::string sLine;
    while (std::getline(tIn, sLine)) {
        size_t uAt = sLine.find(kStartMark);
        if (uAt != std::string::npos) {
            (*pmStates)[sLine.substr(uAt + sizeof(kStartMark) - 1)].vsOpenStarts.push_back(lineTime(sLine));
            continue;
        }
        uAt = sLine.find(kEndMark);
        int iStatus = 0;
        std::string sGroup, sReason;
        if (uAt != std::string::npos &&
            parseEnd(sLine.substr(uAt + sizeof(kEndMark) - 1), &iStatus, &sGroup, &sReason))
            noteEnd((*pmStates)[sGroup], lineTime(sLine), iStatus, sReason);
    }
    return !tIn.bad();
}

// The version the configuration text records for the group, or "" when the text could not be
// read (sConfText empty) or holds none.
std::string recordedVersion(const std::string& sConfText, const std::string& sGroup)
{
    std::string sValue;
    if (sConfText.empty() || readStrConfStrFromStrNoCom(sConfText, sGroup.c_str(), "InstallVersion", &sValue) != 0)
        return "";
    return sValue;
}

std::string jsonString(const std::string& s)
{
    std::string sOut = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            sOut += '\\';
            sOut += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char szEsc[8];
            snprintf(szEsc, sizeof(szEsc), "\\u%04x", c);
            sOut += szEsc;
        } else {
            sOut += static_cast<char>(c);
        }
    }
    return sOut + "\"";
}

std::string jsonOrNull(const std::string& s)
{
    return s.empty() ? "null" : jsonString(s);
}

void printJson(const std::vector<std::pair<std::string, const GroupState*>>& vGroups, const StatusOptions& tOpt)
{
    printf("[");
    const char* pchSep = "";
    for (const auto& [sGroup, pState] : vGroups) {
        const bool bRun = pState && pState->bHasRun;
        printf("%s\n  {\"group\": %s, \"started\": %s, \"ended\": %s, \"status\": %s, \"reason\": %s, "
               "\"version\": %s, \"last_installed\": %s}",
               pchSep, jsonString(sGroup).c_str(), jsonOrNull(bRun ? pState->tLast.sStarted : "").c_str(),
               jsonOrNull(bRun ? pState->tLast.sEnded : "").c_str(),
               bRun ? std::to_string(pState->tLast.iStatus).c_str() : "null",
               jsonOrNull(bRun ? pState->tLast.sReason : "").c_str(),
               jsonOrNull(recordedVersion(tOpt.sConfText, sGroup)).c_str(),
               jsonOrNull(pState ? pState->sLastInstalled : "").c_str());
        pchSep = ",";
    }
    printf("\n]\n");
}

void printText(const std::vector<std::pair<std::string, const GroupState*>>& vGroups, const StatusOptions& tOpt)
{
    for (const auto& [sGroup, pState] : vGroups) {
        printf("%s\n", sGroup.c_str());
        if (pState && pState->bHasRun) {
            const RunEnd& t = pState->tLast;
            printf("  last run:          %s to %s, status %d: %s\n",
                   t.sStarted.empty() ? "?" : t.sStarted.c_str(), t.sEnded.c_str(), t.iStatus, t.sReason.c_str());
        } else {
            printf("  last run:          none found in %s or %s.1\n", tOpt.sLog.c_str(), tOpt.sLog.c_str());
        }
        const std::string sVersion = recordedVersion(tOpt.sConfText, sGroup);
        printf("  recorded version:  %s\n", sVersion.empty() ? "(cannot be read)" : sVersion.c_str());
        const bool bInstalled = pState && !pState->sLastInstalled.empty();
        printf("  last installation: %s\n", bInstalled ? pState->sLastInstalled.c_str() : "none found");
    }
}

int parseStatusOptions(int argc, char** argv, StatusOptions* pOpt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        if (sArg == "--json") {
            pOpt->bJson = true;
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
    std::map<std::string, GroupState> mStates;
    bool bFound = false;
    if (!readLog(tOpt.sLog + ".1", &mStates, &bFound) || !readLog(tOpt.sLog, &mStates, &bFound))
        return adminError(tOpt.sLog + ": cannot be read");

    if (readTeaConfFile(tOpt.sConf.c_str(), &tOpt.sConfText) != 0)
        tOpt.sConfText.clear();
    std::vector<std::pair<std::string, const GroupState*>> vGroups;
    if (!tOpt.sGroup.empty()) {
        auto it = mStates.find(tOpt.sGroup);
        vGroups.emplace_back(tOpt.sGroup, it == mStates.end() ? nullptr : &it->second);
    } else {
        // "-" stands for the missing group of a run started without one: not a group.
        for (const auto& [sGroup, tState] : mStates)
            if (tState.bHasRun && sGroup != "-")
                vGroups.emplace_back(sGroup, &tState);
    }
    if (tOpt.bJson)
        printJson(vGroups, tOpt);
    else if (vGroups.empty())
        printf("no update run found in %s or %s.1%s\n", tOpt.sLog.c_str(), tOpt.sLog.c_str(),
               bFound ? "" : " (neither exists)");
    else
        printText(vGroups, tOpt);

    int iStatus = vGroups.empty() ? kStatusUnknown : kAdminOk;
    for (const auto& [sGroup, pState] : vGroups) {
        if (!pState || !pState->bHasRun)
            iStatus = iStatus == kAdminFail ? kAdminFail : kStatusUnknown;
        else if (pState->tLast.iStatus != 0)
            iStatus = kAdminFail;
    }
    return iStatus;
}
