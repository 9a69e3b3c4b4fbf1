// Whole update runs of phased updates against the scripted host: which phases take this host,
// what the log says, what PhasedUpdates changes, and that a refused phase downloads nothing.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsops.h"
#include "hostident.h"
#include "phasedrollout.h"
#include "runsettings.h"
#include "update_fixture.h"

namespace {
// Runs whole updates against the fixture's scripted server with a Phase0 line in the manifest, and
// checks whether this host takes version 1.1, what the log says, how PhasedUpdates changes the
// choice, and that nothing is downloaded when the host is refused. The fixture works out this
// host's key and its place for version 1.1 the same way the run does, so phaseBelow and phaseAbove
// sit on either side of that place. Each phase helper offers the fixture's package again before it
// adds its line to the plain manifest text. Each table row runs in its own base directory, so an
// installation in one row cannot carry over to the next.
class PhasedRun : public UpdateRunFixture {
public:
    // The host key as the run computes it from this machine and the fixture's banner.
    std::string hostKey() const
    {
        HostIdentity tIdent;
        // Reads the same banner file the run is set up with, so this key should match the one the
        // run sends; the first test checks that.
        gatherHostIdentity(m_tSettings.sIssueFile.c_str(), &tIdent);
        return tIdent.sOrgKey;
    }
    // The place depends on both the key and the version, so the same host can sit at a different
    // place for another version.
    unsigned place() const { return phasePlace(hostKey(), "1.1"); }
    // The largest phase that does not take this host yet, and the smallest that does.
    int phaseBelow() const { return static_cast<int>(place() * 100 / kPhasePlaces); }
    // Integer division rounds down, so a place at 43.21 % of kPhasePlaces gives phaseBelow 43,
    // which does not take the host, and phaseAbove 44, which does.
    int phaseAbove() const { return phaseBelow() + 1; }
    // Formatted the same way as the log's "this host's place is … %" text, so the expected lines
    // match exactly.
    std::string placeText() const { return placePercentText(place()); }

    void servePhaseLine(const std::string& sLine)
    {
        // Offering the package comes first, and the phase line is added after it.
        offerPackage(m_sPackage);
        m_sManifestPlain += sLine;
    }
    void servePhase(int iPercent) { servePhaseLine("Phase0=" + std::to_string(iPercent) + "\r\n"); }
    // The extra text goes at the end, into the last group of the fixture's configuration; the
    // "another group" row opens [other] first for that reason.
    void confWith(const std::string& sExtra) { writeConf(confText() + sExtra); }

    std::string phaseLine(int iPercent, const std::string& sEnd) const
    {
        return "the update to 1.1 is phased at " + std::to_string(iPercent) + " %; " + sEnd + "\n";
    }
    std::string placeLine(int iPercent, const char* pchEnd) const
    {
        return phaseLine(iPercent, "this host's place is " + placeText() + " %: " + pchEnd);
    }
};

// The last message of a run that installed, written before its closing line.
const char kInstalledLast[] = "the installation command exited with status 0\n";
// Closing reason for a host that the phase has not reached yet.
const char kNotYet[] = "not yet in the update's phase";
const char kPhaseBad[] = "the manifest's Phase0 is not a whole number from 0 to 100";
}  // namespace

// The key the run sent is the one the rows below compute their phases from.
TEST_F(PhasedRun, TheRunUsesTheHostKeyItSends)
{
    servePhase(phaseBelow());
    ASSERT_EQ(run(), 0);
    ASSERT_FALSE(m_tServer.requests().empty());
    // The key must be surrounded by '&' on both sides, so only the complete orgkey parameter
    // counts as a match.
    EXPECT_NE(m_tServer.requests()[0].find("&orgkey=" + hostKey() + "&"), std::string::npos);
    EXPECT_EQ(lastMessage(), placeLine(phaseBelow(), "not yet"));
}

// A simulation's hardware text stands for the interfaces' MAC texts: the key sent and the
// place the phase is judged by are its MD5's. Left empty, the run sends this machine's key.
TEST_F(PhasedRun, AHardwareTextOverrideGivesTheHostKeyAndAnEmptyOneChangesNothing)
{
    EXPECT_EQ(defaultRunSettings().sHardInfoOverride, "");
    // The expected key for the override text set below; it is checked against the request, not
    // worked out here.
    const std::string sOverrideKey = "C71806618EAC25233B24509C1E687371";  // MD5 of the text below
    // If the two keys were equal, the test could not tell which one was sent.
    ASSERT_NE(sOverrideKey, hostKey());
    const unsigned uPlace = phasePlace(sOverrideKey, "1.1");
    // The same rounding as phaseBelow, applied to the override key, so that key is not taken yet
    // either.
    const int iBelow = static_cast<int>(uPlace * 100 / kPhasePlaces);
    servePhase(iBelow);
    m_tSettings.sHardInfoOverride = "02:00:5e:00:00:01";
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(m_tServer.requests().size(), 1u);
    EXPECT_NE(m_tServer.requests()[0].find("&orgkey=" + sOverrideKey + "&"), std::string::npos)
        << m_tServer.requests()[0];
    EXPECT_EQ(lastMessage(), phaseLine(iBelow, "this host's place is " + placePercentText(uPlace) + " %: not yet"));

    // Once cleared, the run falls back to this machine's key, and the override key must not appear
    // anywhere in the second request.
    m_tSettings.sHardInfoOverride.clear();
    ASSERT_EQ(run(), 0);
    ASSERT_GE(m_tServer.requests().size(), 2u);
    EXPECT_NE(m_tServer.requests()[1].find("&orgkey=" + hostKey() + "&"), std::string::npos)
        << m_tServer.requests()[1];
    EXPECT_EQ(m_tServer.requests()[1].find(sOverrideKey), std::string::npos);
}

// One row per way a phase decides; sLast is the whole last message before the closing line.
TEST_F(PhasedRun, OutcomeTable)
{
    struct Row {
        std::string sName;
        std::function<void(PhasedRun&)> fPrepare;
        int iStatus;
        std::function<std::string(const PhasedRun&)> fLast;
        std::string sReason;
        // When set, this line must appear among all the log's messages, not only as the last one.
        std::function<std::string(const PhasedRun&)> fPhaseLine;  // a line the log must hold, or ""
    };
    auto last = [](const std::string& s) { return [s](const PhasedRun&) { return s; }; };
    auto installed = last(kInstalledLast);
    auto none = last("");
    auto placeIn = [](int iPercent) {
        return [iPercent](const PhasedRun& t) { return t.placeLine(iPercent, "in the phase"); };
    };
    // The rejected value is quoted in angle brackets, so empty values and values with spaces stay
    // visible.
    auto badValue = [](const std::string& sValue) {
        return "the manifest's Phase0 value <" + sValue + "> is not a whole number from 0 to 100; nothing is "
               "installed\n";
    };
    std::vector<Row> vRows = {
        {"no Phase0: every host", [](PhasedRun&) {}, 0, installed, "installed", none},
        {"just above this host's place", [](PhasedRun& t) { t.servePhase(t.phaseAbove()); }, 0, installed,
         "installed", [](const PhasedRun& t) { return t.placeLine(t.phaseAbove(), "in the phase"); }},
        {"just below this host's place", [](PhasedRun& t) { t.servePhase(t.phaseBelow()); }, 0,
         [](const PhasedRun& t) { return t.placeLine(t.phaseBelow(), "not yet"); }, kNotYet, none},
        {"0 %", [](PhasedRun& t) { t.servePhase(0); }, 0,
         [](const PhasedRun& t) { return t.placeLine(0, "not yet"); }, kNotYet, none},
        {"100 %", [](PhasedRun& t) { t.servePhase(100); }, 0, installed, "installed", placeIn(100)},
        {"Phase0 only inside a value", [](PhasedRun& t) { t.servePhaseLine("Note0=Phase0=0\r\n"); }, 0,
         installed, "installed", none},
        {"always at 0 %", [](PhasedRun& t) { t.confWith("PhasedUpdates=always\n"); t.servePhase(0); }, 0,
         installed, "installed", last("the update to 1.1 is phased at 0 %; PhasedUpdates is always: taken now\n")},
        {"never below 100 %", [](PhasedRun& t) { t.confWith("PhasedUpdates=never\n"); t.servePhase(99); }, 0,
         [](const PhasedRun& t) { return t.phaseLine(99, "PhasedUpdates is never: not yet"); },
         "the update is not yet offered to every host", none},
        {"never at 100 %", [](PhasedRun& t) { t.confWith("PhasedUpdates=never\n"); t.servePhase(100); }, 0,
         installed, "installed",
         last("the update to 1.1 is phased at 100 %; PhasedUpdates is never: taken, it is offered to every host\n")},
        {"never without Phase0", [](PhasedRun& t) { t.confWith("PhasedUpdates=never\n"); }, 0, installed,
         "installed", none},
        {"PhasedUpdates empty: phased", [](PhasedRun& t) { t.confWith("PhasedUpdates=\n"); t.servePhase(0); }, 0,
         [](const PhasedRun& t) { return t.placeLine(0, "not yet"); }, kNotYet, none},
        {"always in a comment is not read", [](PhasedRun& t) {
             // A commented-out line is ignored, so phase 0 still refuses the host.
             t.confWith("# PhasedUpdates=always\n"); t.servePhase(0);
         }, 0, [](const PhasedRun& t) { return t.placeLine(0, "not yet"); }, kNotYet, none},
        {"always in another group is not read", [](PhasedRun& t) {
             t.confWith("[other]\nPhasedUpdates=always\n"); t.servePhase(0);
         }, 0, [](const PhasedRun& t) { return t.placeLine(0, "not yet"); }, kNotYet, none},
        {"the key inside another value does not count", [](PhasedRun& t) {
             // Replaces the whole configuration: CheckUrl's value contains the text
             // PhasedUpdates=always, but only the real PhasedUpdates=never line counts, so phase
             // 99 is refused.
             t.writeConf("[demo]\nCheckUrl=http://127.0.0.1/x?PhasedUpdates=always\nPhasedUpdates=never\n" +
                         t.confText().substr(t.confText().find("InstallVersion=")));
             t.servePhase(99);
         }, 0, [](const PhasedRun& t) { return t.phaseLine(99, "PhasedUpdates is never: not yet"); },
         "the update is not yet offered to every host", none},
        {"PhasedUpdates neither always nor never", [](PhasedRun& t) { t.confWith("PhasedUpdates=Always\n"); }, 3,
         last("PhasedUpdates in demo is neither always nor never; nothing is installed\n"),
         "PhasedUpdates is neither always nor never", none},
        {"Phase0 twice", [](PhasedRun& t) { t.servePhaseLine("Phase0=5\r\nPhase0=5\r\n"); }, 4,
         last("the manifest holds more than one Phase0 line; nothing is installed\n"), kPhaseBad, none},
        {"an invalid Phase0 even for always", [](PhasedRun& t) {
             t.confWith("PhasedUpdates=always\n"); t.servePhaseLine("Phase0=101\r\n");
         }, 4, last(badValue("101")), kPhaseBad, none},
    };
    // Rejected forms: empty, a sign, spaces, extra text, values over 100, and overflowing numbers;
    // 4294967396 is 2^32 + 100, so reading it as a wrapped 32-bit value would give 100.
    for (const char* pchValue : {"", "+5", "-1", " 5", "5 ", "x5", "5x", "101", "1000", "4294967396",
                                 "99999999999999999999", "5.0"}) {
        // Every malformed value ends in status 4 with the same reason and installs nothing.
        vRows.push_back({std::string("Phase0=") + pchValue,
                         [pchValue](PhasedRun& t) { t.servePhaseLine(std::string("Phase0=") + pchValue + "\r\n"); },
                         4, last(badValue(pchValue)), kPhaseBad, none});
    }
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.sName);
        // A fresh base directory means every row starts again from installed version 1.0.
        useBase(m_tDir.file("row" + std::to_string(iRow++)));
        r.fPrepare(*this);
        const size_t uRequestsBefore = m_tServer.requests().size();
        // The counts before the run let each row check only the requests that its own run made.
        const size_t uPackagesBefore = packageRequests();
        EXPECT_EQ(run(), r.iStatus);
        EXPECT_EQ(lastMessage(), r.fLast(*this)) << log();
        EXPECT_EQ(closingLine(), "run ended: status " + std::to_string(r.iStatus) + ": demo: " + r.sReason + "\n");
        const std::string sPhaseLine = r.fPhaseLine(*this);
        if (!sPhaseLine.empty()) {
            const std::vector<std::string> vs = logMessages(m_tSettings.sLogFile);
            EXPECT_NE(std::find(vs.begin(), vs.end(), sPhaseLine), vs.end()) << sPhaseLine << log();
        }
        // Only the "installed" reason counts as taking 1.1; "not yet" and error rows must leave
        // 1.0 in place and download nothing.
        const bool bInstalled = r.sReason == "installed";
        EXPECT_EQ(confValue("InstallVersion"), bInstalled ? "1.1" : "1.0");
        EXPECT_EQ(packageRequests() - uPackagesBefore, bInstalled ? 1u : 0u) << "nothing downloaded unless taken";
        // The 1.0-1.1 directory under the content directory appears only when the package was
        // installed.
        EXPECT_EQ(pathExists(contentDir() + "/1.0-1.1"), bInstalled);
        if (r.iStatus == 3) {
            // Status 3 comes only from the bad PhasedUpdates row, which stops before any check
            // request is sent.
            EXPECT_EQ(m_tServer.requests().size(), uRequestsBefore) << "a configuration error asks no host";
        }
        // Anything written to stderr means a status other than 0, and every such status writes
        // something there.
        EXPECT_EQ(m_sStderr.empty(), r.iStatus == 0) << m_sStderr;
    }
}

// A publisher raises the phase: a host not yet in is taken once the phase passes its place,
// and a host halted at 0 % after installing keeps what it installed.
TEST_F(PhasedRun, RaisingThePhaseTakesTheHostAndAHaltKeepsWhatIsInstalled)
{
    servePhase(phaseBelow());
    ASSERT_EQ(run(), 0);
    // Below the place, the first run keeps 1.0.
    EXPECT_EQ(confValue("InstallVersion"), "1.0");
    servePhase(phaseAbove());
    // Raising the phase by one past the place is enough to take the host.
    ASSERT_EQ(run(), 0) << log();
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    // Halting the phase at 0 % does not undo the installation: the run reports "already installed"
    // and 1.1 stays.
    servePhase(0);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: already installed\n");
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
}
