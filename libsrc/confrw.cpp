#include "confrw.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decimal.h"
#include "fdio.h"
#include "fsops.h"
#include "hexcode.h"
#include "tea.h"

typedef std::string::size_type size_type;
static const size_type npos = std::string::npos;

namespace {
const char kBeforeToken[] = " \t\n";
const char kAfterToken[] = " =#\t\r\n";
const char kNotInHeader[] = "#\r\n";
const char kLineEnd[] = "\r\n";
const char kBlanks[] = " \t";


// Condition shared by keys and group headers: no "#" and no "=" before the offset on its line.
bool lineClearBefore(const std::string& str, size_type uPos)
{
    size_type uLineStart = uPos == 0 ? 0 : str.find_last_of(kLineEnd, uPos - 1);
    uLineStart = uLineStart == npos ? 0 : uLineStart + 1;
    for (size_type u = uLineStart; u < uPos; ++u)
        if (str[u] == '#' || str[u] == '=')
            return false;
    return true;
}

bool startsToken(const std::string& str, size_type uPos)
{
    return uPos > 0 && isInclude(str[uPos - 1], kBeforeToken) && lineClearBefore(str, uPos);
}


}  // namespace

// ---- lookups ---------------------------------------------------------------------------

int isInclude(char c, const char* pchKey)
{
    if (pchKey == nullptr)
        return 0;
    for (const char* p = pchKey; *p; ++p)
        if (*p == c)
            return 1;
    return 0;
}

int readStrConfStrFromStrNoCom(const std::string& sConfInf, const char* pchGroupName,
                               const char* pchItemName, std::string* psRead)
{
    if (pchGroupName == nullptr || pchItemName == nullptr || psRead == nullptr)
        return -1;
    char szHeader[1024];
    snprintf(szHeader, sizeof(szHeader), "[%s]", pchGroupName);
    size_type uGroup = sConfInf.find(szHeader);
    if (uGroup == npos)
        return -1;
    size_type uSectionEnd = sConfInf.find("\n[", uGroup + 1);
    if (uSectionEnd == npos)
        uSectionEnd = sConfInf.size();
    const std::string sSection = sConfInf.substr(uGroup, uSectionEnd - uGroup);

    size_type uKey = sSection.find(pchItemName);
    if (uKey == npos)
        return -2;
    // The character after the key is skipped unseen: it is expected to be "=".
    size_type uValue = uKey + strlen(pchItemName) + 1;
    if (uValue >= sSection.size()) {
        psRead->clear();
        return 0;
    }
    size_type uValueEnd = sSection.find_first_of(kLineEnd, uValue);
    if (uValueEnd == npos)
        uValueEnd = sSection.size();
    *psRead = sSection.substr(uValue, uValueEnd - uValue);
    return 0;
}

size_type findUncommentString(const std::string& str, const std::string& sUncommentStr,
                              size_type uStartPos, size_type uEndPos)
{
    if (str.empty() || sUncommentStr.empty())
        return npos;
    if (uEndPos > str.size() - 1)
        uEndPos = str.size() - 1;
    if (uStartPos > uEndPos)
        return npos;
    size_type uFrom = uStartPos;
    for (;;) {
        size_type uFound = str.find(sUncommentStr, uFrom);
        if (uFound == npos || uFound > uEndPos)
            return npos;
        size_type uAfter = uFound + sUncommentStr.size();
        if (uAfter < str.size() && isInclude(str[uAfter], kAfterToken) && startsToken(str, uFound))
            return uFound;
        uFrom = uAfter;
    }
}

size_type findNextGrpPos(const std::string& str, size_type uStartPos)
{
    size_type uFrom = uStartPos;
    while (uFrom < str.size()) {
        size_type uOpen = str.find('[', uFrom);
        if (uOpen == npos)
            return npos;
        if (!startsToken(str, uOpen)) {
            uFrom = uOpen + 1;
            continue;
        }
        size_type uClose = str.find(']', uOpen + 1);
        if (uClose == npos)
            return npos;
        if (str.find_first_of(kNotInHeader, uOpen + 1) >= uClose)
            return uOpen;
        uFrom = uClose;
    }
    return npos;
}

int findValueInternal(const std::string& str, const char* pchGroupName, const char* pchItemName,
                      size_type* uBegin, size_type* uEnd)
{
    if (str.empty() || pchGroupName == nullptr || pchItemName == nullptr || *pchItemName == '\0' ||
        uBegin == nullptr || uEnd == nullptr)
        return -1;
    // Framed in line ends so that every occurrence has a neighbour on both sides.
    const std::string sText = "\n" + str + "\n";

    size_type uRangeStart = 0;
    size_type uRangeEnd = sText.size() - 1;
    if (*pchGroupName != '\0') {
        const std::string sHeader = std::string("[") + pchGroupName + "]";
        size_type uHeader = findUncommentString(sText, sHeader, 0, sText.size() - 1);
        if (uHeader == npos)
            return -1;
        uRangeStart = uHeader;
        size_type uNext = findNextGrpPos(sText, uHeader + sHeader.size());
        if (uNext != npos)
            uRangeEnd = uNext - 1;
    }
    size_type uKey = findUncommentString(sText, pchItemName, uRangeStart, uRangeEnd);
    if (uKey == npos)
        return -1;

    size_type uValue = npos;
    size_type uStop = uKey + strlen(pchItemName);
    for (; uStop < sText.size() && !isInclude(sText[uStop], "#\r\n"); ++uStop)
        if (sText[uStop] == '=')
            uValue = uStop + 1;
    // A key with no "=" before the end of its item has no value at all.
    if (uValue == npos)
        return -1;
    // uValue >= 2 (a framing "\n" and a key character precede it), so no offset underflows.
    *uBegin = uValue - 1;
    *uEnd = uStop - 2;
    return 0;
}

int readRawConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                          const char* pchItemName, std::string* psRead)
{
    size_type uBegin = 0, uEnd = 0;
    if (findValueInternal(sConfInf, pchGroupName, pchItemName, &uBegin, &uEnd) != 0 || psRead == nullptr)
        return -1;
    *psRead = uEnd + 1 > uBegin ? sConfInf.substr(uBegin, uEnd + 1 - uBegin) : "";
    return 0;
}

int readStrConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                          const char* pchItemName, std::string* psRead)
{
    std::string sValue;
    if (readRawConfStrFromStr(sConfInf, pchGroupName, pchItemName, &sValue) != 0 || psRead == nullptr)
        return -1;
    Trim(&sValue);
    if (sValue.empty()) {
        psRead->clear();
        return -3;
    }
    *psRead = sValue;
    return 0;
}

int readBoolConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                           const char* pchItemName, bool* pbRead)
{
    if (pbRead == nullptr)
        return -1;
    std::string sValue;
    int iRet = readStrConfStrFromStr(sConfInf, pchGroupName, pchItemName, &sValue);
    if (iRet != 0)
        return iRet;
    ToLowerString(sValue);
    if (sValue == "t" || sValue == "true" || sValue == "1") {
        *pbRead = true;
        return 0;
    }
    if (sValue == "f" || sValue == "false" || sValue == "0") {
        *pbRead = false;
        return 0;
    }
    return -3;
}

int readIntConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                          const char* pchItemName, int* piRead)
{
    if (piRead == nullptr)
        return -1;
    std::string sValue;
    int iRet = readStrConfStrFromStr(sConfInf, pchGroupName, pchItemName, &sValue);
    if (iRet != 0)
        return iRet;
    size_type uDigits = (sValue[0] == '-' || sValue[0] == '+') ? 1 : 0;
    if (uDigits >= sValue.size() || sValue.find_first_not_of("0123456789", uDigits) != npos)
        return -3;
    int iValue = 0;
    if (isOverflow(sValue.c_str(), &iValue) != 0)
        return -4;
    *piRead = iValue;
    return 0;
}

int isOverflow(const char* pchNum, int* iNum)
{
    if (pchNum == nullptr || iNum == nullptr)
        return -1;
    const char* p = pchNum;
    bool bNegative = false;
    if (*p == '-' || *p == '+')
        bNegative = *p++ == '-';
    const std::uint64_t ullLimit = bNegative ? 2147483648ULL : 2147483647ULL;
    std::uint64_t ullValue = 0;
    if (!parseDecimal(p, strlen(p), ullLimit, &ullValue))
        return -1;
    const int64_t llValue = static_cast<int64_t>(ullValue);
    *iNum = static_cast<int>(bNegative ? -llValue : llValue);
    return 0;
}

int readMultiStrConfStrFromStr(const std::string& sConfInf, const char* pchGroupName,
                               const char* pchItemName, std::string* psRead)
{
    if (psRead == nullptr)
        return -1;
    size_type uBegin = 0, uEnd = 0;
    if (findValueInternal(sConfInf, pchGroupName, pchItemName, &uBegin, &uEnd) != 0)
        return -1;
    const size_type uSize = sConfInf.size();
    size_type uFirst = sConfInf.find_first_not_of(kBlanks, uBegin);
    bool bMulti = uFirst != npos && sConfInf[uFirst] == '"' && uFirst != uSize - 1 &&
                  isInclude(sConfInf[uFirst + 1], kLineEnd);
    if (!bMulti) {
        *psRead = uEnd + 1 > uBegin ? sConfInf.substr(uBegin, uEnd + 1 - uBegin) : "";
        return 0;
    }

    std::string sValue;
    size_type uNewline = sConfInf.find('\n', uBegin);
    if (uNewline != npos && uNewline != uSize - 1) {
        size_type uLine = uNewline + 1;
        while (uLine < uSize && sConfInf[uLine] == '"' && uLine != uSize - 1) {
            size_type uLineEnd = sConfInf.find('\n', uLine);
            if (uLineEnd == npos || uLineEnd == uSize - 1) {
                sValue.append(sConfInf, uLine + 1, npos);
                break;
            }
            sValue.append(sConfInf, uLine + 1, uLineEnd - uLine);
            uLine = uLineEnd + 1;
        }
    }
    if (sValue.size() > 1 && sValue.back() == '\n')
        sValue.pop_back();
    *psRead = sValue;
    return 0;
}

// ---- write-back --------------------------------------------------------------------------

int setConfValue(std::string sInput, const char* pchGroupName, const char* pchItemName,
                 const std::string& sValue, std::string* psOutput)
{
    if (pchGroupName == nullptr || pchItemName == nullptr || *pchItemName == '\0')
        return -1;
    size_type uBegin = 0, uEnd = 0;
    if (findValueInternal(sInput, pchGroupName, pchItemName, &uBegin, &uEnd) != 0)
        return -1;
    if (psOutput == nullptr)
        return -1;
    size_type uCount = uEnd + 1 > uBegin ? uEnd + 1 - uBegin : 0;
    sInput.replace(uBegin, uCount, sValue);
    *psOutput = std::move(sInput);
    return 0;
}

int readTeaConfFile(const char* pchConfFile, std::string* psText)
{
    if (pchConfFile == nullptr || psText == nullptr)
        return -1;
    cFdGuard tFd(open(pchConfFile, O_RDONLY | O_CLOEXEC));
    if (tFd.get() < 0)
        return -1;
    off_t iLen = lseek(tFd.get(), 0, SEEK_END);
    if (iLen < 0 || lseek(tFd.get(), 0, SEEK_SET) != 0)
        return -1;
    if (iLen > kConfFileMaxBytes)
        return -2;
    std::string sBuf(static_cast<size_t>(iLen), '\0');
    ssize_t iRead = readFull(tFd.get(), &sBuf[0], sBuf.size());
    if (iRead != iLen)
        return -3;
    tFd.reset();
    CTea::Decrypt(reinterpret_cast<unsigned char*>(&sBuf[0]), static_cast<int>(iLen));
    size_type uNul = sBuf.find('\0');
    if (uNul != npos)
        sBuf.resize(uNul);
    *psText = sBuf;
    return 0;
}

int writeTeaConfFile(const char* pchConfFile, const std::string& sText)
{
    if (pchConfFile == nullptr || *pchConfFile == '\0')
        return -6;
    if (sText.size() > static_cast<size_t>(kConfCipherMaxBytes))
        return -5;
    std::string sCipher(kConfCipherMaxBytes, '\0');
    int iCipherLen = kConfCipherMaxBytes;
    if (CTea::Encrypt2(reinterpret_cast<const unsigned char*>(sText.data()),
                       static_cast<int>(sText.size()),
                       reinterpret_cast<unsigned char*>(&sCipher[0]), &iCipherLen) != 0)
        return -5;

    // The new file is written beside a link's target, so that the rename replaces the
    // target and the link stays a link.
    std::string sTarget = pchConfFile;
    struct stat stOld;
    bool bExists = false;
    if (char* pchResolved = realpath(pchConfFile, nullptr)) {
        sTarget = pchResolved;
        free(pchResolved);
        bExists = stat(sTarget.c_str(), &stOld) == 0;
    }

    switch (replaceFile(sTarget, sCipher.data(), static_cast<size_t>(iCipherLen), 0600, bExists ? &stOld : nullptr)) {
    case kReplaced: return 0;
    case kReplaceNoNewFile: return -6;
    default: return -7;
    }
}

int setWriteToTeaFile(const char* szConfFile, const char* szProduct, const char* szItem,
                      std::string sNewValue)
{
    std::string sCenterConf;
    int iRet = readTeaConfFile(szConfFile, &sCenterConf);
    if (iRet != 0)
        return iRet;

    std::string sNewCenterConf;
    if (setConfValue(sCenterConf, szProduct, szItem, sNewValue, &sNewCenterConf) != 0)
        return -4;
    return writeTeaConfFile(szConfFile, sNewCenterConf);
}

// ---- string and file helpers ---------------------------------------------------------------

void Trim(std::string* str)
{
    if (str == nullptr)
        return;
    size_type uFirst = str->find_first_not_of(kBlanks);
    if (uFirst == npos) {
        str->clear();
        return;
    }
    size_type uLast = str->find_last_not_of(kBlanks);
    *str = str->substr(uFirst, uLast - uFirst + 1);
}

int ToLower(int c)
{
    return tolower(c);
}

int ToUpper(int c)
{
    return toupper(c);
}

void ToLowerString(std::string& str)
{
    for (char& c : str)
        c = static_cast<char>(ToLower(static_cast<unsigned char>(c)));
}

void ToUpperString(std::string& str)
{
    for (char& c : str)
        c = static_cast<char>(ToUpper(static_cast<unsigned char>(c)));
}

int readFileToStr(const char* pchFilePath, std::string* psRead)
{
    if (pchFilePath == nullptr || psRead == nullptr)
        return -1;
    cFdGuard tFd(open(pchFilePath, O_RDONLY | O_CLOEXEC));
    if (tFd.get() < 0)
        return -1;
    psRead->clear();
    char aBuf[8192];
    for (;;) {
        ssize_t r = read(tFd.get(), aBuf, sizeof(aBuf));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        psRead->append(aBuf, static_cast<size_t>(r));
    }
}

int writeStrToFile(const char* pchFilePath, const std::string& str)
{
    if (pchFilePath == nullptr)
        return -1;
    umask(0);
    cFdGuard tFd(open(pchFilePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (tFd.get() < 0)
        return -1;
    ssize_t w = write(tFd.get(), str.data(), str.size());
    if (w < 0 || static_cast<size_t>(w) != str.size())
        return -1;
    return 0;
}

int strSplit(const std::string& sInput, const std::string& sIF, tVecStr* pvsRet)
{
    if (pvsRet == nullptr)
        return 0;
    pvsRet->clear();
    if (sIF.empty()) {
        pvsRet->push_back(sInput);
        return 0;
    }
    size_type uPos = 0;
    for (;;) {
        size_type uStart = sInput.find_first_not_of(sIF, uPos);
        if (uStart == npos)
            return 0;
        size_type uStop = sInput.find_first_of(sIF, uStart);
        if (uStop == npos) {
            pvsRet->push_back(sInput.substr(uStart));
            return 0;
        }
        pvsRet->push_back(sInput.substr(uStart, uStop - uStart));
        uPos = uStop;
    }
}

int Buff2Hex(const char* pBuff, int iBuffLen, char* pHexBuff, int iHBLen)
{
    if (pHexBuff == nullptr || iHBLen < 1 || iBuffLen < 0 || (iBuffLen > 0 && pBuff == nullptr))
        return -1;
    if (static_cast<int64_t>(iBuffLen) * 6 > iHBLen)
        return -1;
    const size_t uRoom = static_cast<size_t>(iHBLen) - 1;
    size_t uLen = 0;
    auto append = [&](const char* pch, size_t uCount) {
        for (size_t i = 0; i < uCount && uLen < uRoom; ++i)
            pHexBuff[uLen++] = pch[i];
    };
    std::string sColumn;
    char szHex[3];
    for (int i = 1; i <= iBuffLen; ++i) {
        unsigned char by = static_cast<unsigned char>(pBuff[i - 1]);
        append(hexEncodeInto(&by, 1, eHexCase::kUpper, szHex), 2);
        if (by >= 0x20 && by <= 0x7E) {
            sColumn += static_cast<char>(by);
            sColumn += ' ';
        } else {
            sColumn += "..";
        }
        if (i % 16 != 0) {
            append(" ", 1);
            sColumn += ' ';
        } else {
            append("\n", 1);
            sColumn += "\n\n";
            append(sColumn.data(), sColumn.size());
            sColumn.clear();
        }
    }
    if (iBuffLen % 16 != 0) {
        append("\n", 1);
        sColumn += "\n\n";
        append(sColumn.data(), sColumn.size());
    }
    pHexBuff[uLen] = '\0';
    return 0;
}
