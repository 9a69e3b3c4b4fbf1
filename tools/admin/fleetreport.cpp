#include "fleetreport.h"

#include <algorithm>
#include <cstring>

#include "admin.h"
#include "decimal.h"
#include "hexcode.h"
#include "phasedrollout.h"
#include "secretbytes.h"
#include "udpro.h"

const char kFleetCheckPath[] = "/pages/check/updateini.aspx";
const char kFleetOtherVersion[] = "(other)";

namespace {
constexpr std::uint8_t kUsed = 1, kPrevious = 2, kReport = 4;
constexpr size_t kFirstSlots = 1024;
constexpr size_t kHostKeyBytes = 16;
const char kSitePage[] = "/pages/check/updateini.aspx";

// The seeded mix of a key: the keys are MD5 digests, but anyone who can send a request picks them.
std::uint64_t slotHash(const std::uint64_t aullKey[2], const std::uint64_t aullSeed[2])
{
    std::uint64_t ull = (aullKey[0] ^ aullSeed[0]) * 0x9E3779B97F4A7C15ULL;
    ull ^= (aullKey[1] ^ aullSeed[1]) + (ull >> 29);
    ull *= 0xBF58476D1CE4E5B9ULL;
    return ull ^ (ull >> 31);
}

// 32 hex digits of either case as 16 bytes.
bool readHostKey(const std::string& sText, std::uint64_t aullKey[2])
{
    if (sText.size() != 2 * kHostKeyBytes)
        return false;
    unsigned char aBytes[kHostKeyBytes];
    for (size_t i = 0; i < kHostKeyBytes; ++i) {
        const int iHigh = hexDigitValue(sText[2 * i]), iLow = hexDigitValue(sText[2 * i + 1]);
        if (iHigh < 0 || iLow < 0)
            return false;
        aBytes[i] = static_cast<unsigned char>(iHigh * 16 + iLow);
    }
    memcpy(aullKey, aBytes, kHostKeyBytes);
    return true;
}

enum eField { kOrgKey, kVersion, kLastOffer, kLastStatus, kFieldCount };
}  // namespace

std::string outcomeText(int iOutcome)
{
    switch (iOutcome) {
    case kOutcomeInstalled:
        return "installed";
    case kOutcomeAlready:
        return "already installed";
    case kOutcomeNotInPhase:
        return "not yet in the phase";
    case kOutcomeNoOffer:
        return "no update offered";
    default:
        return "failed (status " + std::to_string(iOutcome - kOutcomeFailed) + ")";
    }
}

FleetTally::FleetTally(std::string sCheckPath, std::int64_t llSince)
    : m_sCheckPath(std::move(sCheckPath)), m_llSince(llSince), m_vSlots(kFirstSlots)
{
    // Without random bytes the table still works; it is only easier to flood.
    if (!fillRandom(m_aullSeed, sizeof(m_aullSeed)))
        m_aullSeed[0] = m_aullSeed[1] = 0;
    m_dsVersions.emplace_back();
    m_mVersionIds.emplace(std::string_view(m_dsVersions.back()), 0);
}

std::uint16_t FleetTally::versionId(const std::string& sText)
{
    if (m_dsVersions[m_uLastId] == sText)
        return m_uLastId;
    auto it = m_mVersionIds.find(std::string_view(sText));
    if (it != m_mVersionIds.end())
        return m_uLastId = it->second;
    if (m_dsVersions.size() >= kFleetVersionsMax) {
        // The last id is "(other)"; it is added once, when the table fills.
        if (m_dsVersions.size() == kFleetVersionsMax)
            m_dsVersions.emplace_back(kFleetOtherVersion);
        return static_cast<std::uint16_t>(kFleetVersionsMax);
    }
    const auto uId = static_cast<std::uint16_t>(m_dsVersions.size());
    m_dsVersions.push_back(sText);
    m_mVersionIds.emplace(std::string_view(m_dsVersions.back()), uId);
    return m_uLastId = uId;
}

void FleetTally::grow()
{
    std::vector<Host> vOld(m_vSlots.size() * 2);
    vOld.swap(m_vSlots);
    const size_t uMask = m_vSlots.size() - 1;
    for (const Host& t : vOld) {
        if (!(t.uFlags & kUsed))
            continue;
        size_t u = slotHash(t.aullKey, m_aullSeed) & uMask;
        while (m_vSlots[u].uFlags & kUsed)
            u = (u + 1) & uMask;
        m_vSlots[u] = t;
    }
}

FleetTally::Host* FleetTally::findOrAdd(const std::uint64_t aullKey[2])
{
    // At most 70 % full, so a probe ends soon.
    if ((m_uHosts + 1) * 10 > m_vSlots.size() * 7)
        grow();
    const size_t uMask = m_vSlots.size() - 1;
    size_t u = slotHash(aullKey, m_aullSeed) & uMask;
    while (m_vSlots[u].uFlags & kUsed) {
        if (m_vSlots[u].aullKey[0] == aullKey[0] && m_vSlots[u].aullKey[1] == aullKey[1])
            return &m_vSlots[u];
        u = (u + 1) & uMask;
    }
    Host& t = m_vSlots[u];
    t = Host{};
    t.aullKey[0] = aullKey[0];
    t.aullKey[1] = aullKey[1];
    ++m_uHosts;
    return &t;
}

void FleetTally::addUnreadable()
{
    ++m_tLines.ullLines;
    ++m_tLines.ullUnreadable;
}

eFleetLine FleetTally::addLine(std::string_view svLine)
{
    ++m_tLines.ullLines;
    AccessLine tLine;
    if (!parseAccessLine(svLine, &m_tTimeCache, &tLine)) {
        ++m_tLines.ullUnreadable;
        return eFleetLine::kUnreadable;
    }
    if (!m_tLines.bClock || tLine.llTime > m_tLines.llClock)
        m_tLines.llClock = tLine.llTime;
    m_tLines.bClock = true;
    if (tLine.svPath != m_sCheckPath)
        return eFleetLine::kOther;

    QueryField aFields[kFieldCount];
    aFields[kOrgKey].svKey = "orgkey";
    aFields[kVersion].svKey = "version";
    aFields[kLastOffer].svKey = "lastoffer";
    aFields[kLastStatus].svKey = "laststatus";
    findQueryValues(tLine.svQuery, aFields, kFieldCount);
    std::uint64_t aullKey[2];
    decodeQueryValue(aFields[kOrgKey].svValue, &m_sValue);
    bool bOk = readHostKey(m_sValue, aullKey);
    std::uint64_t ullStatus = 0;
    bool bReport = false;
    if (bOk && aFields[kLastStatus].bFound) {
        decodeQueryValue(aFields[kLastStatus].svValue, &m_sValue);
        bReport = parseDecimal(m_sValue, 255, &ullStatus);
    }
    // Length limits on the raw values first: a decoded value is never longer.
    bOk = bOk && aFields[kVersion].svValue.size() <= 3 * kFleetValueMax &&
          aFields[kLastOffer].svValue.size() <= 3 * kFleetValueMax;
    std::uint16_t uOffer = 0;
    if (bOk && bReport) {
        decodeQueryValue(aFields[kLastOffer].svValue, &m_sValue);
        bOk = m_sValue.size() <= kFleetValueMax;
        uOffer = bOk ? versionId(m_sValue) : 0;
    }
    std::uint16_t uVersion = 0;
    if (bOk) {
        decodeQueryValue(aFields[kVersion].svValue, &m_sValue);
        bOk = m_sValue.size() <= kFleetValueMax;
        uVersion = bOk ? versionId(m_sValue) : 0;
    }
    if (!bOk) {
        ++m_tLines.ullUnreadable;
        return eFleetLine::kUnreadable;
    }
    if (tLine.llTime < m_llSince)
        return eFleetLine::kCheck;

    ++m_tLines.ullChecks;
    if (!m_tLines.bWindow || tLine.llTime < m_tLines.llFirst)
        m_tLines.llFirst = tLine.llTime;
    if (!m_tLines.bWindow || tLine.llTime > m_tLines.llLast)
        m_tLines.llLast = tLine.llTime;
    m_tLines.bWindow = true;

    Host* pt = findOrAdd(aullKey);
    if (!(pt->uFlags & kUsed) || tLine.llTime >= pt->llLatest) {
        if (pt->uFlags & kUsed) {
            pt->llPrevious = pt->llLatest;
            pt->uPrevVersion = pt->uVersion;
            pt->uFlags |= kPrevious;
        }
        pt->llLatest = tLine.llTime;
        pt->uVersion = uVersion;
        pt->uOffer = uOffer;
        pt->uStatus = static_cast<std::uint8_t>(ullStatus);
        pt->uFlags = static_cast<std::uint8_t>((pt->uFlags & kPrevious) | kUsed | (bReport ? kReport : 0));
    } else if (!(pt->uFlags & kPrevious) || tLine.llTime >= pt->llPrevious) {
        pt->llPrevious = tLine.llTime;
        pt->uPrevVersion = uVersion;
        pt->uFlags |= kPrevious;
    }
    return eFleetLine::kCheck;
}

bool FleetTally::readFile(const std::string& sPath, FleetFile* ptFile, std::string* psError)
{
    ptFile->sName = sPath;
    AccessLogReader tReader;
    if (!tReader.open(sPath)) {
        *psError = tReader.error();
        return false;
    }
    ptFile->bCompressed = tReader.compressed();
    const std::uint64_t ullLines = m_tLines.ullLines, ullUnreadable = m_tLines.ullUnreadable;
    std::string_view svLine;
    eLogRead eRead;
    while ((eRead = tReader.next(&svLine)) != eLogRead::kEnd && eRead != eLogRead::kError) {
        if (eRead == eLogRead::kLine)
            addLine(svLine);
        else
            addUnreadable();
    }
    ptFile->ullLines = m_tLines.ullLines - ullLines;
    ptFile->ullUnreadable = m_tLines.ullUnreadable - ullUnreadable;
    ptFile->bCut = tReader.cut();
    if (eRead == eLogRead::kError) {
        *psError = tReader.error();
        return false;
    }
    return true;
}

int FleetTally::hostOutcome(const Host& t) const
{
    if (t.uStatus != 0)
        return kOutcomeFailed + t.uStatus;
    if (t.uOffer == 0)
        return kOutcomeNoOffer;
    if (t.uVersion != t.uOffer)
        return kOutcomeNotInPhase;
    return (t.uFlags & kPrevious) && t.uPrevVersion == t.uOffer ? kOutcomeAlready : kOutcomeInstalled;
}

FleetCounts FleetTally::counts(std::int64_t llStaleSeconds) const
{
    FleetCounts tOut = m_tLines;
    std::vector<std::uint64_t> vVersions(m_dsVersions.size());
    std::vector<std::map<int, std::uint64_t>> vOutcomes(m_dsVersions.size());
    for (const Host& t : m_vSlots) {
        if (!(t.uFlags & kUsed))
            continue;
        ++tOut.ullHosts;
        ++vVersions[t.uVersion];
        // The clock minus the limit may pass below the oldest time; the comparison stays exact.
        if (tOut.bClock && tOut.llClock - t.llLatest > llStaleSeconds)
            ++tOut.ullSilent;
        if (t.uFlags & kReport)
            ++vOutcomes[t.uOffer][hostOutcome(t)];
        else
            ++tOut.ullNoReport;
    }
    for (size_t u = 0; u < m_dsVersions.size(); ++u) {
        if (vVersions[u] > 0)
            tOut.mVersions[m_dsVersions[u]] += vVersions[u];
        if (!vOutcomes[u].empty())
            tOut.mOutcomes[m_dsVersions[u]] = vOutcomes[u];
    }
    return tOut;
}

int FleetTally::knownVersionId(const std::string& sVersion) const
{
    // A version no request named matches no host's version or offer.
    auto it = m_mVersionIds.find(std::string_view(sVersion));
    return it == m_mVersionIds.end() ? -1 : it->second;
}

bool FleetTally::inOfferPhase(const Host& t, const SiteOffer& tOffer) const
{
    char szKey[2 * kHostKeyBytes + 1];
    hexEncodeInto(t.aullKey, kHostKeyBytes, eHexCase::kUpper, szKey);
    return placeInPhase(phasePlace(std::string(szKey, 2 * kHostKeyBytes), tOffer.sVersion), tOffer.iPhase);
}

OfferCounts FleetTally::offerCounts(const SiteOffer& tOffer) const
{
    OfferCounts tOut;
    if (!tOffer.bOffers)
        return tOut;
    const int iId = knownVersionId(tOffer.sVersion);
    for (const Host& t : m_vSlots) {
        if (!(t.uFlags & kUsed) || !inOfferPhase(t, tOffer))
            continue;
        ++tOut.ullEligible;
        const bool bReportedFailure = (t.uFlags & kReport) && t.uStatus != 0;
        if (t.uVersion == iId)
            ++tOut.ullUpgraded;
        else if (bReportedFailure && (t.uOffer == iId || (t.uOffer == 0 && (t.uStatus == 4 || t.uStatus == 8))))
            ++tOut.ullFailed;
        else
            ++tOut.ullPending;
    }
    return tOut;
}

RolloutSample FleetTally::rolloutSample(const SiteOffer& tOffer, std::int64_t llStepBegan, std::int64_t llNow,
                                        std::int64_t llSilentSeconds) const
{
    RolloutSample tOut;
    if (!tOffer.bOffers)
        return tOut;
    const int iId = knownVersionId(tOffer.sVersion);
    for (const Host& t : m_vSlots) {
        if (!(t.uFlags & kUsed))
            continue;
        const bool bEligible = inOfferPhase(t, tOffer);
        const bool bReport = (t.uFlags & kReport) != 0;
        const bool bFailed = bReport && t.uStatus >= 5 && t.uStatus <= 8 &&
                             (t.uOffer == iId || (t.uStatus == 8 && t.uOffer == 0 && bEligible && t.uVersion != iId));
        const bool bInstalled = bReport && t.uStatus == 0 && t.uOffer == iId && t.uVersion == iId;
        tOut.ullReported += bFailed || bInstalled;
        tOut.ullFailed += bFailed;
        tOut.ullInstalled += bInstalled;
        if (!bEligible)
            continue;
        ++tOut.ullEligible;
        if (!bFailed && llNow - t.llLatest > llSilentSeconds)
            ++tOut.ullSilent;
        if (t.llLatest >= llStepBegan) {
            ++tOut.ullCheckedSinceStep;
            tOut.ullReportedSinceStep += bFailed || bInstalled;
        }
    }
    return tOut;
}

bool readSiteOffer(const std::string& sSiteDir, SiteOffer* ptOffer, std::string* psError)
{
    const std::string sPage = sSiteDir + kSitePage;
    std::string sCipher, sPlain;
    if (!readInputBytes(sPage, &sCipher, psError) || !decipherManifestText(sCipher, &sPlain, psError)) {
        *psError = sPage + ": " + *psError;
        return false;
    }
    const ManifestFields tFields = parseManifest(sPlain);
    *ptOffer = SiteOffer{};
    ptOffer->bOffers = !tFields.sNewVer.empty() && !tFields.sURL.empty() && !tFields.sMD5.empty();
    ptOffer->sVersion = tFields.sNewVer;
    std::string sPhase;
    const int iLines = findPhaseLines(sPlain, &sPhase);
    if (iLines > 1) {
        *psError = sPage + ": more than one Phase0 line (clients install nothing)";
        return false;
    }
    if (iLines == 1 && !parsePhasePercent(sPhase, &ptOffer->iPhase)) {
        *psError = sPage + ": Phase0 is not a whole number from 0 to 100 (clients install nothing)";
        return false;
    }
    return true;
}
