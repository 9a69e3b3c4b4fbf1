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
constexpr size_t kLineBufSize = 100000;
const char kMask[] = "***";

// Whether a lost line is said on standard error, and whether it has been in this run.
bool s_bWarnOnLoss = false;
bool s_bLossWarned = false;

std::string& logSecret()
{
    static std::string s_sSecret;
    return s_sSecret;
}

// The length of the spelling of sSecret that starts at sText[uAt], or 0: each secret byte
// stands raw or as "%XX" in either case of hex.
size_t secretSpellingAt(const std::string& sText, size_t uAt, const std::string& sSecret)
{
    size_t uPos = uAt;
    for (unsigned char cWant : sSecret) {
        if (uPos < sText.size() && static_cast<unsigned char>(sText[uPos]) == cWant) {
            ++uPos;
            continue;
        }
        if (uPos + 2 >= sText.size() || sText[uPos] != '%')
            return 0;
        const int iHigh = hexDigitValue(sText[uPos + 1]), iLow = hexDigitValue(sText[uPos + 2]);
        if (iHigh < 0 || iLow < 0 || iHigh * 16 + iLow != cWant)
            return 0;
        uPos += 3;
    }
    return uPos - uAt;
}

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
    const std::string sMasked = maskSecret(sText);
    std::string sOut;
    sOut.reserve(sMasked.size());
    for (size_t i = 0; i < sMasked.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(sMasked[i]);
        if (c == '\n') {
            sOut += "\n\t";
        } else if (c == '\t' || (c == '\r' && i + 1 < sMasked.size() && sMasked[i + 1] == '\n')) {
            sOut += static_cast<char>(c);
        } else if (isControlByte(c)) {
            char szHex[8];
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
    char szTime[kTimeBufSize] = {0};
    time_t tNow = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&tNow, &tmNow) != nullptr)
        strftime(szTime, sizeof(szTime), "%F %T", &tmNow);

    const char* pchBase = pchFile ? strrchr(pchFile, '/') : nullptr;
    pchBase = pchBase ? pchBase + 1 : (pchFile ? pchFile : "");

    // Static: a 100000-byte line does not belong on the stack of every caller.
    thread_local static char s_szLine[kLineBufSize];
    int iHead = snprintf(s_szLine, sizeof(s_szLine), "%s [%s:%4d:%s]", szTime, pchBase, iLine,
                         pchFunction ? pchFunction : "");
    if (iHead < 0)
        return;
    size_t uLen = static_cast<size_t>(iHead);
    if (uLen < sizeof(s_szLine) - 1 && pchFormat) {
        va_list ap;
        va_start(ap, pchFormat);
        vsnprintf(s_szLine + uLen, sizeof(s_szLine) - uLen, pchFormat, ap);
        va_end(ap);
    }
    uLen = strnlen(s_szLine, sizeof(s_szLine) - 1);

    const char* pchLogFile = currentRunSettings().sLogFile.c_str();
    int iFd = open(pchLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (iFd < 0) {
        warnLoss(pchLogFile, errno);
        return;
    }
    ssize_t iWritten = write(iFd, s_szLine, uLen);
    if (iWritten != static_cast<ssize_t>(uLen))
        warnLoss(pchLogFile, iWritten < 0 ? errno : ENOSPC);
    close(iFd);
}
