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

// The secret's forms, longest first, so that a longer form is masked before a shorter one
// that it contains.
std::vector<std::string>& secretForms()
{
    static std::vector<std::string> s_vsForms;
    return s_vsForms;
}

void replaceAll(std::string& sText, const std::string& sWhat, const char* pchWith)
{
    for (size_t uAt = sText.find(sWhat); uAt != std::string::npos;
         uAt = sText.find(sWhat, uAt + strlen(pchWith)))
        sText.replace(uAt, sWhat.size(), pchWith);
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
    std::vector<std::string>& vsForms = secretForms();
    vsForms.clear();
    if (sSecret.empty())
        return;
    for (const std::string& sForm : {sSecret, escapeQueryValue(sSecret), percentEncode(sSecret, isUnreservedByte),
                                     percentEncode(sSecret, isUnreservedByte, eHexCase::kLower)})
        if (std::find(vsForms.begin(), vsForms.end(), sForm) == vsForms.end())
            vsForms.push_back(sForm);
    std::sort(vsForms.begin(), vsForms.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string maskSecret(const std::string& sText)
{
    std::string sOut = sText;
    for (const std::string& sForm : secretForms())
        replaceAll(sOut, sForm, kMask);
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
