#include "grouprecords.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "decimal.h"
#include "fdio.h"
#include "fsops.h"
#include "hexcode.h"
#include "hostident.h"
#include "versioncheck.h"

const char kLastRecordSuffix[] = ".last";
const char kSignedRecordSuffix[] = ".signed";

namespace {
const char kOfferPrefix[] = "lastoffer=";
const char kStatusPrefix[] = "laststatus=";
constexpr size_t kLastRecordMaxBytes = 4096;
constexpr std::uint64_t kStatusMax = 255;

bool isRecordNameByte(unsigned char c)
{
    return isalnum(c) || c == '-' || c == '_' || c == '.';
}

// The line that starts at uPos with sPrefix, up to its LF: true with *psValue and *puNext
// past the LF.
bool takeLine(const std::string& sText, size_t uPos, const std::string& sPrefix, std::string* psValue,
              size_t* puNext)
{
    if (sText.compare(uPos, sPrefix.size(), sPrefix) != 0)
        return false;
    const size_t uEnd = sText.find('\n', uPos);
    if (uEnd == std::string::npos)
        return false;
    *psValue = sText.substr(uPos + sPrefix.size(), uEnd - uPos - sPrefix.size());
    *puNext = uEnd + 1;
    return true;
}
}  // namespace

std::string contentDirPath(const std::string& sInstallDir)
{
    if (!sInstallDir.empty() && sInstallDir.back() == '/')
        return sInstallDir + "update";
    return sInstallDir + "/update";
}

std::string groupRecordPath(const std::string& sContentDir, const std::string& sGroup, const char* pchSuffix)
{
    std::string sName = percentEncode(sGroup, isRecordNameByte);
    if (!sGroup.empty() && sGroup[0] == '.')
        sName = "%2E" + sName.substr(1);
    return sContentDir + "/" + sName + pchSuffix;
}

std::string lastOutcomeText(const LastOutcome& tLast)
{
    return std::string(kOfferPrefix) + tLast.sOffer + "\n" + kStatusPrefix + std::to_string(tLast.iStatus) + "\n";
}

bool parseLastOutcome(const std::string& sText, LastOutcome* ptLast)
{
    std::string sOffer, sStatus;
    size_t uPos = 0;
    if (!takeLine(sText, uPos, kOfferPrefix, &sOffer, &uPos) || !takeLine(sText, uPos, kStatusPrefix, &sStatus, &uPos))
        return false;
    std::uint64_t ullStatus = 0;
    if (uPos != sText.size() || hasControlChar(sOffer) || sStatus.empty() || sStatus.size() > 3 ||
        !parseDecimal(sStatus.data(), sStatus.size(), kStatusMax, &ullStatus))
        return false;
    ptLast->sOffer = sOffer;
    ptLast->iStatus = static_cast<int>(ullStatus);
    return true;
}

bool writeLastOutcome(const std::string& sPath, const LastOutcome& tLast)
{
    return replaceFileDurably(sPath, lastOutcomeText(tLast));
}

eLastRead readLastOutcome(const std::string& sPath, LastOutcome* ptLast)
{
    cFdGuard tFd(open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (tFd.get() < 0)
        return errno == ENOENT ? kLastAbsent : kLastUnreadable;
    char aBuf[kLastRecordMaxBytes + 1];
    const ssize_t iRead = readFull(tFd.get(), aBuf, sizeof(aBuf));
    if (iRead < 0)
        return kLastUnreadable;
    if (static_cast<size_t>(iRead) > kLastRecordMaxBytes ||
        !parseLastOutcome(std::string(aBuf, static_cast<size_t>(iRead)), ptLast)) {
        errno = EINVAL;
        return kLastUnreadable;
    }
    return kLastFound;
}

std::string lastOutcomeQuery(bool bFound, const LastOutcome& tLast)
{
    if (!bFound)
        return "";
    return "&lastoffer=" + escapeQueryValue(tLast.sOffer) + "&laststatus=" + std::to_string(tLast.iStatus);
}
