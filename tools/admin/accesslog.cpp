/*
 * Parses web-server access-log lines and reads log files line by line in fixed memory.
 * parseAccessLine finds the bracketed time, parses it once per distinct text through
 * AccessTimeCache, then cuts the quoted request into path and query views. AccessLogReader::open
 * looks at the first two bytes to choose plain reading or gzip inflation. next then hands out
 * lines from m_vBuf, calling fill to compact the buffer and read or inflate more, and skips
 * over-long lines through m_bSkipping. findQueryValues and decodeQueryValue then pick values out
 * of the query.
 */
#include "accesslog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "decimal.h"
#include "hexcode.h"
#include "signedmanifest.h"

namespace {
// AccessTimeCache::achText holds exactly this many bytes, so the two sizes must agree.
constexpr size_t kTimeChars = 26;             // "13/Dec/2026:09:14:19 +0000"
constexpr size_t kBlockBytes = 1024 * 1024;   // one read(); a line longer than a block is over-long anyway
constexpr size_t kInBytes = 256 * 1024;       // compressed input per read()
// Three bytes per month, so month i starts at offset i * 3.
const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

bool digitsAt(const char* pch, size_t uCount)
{
    for (size_t i = 0; i < uCount; ++i)
        if (pch[i] < '0' || pch[i] > '9')
            return false;
    return true;
}

int twoDigits(const char* pch)
{
    // Both bytes must already be known digits; nothing is checked here.
    return (pch[0] - '0') * 10 + (pch[1] - '0');
}

// "dd/Mon/yyyy:hh:mm:ss +hhmm" as UTC seconds.
bool parseLogTime(const char* pch, std::int64_t* pllTime)
{
    // Fixed offsets in "13/Dec/2026:09:14:19 +0000": '/' at 2 and 6, ':' at 11, 14 and 17, a blank
    // at 20, the sign at 21. Only the digits read directly here are checked: day, year and offset.
    if (pch[2] != '/' || pch[6] != '/' || pch[11] != ':' || pch[14] != ':' || pch[17] != ':' || pch[20] != ' ' ||
        (pch[21] != '+' && pch[21] != '-') || !digitsAt(pch, 2) || !digitsAt(pch + 7, 4) || !digitsAt(pch + 22, 4))
        return false;
    int iMonth = 0;
    while (iMonth < 12 && memcmp(kMonths + iMonth * 3, pch + 3, 3) != 0)
        ++iMonth;
    if (iMonth == 12)
        return false;
    // parseUtcTime checks the digits, the date and the time of day.
    char szUtc[21] = "YYYY-MM-DDThh:mm:ssZ";
    memcpy(szUtc, pch + 7, 4);
    // The month is one-based in the text: Dec is index 11, written as "12".
    szUtc[5] = static_cast<char>('0' + (iMonth + 1) / 10);
    szUtc[6] = static_cast<char>('0' + (iMonth + 1) % 10);
    memcpy(szUtc + 8, pch, 2);
    memcpy(szUtc + 11, pch + 12, 8);
    std::int64_t llLocal = 0;
    // The length 20 leaves out the terminating NUL.
    if (!parseUtcTime(std::string(szUtc, 20), &llLocal))
        return false;
    const int iHours = twoDigits(pch + 22), iMinutes = twoDigits(pch + 24);
    if (iHours > 23 || iMinutes > 59)
        return false;
    const std::int64_t llOffset = (iHours * 60 + iMinutes) * 60;
    *pllTime = pch[21] == '+' ? llLocal - llOffset : llLocal + llOffset;
    return true;
}

// Whether two time texts are the same, as four word compares rather than a call to memcmp:
// it is asked for every line.
bool sameTimeText(const char* pchA, const char* pchB)
{
    static_assert(kTimeChars > 24 && kTimeChars <= 32, "three words and a fourth that overlaps");
    std::uint64_t aullA[4], aullB[4];
    memcpy(aullA, pchA, 24);
    // The fourth word covers bytes 18 to 25 and overlaps the third. Copying through memcpy works
    // whatever the alignment of the line.
    memcpy(aullA + 3, pchA + kTimeChars - 8, 8);
    memcpy(aullB, pchB, 24);
    memcpy(aullB + 3, pchB + kTimeChars - 8, 8);
    return ((aullA[0] ^ aullB[0]) | (aullA[1] ^ aullB[1]) | (aullA[2] ^ aullB[2]) | (aullA[3] ^ aullB[3])) == 0;
}

// The closing quote of a quoted field whose text starts at pch: the first '"' that is not
// escaped by a backslash. nullptr when there is none before pchEnd.
const char* closingQuote(const char* pch, const char* pchEnd)
{
    while (pch < pchEnd) {
        const char* pchQuote = static_cast<const char*>(memchr(pch, '"', static_cast<size_t>(pchEnd - pch)));
        if (pchQuote == nullptr)
            return nullptr;
        // Counts the backslashes directly before the quote, stopping at the start of the field.
        size_t uSlashes = 0;
        for (const char* p = pchQuote; p > pch && p[-1] == '\\'; --p)
            ++uSlashes;
        // An even count means the backslashes escape one another, so the quote closes the field:
        // in \\" it closes, in \" it does not.
        if (uSlashes % 2 == 0)
            return pchQuote;
        pch = pchQuote + 1;
    }
    return nullptr;
}
}  // namespace

bool parseAccessLine(std::string_view svLine, AccessTimeCache* ptCache, AccessLine* pt)
{
    const char* pchLine = svLine.data();
    const char* pchEnd = pchLine + svLine.size();
    const char* pchOpen = static_cast<const char*>(memchr(pchLine, '[', svLine.size()));
    // '[', 26 time bytes, ']', a blank and '"' make kTimeChars + 4 = 30 bytes. This guarantees the
    // three checks below stay inside the line.
    if (pchOpen == nullptr || static_cast<size_t>(pchEnd - pchOpen) < kTimeChars + 4)
        return false;
    const char* pchTime = pchOpen + 1;
    if (pchTime[kTimeChars] != ']' || pchTime[kTimeChars + 1] != ' ' || pchTime[kTimeChars + 2] != '"')
        return false;
    // The time is parsed only when its text differs from the cached one. A failed parse leaves the
    // cache as it was.
    if (!ptCache->bValid || !sameTimeText(ptCache->achText, pchTime)) {
        std::int64_t llTime = 0;
        if (!parseLogTime(pchTime, &llTime))
            return false;
        memcpy(ptCache->achText, pchTime, kTimeChars);
        ptCache->llTime = llTime;
        ptCache->bValid = true;
    }
    pt->llTime = ptCache->llTime;

    // Skips the '] "' that follows the time.
    const char* pchRequest = pchTime + kTimeChars + 3;
    const char* pchClose = closingQuote(pchRequest, pchEnd);
    if (pchClose == nullptr)
        return false;
    const size_t uRequest = static_cast<size_t>(pchClose - pchRequest);
    // The first blank ends the method; a request with no blank, such as "-", is refused.
    const char* pchBlank = static_cast<const char*>(memchr(pchRequest, ' ', uRequest));
    if (pchBlank == nullptr)
        return false;
    const char* pchTarget = pchBlank + 1;
    const char* pchTargetEnd = pchClose;
    const char* pchLast = static_cast<const char*>(memrchr(pchTarget, ' ', static_cast<size_t>(pchClose - pchTarget)));
    // The protocol is cut only when at least the 5 bytes "HTTP/" follow the last blank. "GET
    // /a?b=1 HTTP/1.1" gives "/a?b=1", while "GET /a b" keeps "/a b".
    if (pchLast != nullptr && pchClose - pchLast > 5 && memcmp(pchLast + 1, "HTTP/", 5) == 0)
        pchTargetEnd = pchLast;
    const size_t uTarget = static_cast<size_t>(pchTargetEnd - pchTarget);
    if (uTarget == 0)
        return false;
    // Only the first '?' splits; any later '?' stays in the query.
    const char* pchAsk = static_cast<const char*>(memchr(pchTarget, '?', uTarget));
    if (pchAsk == nullptr) {
        pt->svPath = std::string_view(pchTarget, uTarget);
        pt->svQuery = std::string_view();
    } else {
        pt->svPath = std::string_view(pchTarget, static_cast<size_t>(pchAsk - pchTarget));
        pt->svQuery = std::string_view(pchAsk + 1, static_cast<size_t>(pchTargetEnd - pchAsk - 1));
    }
    return true;
}

void findQueryValues(std::string_view svQuery, QueryField* aFields, size_t uCount)
{
    for (size_t i = 0; i < uCount; ++i) {
        // Every field is reset first, so a field not in this query reads as not found.
        aFields[i].bFound = false;
        aFields[i].svValue = std::string_view();
    }
    // One pass: each pair's start is matched against the keys in place, so the only scan is
    // the one for the '&' that ends it.
    size_t uLeft = uCount;
    const char* pch = svQuery.data();
    const char* const pchEnd = pch + svQuery.size();
    while (pch < pchEnd && uLeft > 0) {
        const char* pchAmp = static_cast<const char*>(memchr(pch, '&', static_cast<size_t>(pchEnd - pch)));
        if (pchAmp == nullptr)
            pchAmp = pchEnd;
        const size_t uPair = static_cast<size_t>(pchAmp - pch);
        for (size_t i = 0; i < uCount; ++i) {
            const std::string_view svKey = aFields[i].svKey;
            const size_t uKey = svKey.size();
            // The pair's key is what comes before its first '=': a key holding '=' matches none.
            if (aFields[i].bFound || uPair < uKey || (uKey > 0 && pch[0] != svKey[0]) ||
                (uPair > uKey && pch[uKey] != '=') || (uKey > 0 && memcmp(pch, svKey.data(), uKey) != 0) ||
                (uKey > 0 && memchr(svKey.data(), '=', uKey) != nullptr))
                continue;
            aFields[i].bFound = true;
            // A bare key is found but keeps an empty value.
            if (uPair > uKey)
                aFields[i].svValue = std::string_view(pch + uKey + 1, uPair - uKey - 1);
            --uLeft;
            // One pair fills at most one field. If two fields have the same key, the first takes
            // the first occurrence and the second takes the next.
            break;
        }
        // A trailing '&' ends the scan without an extra empty pair.
        pch = pchAmp == pchEnd ? pchEnd : pchAmp + 1;
    }
}

void decodeQueryValue(std::string_view svValue, std::string* psOut)
{
    psOut->clear();
    const size_t uLen = svValue.size();
    for (size_t i = 0; i < uLen; ++i) {
        const char c = svValue[i];
        int iHigh = -1, iLow = -1;
        // The '%' needs two bytes after it, so "%4" at the end stays as it is. "%2F" becomes '/'
        // and "%zz" is copied unchanged.
        if (c == '%' && i + 2 < uLen) {
            iHigh = hexDigitValue(svValue[i + 1]);
            iLow = hexDigitValue(svValue[i + 2]);
        }
        if (iHigh >= 0 && iLow >= 0) {
            psOut->push_back(static_cast<char>(iHigh * 16 + iLow));
            i += 2;
        } else {
            psOut->push_back(c);
        }
    }
}

// ---- the block reader -------------------------------------------------------------------------

AccessLogReader::AccessLogReader() = default;

AccessLogReader::~AccessLogReader()
{
    close();
}

void AccessLogReader::close()
{
    // A zlib stream exists only for a compressed file; it is ended before it is freed.
    if (m_pZ != nullptr) {
        inflateEnd(static_cast<z_stream*>(m_pZ));
        delete static_cast<z_stream*>(m_pZ);
        m_pZ = nullptr;
    }
    // Standard input is never owned, so it stays open.
    if (m_bOwnFd && m_iFd >= 0)
        ::close(m_iFd);
    m_iFd = -1;
    m_bOwnFd = false;
}

bool AccessLogReader::readRaw(char* pch, size_t uRoom, size_t* puGot)
{
    for (;;) {
        // A read interrupted by a signal is retried. 0 bytes means the end of the input and is
        // still success.
        const ssize_t iRead = read(m_iFd, pch, uRoom);
        if (iRead >= 0) {
            *puGot = static_cast<size_t>(iRead);
            return true;
        }
        if (errno != EINTR) {
            m_sError = strerror(errno);
            return false;
        }
    }
}

bool AccessLogReader::open(const std::string& sPath)
{
    close();
    // Every flag and offset is reset, so one reader can open file after file.
    m_bGzip = m_bCut = m_bEof = m_bInEof = m_bSkipping = false;
    m_uStart = m_uEnd = 0;
    m_sError.clear();
    m_iFd = sPath == "-" ? STDIN_FILENO : ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_iFd < 0) {
        m_sError = strerror(errno);
        return false;
    }
    m_bOwnFd = sPath != "-";
    m_vBuf.resize(kBlockBytes);
    // Enough bytes to tell the magic from text: a pipe may hand them out one by one.
    size_t uGot = 0;
    // A single read may return far more than two bytes, up to a whole block.
    while (m_uEnd < 2) {
        if (!readRaw(m_vBuf.data() + m_uEnd, m_vBuf.size() - m_uEnd, &uGot))
            return false;
        if (uGot == 0) {
            m_bEof = true;
            break;
        }
        m_uEnd += uGot;
    }
    // Without the magic the bytes already read stay in m_vBuf as the start of the text.
    if (m_uEnd < 2 || static_cast<unsigned char>(m_vBuf[0]) != 0x1F || static_cast<unsigned char>(m_vBuf[1]) != 0x8B)
        return true;
    m_bGzip = true;
    // The bytes already read are compressed input. m_vIn gets at least kInBytes of room, or more
    // when the first read returned more than that.
    m_vIn.assign(m_vBuf.begin(), m_vBuf.begin() + static_cast<std::ptrdiff_t>(m_uEnd));
    m_vIn.resize(std::max(kInBytes, m_uEnd));
    z_stream* pZ = new z_stream();
    // Window bits 15 + 16 tell zlib to expect a gzip header and trailer.
    if (inflateInit2(pZ, 15 + 16) != Z_OK) {
        delete pZ;
        m_sError = "cannot start zlib";
        return false;
    }
    m_pZ = pZ;
    pZ->next_in = reinterpret_cast<Bytef*>(m_vIn.data());
    pZ->avail_in = static_cast<uInt>(m_uEnd);
    // m_vBuf is now empty and will hold the inflated text.
    m_uEnd = 0;
    return true;
}

// Inflates into the free end of m_vBuf until some text came or the stream ended.
bool AccessLogReader::inflateMore()
{
    z_stream* pZ = static_cast<z_stream*>(m_pZ);
    const size_t uRoom = m_vBuf.size() - m_uEnd;
    pZ->next_out = reinterpret_cast<Bytef*>(m_vBuf.data() + m_uEnd);
    pZ->avail_out = static_cast<uInt>(uRoom);
    // The loop runs only until some output appears, so a call can return well short of a full
    // block.
    while (pZ->avail_out == uRoom) {
        if (pZ->avail_in == 0 && !m_bInEof) {
            size_t uGot = 0;
            if (!readRaw(m_vIn.data(), m_vIn.size(), &uGot))
                return false;
            m_bInEof = uGot == 0;
            pZ->next_in = reinterpret_cast<Bytef*>(m_vIn.data());
            pZ->avail_in = static_cast<uInt>(uGot);
        }
        // A member that has not ended when the input runs out means the file was cut short.
        if (pZ->avail_in == 0 && m_bInEof) {
            // The input ended inside a member: the file was cut short.
            m_bCut = true;
            m_bEof = true;
            break;
        }
        const int iRet = inflate(pZ, Z_NO_FLUSH);
        if (iRet == Z_STREAM_END) {
            // logrotate's files hold one member; "cat a.gz b.gz" holds two. Anything after the
            // last member (padding, say) must look like another member to be read.
            size_t uGot = 0;
            // The bytes after a member may not have been read yet; one more read is needed to see
            // them.
            if (pZ->avail_in == 0 && !m_bInEof) {
                if (!readRaw(m_vIn.data(), m_vIn.size(), &uGot))
                    return false;
                m_bInEof = uGot == 0;
                pZ->next_in = reinterpret_cast<Bytef*>(m_vIn.data());
                pZ->avail_in = static_cast<uInt>(uGot);
            }
            // Only the first magic byte is checked. inflateReset then starts the next member with
            // the same settings.
            if (pZ->avail_in == 0 || pZ->next_in[0] != 0x1F) {
                m_bEof = true;
                break;
            }
            inflateReset(pZ);
        } else if (iRet != Z_OK && iRet != Z_BUF_ERROR) {
            m_bCut = true;  // damaged data: what came before it stands
            m_bEof = true;
            break;
        }
    }
    // next_out began at m_uEnd, so the bytes up to what avail_out leaves free are text.
    m_uEnd = m_vBuf.size() - pZ->avail_out;
    return true;
}

bool AccessLogReader::fill()
{
    if (m_uStart > 0) {
        // The unfinished line moves to the front, so the read appends after it and the line stays
        // contiguous.
        memmove(m_vBuf.data(), m_vBuf.data() + m_uStart, m_uEnd - m_uStart);
        m_uEnd -= m_uStart;
        m_uStart = 0;
    }
    if (m_bGzip)
        return inflateMore();
    size_t uGot = 0;
    if (!readRaw(m_vBuf.data() + m_uEnd, m_vBuf.size() - m_uEnd, &uGot))
        return false;
    m_bEof = uGot == 0;
    m_uEnd += uGot;
    return true;
}

eLogRead AccessLogReader::next(std::string_view* psvLine)
{
    for (;;) {
        char* pchStart = m_vBuf.data() + m_uStart;
        const size_t uHave = m_uEnd - m_uStart;
        const char* pchLf = uHave == 0 ? nullptr : static_cast<const char*>(memchr(pchStart, '\n', uHave));
        if (pchLf != nullptr) {
            const size_t uLen = static_cast<size_t>(pchLf - pchStart);
            m_uStart += uLen + 1;
            // This LF ends an over-long line already reported, so its tail is dropped.
            if (m_bSkipping) {
                m_bSkipping = false;
                continue;
            }
            // A line that fits in the block but is longer than the maximum is consumed and
            // reported once as unreadable.
            if (uLen > kAccessLineMax)
                return eLogRead::kUnreadable;
            *psvLine = std::string_view(pchStart, uLen);
            return eLogRead::kLine;
        }
        // With no LF and more than kAccessLineMax bytes buffered, the buffer is emptied. Later
        // passes keep dropping bytes until the LF.
        if (m_bSkipping || uHave > kAccessLineMax) {
            // Over-long: counted once, here, and its bytes dropped as they come.
            const bool bFirst = !m_bSkipping;
            m_bSkipping = true;
            m_uStart = m_uEnd = 0;
            if (bFirst)
                return eLogRead::kUnreadable;
        }
        if (m_bEof) {
            // When the reader is skipping at the end, the buffer is already empty, so this gives
            // kEnd.
            if (m_uStart == m_uEnd)
                return eLogRead::kEnd;
            *psvLine = std::string_view(pchStart, uHave);
            m_uStart = m_uEnd;
            // The last bytes without an LF are a line, unless the compressed input was cut, in
            // which case they are unreadable.
            return m_bCut ? eLogRead::kUnreadable : eLogRead::kLine;
        }
        // error() then holds the strerror text of the failed read.
        if (!fill())
            return eLogRead::kError;
    }
}
