#include "packagecache.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "confrw.h"
#include "hexcode.h"

std::string resumeRecordText(const std::string& sUrl, const std::string& sMd5, const std::string& sSha256,
                             const std::string& sSize)
{
    const std::string sText = "URL=" + sUrl + "\nMD0=" + sMd5 + "\nSHA0=" + sSha256 + "\n";
    return sSize.empty() ? sText : sText + "Size0=" + sSize + "\n";
}

std::string resumeRecordPath(const std::string& sPackageDir)
{
    return sPackageDir + ".resume";
}

bool writeResumeRecord(const std::string& sPackageDir, const std::string& sRecordText)
{
    const std::string sPath = resumeRecordPath(sPackageDir);
    unlink(sPath.c_str());
    const int iFd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0)
        return false;
    const ssize_t iWritten = write(iFd, sRecordText.data(), sRecordText.size());
    const int iSaved = errno;
    const bool bClosed = close(iFd) == 0;
    if (iWritten != static_cast<ssize_t>(sRecordText.size()) || !bClosed) {
        errno = iWritten < 0 ? iSaved : EIO;
        unlink(sPath.c_str());
        return false;
    }
    return true;
}

namespace {
struct DirCloser {
    void operator()(DIR* pDir) const { closedir(pDir); }
};

// true when the directory holds at most one entry, a regular file named pchName.
bool holdsOnlyPackage(const std::string& sDir, const char* pchName)
{
    std::unique_ptr<DIR, DirCloser> pDir(opendir(sDir.c_str()));
    if (!pDir)
        return false;
    while (const struct dirent* pEntry = readdir(pDir.get())) {
        if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0)
            continue;
        struct stat st;
        if (strcmp(pEntry->d_name, pchName) != 0 || fstatat(dirfd(pDir.get()), pEntry->d_name, &st,
                                                            AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return false;
    }
    return true;
}
}  // namespace

bool canResume(const std::string& sPackageDir, const char* pchPackageName, const std::string& sRecordText)
{
    struct stat st;
    if (lstat(sPackageDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const std::string sRecordPath = resumeRecordPath(sPackageDir);
    if (lstat(sRecordPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::string sRecord;
    if (readFileToStr(sRecordPath.c_str(), &sRecord) != 0 || sRecord != sRecordText)
        return false;
    return holdsOnlyPackage(sPackageDir, pchPackageName);
}

// The digest thread and the queue it takes its bytes from. Buffers are kept for reuse, so a
// long download allocates a handful of them and no more.
struct cPackageDigests::Worker {
    std::mutex mutex;
    std::condition_variable cvWork;   // bytes queued, or stop
    std::condition_variable cvDone;   // a buffer digested
    std::deque<std::vector<char>> dqQueue;
    std::vector<std::vector<char>> vFree;
    size_t uQueued = 0;               // bytes in dqQueue
    bool bBusy = false;               // the thread holds a buffer it took from the queue
    bool bStop = false;
    std::thread thread;

    void run(cPackageDigests& tOwner)
    {
        std::unique_lock<std::mutex> lk(mutex);
        for (;;) {
            cvWork.wait(lk, [this] { return bStop || !dqQueue.empty(); });
            if (dqQueue.empty())
                return;
            std::vector<char> vData = std::move(dqQueue.front());
            dqQueue.pop_front();
            bBusy = true;
            lk.unlock();
            tOwner.m_tMd5.append(vData.data(), vData.size());
            if (tOwner.m_bSha256)
                tOwner.m_tSha256.update(vData.data(), vData.size());
            lk.lock();
            uQueued -= vData.size();
            vFree.push_back(std::move(vData));
            bBusy = false;
            cvDone.notify_all();
        }
    }
};

cPackageDigests::cPackageDigests(bool bSha256) : m_pWorker(new Worker), m_bSha256(bSha256)
{
    restart();
}

cPackageDigests::~cPackageDigests()
{
    {
        std::lock_guard<std::mutex> lk(m_pWorker->mutex);
        m_pWorker->bStop = true;
    }
    m_pWorker->cvWork.notify_all();
    if (m_pWorker->thread.joinable())
        m_pWorker->thread.join();
}

void cPackageDigests::waitIdle()
{
    std::unique_lock<std::mutex> lk(m_pWorker->mutex);
    m_pWorker->cvDone.wait(lk, [this] { return m_pWorker->dqQueue.empty() && !m_pWorker->bBusy; });
}

void cPackageDigests::restart()
{
    waitIdle();
    m_tMd5.begin();
    if (m_bSha256)
        m_tSha256.init();
}

void cPackageDigests::append(const char* pchData, size_t uLen)
{
    if (uLen == 0)
        return;
    Worker& w = *m_pWorker;
    std::unique_lock<std::mutex> lk(w.mutex);
    if (!w.thread.joinable())
        w.thread = std::thread([this] { m_pWorker->run(*this); });
    w.cvDone.wait(lk, [&w, uLen] { return w.dqQueue.empty() || w.uQueued + uLen <= kDigestQueueBytes; });
    std::vector<char> vData;
    if (!w.vFree.empty()) {
        vData = std::move(w.vFree.back());
        w.vFree.pop_back();
    }
    vData.assign(pchData, pchData + uLen);
    w.uQueued += uLen;
    w.dqQueue.push_back(std::move(vData));
    w.cvWork.notify_one();
}

bool cPackageDigests::feedFile(const std::string& sPath)
{
    const int iFd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (iFd < 0)
        return errno == ENOENT;
    static thread_local char s_aBuf[1 << 16];
    bool bOk = true;
    for (;;) {
        const ssize_t iRead = read(iFd, s_aBuf, sizeof(s_aBuf));
        if (iRead < 0 && errno == EINTR)
            continue;
        if (iRead <= 0) {
            bOk = iRead == 0;
            break;
        }
        append(s_aBuf, static_cast<size_t>(iRead));
    }
    close(iFd);
    if (!bOk)
        restart();
    return bOk;
}

std::string cPackageDigests::md5()
{
    waitIdle();
    return m_tMd5.finish();
}

std::string cPackageDigests::sha256()
{
    waitIdle();
    if (!m_bSha256)
        return "";
    uint8_t aDigest[cSha256::kDigestBytes];
    m_tSha256.final(aDigest);
    return hexEncode(aDigest, sizeof(aDigest), eHexCase::kLower);
}
