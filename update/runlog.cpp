/*
 * Writes run-log lines and prepares text for them. runLog formats a time-stamped head and the
 * message into one per-thread buffer, then appends it with a single write to the file named by the
 * current run settings; the first lost line of a run is reported on standard error only after
 * runLogBeginRun. The masking helpers share one process-wide secret set by setLogSecret:
 * maskSecret replaces every percent-spelling of it, outsideText and maskLicenseKey call maskSecret
 * first, and maskConfValues hides configuration values. splitRunLogLine and runLogTimeToEpoch read
 * lines back, and each checks the shape of the text before it reads any field.
 */
#include "runlog.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "hexcode.h"
#include "hostident.h"
#include "runsettings.h"
#include "versioncheck.h"

namespace {
constexpr size_t kTimeBufSize = 100;
constexpr size_t kTimeChars = 19;  // "YYYY-MM-DD hh:mm:ss"
// Counts the terminating NUL, so a formatted line holds at most 99999 bytes of text.
constexpr size_t kLineBufSize = 100000;
const char kMask[] = "***";

// Whether a lost line is said on standard error, and whether it has been in this run.
bool s_bWarnOnLoss = false;
// Reset by runLogBeginRun, so each run prints its loss warning at most once.
bool s_bLossWarned = false;

// The one secret that setLogSecret replaces and every maskSecret call reads; it stays empty until
// set.
std::string& logSecret()
{
    static std::string s_sSecret;
    return s_sSecret;
}

// The length of the spelling of sSecret that starts at sText[uAt], or 0: each secret byte
// stands raw or as "%XX" in either case of hex.
size_t secretSpellingAt(const std::string& sText, size_t uAt, const std::string& sSecret)
{
    // Each secret byte is first tried raw, then as "%XX". With secret "a&b" and text "a%26b": 'a'
    // matches raw, '&' meets '%', the digits 2 and 6 give 0x26, which is '&', so the position
    // moves 3, and 'b' matches raw, giving 5.
    size_t uPos = uAt;
    for (unsigned char cWant : sSecret) {
        if (uPos < sText.size() && static_cast<unsigned char>(sText[uPos]) == cWant) {
            ++uPos;
            continue;
        }
        // Both hex digits must lie inside the text; a '%' in the last two bytes cannot start an
        // escape.
        if (uPos + 2 >= sText.size() || sText[uPos] != '%')
            return 0;
        const int iHigh = hexDigitValue(sText[uPos + 1]), iLow = hexDigitValue(sText[uPos + 2]);
        if (iHigh < 0 || iLow < 0 || iHigh * 16 + iLow != cWant)
            return 0;
        uPos += 3;
    }
    // The count is of text bytes, not secret bytes, so the caller skips the whole spelling,
    // escapes included.
    return uPos - uAt;
}

// Prints only when runLogBeginRun has armed it and nothing has yet been printed in this run.
void warnLoss(const char* pchLogFile, int iErrno)
{
    if (!s_bWarnOnLoss || s_bLossWarned)
        return;
    s_bLossWarned = true;
    fprintf(stderr, "rovozizi-update: cannot write the log %s: %s; the run goes on without it\n",
            pchLogFile, strerror(iErrno));
}
}  // namespace

void runLogBeginRun()
{
    s_bWarnOnLoss = true;
    s_bLossWarned = false;
}

// Example: "Key=val\r\n" becomes "Key=***\r\n", "Key=\n" stays "Key=\n", and "[grp]\n" is copied
// unchanged.
std::string maskConfValues(const std::string& sConf)
{
    std::string sOut;
    size_t uPos = 0;
    while (uPos < sConf.size()) {
        size_t uEnd = sConf.find_first_of("\r\n", uPos);
        if (uEnd == std::string::npos)
            uEnd = sConf.size();
        // The search may find an '=' on a later line; only one before uEnd belongs to this line,
        // and npos never passes the test.
        const size_t uEq = sConf.find('=', uPos);
        if (uEq < uEnd) {
            // Keeps the key and its '=', so only what follows is replaced.
            sOut.append(sConf, uPos, uEq + 1 - uPos);
            if (uEnd > uEq + 1)
                sOut += kMask;
        } else {
            sOut.append(sConf, uPos, uEnd - uPos);
        }
        // The line end as it stands: CR LF, LF or a lone CR.
        size_t uNext = uEnd;
        // A CR, then an LF, are taken when present, so CR LF, LF alone and CR alone all count as
        // one line end; at the text's end uNext equals the size and the loop stops.
        if (uNext < sConf.size() && sConf[uNext] == '\r')
            ++uNext;
        if (uNext < sConf.size() && sConf[uNext] == '\n')
            ++uNext;
        sOut.append(sConf, uEnd, uNext - uEnd);
        uPos = uNext;
    }
    return sOut;
}

void setLogSecret(const std::string& sSecret)
{
    logSecret() = sSecret;
}

std::string maskSecret(const std::string& sText)
{
    const std::string& sSecret = logSecret();
    if (sSecret.empty())
        return sText;
    std::string sOut;
    sOut.reserve(sText.size());
    // Matches are taken greedily from the left: on a hit the whole spelling becomes "***" and the
    // scan resumes after it, otherwise one byte is copied.
    for (size_t uAt = 0; uAt < sText.size();) {
        const size_t uLen = secretSpellingAt(sText, uAt, sSecret);
        if (uLen > 0) {
            sOut += kMask;
            uAt += uLen;
        } else {
            sOut += sText[uAt++];
        }
    }
    return sOut;
}

std::string outsideText(const std::string& sText)
{
    // Masking comes before escaping, so a control byte inside a spelling of the secret is hidden
    // with it rather than escaped.
    const std::string sMasked = maskSecret(sText);
    std::string sOut;
    sOut.reserve(sMasked.size());
    for (size_t i = 0; i < sMasked.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(sMasked[i]);
        // The TAB after each LF makes the next physical line start with TAB, which splitRunLogLine
        // refuses as a head.
        if (c == '\n') {
            sOut += "\n\t";
        } else if (c == '\t' || (c == '\r' && i + 1 < sMasked.size() && sMasked[i + 1] == '\n')) {
            sOut += static_cast<char>(c);
        } else if (isControlByte(c)) {
            char szHex[8];
            // Upper-case hex: an ESC byte (0x1B) becomes the four characters "\x1B".
            snprintf(szHex, sizeof(szHex), "\\x%02X", c);
            sOut += szHex;
        } else {
            sOut += static_cast<char>(c);
        }
    }
    return sOut;
}

void runLog(const char* pchFile, int iLine, const char* pchFunction, const char* pchFormat, ...)
{
    // Zeroed so that when localtime_r fails the head starts with an empty time instead of garbage.
    char szTime[kTimeBufSize] = {0};
    time_t tNow = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&tNow, &tmNow) != nullptr)
        strftime(szTime, sizeof(szTime), "%F %T", &tmNow);

    // The base name after the last '/'; the whole name when there is no '/', and "" for a null
    // file.
    const char* pchBase = pchFile ? strrchr(pchFile, '/') : nullptr;
    pchBase = pchBase ? pchBase + 1 : (pchFile ? pchFile : "");

    // Static: a 100000-byte line does not belong on the stack of every caller.
    thread_local static char s_szLine[kLineBufSize];
    int iHead = snprintf(s_szLine, sizeof(s_szLine), "%s [%s:%4d:%s]", szTime, pchBase, iLine,
                         pchFunction ? pchFunction : "");
    if (iHead < 0)
        return;
    size_t uLen = static_cast<size_t>(iHead);
    // The message is added only when the head left room past the NUL; vsnprintf cuts it to what
    // fits.
    if (uLen < sizeof(s_szLine) - 1 && pchFormat) {
        va_list ap;
        va_start(ap, pchFormat);
        vsnprintf(s_szLine + uLen, sizeof(s_szLine) - uLen, pchFormat, ap);
        va_end(ap);
    }
    // snprintf and vsnprintf return the length they wanted, not what they stored, so the stored
    // length is measured; it is at most 99999.
    uLen = strnlen(s_szLine, sizeof(s_szLine) - 1);

    const char* pchLogFile = currentRunSettings().sLogFile.c_str();
    // Opened anew for every line, so a log moved or removed between lines is created again, and
    // O_APPEND puts every write at the file's end.
    int iFd = open(pchLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (iFd < 0) {
        warnLoss(pchLogFile, errno);
        return;
    }
    ssize_t iWritten = write(iFd, s_szLine, uLen);
    // A short write sets no errno, so it is reported as ENOSPC; a failed one reports its own
    // errno.
    if (iWritten != static_cast<ssize_t>(uLen))
        warnLoss(pchLogFile, iWritten < 0 ? errno : ENOSPC);
    close(iFd);
}

namespace {
// Whether sText[uPos..] holds the digits and marks of pchShape, 'd' standing for a digit.
bool matchesShape(const std::string& sText, size_t uPos, const char* pchShape)
{
    for (; *pchShape; ++pchShape, ++uPos) {
        if (uPos >= sText.size())
            return false;
        const char c = sText[uPos];
        if (*pchShape == 'd' ? (c < '0' || c > '9') : c != *pchShape)
            return false;
    }
    return true;
}

// Callers check both bytes with matchesShape first; no range check is made here.
int twoDigits(const std::string& s, size_t uPos)
{
    return (s[uPos] - '0') * 10 + (s[uPos + 1] - '0');
}
}  // namespace

bool splitRunLogLine(const std::string& sLine, std::string* psTime, std::string* psMessage)
{
    if (!matchesShape(sLine, 0, "dddd-dd-dd dd:dd:dd ["))
        return false;
    // The head's file and function hold no "]"; the line field is "%4d" between two colons.
    const size_t uColon1 = sLine.find(':', kTimeChars + 2);
    const size_t uColon2 = uColon1 == std::string::npos ? uColon1 : sLine.find(':', uColon1 + 1);
    const size_t uClose = uColon2 == std::string::npos ? uColon2 : sLine.find(']', uColon2 + 1);
    // A "]" before the second colon means the bracket closed early, so the line has no full head.
    if (uClose == std::string::npos || sLine.find(']', kTimeChars + 2) < uColon2)
        return false;
    *psTime = sLine.substr(0, kTimeChars);
    *psMessage = sLine.substr(uClose + 1);
    return true;
}

bool runLogTimeToEpoch(const std::string& sTime, long long* pllEpoch)
{
    if (sTime.size() != kTimeChars || !matchesShape(sTime, 0, "dddd-dd-dd dd:dd:dd"))
        return false;
    struct tm tmLocal = {};
    // The year is read as two pairs of digits, e.g. 20 and 25 give 2025, less 1900 as struct tm
    // wants.
    tmLocal.tm_year = twoDigits(sTime, 0) * 100 + twoDigits(sTime, 2) - 1900;
    tmLocal.tm_mon = twoDigits(sTime, 5) - 1;
    tmLocal.tm_mday = twoDigits(sTime, 8);
    tmLocal.tm_hour = twoDigits(sTime, 11);
    tmLocal.tm_min = twoDigits(sTime, 14);
    tmLocal.tm_sec = twoDigits(sTime, 17);
    // -1 leaves mktime to decide whether daylight saving time holds at that moment.
    tmLocal.tm_isdst = -1;
    if (tmLocal.tm_mon < 0 || tmLocal.tm_mon > 11 || tmLocal.tm_mday < 1 || tmLocal.tm_mday > 31 ||
        tmLocal.tm_hour > 23 || tmLocal.tm_min > 59 || tmLocal.tm_sec > 59)
        return false;
    // mktime's -1 is also one second before the epoch; a log holds no such time.
    const time_t tEpoch = mktime(&tmLocal);
    // A result of -1 is always taken as failure.
    if (tEpoch == static_cast<time_t>(-1))
        return false;
    *pllEpoch = static_cast<long long>(tEpoch);
    return true;
}

std::string maskLicenseKey(const std::string& sIn)
{
    // The run's secret first, whole in every spelling: a key holding "&" would otherwise keep
    // its part after the "&" below.
    const std::string sText = maskSecret(sIn);
    static const char kKey[] = "licensekey=";
    const size_t uKeyLen = sizeof(kKey) - 1;
    // The lower-case copy has the same length as sText, so a position found in it indexes sText
    // directly.
    std::string sLower(sText);
    std::transform(sLower.begin(), sLower.end(), sLower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::string sOut;
    size_t uPos = 0;
    // The next search starts at the end of the last value. Example: "x?LicenseKey=ABC&b=1" becomes
    // "x?LicenseKey=***&b=1".
    for (size_t uHit = sLower.find(kKey); uHit != std::string::npos; uHit = sLower.find(kKey, uPos)) {
        size_t uValue = uHit + uKeyLen;
        size_t uEnd = std::min(sText.find('&', uValue), sText.size());
        sOut.append(sText, uPos, uValue - uPos);
        // An empty value, as in "licensekey=&", stays empty.
        if (uEnd > uValue)
            sOut += "***";
        uPos = uEnd;
    }
    sOut.append(sText, uPos, std::string::npos);
    return sOut;
}
