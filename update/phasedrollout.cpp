#include "phasedrollout.h"

#include <cstring>

#include "cmd5.h"
#include "decimal.h"
#include "hexcode.h"

const char kPhaseKey[] = "Phase0=";

namespace {
typedef std::string::size_type size_type;
const size_type npos = std::string::npos;
constexpr size_t kPhaseMaxDigits = 3;

bool atLineStart(const std::string& s, size_type uPos)
{
    return uPos == 0 || s[uPos - 1] == '\n';
}

}  // namespace

bool parsePhasedUpdates(const std::string& sValue, ePhasedUpdates* pe)
{
    if (sValue.empty())
        *pe = ePhasedUpdates::kPhased;
    else if (sValue == "always")
        *pe = ePhasedUpdates::kAlways;
    else if (sValue == "never")
        *pe = ePhasedUpdates::kNever;
    else
        return false;
    return true;
}

bool parsePhasePercent(const std::string& sValue, int* piPercent)
{
    std::uint64_t ullValue = 0;
    if (sValue.size() > kPhaseMaxDigits || !parseDecimal(sValue, kPhaseFull, &ullValue))
        return false;
    *piPercent = static_cast<int>(ullValue);
    return true;
}

int findPhaseLines(const std::string& sText, std::string* psValue)
{
    int iCount = 0;
    psValue->clear();
    for (size_type uPos = sText.find(kPhaseKey); uPos != npos && iCount < 2;
         uPos = sText.find(kPhaseKey, uPos + 1)) {
        if (!atLineStart(sText, uPos))
            continue;
        if (iCount++ > 0)
            break;
        const size_type uStart = uPos + strlen(kPhaseKey);
        const size_type uEnd = sText.find_first_of("\r\n", uStart);
        psValue->assign(sText, uStart, (uEnd == npos ? sText.size() : uEnd) - uStart);
    }
    return iCount;
}

std::string withPhaseLine(const std::string& sText, int iPercent)
{
    const size_type uFirstLf = sText.find('\n');
    const char* pchEnd = uFirstLf != npos && uFirstLf > 0 && sText[uFirstLf - 1] == '\r' ? "\r\n" : "\n";
    std::string sOut;
    for (size_type uPos = 0; uPos < sText.size();) {
        size_type uEnd = sText.find('\n', uPos);
        uEnd = uEnd == npos ? sText.size() : uEnd + 1;
        if (sText.compare(uPos, strlen(kPhaseKey), kPhaseKey) != 0)
            sOut.append(sText, uPos, uEnd - uPos);
        uPos = uEnd;
    }
    if (!sOut.empty() && sOut.back() != '\n')
        sOut += pchEnd;
    return sOut + kPhaseKey + std::to_string(iPercent) + pchEnd;
}

unsigned phasePlace(const std::string& sHostKey, const std::string& sVersion)
{
    cMD5 tMd5;
    tMd5.begin();
    tMd5.append(sHostKey.data(), sHostKey.size());
    tMd5.append(":", 1);
    tMd5.append(sVersion.data(), sVersion.size());
    // The digest text's first four hex digits are its first two bytes, high byte first.
    const char* pchDigest = tMd5.finish();
    unsigned uPlace = 0;
    for (int i = 0; i < 4 && hexDigitValue(pchDigest[i]) >= 0; ++i)
        uPlace = uPlace * 16 + static_cast<unsigned>(hexDigitValue(pchDigest[i]));
    return uPlace;
}

bool placeInPhase(unsigned uPlace, int iPercent)
{
    const unsigned uPercent = iPercent < 0 ? 0u : iPercent > kPhaseFull ? unsigned(kPhaseFull) : unsigned(iPercent);
    return static_cast<unsigned long>(uPlace) * 100 < static_cast<unsigned long>(uPercent) * kPhasePlaces;
}

std::string placePercentText(unsigned uPlace)
{
    const unsigned long ulTenths = static_cast<unsigned long>(uPlace < kPhasePlaces ? uPlace : kPhasePlaces - 1) * 1000 / kPhasePlaces;
    return std::to_string(ulTenths / 10) + "." + std::to_string(ulTenths % 10);
}
