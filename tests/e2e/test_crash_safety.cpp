// Write-backs and whole runs killed with SIGKILL at many points, and downloads onto a full
// disk: the configuration is always exactly the old or the new one, and the next run recovers.
// Every kill is checked wherever it landed; a window that a busy machine made every planned
// kill miss gets more kills aimed at it, a bounded number, before the test says it was missed.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "confrw.h"
#include "fdio.h"
#include "tempdir.h"
#include "testbytes.h"
#include "testdigest.h"
#include "update_fixture.h"

namespace {
int64_t nowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A sleep overshoots by tens of microseconds, and a write-back lasts only milliseconds, so
// the last stretch before a kill is spun.
void waitUntil(int64_t llUs)
{
    int64_t llLeft = llUs - nowUs();
    if (llLeft > 1000)
        usleep(static_cast<useconds_t>(llLeft - 500));
    while (nowUs() < llUs) {
    }
}

bool waitReadable(int iFd, int iMs)
{
    struct pollfd tPoll = {iFd, POLLIN, 0};
    return poll(&tPoll, 1, iMs) == 1;
}

// The processes of a session, read from /proc (field 6 of /proc/PID/stat, after the
// command name in parentheses).
std::vector<pid_t> sessionMembers(pid_t iSession)
{
    std::vector<pid_t> vMembers;
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr)
        return vMembers;
    while (struct dirent* pEntry = readdir(pDir)) {
        char* pchEnd = nullptr;
        long lPid = strtol(pEntry->d_name, &pchEnd, 10);
        if (lPid <= 0 || *pchEnd != '\0')
            continue;
        std::string sStat;
        {
            cFdGuard tFd(open(("/proc/" + std::string(pEntry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
            char aBuf[1024];
            ssize_t r = tFd.get() >= 0 ? read(tFd.get(), aBuf, sizeof(aBuf) - 1) : -1;
            if (r <= 0)
                continue;
            sStat.assign(aBuf, static_cast<size_t>(r));
        }
        size_t uParen = sStat.rfind(')');
        int iPpid = 0, iPgrp = 0, iSid = 0;
        char cState = 0;
        if (uParen != std::string::npos &&
            sscanf(sStat.c_str() + uParen + 1, " %c %d %d %d", &cState, &iPpid, &iPgrp, &iSid) == 4 &&
            iSid == iSession)
            vMembers.push_back(static_cast<pid_t>(lPid));
    }
    closedir(pDir);
    return vMembers;
}

// A forked child in a session of its own, so that killing the session also ends everything
// the child started (bash, tar, up.sh, sleep), even the installation command, which the run
// puts in a process group of its own. This process becomes a child subreaper: the orphans of
// a killed child are handed to it, so it can reap them all and be sure that none is left.
class ChildGroup {
public:
    explicit ChildGroup(const std::function<int()>& fBody)
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Output still buffered would be printed again by a child that flushes it.
        fflush(stdout);
        m_pid = fork();
        if (m_pid == 0) {
            setsid();
            _exit(fBody());
        }
        // Until the child has called setsid, it is not yet a session of its own.
        for (int i = 0; m_pid > 0 && i < 5000 && getsid(m_pid) != m_pid; ++i)
            usleep(200);
    }
    ~ChildGroup() { killAll(); }
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    bool ok() const { return m_pid > 0 && getsid(m_pid) == m_pid; }

    // True once the child itself has ended, with its wait status; waits at most iMs.
    bool waitExit(int iMs, int* piStatus)
    {
        const int64_t llEnd = nowUs() + iMs * 1000LL;
        while (!m_bReaped && m_pid > 0) {
            if (waitpid(m_pid, &m_iStatus, WNOHANG) == m_pid)
                m_bReaped = true;
            else if (nowUs() >= llEnd)
                return false;
            else
                usleep(200);
        }
        *piStatus = m_iStatus;
        return m_bReaped;
    }

    // SIGKILL to every process of the session, then reaps those that are this process's
    // children (at most 5 s). True when no process of the session is left.
    bool killAll()
    {
        if (m_pid <= 0 || m_bGone)
            return true;
        const int64_t llEnd = nowUs() + 5000000;
        for (;;) {
            std::vector<pid_t> vMembers = sessionMembers(m_pid);
            if (!m_bReaped)
                vMembers.push_back(m_pid);
            if (vMembers.empty())
                break;
            for (pid_t iPid : vMembers) {
                kill(iPid, SIGKILL);
                int iStatus = 0;
                if (waitpid(iPid, &iStatus, WNOHANG) == iPid && iPid == m_pid) {
                    m_bReaped = true;
                    m_iStatus = iStatus;
                }
            }
            if (nowUs() >= llEnd)
                return false;
            usleep(500);
        }
        m_bGone = true;
        return true;
    }

private:
    pid_t m_pid = -1;
    int m_iStatus = 0;
    bool m_bReaped = false;
    bool m_bGone = false;
};

// Other products' groups behind the one a test uses, to some 90 KB: a write-back of this
// text lasts long enough for kills to land inside it.
std::string withOtherProducts(std::string sConf)
{
    for (int i = 0; sConf.size() < 90000; ++i) {
        const std::string sN = std::to_string(i);
        sConf += "[product" + sN + "]\nCheckUrl=http://127.0.0.1/check\nInstallVersion=3." + sN +
                 "\nDefaultCDKey=KEY-" + sN + "\nInstallDir=/opt/product" + sN + "\nInterval=3600\n";
    }
    return sConf;
}

off_t fileSize(const std::string& sPath)
{
    struct stat st;
    return lstat(sPath.c_str(), &st) == 0 ? st.st_size : -1;
}

// Where kills landed, by their delay after one mark; places are numbered in the order a run
// passes them. A busy machine shifts every kill, so a window the spread missed gets kills aimed
// at it: between the latest that landed before it and the earliest that landed after it.
class KillSpread {
public:
    void add(int64_t llDelay, int iPlace)
    {
        m_vKills.push_back({llDelay, iPlace});
        m_llLongest = std::max(m_llLongest, llDelay);
    }

    int landed(int iFirst, int iLast) const
    {
        return static_cast<int>(std::count_if(m_vKills.begin(), m_vKills.end(), [&](const Kill& t) {
            return t.iPlace >= iFirst && t.iPlace <= iLast;
        }));
    }

    // A delay for a kill at places iFirst..iLast; twice the longest delay tried (at least
    // llSpan) bounds it when no kill landed after them.
    int64_t aimAt(int iFirst, int iLast, int64_t llSpan, std::mt19937_64& tRandom) const
    {
        int64_t llAfter = 2 * std::max(m_llLongest, llSpan);
        for (const Kill& t : m_vKills)
            if (t.iPlace > iLast)
                llAfter = std::min(llAfter, t.llDelay);
        int64_t llBefore = 0;
        for (const Kill& t : m_vKills)
            if (t.iPlace < iFirst && t.llDelay < llAfter)
                llBefore = std::max(llBefore, t.llDelay);
        return std::uniform_int_distribution<int64_t>(llBefore, llAfter)(tRandom);
    }

private:
    struct Kill {
        int64_t llDelay;
        int iPlace;
    };
    std::vector<Kill> m_vKills;
    int64_t m_llLongest = 0;
};
}  // namespace

TEST(WriteBackKilled, LeavesExactlyTheOldOrTheNewConfiguration)
{
    TempDir tDir;
    const std::string sConf = tDir.file("rovozizi.conf");
    const std::string sOld = withOtherProducts("[demo]\nInstallVersion=1.0\n");
    std::string sNew;
    ASSERT_EQ(setConfValue(sOld, "demo", "InstallVersion", "2.0", &sNew), 0);
    ASSERT_EQ(writeTeaConfFile(sConf.c_str(), sOld), 0);
    ASSERT_EQ(chmod(sConf.c_str(), 0640), 0);
    const off_t llCipherSize = fileSize(sConf);

    // The kills are spread over a little more than a write-back takes here (the median: one
    // slow flush on a busy disk would put most kills after the end).
    std::vector<int64_t> vllTook;
    for (const char* pchValue : {"2.0", "1.0", "2.0", "1.0", "2.0", "1.0"}) {
        const int64_t llStart = nowUs();
        ASSERT_EQ(setWriteToTeaFile(sConf.c_str(), "demo", "InstallVersion", pchValue), 0);
        vllTook.push_back(nowUs() - llStart);
    }
    std::sort(vllTook.begin(), vllTook.end());
    const int64_t llTook = vllTook[vllTook.size() / 2];

    enum { kBeforeNewFile, kWritingNewFile, kNewFileWhole, kAfterRename, kPlaces };
    KillSpread tSpread;
    // One write-back killed llDelay after it began: what the kill left must be whole, and the
    // next write-back must go through whatever it left.
    auto killAfter = [&](int64_t llDelay) {
        SCOPED_TRACE("kill after " + std::to_string(llDelay) + " us");
        int aReady[2];
        ASSERT_EQ(pipe2(aReady, O_CLOEXEC), 0);
        cFdGuard tReadEnd(aReady[0]), tWriteEnd(aReady[1]);
        {
            ChildGroup tChild([&] {
                if (write(aReady[1], "r", 1) != 1)
                    return 2;
                return setWriteToTeaFile(sConf.c_str(), "demo", "InstallVersion", "2.0") == 0 ? 0 : 1;
            });
            ASSERT_TRUE(tChild.ok());
            tWriteEnd.reset();
            ASSERT_TRUE(waitReadable(tReadEnd.get(), 5000));
            waitUntil(nowUs() + llDelay);
            ASSERT_TRUE(tChild.killAll());
        }

        std::string sText;
        ASSERT_EQ(readTeaConfFile(sConf.c_str(), &sText), 0);
        ASSERT_TRUE(sText == sOld || sText == sNew) << "damaged: " << sText.size() << " bytes";
        struct stat st;
        ASSERT_EQ(stat(sConf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        const off_t llNewFile = fileSize(sConf + ".new");
        if (sText == sNew)
            tSpread.add(llDelay, kAfterRename);
        else if (llNewFile < 0)
            tSpread.add(llDelay, kBeforeNewFile);
        else if (llNewFile < llCipherSize)
            tSpread.add(llDelay, kWritingNewFile);
        else
            tSpread.add(llDelay, kNewFileWhole);

        ASSERT_EQ(setWriteToTeaFile(sConf.c_str(), "demo", "InstallVersion", "1.0"), 0);
        ASSERT_EQ(readTeaConfFile(sConf.c_str(), &sText), 0);
        ASSERT_EQ(sText, sOld);
        EXPECT_FALSE(fileExists(sConf + ".new"));
    };

    const int kKills = 200;
    for (int iKill = 0; iKill < kKills && !HasFatalFailure(); ++iKill)
        killAfter(llTook * 3 / 2 * iKill / kKills);
    // A window the spread missed gets kills aimed at it, a bounded number in all.
    const struct {
        int iFirst, iLast;
        const char* pchName;
    } aWindows[] = {{kBeforeNewFile, kBeforeNewFile, "before the new file"},
                    {kWritingNewFile, kNewFileWhole, "while the new file existed"},
                    {kAfterRename, kAfterRename, "after the rename"}};
    const int kAimed = 300;
    std::mt19937_64 tRandom(1);
    int iAimed = 0;
    for (const auto& tWindow : aWindows)
        for (; tSpread.landed(tWindow.iFirst, tWindow.iLast) == 0 && iAimed < kAimed && !HasFatalFailure(); ++iAimed)
            killAfter(tSpread.aimAt(tWindow.iFirst, tWindow.iLast, llTook, tRandom));
    if (HasFatalFailure())
        return;
    printf("[ landed   ] write-back of %lld us, %d kills aimed at missed windows: %d before the new file, %d while "
           "writing it, %d with it whole before the rename, %d after the rename\n",
           static_cast<long long>(llTook), iAimed, tSpread.landed(kBeforeNewFile, kBeforeNewFile),
           tSpread.landed(kWritingNewFile, kWritingNewFile), tSpread.landed(kNewFileWhole, kNewFileWhole),
           tSpread.landed(kAfterRename, kAfterRename));
    for (const auto& tWindow : aWindows)
        EXPECT_GT(tSpread.landed(tWindow.iFirst, tWindow.iLast), 0)
            << "no kill landed " << tWindow.pchName << ", " << iAimed << " aimed kills in all";
}

namespace {
// The first log message of each stage of a run, in the order they come; the write-back
// follows the "szRes=" line of the installation command.
const char* const kStageMarks[] = {"]start to update: ", "]start to download\n", "]szExeCmd=",
                                   "]the installation command exited with status 0\n"};
const char* const kStageNames[] = {"check and manifest", "package download", "installation command",
                                   "write-back"};
constexpr int kStages = 4;

// A run log read while it grows; how many stages it has begun.
class LogTail {
public:
    explicit LogTail(std::string sPath) : m_sPath(std::move(sPath)) {}
    ~LogTail()
    {
        if (m_iFd >= 0)
            close(m_iFd);
    }
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;

    int stage()
    {
        if (m_iFd < 0)
            m_iFd = open(m_sPath.c_str(), O_RDONLY | O_CLOEXEC);  // the run creates it
        char aBuf[65536];
        ssize_t r;
        while (m_iFd >= 0 && (r = read(m_iFd, aBuf, sizeof(aBuf))) > 0)
            m_sText.append(aBuf, static_cast<size_t>(r));
        while (m_iStage < kStages) {
            size_t uAt = m_sText.find(kStageMarks[m_iStage], m_uFrom);
            if (uAt == std::string::npos)
                break;
            m_uFrom = uAt + 1;
            ++m_iStage;
        }
        return m_iStage;
    }

private:
    std::string m_sPath, m_sText;
    int m_iFd = -1;
    size_t m_uFrom = 0;
    int m_iStage = 0;
};

// The time at which the child's run began stage iStage, or -1 when it ended or 20 s passed
// first.
int64_t waitForStage(ChildGroup& tChild, LogTail& tLog, int iStage)
{
    const int64_t llEnd = nowUs() + 20000000;
    int iStatus = 0;
    while (tLog.stage() <= iStage) {
        if (nowUs() >= llEnd || tChild.waitExit(0, &iStatus))
            return -1;
        usleep(100);
    }
    return nowUs();
}

// Every step of this up.sh takes a while, so that kills land inside the installation command.
const char kSlowUpSh[] = "#!/bin/sh\nfor i in 1 2 3 4; do echo $i > step$i; sleep 0.02; done\necho done > done\n";

class KilledRun : public UpdateRunFixture {
protected:
    void SetUp() override
    {
        UpdateRunFixture::SetUp();
        offerPackage(makePackage(kSlowUpSh, randomBytes(24 << 10, 7)));
        // The download lasts a while too, and so does the answer: a stage of a few
        // milliseconds is missed by every kill when the machine is busy.
        m_uPackagePiece = 4096;
        m_iPackagePieceMs = 15;
        m_uAnswerPiece = 48;
        m_iAnswerPieceMs = 8;
        m_sOldConf = withOtherProducts(confText("1.0"));
        ASSERT_EQ(setConfValue(m_sOldConf, "demo", "InstallVersion", "1.1", &m_sNewConf), 0);
        writeConf(m_sOldConf);
    }

    // What a kill left must not stop the next run: it downloads the package again, installs
    // it and writes the version back; a kill after the version was recorded leaves nothing to
    // do. The configuration is then set back to the old one.
    void expectRecovery(const std::string& sTag)
    {
        const std::string sBefore = confValue("InstallVersion");
        const size_t uRequests = packageRequests();
        m_tSettings.sLogFile = file("recovery-" + sTag + ".log");
        EXPECT_EQ(run(), 0);
        if (sBefore == "1.1") {
            EXPECT_EQ(closingLine(), "run ended: status 0: demo: already installed\n");
            EXPECT_EQ(packageRequests(), uRequests);
            writeConf(m_sOldConf);
            return;
        }
        EXPECT_EQ(confValue("InstallVersion"), "1.1");
        EXPECT_GT(packageRequests(), uRequests);
        EXPECT_NE(log().find("]real md5=" + md5sumOfBytes(m_sPackage) + "\n"), std::string::npos) << lastMessage();
        EXPECT_EQ(readFileBytes(contentDir() + "/" + sBefore + "-1.1/app/done"), "done\n");
        EXPECT_FALSE(fileExists(m_tSettings.sConfFile + ".new"));
        writeConf(m_sOldConf);
    }

    std::string m_sOldConf, m_sNewConf;
};
}  // namespace

TEST_F(KilledRun, ConfigurationIsOldOrNewAndTheNextRunInstalls)
{
    // One run unhurt, its stages timed from its log; the write-back ends with the rename that
    // puts a new file in place (the exit after it can take long under the sanitizers).
    int64_t aBegun[kStages + 1];
    {
        struct stat st;
        ASSERT_EQ(stat(m_tSettings.sConfFile.c_str(), &st), 0);
        const ino_t uOldInode = st.st_ino;
        m_tSettings.sLogFile = file("timed.log");
        ChildGroup tChild([this] { return run(); });
        ASSERT_TRUE(tChild.ok());
        LogTail tLog(m_tSettings.sLogFile);
        const int64_t llEnd = nowUs() + 20000000;
        int iStatus = 0, iSeen = 0;
        while (!tChild.waitExit(0, &iStatus) && iSeen <= kStages) {
            ASSERT_LT(nowUs(), llEnd);
            for (int iNow = tLog.stage(); iSeen < iNow; ++iSeen)
                aBegun[iSeen] = nowUs();
            if (iSeen == kStages && stat(m_tSettings.sConfFile.c_str(), &st) == 0 && st.st_ino != uOldInode)
                aBegun[iSeen++] = nowUs();
            usleep(100);
        }
        for (const int64_t llNow = nowUs(); iSeen <= kStages; ++iSeen)
            aBegun[iSeen] = llNow;
        ASSERT_TRUE(tChild.waitExit(20000, &iStatus));
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
        ASSERT_EQ(tLog.stage(), kStages);
        ASSERT_EQ(confValue("InstallVersion"), "1.1");
        writeConf(m_sOldConf);
    }

    for (int i = 0; i < kStages; ++i)
        printf("[ stage    ] %s: %lld us\n", kStageNames[i], static_cast<long long>(aBegun[i + 1] - aBegun[i]));
    enum { kWriteBackBeforeNewFile = kStages - 1, kWriteBackNewFile, kAfterRename, kPlaces };
    int aLanded[kPlaces] = {};
    KillSpread aSpread[kStages];  // by the stage a kill was timed from
    int iAttempt = 0;
    // One run killed llDelay after it began stage iStage: the configuration must be whole, and
    // the next run must go through whatever the kill left.
    auto killInto = [&](int iStage, int64_t llDelay) {
        const std::string sTag = std::to_string(iAttempt++);
        SCOPED_TRACE("kill " + sTag + ", " + std::to_string(llDelay) + " us into " + kStageNames[iStage]);
        m_tSettings.sLogFile = file("killed-" + sTag + ".log");
        int iReached = 0;
        {
            ChildGroup tChild([this] { return run(); });
            ASSERT_TRUE(tChild.ok());
            LogTail tLog(m_tSettings.sLogFile);
            const int64_t llBegun = waitForStage(tChild, tLog, iStage);
            ASSERT_GE(llBegun, 0) << "the run did not reach this stage";
            waitUntil(llBegun + llDelay);
            ASSERT_TRUE(tChild.killAll()) << "a process of the killed run is still there";
            iReached = tLog.stage();
        }

        std::string sText;
        ASSERT_EQ(readTeaConfFile(m_tSettings.sConfFile.c_str(), &sText), 0);
        ASSERT_TRUE(sText == m_sOldConf || sText == m_sNewConf) << "damaged: " << sText.size() << " bytes";
        int iPlace = iReached - 1;
        if (sText == m_sNewConf)
            iPlace = kAfterRename;
        else if (iPlace == kWriteBackBeforeNewFile && fileExists(m_tSettings.sConfFile + ".new"))
            iPlace = kWriteBackNewFile;
        EXPECT_TRUE(sText == m_sOldConf || iReached == kStages) << "written back before the command ran";
        ++aLanded[iPlace];
        aSpread[iStage].add(llDelay, iPlace);
        expectRecovery(sTag);
    };

    // Kills spread over each stage; the write-back is short but matters most.
    const int aKills[kStages] = {3, 5, 5, 12};
    for (int iStage = 0; iStage < kStages; ++iStage) {
        int64_t llLength = aBegun[iStage + 1] - aBegun[iStage];
        if (iStage == kStages - 1)
            llLength += llLength / 4;  // and a little past the rename
        for (int j = 0; j < aKills[iStage] && !HasFatalFailure(); ++j)
            killInto(iStage, llLength * (2 * j + 1) / (2 * aKills[iStage]));
    }
    // The stages were timed on one run; when this machine got slower since, every kill meant
    // for a stage may land in a later one. Such a stage gets kills aimed at it from its first
    // log line on, closer to it each time one lands late. The write-back's own windows are
    // aimed at by WriteBackKilled; here they are only counted.
    const int kAimedPerStage = 8;
    std::mt19937_64 tRandom(1);
    int iAimed = 0;
    for (int iStage = 0; iStage < kStages - 1; ++iStage)
        for (int k = 0; aLanded[iStage] == 0 && k < kAimedPerStage && !HasFatalFailure(); ++k, ++iAimed)
            killInto(iStage, aSpread[iStage].aimAt(iStage, iStage, aBegun[iStage + 1] - aBegun[iStage], tRandom));
    if (HasFatalFailure())
        return;
    printf("[ landed   ] %d in the check and manifest, %d in the download, %d in the installation command, "
           "%d in the write-back before its new file, %d with the new file, %d after the rename (%d kills aimed)\n",
           aLanded[0], aLanded[1], aLanded[2], aLanded[kWriteBackBeforeNewFile], aLanded[kWriteBackNewFile],
           aLanded[kAfterRename], iAimed);
    for (int i = 0; i < kStages - 1; ++i)
        EXPECT_GT(aLanded[i], 0) << "no kill landed in the " << kStageNames[i] << ", " << iAimed << " aimed kills in all";
}

namespace {
// A way to fill the disk in the child that runs the update, with the error a write then gets.
struct DiskLimit {
    const char* pchName;
    // "" when the limit is in place, else why it cannot be set here.
    std::string (*fApply)(const std::string& sInstallDir);
    int iErrno;
};

std::string smallTmpfs(const std::string& sInstallDir)
{
    // A mount namespace of the child's own: the file system goes with the child, even a
    // killed one, and nothing outside the child ever sees it.
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + strerror(errno);
    if (mount("tmpfs", sInstallDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        return std::string("mount -t tmpfs: ") + strerror(errno);
    return "";
}

std::string fileSizeLimit(const std::string&)
{
    // Ignored, the signal turns into EFBIG from the write, as a full disk gives ENOSPC.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit tLimit = {64 << 10, 64 << 10};
    if (setrlimit(RLIMIT_FSIZE, &tLimit) != 0)
        return std::string("setrlimit(RLIMIT_FSIZE): ") + strerror(errno);
    return "";
}

class DiskFull : public UpdateRunFixture, public ::testing::WithParamInterface<DiskLimit> {};
}  // namespace

TEST_P(DiskFull, DownloadFailsNothingIsInstalledAndTheLogSaysWhy)
{
    const DiskLimit& tLimit = GetParam();
    // up.sh marks its run outside the installation directory, which may be the small disk.
    const std::string sRanMark = file("up.sh-ran");
    offerPackage(makePackage("#!/bin/sh\necho ran > '" + sRanMark + "'\n", randomBytes(256 << 10, 7)));
    ASSERT_EQ(mkdir(file("inst").c_str(), 0755), 0);
    const std::string sConfBefore = readFileBytes(m_tSettings.sConfFile);

    constexpr int kNotHere = 77;  // no status of a run
    int aWhy[2];
    ASSERT_EQ(pipe2(aWhy, O_CLOEXEC), 0);
    cFdGuard tReadEnd(aWhy[0]), tWriteEnd(aWhy[1]);
    int iStatus = 0;
    {
        ChildGroup tChild([&] {
            const std::string sWhy = tLimit.fApply(file("inst"));
            if (sWhy.empty())
                return run();
            return write(aWhy[1], sWhy.data(), sWhy.size()) >= 0 ? kNotHere : kNotHere + 1;
        });
        ASSERT_TRUE(tChild.ok());
        tWriteEnd.reset();
        ASSERT_TRUE(tChild.waitExit(30000, &iStatus));
    }
    ASSERT_TRUE(WIFEXITED(iStatus)) << iStatus;
    if (WEXITSTATUS(iStatus) == kNotHere) {
        char szWhy[256] = {0};
        ssize_t r = read(tReadEnd.get(), szWhy, sizeof(szWhy) - 1);
        GTEST_SKIP() << tLimit.pchName << " cannot be set up here: " << (r > 0 ? szWhy : "?");
    }
    // The package was not downloaded: status 5, and the log says why.
    EXPECT_EQ(WEXITSTATUS(iStatus), 5);
    const std::string sLog = log();
    EXPECT_NE(sLog.find(std::string("[Log]: Unable to write to the local file: ") + strerror(tLimit.iErrno)),
              std::string::npos) << sLog;
    EXPECT_NE(sLog.find("]the package could not be downloaded; nothing is installed\n"), std::string::npos);
    // A full disk may cost the next check request its report, nothing more.
    EXPECT_TRUE(lastMessage() == "the package could not be downloaded; nothing is installed\n" ||
                lastMessage().rfind("cannot keep this run's outcome in ", 0) == 0) << lastMessage();
    EXPECT_EQ(closingLine(), "run ended: status 5: demo: the package could not be downloaded\n");
    EXPECT_EQ(sLog.find("]szExeCmd="), std::string::npos);
    EXPECT_FALSE(fileExists(sRanMark));
    EXPECT_EQ(readFileBytes(m_tSettings.sConfFile), sConfBefore);

    // With room again, the next run installs.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    EXPECT_TRUE(fileExists(sRanMark));
}

INSTANTIATE_TEST_SUITE_P(Limits, DiskFull,
                         ::testing::Values(DiskLimit{"SmallTmpfs", smallTmpfs, ENOSPC},
                                           DiskLimit{"FileSizeLimit", fileSizeLimit, EFBIG}),
                         [](const ::testing::TestParamInfo<DiskLimit>& tInfo) { return tInfo.param.pchName; });
