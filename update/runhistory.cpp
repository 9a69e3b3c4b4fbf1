#include "runhistory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runlog.h"
#include "runoutcome.h"

namespace {
struct FileCloser {
    void operator()(FILE* pFile) const { fclose(pFile); }
};
}  // namespace

cRunHistory::eRead cRunHistory::readLog(const std::string& sPath)
{
    std::unique_ptr<FILE, FileCloser> pFile(fopen(sPath.c_str(), "rbe"));
    if (!pFile)
        return errno == ENOENT ? kAbsent : kUnreadable;
    char* pchLine = nullptr;
    size_t uRoom = 0;
    ssize_t iLen;
    while ((iLen = getline(&pchLine, &uRoom, pFile.get())) >= 0) {
        std::string sLine(pchLine, static_cast<size_t>(iLen));
        if (!sLine.empty() && sLine.back() == '\n')
            sLine.pop_back();
        addLine(sLine);
    }
    free(pchLine);
    return ferror(pFile.get()) ? kUnreadable : kRead;
}

void cRunHistory::addLine(const std::string& sLine)
{
    std::string sTime, sMessage;
    if (!splitRunLogLine(sLine, &sTime, &sMessage))
        return;
    const size_t uStart = strlen(kRunStartPrefix);
    if (sMessage.compare(0, uStart, kRunStartPrefix) == 0)
        noteStart(sMessage.substr(uStart), sTime);
    else
        noteEnd(sTime, sMessage);
}

void cRunHistory::noteStart(const std::string& sGroup, const std::string& sTime)
{
    m_mGroups[sGroup].vsOpen.push_back(sTime);
}

void cRunHistory::noteEnd(const std::string& sTime, const std::string& sMessage)
{
    RunEnded tEnded;
    if (!parseRunEnded(sMessage, &tEnded))
        return;
    GroupState& tState = m_mGroups[tEnded.sGroup];
    RunRecord tRun{"", sTime, tEnded.iStatus, tEnded.sReason};
    if (!tState.vsOpen.empty()) {
        tRun.sStarted = tState.vsOpen.back();
        tState.vsOpen.pop_back();
    }
    if (tEnded.sReason == runOutcomeInfo(eRunOutcome::kLockBusy).pchReason)
        return;
    // The starts still open below this run were killed: no later closing line is theirs, and
    // a start that stays open from here on came after this run.
    tState.vsOpen.clear();
    tState.bClosedRun = true;
    tState.tClosed = tRun;
    if (tEnded.iStatus == 0 && tEnded.sReason == runOutcomeInfo(eRunOutcome::kInstalled).pchReason)
        tState.sLastInstalled = sTime;
}

std::map<std::string, GroupRuns> cRunHistory::groups() const
{
    std::map<std::string, GroupRuns> mOut;
    for (const auto& [sGroup, tState] : m_mGroups) {
        GroupRuns tRuns;
        tRuns.sLastInstalled = tState.sLastInstalled;
        if (!tState.vsOpen.empty())
            tRuns.tLast.sStarted = tState.vsOpen.back();
        else if (tState.bClosedRun)
            tRuns.tLast = tState.tClosed;
        else
            continue;
        mOut.emplace(sGroup, tRuns);
    }
    return mOut;
}
