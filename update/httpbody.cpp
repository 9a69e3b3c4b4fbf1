#include "httpbody.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunkdecoder.h"
#include "fdio.h"
#include "httpconn.h"
#include "httplog.h"
#include "localfile.h"
#include "ratewatch.h"
#include "runsettings.h"

namespace {

constexpr size_t kBodyChunk = 102400;

constexpr int kStalled = -3;

// One receive of at most uWant bytes under the stall rule, ullGot bytes having arrived
// before. The checks are made whenever no byte is waiting, and the wait for one lasts only up
// to the next whole second, so a check is never late whatever the host does; bytes already
// waiting are taken first, so a slow reader is not taken for a slow host. The count (0: the
// peer closed), -1 on an error, kStalled.
int receiveWatched(const HttpStream& tStream, char* pBuf, size_t uWant, cRateWatch& tWatch, uint64_t ullGot)
{
    for (;;) {
        const int iRead = receiveNow(tStream, pBuf, uWant);
        if (iRead != kStreamNothingYet)
            return iRead;
        if (!tWatch.checksPass(monotonicMs(), ullGot))
            return kStalled;
        waitForStream(tStream, tWatch.msToNextCheck(monotonicMs()));
    }
}

// The local file a body goes to: appends up to the download limit and remembers its size at
// the start, so that a body that cannot be resumed is cut back to it.
class cBodyFile {
public:
    cBodyFile(int iFd, uint64_t ullLimit, cDownloadObserver* pObserver)
        : m_iFd(iFd), m_ullLimit(ullLimit), m_pObserver(pObserver)
    {
        struct stat st;
        m_ullStart = fstat(iFd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        m_ullRoom = ullLimit > m_ullStart ? ullLimit - m_ullStart : 0;
    }
    uint64_t room() const { return m_ullRoom; }
    uint64_t limit() const { return m_ullLimit; }
    int64_t received() const { return m_llReceived; }

    // Appends the bytes, as many as the limit leaves. 0; kDownloadTooLarge when the limit
    // cut them; -1 when a write failed (both logged).
    int append(const char* pch, size_t uLen)
    {
        m_llReceived += static_cast<int64_t>(uLen);
        int iResult = 0;
        if (uLen > m_ullRoom) {
            uLen = static_cast<size_t>(m_ullRoom);
            BODYLOG("[Log]: Stopped at the limit of %" PRIu64 " bytes.\n", m_ullLimit);
            iResult = kDownloadTooLarge;
        }
        if (!writeFull(m_iFd, pch, uLen)) {
            BODYLOG("[Log]: Unable to write to the local file: %s\n", strerror(errno));
            return -1;
        }
        if (m_pObserver)
            m_pObserver->append(pch, uLen);
        m_ullRoom -= uLen;
        return iResult;
    }

    void cutBack()
    {
        if (ftruncate(m_iFd, static_cast<off_t>(m_ullStart)) == 0)
            BODYLOG("[Log]: Local file cut back to %" PRIu64 " bytes.\n", m_ullStart);
        else
            BODYLOG("[Log]: Unable to write to the local file: %s\n", strerror(errno));
    }

private:
    int m_iFd;
    uint64_t m_ullLimit;
    cDownloadObserver* m_pObserver;
    uint64_t m_ullStart = 0;
    uint64_t m_ullRoom = 0;
    int64_t m_llReceived = 0;
};

constexpr int kNeedMore = 1;

// Feeds received bytes to the chunk decoder and the data to the file. kNeedMore while the
// body goes on; 0 at its end; -1, kDownloadTooLarge (logged).
int takeChunked(cChunkDecoder& tChunks, const char* pch, size_t uLen, cBodyFile& tFile)
{
    size_t uPos = 0;
    while (uPos < uLen && !tChunks.finished()) {
        const char* pchData = nullptr;
        size_t uData = 0;
        uPos += tChunks.step(pch + uPos, uLen - uPos, &pchData, &uData);
        if (uData > 0) {
            int iResult = tFile.append(pchData, uData);
            if (iResult != 0)
                return iResult;
        }
    }
    if (tChunks.state() == cChunkDecoder::eState::kBad) {
        BODYLOG("[Log]: Bad chunked body: %s, after %" PRId64 " bytes.\n", chunkFaultText(tChunks.fault()), tFile.received());
        return -1;
    }
    if (tChunks.state() == cChunkDecoder::eState::kTooLarge) {
        BODYLOG("[Log]: Refused: %" PRIu64 " more bytes would take the file past the limit of %" PRIu64
                " bytes.\n", tChunks.refusedSize(), tFile.limit());
        return kDownloadTooLarge;
    }
    return tChunks.state() == cChunkDecoder::eState::kDone ? 0 : kNeedMore;
}

// What a receive of 0 bytes (the peer closed) means for the body.
int closedAt(const BodyFraming& tFraming, const cBodyFile& tFile)
{
    if (tFraming.eKind == eBodyKind::kClose)
        return 0;
    if (tFraming.eKind == eBodyKind::kLength)
        BODYLOG("[Log]: Connection closed after %" PRId64 " of %" PRId64 " bytes.\n", tFile.received(),
                tFraming.llLength);
    else
        BODYLOG("[Log]: Connection closed inside the chunked body after %" PRId64 " bytes.\n", tFile.received());
    return -1;
}

// Receives the body into the file, under the stall rule. 0 when it ended as its framing
// says; -1 or kDownloadTooLarge otherwise (logged).
int receiveBody(const HttpStream& tStream, const BodyFraming& tFraming, cBodyFile& tFile)
{
    const RunSettings& tSettings = currentRunSettings();
    cRateWatch tWatch(tSettings.iNetTimeout, tSettings.iMinRate, monotonicMs());
    cChunkDecoder tChunks(tFile.room());
    // One fixed buffer, whatever the body's size: the peak memory of a download stays small.
    static thread_local char s_aBody[kBodyChunk];
    for (;;) {
        size_t uWant = kBodyChunk;
        if (tFraming.eKind == eBodyKind::kLength) {
            if (tFile.received() >= tFraming.llLength)
                return 0;
            uWant = static_cast<size_t>(std::min<int64_t>(kBodyChunk, tFraming.llLength - tFile.received()));
        }
        const uint64_t ullGot = static_cast<uint64_t>(tFile.received());
        int iRead = tWatch.on() ? receiveWatched(tStream, s_aBody, uWant, tWatch, ullGot)
                                : readStream(tStream, s_aBody, static_cast<int>(uWant));
        if (iRead == kStalled) {
            BODYLOG("[Log]: Stalled: fewer than %d bytes per second over %d s, after %" PRId64 " bytes.\n",
                    tSettings.iMinRate, tSettings.iNetTimeout, tFile.received());
            return -1;
        }
        if (iRead < 0) {
            BODYLOG("[Log]: Receive failed after %" PRId64 " bytes.\n", tFile.received());
            return -1;
        }
        if (iRead == 0)
            return closedAt(tFraming, tFile);
        if (tFraming.eKind == eBodyKind::kChunked) {
            int iResult = takeChunked(tChunks, s_aBody, static_cast<size_t>(iRead), tFile);
            if (iResult != kNeedMore)
                return iResult;
        } else {
            int iResult = tFile.append(s_aBody, static_cast<size_t>(iRead));
            if (iResult != 0)
                return iResult;
        }
    }
}

}  // namespace

int performDownload(const HttpStream& tStream, const BodyFraming& tFraming, const char* pFileFullPath, uint64_t ullLimit,
                    bool bStartAfresh, cDownloadObserver* pObserver)
{
    const char* pchPath = pFileFullPath ? pFileFullPath : "";
    RUNLOG("pFileFullPath=%s\n\n", shown(pchPath).c_str());
    cFdGuard tFd(open(pchPath, O_WRONLY | O_CREAT | O_APPEND | kLocalOpenFlags, 0666));
    if (tFd.get() < 0) {
        RUNLOG("[Log]:Unable to create new file for download task.\n");
        return -1;
    }
    // Cut through the descriptor the body goes through: a path could name another file by now.
    if (bStartAfresh && ftruncate(tFd.get(), 0) != 0) {
        RUNLOG("[Log]: Unable to write to the local file: %s\n", strerror(errno));
        return -1;
    }
    if (bStartAfresh && pObserver)
        pObserver->restart();
    RUNLOG("[Log]: Receiving data...\n");
    cBodyFile tFile(tFd.get(), ullLimit, pObserver);
    int iResult = 0;
    if (tFraming.eKind == eBodyKind::kLength && static_cast<uint64_t>(tFraming.llLength) > tFile.room()) {
        RUNLOG("[Log]: Refused: %" PRId64 " more bytes would take the file past the limit of %" PRIu64
               " bytes.\n", tFraming.llLength, ullLimit);
        iResult = kDownloadTooLarge;
    } else {
        iResult = receiveBody(tStream, tFraming, tFile);
    }
    RUNLOG("\n[Log]: End receive data.\n");
    if (iResult != 0 && tFraming.bCutBack)
        tFile.cutBack();
    if (tFd.reset() != 0 && iResult == 0) {
        RUNLOG("[Log]: Unable to write to the local file: %s\n", strerror(errno));
        iResult = -1;
    }
    return iResult;
}

int performDownload(int sock_fd, const char* pLength, const char* pFileFullPath)
{
    BodyFraming tFraming;
    if (pLength != nullptr)
        tFraming = {eBodyKind::kLength, readContentLength(pLength), false};
    return performDownload(HttpStream{sock_fd, nullptr}, tFraming, pFileFullPath, currentRunSettings().ullMaxDownload,
                           false, nullptr);
}
