#include "fleetreport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

#include "admin.h"
#include "decimal.h"
#include "hexcode.h"
#include "phasedrollout.h"
#include "runmanifest.h"
#include "secretbytes.h"

const char kFleetCheckPath[] = "/pages/check/updateini.aspx";
const char kFleetOtherVersion[] = "(other)";

namespace {
constexpr std::uint8_t kUsed = 1, kPrevious = 2, kReport = 4;
constexpr size_t kFirstSlots = 1024;
constexpr size_t kHostKeyBytes = 16;
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
const char kSitePage[] = "/pages/check/updateini.aspx";

// The seeded mix of a key: the keys are MD5 digests, but anyone who can send a request picks them.
std::uint64_t slotHash(const std::uint64_t aullKey[2], const std::uint64_t aullSeed[2])
{
    std::uint64_t ull = (aullKey[0] ^ aullSeed[0]) * 0x9E3779B97F4A7C15ULL;
    ull ^= (aullKey[1] ^ aullSeed[1]) + (ull >> 29);
    ull *= 0xBF58476D1CE4E5B9ULL;
    return ull ^ (ull >> 31);
}

// hexDigitValue for every byte, so that a host key is read without a branch per digit (its
// digits are random, and a branch on each would miss half the time).
struct HexDigits {
    signed char aValue[256];
};
constexpr HexDigits makeHexDigits()
{
    HexDigits t{};
    for (int i = 0; i < 256; ++i)
        t.aValue[i] = static_cast<signed char>(hexDigitValue(static_cast<char>(i)));
    return t;
}
constexpr HexDigits kHexDigits = makeHexDigits();

// 32 hex digits of either case as 16 bytes, laid out in aullKey as a byte copy would. Each word
// is built in a register: eight byte stores read back as one word would stall the load.
bool readHostKey(std::string_view svText, std::uint64_t aullKey[2])
{
    if (svText.size() != 2 * kHostKeyBytes)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(svText.data());
    int iAll = 0;  // negative once any digit was none
    for (size_t w = 0; w < 2; ++w) {
        std::uint64_t ullWord = 0;
        for (unsigned j = 0; j < 8; ++j, p += 2) {
            const int iHigh = kHexDigits.aValue[p[0]], iLow = kHexDigits.aValue[p[1]];
            iAll |= iHigh | iLow;
            const unsigned uShift = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 8 * j : 56 - 8 * j;
            ullWord |= static_cast<std::uint64_t>((iHigh * 16 + iLow) & 0xFF) << uShift;
        }
        aullKey[w] = ullWord;
    }
    return iAll >= 0;
}

// A query value %XX-decoded: the value itself when the query holds no '%' (as nearly all do),
// else decoded into *psBuf, whose text the next call may replace.
std::string_view decodedValue(std::string_view svValue, bool bPercent, std::string* psBuf)
{
    if (!bPercent)
        return svValue;
    decodeQueryValue(svValue, psBuf);
    return *psBuf;
}

// How many check requests readFile takes apart ahead of updating their hosts: enough lines
// to hide the fetch of a record from memory behind the parsing of the lines after it.
constexpr size_t kChecksAhead = 16;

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
    static_assert(sizeof(m_aFields) / sizeof(m_aFields[0]) == kFieldCount, "one field for each key");
    m_aFields[kOrgKey].svKey = "orgkey";
    m_aFields[kVersion].svKey = "version";
    m_aFields[kLastOffer].svKey = "lastoffer";
    m_aFields[kLastStatus].svKey = "laststatus";
}

std::uint16_t FleetTally::versionId(std::string_view svText, std::uint16_t* puLastId)
{
    if (m_dsVersions[*puLastId] == svText)
        return *puLastId;
    auto it = m_mVersionIds.find(svText);
    if (it != m_mVersionIds.end())
        return *puLastId = it->second;
    if (m_dsVersions.size() >= kFleetVersionsMax) {
        // The last id is "(other)"; it is added once, when the table fills.
        if (m_dsVersions.size() == kFleetVersionsMax)
            m_dsVersions.emplace_back(kFleetOtherVersion);
        return static_cast<std::uint16_t>(kFleetVersionsMax);
    }
    const auto uId = static_cast<std::uint16_t>(m_dsVersions.size());
    m_dsVersions.emplace_back(svText);
    m_mVersionIds.emplace(std::string_view(m_dsVersions.back()), uId);
    return *puLastId = uId;
}

void* FleetTally::allocateSlots(size_t uBytes)
{
    void* p = nullptr;
    if (uBytes < kHugePageBytes) {
        p = malloc(uBytes);
    } else if (posix_memalign(&p, kHugePageBytes, uBytes) == 0) {
        // Only a hint: without huge pages the table works the same, more slowly. The size is
        // not rounded up, so a part huge page at the end stays in small pages, and the
        // memory a host takes does not grow.
        madvise(p, uBytes, MADV_HUGEPAGE);
    } else {
        p = nullptr;
    }
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void FleetTally::freeSlots(void* p)
{
    free(p);
}

void FleetTally::grow()
{
    Slots vOld(m_vSlots.size() * 2);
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

FleetTally::Host* FleetTally::findOrAdd(const std::uint64_t aullKey[2], std::uint64_t ullHash)
{
    // At most 70 % full, so a probe ends soon.
    if ((m_uHosts + 1) * 10 > m_vSlots.size() * 7)
        grow();
    const size_t uMask = m_vSlots.size() - 1;
    size_t u = ullHash & uMask;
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

bool FleetTally::readLine(std::string_view svLine, eFleetLine* peLine, Check* ptCheck)
{
    ++m_tLines.ullLines;
    *peLine = eFleetLine::kUnreadable;
    AccessLine tLine;
    if (!parseAccessLine(svLine, &m_tTimeCache, &tLine)) {
        ++m_tLines.ullUnreadable;
        return false;
    }
    if (!m_tLines.bClock || tLine.llTime > m_tLines.llClock)
        m_tLines.llClock = tLine.llTime;
    m_tLines.bClock = true;
    if (tLine.svPath != m_sCheckPath) {
        *peLine = eFleetLine::kOther;
        return false;
    }

    if (!readCheckQuery(tLine.svQuery, ptCheck)) {
        ++m_tLines.ullUnreadable;
        return false;
    }
    *peLine = eFleetLine::kCheck;
    if (tLine.llTime < m_llSince)
        return false;
    noteCheckTime(tLine.llTime);
    ptCheck->ullHash = slotHash(ptCheck->aullKey, m_aullSeed);
    ptCheck->llTime = tLine.llTime;
    return true;
}

bool FleetTally::readCheckQuery(std::string_view svQuery, Check* ptCheck)
{
    QueryField* aFields = m_aFields;
    findQueryValues(svQuery, aFields, kFieldCount);
    const bool bPercent = !svQuery.empty() && memchr(svQuery.data(), '%', svQuery.size()) != nullptr;
    // Each decoded value is used up before the next one may reuse m_sValue.
    if (!readHostKey(decodedValue(aFields[kOrgKey].svValue, bPercent, &m_sValue), ptCheck->aullKey))
        return false;
    std::uint64_t ullStatus = 0;
    bool bReport = false;
    if (aFields[kLastStatus].bFound) {
        const std::string_view svStatus = decodedValue(aFields[kLastStatus].svValue, bPercent, &m_sValue);
        bReport = parseDecimal(svStatus.data(), svStatus.size(), 255, &ullStatus);
    }
    // Length limits on the raw values first: a decoded value is never longer.
    if (aFields[kVersion].svValue.size() > 3 * kFleetValueMax || aFields[kLastOffer].svValue.size() > 3 * kFleetValueMax)
        return false;
    std::uint16_t uOffer = 0;
    if (bReport) {
        const std::string_view svOffer = decodedValue(aFields[kLastOffer].svValue, bPercent, &m_sValue);
        if (svOffer.size() > kFleetValueMax)
            return false;
        uOffer = versionId(svOffer, &m_uLastOffer);
    }
    const std::string_view svVersion = decodedValue(aFields[kVersion].svValue, bPercent, &m_sValue);
    if (svVersion.size() > kFleetValueMax)
        return false;
    ptCheck->uVersion = versionId(svVersion, &m_uLastVersion);
    ptCheck->uOffer = uOffer;
    ptCheck->uStatus = static_cast<std::uint8_t>(ullStatus);
    ptCheck->bReport = bReport;
    return true;
}

void FleetTally::noteCheckTime(std::int64_t llTime)
{
    ++m_tLines.ullChecks;
    if (!m_tLines.bWindow || llTime < m_tLines.llFirst)
        m_tLines.llFirst = llTime;
    if (!m_tLines.bWindow || llTime > m_tLines.llLast)
        m_tLines.llLast = llTime;
    m_tLines.bWindow = true;
}

void FleetTally::addCheck(const Check& tCheck)
{
    Host* pt = findOrAdd(tCheck.aullKey, tCheck.ullHash);
    if (!(pt->uFlags & kUsed) || tCheck.llTime >= pt->llLatest) {
        if (pt->uFlags & kUsed) {
            pt->llPrevious = pt->llLatest;
            pt->uPrevVersion = pt->uVersion;
            pt->uFlags |= kPrevious;
        }
        pt->llLatest = tCheck.llTime;
        pt->uVersion = tCheck.uVersion;
        pt->uOffer = tCheck.uOffer;
        pt->uStatus = tCheck.uStatus;
        pt->uFlags = static_cast<std::uint8_t>((pt->uFlags & kPrevious) | kUsed | (tCheck.bReport ? kReport : 0));
    } else if (!(pt->uFlags & kPrevious) || tCheck.llTime >= pt->llPrevious) {
        pt->llPrevious = tCheck.llTime;
        pt->uPrevVersion = tCheck.uVersion;
        pt->uFlags |= kPrevious;
    }
}

eFleetLine FleetTally::addLine(std::string_view svLine)
{
    eFleetLine eLine;
    Check tCheck;
    if (readLine(svLine, &eLine, &tCheck))
        addCheck(tCheck);
    return eLine;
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
    // The last kChecksAhead checks, oldest at uNext once full; their records are on their way
    // into the cache while later lines are parsed. Hosts are still updated in line order.
    Check atAhead[kChecksAhead];
    size_t uHeld = 0, uNext = 0;
    Check tCheck;
    eFleetLine eLine;
    std::string_view svLine;
    eLogRead eRead;
    while ((eRead = tReader.next(&svLine)) != eLogRead::kEnd && eRead != eLogRead::kError) {
        if (eRead != eLogRead::kLine) {
            addUnreadable();
            continue;
        }
        if (!readLine(svLine, &eLine, &tCheck))
            continue;
        const char* pchSlot = reinterpret_cast<const char*>(&m_vSlots[tCheck.ullHash & (m_vSlots.size() - 1)]);
        __builtin_prefetch(pchSlot, 1);
        __builtin_prefetch(pchSlot + sizeof(Host) - 1, 1);  // a record may straddle two cache lines
        if (uHeld == kChecksAhead)
            addCheck(atAhead[uNext]);
        else
            ++uHeld;
        atAhead[uNext] = tCheck;
        uNext = (uNext + 1) % kChecksAhead;
    }
    for (size_t u = (uNext + kChecksAhead - uHeld) % kChecksAhead; uHeld > 0; --uHeld, u = (u + 1) % kChecksAhead)
        addCheck(atAhead[u]);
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
