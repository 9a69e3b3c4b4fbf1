#include "execall.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "decimal.h"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;

// While the leader runs, how long one wait for output may last before its exit is checked
// again: the latency of noticing a leader whose pipe is held by a process it left behind.
constexpr int kTickMs = 50;
// Interval of the orphan scans while the command is being stopped.
constexpr int kScanMs = 100;
// Scans after the KILL (kScanMs apart): bounds the wait for killed processes to go.
constexpr int kKillRounds = 50;
constexpr size_t kChunkBytes = 65536;
constexpr size_t kDefaultPipeBytes = 65536;

// Keeps up to uRoom bytes of a stream in pchBuf and discards the rest.
class OutputSink {
public:
    OutputSink(char* pchBuf, size_t uRoom) : m_pchBuf(pchBuf), m_uRoom(uRoom) {}
    void take(const char* pch, size_t uLen)
    {
        size_t uCopy = uLen < m_uRoom - m_uUsed ? uLen : m_uRoom - m_uUsed;
        if (uCopy > 0) {
            memcpy(m_pchBuf + m_uUsed, pch, uCopy);
            m_uUsed += uCopy;
        }
    }
private:
    char* m_pchBuf;
    size_t m_uRoom;
    size_t m_uUsed = 0;
};

size_t roomOf(char* pchBuf, int iLen)
{
    return (pchBuf != nullptr && iLen > 1) ? static_cast<size_t>(iLen - 1) : 0;
}

void clearBuffer(char* pchBuf, int iLen)
{
    if (pchBuf != nullptr && iLen > 0)
        memset(pchBuf, 0, static_cast<size_t>(iLen));
}

class UniqueFd {
public:
    explicit UniqueFd(int iFd = -1) : m_iFd(iFd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_iFd; }
    int release()
    {
        int iFd = m_iFd;
        m_iFd = -1;
        return iFd;
    }
    void reset(int iFd = -1)
    {
        if (m_iFd >= 0)
            close(m_iFd);
        m_iFd = iFd;
    }
private:
    int m_iFd;
};

// A descriptor at 0..2 would be closed or overwritten by the child's own redirections, and
// dup2 onto itself would keep its close-on-exec flag: keep the pipe's ends above them.
bool liftAboveStdio(UniqueFd& tFd)
{
    if (tFd.get() > 2)
        return true;
    int iNew = fcntl(tFd.get(), F_DUPFD_CLOEXEC, 3);
    if (iNew < 0)
        return false;
    tFd.reset(iNew);
    return true;
}

int msUntil(Clock::time_point tEnd)
{
    auto iMs = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
    if (iMs <= 0)
        return 0;
    return iMs > 1000000 ? 1000000 : static_cast<int>(iMs);
}

void sleepMs(int iMs)
{
    // An interrupted sleep just ends early: every caller loops on a clock.
    poll(nullptr, 0, iMs);
}

// The read end of the command's output pipe, non-blocking.
class OutputPipe {
public:
    OutputPipe(int iFd, OutputSink& tSink) : m_tFd(iFd), m_tSink(tSink)
    {
        int iFlags = fcntl(iFd, F_GETFL);
        if (iFlags >= 0)
            fcntl(iFd, F_SETFL, iFlags | O_NONBLOCK);
    }

    // Waits up to iMs for output and takes one chunk of it. Once the pipe is at its end
    // (every writer gone) it just sleeps.
    void waitAndRead(int iMs)
    {
        if (m_bEnded) {
            sleepMs(iMs);
            return;
        }
        pollfd tPoll = {m_tFd.get(), POLLIN, 0};
        if (poll(&tPoll, 1, iMs) > 0)
            readOnce();
    }

    // Takes output for iMs, however much comes.
    void readFor(int iMs)
    {
        Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(iMs);
        for (int iLeft = iMs; iLeft > 0; iLeft = msUntil(tEnd))
            waitAndRead(iLeft);
    }

    // Takes what the pipe holds now, up to its capacity, without waiting for more: a writer
    // that lives on could otherwise keep the caller here for ever.
    void drainNow()
    {
        int iCapacity = fcntl(m_tFd.get(), F_GETPIPE_SZ);
        size_t uLeft = iCapacity > 0 ? static_cast<size_t>(iCapacity) : kDefaultPipeBytes;
        while (!m_bEnded && uLeft > 0) {
            size_t uGot = readOnce(uLeft);
            if (uGot == 0)
                break;
            uLeft -= uGot;
        }
    }

private:
    // Returns the bytes read (0: none there now, or the end).
    size_t readOnce(size_t uMax = kChunkBytes)
    {
        for (int iTry = 0; iTry < 100; ++iTry) {
            ssize_t iGot = read(m_tFd.get(), m_aChunk, std::min(uMax, sizeof(m_aChunk)));
            if (iGot > 0) {
                m_tSink.take(m_aChunk, static_cast<size_t>(iGot));
                return static_cast<size_t>(iGot);
            }
            if (iGot < 0 && errno == EINTR)
                continue;
            if (iGot == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                m_bEnded = true;
            return 0;
        }
        return 0;
    }

    UniqueFd m_tFd;
    OutputSink& m_tSink;
    bool m_bEnded = false;
    char m_aChunk[kChunkBytes];
};

// True once pid has ended (or can no longer be waited for); it stays unreaped.
bool hasEnded(pid_t iPid)
{
    siginfo_t tInfo;
    memset(&tInfo, 0, sizeof(tInfo));
    if (waitid(P_PID, static_cast<id_t>(iPid), &tInfo, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return tInfo.si_pid == iPid;
}

// Reaps pid, which has ended. Returns false when its status cannot be had.
bool reap(pid_t iPid, int* piStatus)
{
    for (int iTry = 0; iTry < 100; ++iTry) {
        pid_t iGot = waitpid(iPid, piStatus, 0);
        if (iGot == iPid)
            return true;
        if (iGot < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Waits, reading the output, until the leader has ended or tDeadline (when not null) has
// passed. Returns whether the leader ended.
bool readUntilEnded(pid_t iPid, OutputPipe& tPipe, const Clock::time_point* pDeadline)
{
    int iBackoffMs = 1;
    for (;;) {
        if (hasEnded(iPid))
            return true;
        int iWaitMs = kTickMs;
        if (pDeadline != nullptr) {
            int iLeft = msUntil(*pDeadline);
            if (iLeft == 0)
                return false;
            iWaitMs = std::min(iWaitMs, iLeft);
        }
        // Most commands are short and end a moment after their pipe does: look often at
        // first, then once a tick.
        tPipe.waitAndRead(std::min(iWaitMs, iBackoffMs));
        iBackoffMs = std::min(iBackoffMs * 2, kTickMs);
    }
}

// One line of /proc/PID/stat, the fields used here.
struct ProcInfo {
    pid_t iPid = 0;
    pid_t iPpid = 0;
    pid_t iPgrp = 0;
    char cState = '?';
    unsigned long long uStartTicks = 0;
};

// Reads a decimal number at pch (before pchEnd) into *puValue, then skips one blank.
bool parseField(const char*& pch, const char* pchEnd, unsigned long long* puValue)
{
    const char* pchDigits = pch;
    while (pch < pchEnd && *pch >= '0' && *pch <= '9')
        ++pch;
    std::uint64_t ullValue = 0;
    if (!parseDecimal(pchDigits, static_cast<size_t>(pch - pchDigits), UINT64_MAX, &ullValue))
        return false;
    if (pch < pchEnd && *pch == ' ')
        ++pch;
    *puValue = ullValue;
    return true;
}

bool skipField(const char*& pch, const char* pchEnd)
{
    while (pch < pchEnd && *pch != ' ')
        ++pch;
    if (pch == pchEnd)
        return false;
    ++pch;
    return true;
}

bool fitsPid(unsigned long long uValue)
{
    return uValue <= 0x7fffffffULL;
}

bool readProcInfo(pid_t iPid, ProcInfo* pInfo)
{
    char szPath[32];
    snprintf(szPath, sizeof(szPath), "/proc/%d/stat", static_cast<int>(iPid));
    UniqueFd tFd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (tFd.get() < 0)
        return false;
    char aLine[1024];
    ssize_t iLen = -1;
    for (int iTry = 0; iTry < 100; ++iTry) {
        iLen = read(tFd.get(), aLine, sizeof(aLine));
        if (iLen >= 0 || errno != EINTR)
            break;
    }
    if (iLen <= 0)
        return false;
    // The command name may hold blanks and ')': the fields start after the last ')'.
    const char* pchEnd = aLine + iLen;
    const char* pch = pchEnd;
    while (pch > aLine && pch[-1] != ')')
        --pch;
    if (pch == aLine || pchEnd - pch < 4 || pch[0] != ' ')
        return false;
    pInfo->iPid = iPid;
    pInfo->cState = pch[1];
    pch += 3;
    unsigned long long uPpid = 0, uPgrp = 0, uStart = 0;
    if (!parseField(pch, pchEnd, &uPpid) || !parseField(pch, pchEnd, &uPgrp))
        return false;
    // From field 6 (session) to field 21 (itrealvalue); some of them may be negative.
    for (int iField = 6; iField <= 21; ++iField)
        if (!skipField(pch, pchEnd))
            return false;
    if (!parseField(pch, pchEnd, &uStart) || !fitsPid(uPpid) || !fitsPid(uPgrp))
        return false;
    pInfo->iPpid = static_cast<pid_t>(uPpid);
    pInfo->iPgrp = static_cast<pid_t>(uPgrp);
    pInfo->uStartTicks = uStart;
    return true;
}

// Every process visible in /proc. A process that ends while it is read is left out.
std::vector<ProcInfo> listProcs()
{
    std::vector<ProcInfo> vInfo;
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr)
        return vInfo;
    while (const dirent* pEntry = readdir(pDir)) {
        unsigned long long uPid = 0;
        const char* pch = pEntry->d_name;
        const char* pchEnd = pch + strlen(pch);
        ProcInfo tInfo;
        if (parseField(pch, pchEnd, &uPid) && pch == pchEnd && fitsPid(uPid) && uPid > 0 &&
            readProcInfo(static_cast<pid_t>(uPid), &tInfo))
            vInfo.push_back(tInfo);
    }
    closedir(pDir);
    return vInfo;
}

std::vector<pid_t> childrenOfSelf()
{
    std::vector<pid_t> vChildren;
    pid_t iSelf = getpid();
    for (const ProcInfo& tInfo : listProcs())
        if (tInfo.iPpid == iSelf)
            vChildren.push_back(tInfo.iPid);
    return vChildren;
}

bool contains(const std::vector<pid_t>& v, pid_t iPid)
{
    return std::find(v.begin(), v.end(), iPid) != v.end();
}

// Makes the caller a child subreaper for its lifetime, then puts the setting back.
class SubreaperScope {
public:
    SubreaperScope()
    {
        if (prctl(PR_GET_CHILD_SUBREAPER, &m_iBefore, 0, 0, 0) != 0)
            m_iBefore = 0;
        if (m_iBefore == 0)
            m_bChanged = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    }
    ~SubreaperScope()
    {
        if (m_bChanged)
            prctl(PR_SET_CHILD_SUBREAPER, m_iBefore, 0, 0, 0);
    }
    SubreaperScope(const SubreaperScope&) = delete;
    SubreaperScope& operator=(const SubreaperScope&) = delete;
private:
    int m_iBefore = 0;
    bool m_bChanged = false;
};

// Stops a command whose time ran out: its process group and the orphans it left to the caller.
class Stopper {
public:
    Stopper(pid_t iLeader, const std::vector<pid_t>& vBefore)
        : m_iLeader(iLeader), m_iSelf(getpid()), m_vBefore(vBefore)
    {
        ProcInfo tLeader;
        if (readProcInfo(iLeader, &tLeader))
            m_uLeaderStart = tLeader.uStartTicks;
    }

    void stop(OutputPipe& tPipe, int iGraceSec)
    {
        signalAll(SIGTERM);
        Clock::time_point tGraceEnd = Clock::now() + std::chrono::seconds(iGraceSec);
        bool bGone = scan(SIGTERM);
        // Gone twice in a row: a scan that began after every known process had ended sees
        // every child they left (they are handed over before their parent becomes a zombie).
        bool bGoneBefore = false;
        for (int iLeft = msUntil(tGraceEnd); iLeft > 0 && !(bGone && bGoneBefore);
             iLeft = msUntil(tGraceEnd)) {
            tPipe.readFor(std::min(iLeft, kScanMs));
            reapEnded();
            bGoneBefore = bGone;
            bGone = scan(SIGTERM);
        }

        signalAll(SIGKILL);
        bGone = bGoneBefore = false;
        for (int iRound = 0; iRound < kKillRounds; ++iRound) {
            reapEnded();
            bGoneBefore = bGone;
            bGone = scan(SIGKILL);
            if (bGone && bGoneBefore)
                break;
            tPipe.readFor(kScanMs);
        }
        reapEnded();
    }

private:
    void signalAll(int iSig)
    {
        kill(-m_iLeader, iSig);
        for (pid_t iPid : m_vOrphans)
            kill(iPid, iSig);
        if (iSig == SIGTERM) {
            // A stopped process would hold the TERM until someone continued it.
            kill(-m_iLeader, SIGCONT);
            for (pid_t iPid : m_vOrphans)
                kill(iPid, SIGCONT);
        }
    }

    // Sends iSig to orphans not seen before. Returns true when no process of the group is
    // running (the unreaped leader stays as a zombie) and every orphan signalled was reaped.
    bool scan(int iSig)
    {
        bool bGroupRuns = false;
        for (const ProcInfo& tInfo : listProcs()) {
            bool bDead = tInfo.cState == 'Z' || tInfo.cState == 'X';
            if (tInfo.iPgrp == m_iLeader && !bDead)
                bGroupRuns = true;
            if (tInfo.iPpid != m_iSelf || tInfo.iPid == m_iLeader || tInfo.uStartTicks < m_uLeaderStart ||
                contains(m_vBefore, tInfo.iPid) || contains(m_vOrphans, tInfo.iPid))
                continue;
            // Our own unreaped child: its pid cannot have been reused, signalling it is safe.
            m_vOrphans.push_back(tInfo.iPid);
            kill(tInfo.iPid, iSig);
            if (iSig == SIGTERM)
                kill(tInfo.iPid, SIGCONT);
        }
        return !bGroupRuns && m_vOrphans.empty();
    }

    void reapEnded()
    {
        std::vector<pid_t> vLeft;
        for (pid_t iPid : m_vOrphans) {
            int iStatus = 0;
            pid_t iGot = -1;
            for (int iTry = 0; iTry < 100; ++iTry) {
                iGot = waitpid(iPid, &iStatus, WNOHANG);
                if (iGot >= 0 || errno != EINTR)
                    break;
            }
            if (iGot == 0)
                vLeft.push_back(iPid);
        }
        m_vOrphans.swap(vLeft);
    }

    pid_t m_iLeader;
    pid_t m_iSelf;
    const std::vector<pid_t>& m_vBefore;
    unsigned long long m_uLeaderStart = 0;
    std::vector<pid_t> m_vOrphans;  // signalled, not yet reaped
};

class SpawnActions {
public:
    SpawnActions() { m_bOk = posix_spawn_file_actions_init(&m_tActions) == 0; }
    ~SpawnActions()
    {
        if (m_bOk)
            posix_spawn_file_actions_destroy(&m_tActions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t m_tActions;
    bool m_bOk;
};

class SpawnAttr {
public:
    SpawnAttr() { m_bOk = posix_spawnattr_init(&m_tAttr) == 0; }
    ~SpawnAttr()
    {
        if (m_bOk)
            posix_spawnattr_destroy(&m_tAttr);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t m_tAttr;
    bool m_bOk;
};

// How a command is started.
enum class SpawnKind {
    kShell,     // exeopen2: as popen starts it, only standard output into the pipe
    kIsolated,  // exeArgvBounded: own process group, stdin /dev/null, both outputs, signals reset
};

// Starts argv with its output into a new pipe. Returns the pid and sets *piReadFd, or -1.
pid_t spawnWithPipe(const char* pchPath, char* const* ppArgv, SpawnKind eKind, int* piReadFd)
{
    int aPipe[2];
    if (pipe2(aPipe, O_CLOEXEC) != 0)
        return -1;
    UniqueFd tRead(aPipe[0]);
    UniqueFd tWrite(aPipe[1]);
    if (!liftAboveStdio(tRead) || !liftAboveStdio(tWrite))
        return -1;

    SpawnActions tActions;
    SpawnAttr tAttr;
    if (!tActions.m_bOk || !tAttr.m_bOk)
        return -1;
    posix_spawn_file_actions_t* pActions = &tActions.m_tActions;
    if (posix_spawn_file_actions_adddup2(pActions, tWrite.get(), 1) != 0)
        return -1;
    pid_t iPid = -1;
    int iSpawn;
    if (eKind == SpawnKind::kShell) {
        iSpawn = posix_spawn(&iPid, pchPath, pActions, nullptr, ppArgv, environ);
    } else {
        if (posix_spawn_file_actions_adddup2(pActions, tWrite.get(), 2) != 0 ||
            posix_spawn_file_actions_addopen(pActions, 0, "/dev/null", O_RDONLY, 0) != 0)
            return -1;
        sigset_t tNoSignals, tDefaults;
        sigemptyset(&tNoSignals);
        sigemptyset(&tDefaults);
        sigaddset(&tDefaults, SIGTERM);
        sigaddset(&tDefaults, SIGPIPE);
        if (posix_spawnattr_setflags(&tAttr.m_tAttr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) != 0 ||
            posix_spawnattr_setpgroup(&tAttr.m_tAttr, 0) != 0 ||
            posix_spawnattr_setsigmask(&tAttr.m_tAttr, &tNoSignals) != 0 ||
            posix_spawnattr_setsigdefault(&tAttr.m_tAttr, &tDefaults) != 0)
            return -1;
        iSpawn = posix_spawnp(&iPid, pchPath, pActions, &tAttr.m_tAttr, ppArgv, environ);
    }
    if (iSpawn != 0)
        return -1;
    *piReadFd = tRead.release();
    return iPid;
}

// Encodes a wait status the way the calls return it.
int statusToResult(int iStatus, ExecOutcome* pOutcome)
{
    if (WIFEXITED(iStatus)) {
        pOutcome->iExitStatus = WEXITSTATUS(iStatus);
        return pOutcome->iExitStatus;
    }
    if (WIFSIGNALED(iStatus)) {
        pOutcome->iSignal = WTERMSIG(iStatus);
        return 128 + pOutcome->iSignal;
    }
    return -1;
}
}  // namespace

int exeopen2(const char* pchCmd, char* pchResBuff, int iLenResBuff, bool bRead)
{
    clearBuffer(pchResBuff, iLenResBuff);
    if (pchCmd == nullptr || strlen(pchCmd) > static_cast<size_t>(kExeCmdMaxChars))
        return -1;
    char szTmp[512];
    snprintf(szTmp, sizeof(szTmp), "%s 2>&1", pchCmd);
    char szSh[] = "sh";
    char szDashC[] = "-c";
    char* aArgv[] = {szSh, szDashC, szTmp, nullptr};

    int iReadFd = -1;
    pid_t iPid = spawnWithPipe("/bin/sh", aArgv, SpawnKind::kShell, &iReadFd);
    if (iPid < 0)
        return 0;
    OutputSink tSink(pchResBuff, bRead ? roomOf(pchResBuff, iLenResBuff) : 0);
    OutputPipe tPipe(iReadFd, tSink);
    readUntilEnded(iPid, tPipe, nullptr);
    tPipe.drainNow();
    int iStatus = 0;
    reap(iPid, &iStatus);
    return 0;
}

int exeopen(const char* Cmd, char* pchExeCallResBuff, bool bRead)
{
    return exeopen2(Cmd, pchExeCallResBuff, kExeOpenBufBytes, bRead);
}

int exeArgvBounded(const std::vector<std::string>& vsArgv, const ExecLimits& tLimits,
                   char* pchResBuff, int iLenResBuff, ExecOutcome* pOutcome)
{
    ExecOutcome tLocal;
    ExecOutcome& tOut = pOutcome != nullptr ? *pOutcome : tLocal;
    tOut = ExecOutcome();
    clearBuffer(pchResBuff, iLenResBuff);
    if (vsArgv.empty())
        return -1;
    std::vector<char*> vArgv;
    for (const auto& s : vsArgv)
        vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);

    const bool bLimited = tLimits.iTimeoutSec > 0;
    std::vector<pid_t> vChildrenBefore;
    std::optional<SubreaperScope> oSubreaper;
    if (bLimited) {
        vChildrenBefore = childrenOfSelf();
        oSubreaper.emplace();
    }
    Clock::time_point tDeadline = Clock::now() + std::chrono::seconds(tLimits.iTimeoutSec);

    int iReadFd = -1;
    pid_t iPid = spawnWithPipe(vArgv[0], vArgv.data(), SpawnKind::kIsolated, &iReadFd);
    if (iPid < 0)
        return -1;
    tOut.bStarted = true;
    tOut.iPid = iPid;

    OutputSink tSink(pchResBuff, roomOf(pchResBuff, iLenResBuff));
    OutputPipe tPipe(iReadFd, tSink);
    bool bEnded = readUntilEnded(iPid, tPipe, bLimited ? &tDeadline : nullptr);
    if (!bEnded) {
        tOut.bTimedOut = true;
        Stopper tStopper(iPid, vChildrenBefore);
        tStopper.stop(tPipe, std::max(tLimits.iGraceSec, 0));
        bEnded = hasEnded(iPid);
    }
    tPipe.drainNow();
    if (!bEnded) {
        tOut.iSignal = SIGKILL;
        return 128 + SIGKILL;
    }
    int iStatus = 0;
    if (!reap(iPid, &iStatus))
        return -1;
    return statusToResult(iStatus, &tOut);
}

int exeArgv(const std::vector<std::string>& vsArgv, char* pchResBuff, int iLenResBuff)
{
    return exeArgvBounded(vsArgv, ExecLimits(), pchResBuff, iLenResBuff, nullptr);
}
