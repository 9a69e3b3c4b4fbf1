// The table of run outcomes: every outcome has its own reason, a status of the documented
// set, and a row in the operator's manual that says the same.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "runoutcome.h"
#include "tempdir.h"

namespace {
// The loops below cast every int from kFirst to kLast to eRunOutcome, so they reach all outcomes
// only while the enum runs without gaps from kInstalled to kManifestOtherProduct; an outcome
// placed after the latter stays unchecked until kLast moves.
constexpr int kFirst = static_cast<int>(eRunOutcome::kInstalled);
constexpr int kLast = static_cast<int>(eRunOutcome::kManifestOtherProduct);

// Indexed by status minus one, with status 0 also taken to index 0: status 0 expects an empty
// category, 2 gives "usage" and 8 gives "authenticity"; status 1 is refused below, so index 0 only
// ever serves status 0.
const char* const kCategories[] = {"", "usage", "configuration", "update host", "package", "installation",
                                   "version record", "authenticity"};
}  // namespace

TEST(RunOutcome, EveryOutcomeHasItsOwnReasonAndADocumentedStatus)
{
    std::set<std::string> setReasons;
    for (int i = kFirst; i <= kLast; ++i) {
        const RunOutcomeInfo& t = runOutcomeInfo(static_cast<eRunOutcome>(i));
        SCOPED_TRACE(t.pchReason);
        EXPECT_NE(std::string(t.pchReason), "unknown outcome");
        EXPECT_TRUE(setReasons.insert(t.pchReason).second) << "reason used twice";
        // The status command splits the closing line at ": ".
        EXPECT_EQ(std::string(t.pchReason).find(": "), std::string::npos);
        // These bounds are ASSERTs because iStatus chooses the index into kCategories; 0 to 8,
        // less the refused 1, keeps it within the eight entries.
        ASSERT_GE(t.iStatus, 0);
        ASSERT_LE(t.iStatus, 8);
        EXPECT_NE(t.iStatus, 1);
        EXPECT_EQ(std::string(t.pchCategory), kCategories[t.iStatus == 0 ? 0 : t.iStatus - 1]);
    }
}

TEST(RunOutcome, ClosingAndStandardErrorLines)
{
    EXPECT_EQ(runEndedLine(eRunOutcome::kInstalled, "shop"), "run ended: status 0: shop: installed\n");
    EXPECT_EQ(runEndedLine(eRunOutcome::kUsage, ""), "run ended: status 2: -: not exactly one argument\n");
    EXPECT_EQ(runStderrLine(eRunOutcome::kNoUpdate, "shop", "/var/log/x.log"), "");
    EXPECT_EQ(runStderrLine(eRunOutcome::kLockBusy, "shop", "/var/log/x.log"), "");
    EXPECT_EQ(runStderrLine(eRunOutcome::kUsage, "", "/var/log/x.log"),
              "rovozizi-update: usage: rovozizi-update GROUP (see --help)\n");
    EXPECT_EQ(runStderrLine(eRunOutcome::kDigestMismatch, "shop", "/var/log/x.log"),
              "rovozizi-update: package: the package's digest differs from the manifest's (group shop; see "
              "/var/log/x.log)\n");
}

TEST(RunOutcome, TheManualListsEveryReasonWithItsStatusAndCategory)
{
    const std::string sManual = readFileBytes(std::string(ROVOZIZI_SOURCE_DIR) + "/docs/manual.md");
    for (int i = kFirst; i <= kLast; ++i) {
        const RunOutcomeInfo& t = runOutcomeInfo(static_cast<eRunOutcome>(i));
        // An empty category closes up the spacing: status 0 gives "| 0 | | `REASON` |", while
        // status 2 gives "| 2 | usage | `REASON` |".
        const std::string sRow = "| " + std::to_string(t.iStatus) + " | " + t.pchCategory +
                                 (*t.pchCategory ? " | `" : "| `") + t.pchReason + "` |";
        EXPECT_NE(sManual.find(sRow), std::string::npos) << "no row " << sRow;
    }
}
