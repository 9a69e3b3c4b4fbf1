#include "runlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "runsettings.h"

namespace {
constexpr size_t kTimeBufSize = 100;
constexpr size_t kLineBufSize = 100000;
}  // namespace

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

    int iFd = open(currentRunSettings().sLogFile.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (iFd < 0)
        return;
    ssize_t iIgnored = write(iFd, s_szLine, uLen);
    (void)iIgnored;
    close(iFd);
}
