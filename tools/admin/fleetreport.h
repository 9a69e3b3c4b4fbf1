// What a fleet did, from the update host's access logs: each host (by the orgkey of its check
// requests) is taken by its latest check request in UTC, whatever order the lines and files
// come in, and the hosts are counted by installed version, by the outcome their last run
// reported (lastoffer, laststatus), and against the offer a published site makes.
//
// Memory grows with the hosts, not the lines: a host is one 40-byte record in an open hash
// table (at most about 115 bytes a host with the table's slack, 175 while it grows), holding its key as 16 bytes,
// the time and version of its latest and previous check requests and its latest report;
// versions are kept once each and referred to by a 16-bit number. The installation key
// (licensekey) is never read out of a line, so nothing here can hold or print it.
//
// The clock is passed in: "silent" is measured against the latest time the logs themselves
// hold, and a caller that wants only recent requests gives a since time.
#ifndef ROVOZIZI_FLEETREPORT_H
#define ROVOZIZI_FLEETREPORT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accesslog.h"
#include "rollout.h"

constexpr std::int64_t kFleetNoSince = std::numeric_limits<std::int64_t>::min();
extern const char kFleetCheckPath[];  // "/pages/check/updateini.aspx"
// A version or offer longer than this makes its check request unreadable (a client never
// sends one: its versions are at most 128 bytes).
constexpr size_t kFleetValueMax = 128;
// At most this many distinct version texts are kept; later ones all count as "(other)".
constexpr size_t kFleetVersionsMax = 65535;
extern const char kFleetOtherVersion[];  // "(other)"

// The outcome of a host's last run, as its latest check request reports it. A status other
// than 0 is kOutcomeFailed + the status.
constexpr int kOutcomeInstalled = 0;     // status 0, on the offered version, newly
constexpr int kOutcomeAlready = 1;       // status 0, on the offered version, and was before
constexpr int kOutcomeNotInPhase = 2;    // status 0, offered a version it did not take
constexpr int kOutcomeNoOffer = 3;       // status 0, nothing offered
constexpr int kOutcomeFailed = 100;
// "installed", "already installed", "not yet in the phase", "no update offered",
// "failed (status N)".
std::string outcomeText(int iOutcome);

// One log file as read.
struct FleetFile {
    std::string sName;             // as given on the command line
    std::uint64_t ullLines = 0;    // lines read (an unfinished last line counts)
    std::uint64_t ullUnreadable = 0;
    bool bCompressed = false;
    bool bCut = false;             // a compressed file that ended early or holds damaged data
};

// The counts over every host.
struct FleetCounts {
    std::uint64_t ullLines = 0, ullUnreadable = 0;
    std::uint64_t ullChecks = 0;       // check requests counted (valid, at or after since)
    std::uint64_t ullHosts = 0;
    std::uint64_t ullSilent = 0;       // hosts whose latest request is older than the stale limit
    std::uint64_t ullNoReport = 0;     // hosts whose latest request carries no laststatus
    bool bWindow = false;              // llFirst and llLast are set (a check request was counted)
    std::int64_t llFirst = 0, llLast = 0;
    bool bClock = false;               // llClock is set (a line could be read)
    std::int64_t llClock = 0;          // the latest time of any readable line: the logs' "now"
    std::map<std::string, std::uint64_t> mVersions;                  // installed version -> hosts
    std::map<std::string, std::map<int, std::uint64_t>> mOutcomes;   // lastoffer -> outcome -> hosts
};

// What a published site offers: sVersion at iPhase % (100 without Phase0).
struct SiteOffer {
    bool bOffers = false;  // false: the manifest lacks one of its three keys (offers nothing)
    std::string sVersion;
    int iPhase = 100;
};

// The fleet against an offer. eligible: hosts whose place for the version is in its phase;
// upgraded: eligible hosts on that version; failed: other eligible hosts whose latest report
// is that offer with a non-zero status, or status 4 or 8 (which come without an offer);
// pending: the rest of the eligible ones. All 0 for a site that offers nothing.
struct OfferCounts {
    std::uint64_t ullEligible = 0, ullUpgraded = 0, ullFailed = 0, ullPending = 0;
};

// What FleetTally::addLine made of a line.
enum class eFleetLine {
    kCheck,       // a check request (counted for its host unless older than the since time)
    kOther,       // a readable line that is no check request
    kUnreadable,  // not an access-log line, or a check request without a valid orgkey
                  // (32 hex digits) or with a version, lastoffer or laststatus past its limits
};

class FleetTally {
public:
    // sCheckPath: the request path of check requests (only the part before '?' is compared).
    // llSince: check requests logged before this UTC time are read but not counted.
    explicit FleetTally(std::string sCheckPath = kFleetCheckPath, std::int64_t llSince = kFleetNoSince);

    // Reads one line (without its LF). The query is read for orgkey, version, lastoffer and
    // laststatus only, each by its first occurrence, %XX-decoded. laststatus must be 0 to 255
    // (otherwise the request carries no report); lastoffer without laststatus is no report.
    // On equal times the later line counts as the later request.
    eFleetLine addLine(std::string_view svLine);
    // Counts one line that could not be taken in (over-long, or cut off).
    void addUnreadable();
    // Reads every line of one log file (see AccessLogReader) into the tally and fills *ptFile.
    // false with *psError (the cause, without the file name) when the file cannot be opened
    // or read; lines read before a read error stay counted.
    bool readFile(const std::string& sPath, FleetFile* ptFile, std::string* psError);

    // The counts now; a host is silent when its latest request is more than llStaleSeconds
    // before the logs' latest time.
    FleetCounts counts(std::int64_t llStaleSeconds) const;
    OfferCounts offerCounts(const SiteOffer& tOffer) const;
    // The offer's rollout as its cron step judges it (rollout.h), at llNow: eligible hosts are
    // those the offer's phase takes in; a host's outcome for the version is its latest report
    // of that lastoffer with status 0 while on it (installed), or 5 to 8 (failed; 8 comes
    // without an offer and counts for an eligible host not on the version); an eligible host
    // not heard from for llSilentSeconds, and not failed, is silent; llStepBegan splits the
    // hosts that checked since the current step began.
    RolloutSample rolloutSample(const SiteOffer& tOffer, std::int64_t llStepBegan, std::int64_t llNow,
                                std::int64_t llSilentSeconds) const;
    size_t hosts() const { return m_uHosts; }

private:
    // A check request taken apart, waiting for its host's record: readFile asks for a record's
    // memory as soon as the line is read and updates it some lines later, in line order.
    struct Check {
        std::uint64_t aullKey[2];
        std::uint64_t ullHash;
        std::int64_t llTime;
        std::uint16_t uVersion, uOffer;
        std::uint8_t uStatus;
        bool bReport;
    };
    struct Host {
        std::uint64_t aullKey[2];    // the orgkey's 16 bytes
        std::int64_t llLatest;       // time of the latest check request
        std::int64_t llPrevious;     // time of the one before it (when bPrevious)
        std::uint16_t uVersion;      // version of the latest request
        std::uint16_t uOffer;        // its lastoffer
        std::uint16_t uPrevVersion;  // version of the previous request
        std::uint8_t uStatus;        // its laststatus
        std::uint8_t uFlags;         // kUsed, kPrevious, kReport
    };
    // addLine without the host update: true when *ptCheck is to be counted for its host.
    bool readLine(std::string_view svLine, eFleetLine* peLine, Check* ptCheck);
    // The check request's orgkey, version, lastoffer and laststatus into *ptCheck (all but its
    // hash and time); false for a request that is unreadable (no valid key, a value too long).
    bool readCheckQuery(std::string_view svQuery, Check* ptCheck);
    // A counted check request: its count and the window of their times.
    void noteCheckTime(std::int64_t llTime);
    void addCheck(const Check& tCheck);
    Host* findOrAdd(const std::uint64_t aullKey[2], std::uint64_t ullHash);
    void grow();
    std::uint16_t versionId(std::string_view svText, std::uint16_t* puLastId);
    int hostOutcome(const Host& t) const;
    // The id of a version text, or -1 when no request named it.
    int knownVersionId(const std::string& sVersion) const;
    // Whether the offer's phase takes the host in (its place for the offered version).
    bool inOfferPhase(const Host& t, const SiteOffer& tOffer) const;

    // The table's memory, in huge pages when it is large and the kernel has them: lookups go
    // to random slots, and with small pages most of them would miss the TLB as well.
    static void* allocateSlots(size_t uBytes);
    static void freeSlots(void* p);
    template <class T>
    struct SlotAllocator {
        using value_type = T;
        SlotAllocator() = default;
        template <class U>
        SlotAllocator(const SlotAllocator<U>&) {}
        T* allocate(size_t uCount) { return static_cast<T*>(allocateSlots(uCount * sizeof(T))); }
        void deallocate(T* p, size_t) { freeSlots(p); }
        bool operator==(const SlotAllocator&) const { return true; }
        bool operator!=(const SlotAllocator&) const { return false; }
    };
    using Slots = std::vector<Host, SlotAllocator<Host>>;

    std::string m_sCheckPath;
    std::int64_t m_llSince;
    Slots m_vSlots;               // open addressing, linear probing; size a power of two
    size_t m_uHosts = 0;
    std::uint64_t m_aullSeed[2] = {};  // keys come from anyone who can send a request
    std::deque<std::string> m_dsVersions;  // id -> text; a deque never moves its strings
    std::unordered_map<std::string_view, std::uint16_t> m_mVersionIds;
    // The version and offer ids looked up last: most lines repeat them.
    std::uint16_t m_uLastVersion = 0, m_uLastOffer = 0;
    FleetCounts m_tLines;             // the line counts, window and clock
    AccessTimeCache m_tTimeCache;
    std::string m_sValue;             // decoding buffer, reused
    QueryField m_aFields[4];          // the keys a check request is read for, set up once
};

// Reads the manifest a site publishes (DIR/pages/check/updateini.aspx) as a client does:
// deciphered, its three keys, its Phase0 line. false with *psError (naming the file) when it
// cannot be read or deciphered, or its Phase0 is not what a client takes (two lines, a value
// that is not 0 to 100).
bool readSiteOffer(const std::string& sSiteDir, SiteOffer* ptOffer, std::string* psError);

#endif
