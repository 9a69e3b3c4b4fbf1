#include "runlog_records.h"

#include <gtest/gtest.h>

#include "tempdir.h"

namespace {
bool allOf(const std::string& s, const char* pchSet)
{
    return !s.empty() && s.find_first_not_of(pchSet) == std::string::npos;
}

// Length of a prefix "YYYY-MM-DD HH:MM:SS [file:line:function]" at uPos, or 0.
size_t prefixAt(const std::string& s, size_t uPos, RunLogRecord* pRecord, std::string* psLine)
{
    static const char kTime[] = "dddd-dd-dd dd:dd:dd [";
    size_t u = uPos;
    for (const char* pch = kTime; *pch; ++pch, ++u) {
        bool bDigit = u < s.size() && s[u] >= '0' && s[u] <= '9';
        if (u >= s.size() || (*pch == 'd' ? !bDigit : s[u] != *pch))
            return 0;
    }
    size_t uColon1 = s.find(':', u);
    size_t uColon2 = uColon1 == std::string::npos ? uColon1 : s.find(':', uColon1 + 1);
    size_t uClose = uColon2 == std::string::npos ? uColon2 : s.find(']', uColon2 + 1);
    if (uClose == std::string::npos || s.find_first_of("]\n", u) < uColon1)
        return 0;
    std::string sLine = s.substr(uColon1 + 1, uColon2 - uColon1 - 1);
    std::string sFunction = s.substr(uColon2 + 1, uClose - uColon2 - 1);
    size_t uDigits = sLine.find_first_not_of(' ');
    if (uDigits == std::string::npos || !allOf(sLine.substr(uDigits), "0123456789") ||
        !allOf(sFunction, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789"))
        return 0;
    pRecord->sTime = s.substr(uPos, 19);
    pRecord->sFile = s.substr(u, uColon1 - u);
    pRecord->sFunction = sFunction;
    *psLine = sLine;
    return uClose + 1 - uPos;
}
}  // namespace

std::vector<RunLogRecord> readRunLog(const std::string& sLogFile)
{
    std::vector<RunLogRecord> vOut;
    if (!fileExists(sLogFile))
        return vOut;
    std::string sLog = readFileBytes(sLogFile);
    RunLogRecord tNext;
    std::string sLine;
    size_t uLen = prefixAt(sLog, 0, &tNext, &sLine);
    if (!sLog.empty() && uLen == 0)
        ADD_FAILURE() << "the run log does not begin with a record";
    for (size_t uPos = 0; uLen > 0;) {
        if (sLine.size() < 4)
            ADD_FAILURE() << "line field narrower than four columns: \"" << sLine << "\"";
        RunLogRecord tRecord = tNext;
        size_t uMsg = uPos + uLen;
        uLen = 0;
        for (uPos = uMsg; uPos < sLog.size(); ++uPos)
            if ((uLen = prefixAt(sLog, uPos, &tNext, &sLine)) > 0)
                break;
        tRecord.sMessage = sLog.substr(uMsg, uPos - uMsg);
        vOut.push_back(tRecord);
    }
    return vOut;
}
