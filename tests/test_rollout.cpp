// The rollout's decisions on synthetic samples, with the clock passed in, and its state file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rollout.h"

namespace {
// Seconds in an hour, used to place each clock relative to kBegan, e.g. kBegan + 5 * kHour is one
// hour short of the policy's 6 h hold.
constexpr std::int64_t kHour = 3600;
// Serves both as the rollout's start and as the default start of the current step, so the time
// held on a step is simply llNow - kBegan.
constexpr std::int64_t kBegan = 1767225600;  // 2026-01-01T00:00:00Z

// Builds a state for version "1.2" at step iStep, with all other fields left at their defaults.
// Because the step starts at kBegan unless told otherwise, a clock of kBegan + 7 h has already
// passed the hold.
RolloutState stateAt(int iStep, std::int64_t llStepBegan = kBegan)
{
    RolloutState t;
    t.sVersion = "1.2";
    t.llBegan = kBegan;
    t.iStep = iStep;
    t.llStepBegan = llStepBegan;
    return t;
}

// A sample: eligible, reported, installed, failed, silent, checked and reported since the step.
RolloutSample sample(std::uint64_t ullEligible, std::uint64_t ullInstalled, std::uint64_t ullFailed,
                     std::uint64_t ullSilent = 0, std::uint64_t ullChecked = 0, std::uint64_t ullReportedNow = 0)
{
    RolloutSample s;
    s.ullEligible = ullEligible;
    s.ullInstalled = ullInstalled;
    s.ullFailed = ullFailed;
    // Reported hosts are derived as installed plus failed. For example, sample(5, 2, 3) reports 5
    // hosts with 3 failures, which is the 60.0 % case that halts below the host minimum.
    s.ullReported = ullInstalled + ullFailed;
    s.ullSilent = ullSilent;
    s.ullCheckedSinceStep = ullChecked;
    s.ullReportedSinceStep = ullReportedNow;
    return s;
}
}  // namespace

// For each row, decideRollout is run on that row's state, sample and clock. The test checks the
// action, the new step (except for kHalted rows), and that the reason begins with the row's text.
TEST(Rollout, DecisionTable)
{
    const RolloutPolicy tPolicy;  // 1,5,25,50,100; hold 6 h; 20 hosts; 5 %; silent after 3 h
    // A state resumed at step 5 after a halt that accepted 4 failures. Only failures beyond those
    // 4 count: sample(30, 20, 7) leaves 3 new failures out of 27 reported and halts, while 6 total
    // failures leave 2 and only hold.
    RolloutState tResumed = stateAt(5);
    tResumed.ullAcceptedFailed = 4;
    // A halted state carrying its reason. Its row expects kHalted and a reason that quotes this
    // stored text.
    RolloutState tHalted = stateAt(0);
    tHalted.bHalted = true;
    tHalted.sHaltReason = "4 of 30 hosts failed";
    struct Row {
        const char* pchName;
        RolloutState tState;
        RolloutSample tSample;
        std::int64_t llNow;
        eRolloutAction eAction;
        int iNewStep;
        std::string sReasonStart;
    };
    // One hour past the 6 h hold, so rows using this clock are decided by their samples rather
    // than by time.
    const std::int64_t llLater = kBegan + 7 * kHour;
    const std::vector<Row> vRows = {
        {"a good step after its hold", stateAt(5), sample(40, 40, 0, 0, 40, 38), llLater, eRolloutAction::kStep, 25,
         "38 of the 40 hosts that checked since the step began reported, 0 failed"},
        {"a step between two steps moves to the next one above", stateAt(10), sample(40, 40, 0, 0, 40, 40), llLater,
         eRolloutAction::kStep, 25, ""},
        {"the hold has not passed", stateAt(5), sample(40, 40, 0, 0, 40, 40), kBegan + 5 * kHour, eRolloutAction::kHold,
         5, "the step holds for 6 h; 5 h have passed"},
        {"fewer than 90 % reported since the step", stateAt(5), sample(40, 40, 0, 0, 40, 35), llLater,
         eRolloutAction::kHold, 5, "35 of the 40 hosts that checked since the step began have reported"},
        {"no host checked since the step", stateAt(5), sample(40, 40, 0, 0, 0, 0), llLater, eRolloutAction::kHold, 5,
         "0 of the 0 hosts"},
        {"not enough hosts: never steps", stateAt(1), sample(3, 3, 0, 0, 3, 3), llLater, eRolloutAction::kHold, 1,
         "not enough hosts yet: 3 of the 20 reports needed"},
        {"not enough hosts: two failures do not halt", stateAt(1), sample(10, 5, 2), llLater, eRolloutAction::kHold, 1,
         "not enough hosts yet"},
        {"below the minimum, failures no successes could outweigh halt", stateAt(1), sample(5, 2, 3), kBegan + kHour,
         eRolloutAction::kHalt, 0, "3 of 5 hosts that reported on 1.2 failed (60.0 %, above 5 %)"},
        {"5 of 100 failed is not above 5 %", stateAt(25), sample(120, 95, 5, 0, 100, 100), llLater,
         eRolloutAction::kStep, 50, ""},
        {"6 of 100 failed halts", stateAt(25), sample(120, 94, 6, 0, 100, 100), llLater, eRolloutAction::kHalt, 0,
         "6 of 100 hosts that reported on 1.2 failed (6.0 %, above 5 %)"},
        {"hosts gone silent after the offer halt", stateAt(25), sample(100, 90, 0, 6, 100, 90), llLater,
         eRolloutAction::kHalt, 0, "6 of 100 hosts offered 1.2 went silent for 3 h (6.0 %, above 5 %)"},
        {"failures a resume accepted do not halt again", tResumed, sample(100, 90, 6, 0, 96, 96), llLater,
         eRolloutAction::kStep, 25, ""},
        {"two failures past the accepted ones do not halt", tResumed, sample(30, 23, 6), llLater,
         eRolloutAction::kHold, 5, "0 of the 0 hosts"},
        {"three failures past the accepted ones halt", tResumed, sample(30, 20, 7), llLater, eRolloutAction::kHalt, 0,
         "3 of 27 hosts that reported on 1.2 failed"},
        {"a halted rollout stays halted", tHalted, sample(100, 100, 0, 0, 100, 100), llLater, eRolloutAction::kHalted,
         0, "halted: 4 of 30 hosts failed; rovozizi-admin rollout resume goes on"},
        {"at 100 % it is done, and can still halt", stateAt(100), sample(100, 100, 0, 0, 100, 100), llLater,
         eRolloutAction::kDone, 100, "1.2 is offered to every host"},
        {"at 100 % a failing release halts", stateAt(100), sample(100, 80, 20), llLater, eRolloutAction::kHalt, 0, ""},
    };
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        const RolloutDecision d = decideRollout(tPolicy, r.tState, r.tSample, r.llNow);
        // Both actions are cast to int so EXPECT_EQ can print them, and the decision's reason is
        // shown when they differ.
        EXPECT_EQ(static_cast<int>(d.eAction), static_cast<int>(r.eAction)) << d.sReason;
        // A halted rollout reports no meaningful new step, so the step is compared only for other
        // actions.
        if (r.eAction != eRolloutAction::kHalted) {
            EXPECT_EQ(d.iNewStep, r.iNewStep);
        }
        // compare(0, n, prefix) == 0 holds when the reason starts with the prefix. With an empty
        // prefix zero characters are compared, so any reason passes.
        EXPECT_EQ(d.sReason.compare(0, r.sReasonStart.size(), r.sReasonStart), 0) << d.sReason;
    }
}

// nextStep returns the first step in the default list above the current one, and stays at 100:
// step 30 lies between 25 and 50 and goes to 50. parseRolloutSteps accepts a comma list such as
// "10,100".
TEST(Rollout, StepsAndPolicyLimits)
{
    RolloutPolicy t;
    EXPECT_EQ(nextStep(t, 0), 1);
    EXPECT_EQ(nextStep(t, 1), 5);
    EXPECT_EQ(nextStep(t, 30), 50);
    EXPECT_EQ(nextStep(t, 100), 100);
    std::vector<int> vi;
    ASSERT_TRUE(parseRolloutSteps("10,100", &vi));
    EXPECT_EQ(vi, (std::vector<int>{10, 100}));
    // Each of these is refused: an empty list, a list out of order, one not ending at 100, a zero,
    // an empty item, a value above 100, a space, a repeated value, and a non-number.
    for (const char* pchBad : {"", "5,1,100", "1,5,50", "0,100", "1,,100", "1,5,101", "1, 5,100", "5,5,100", "x"}) {
        SCOPED_TRACE(pchBad);
        EXPECT_FALSE(parseRolloutSteps(pchBad, &vi));
    }
    // vi still holds the last accepted list after all nine refusals, so the parser writes its
    // output only on success.
    EXPECT_EQ(vi, (std::vector<int>{10, 100})) << "a refused list changes nothing";
}

// A halted state with every field set is written out, parsed back and written again, and the two
// texts must match byte for byte. The fixed first 47 bytes show the field order: version, the
// start time as text, then the step.
TEST(Rollout, StateRoundTripAndDamage)
{
    RolloutState t = stateAt(25, kBegan + 6 * kHour);
    t.bHalted = true;
    t.sHaltReason = "6 of 100 hosts that reported on 1.2 failed (6.0 %, above 5 %)";
    t.iStepBeforeHalt = 25;
    t.ullAcceptedFailed = 6;
    t.llLogClock = kBegan + 7 * kHour;
    const std::string sText = rolloutStateText(t);
    EXPECT_EQ(sText.substr(0, 47), "version=1.2\nbegan=2026-01-01T00:00:00Z\nstep=25\n");
    RolloutState tBack;
    ASSERT_TRUE(parseRolloutState(sText, &tBack));
    EXPECT_EQ(rolloutStateText(tBack), sText);
    EXPECT_EQ(tBack.sHaltReason, t.sHaltReason);
    EXPECT_EQ(tBack.llStepBegan, t.llStepBegan);
    // A state cut anywhere, or with a damaged value, is no state: the caller reads nothing.
    for (size_t uCut = 0; uCut < sText.size(); uCut += 7) {
        SCOPED_TRACE(uCut);
        RolloutState tCut = stateAt(1);
        EXPECT_FALSE(parseRolloutState(sText.substr(0, uCut), &tCut));
        EXPECT_EQ(tCut.iStep, 1);
    }
    // Each pair swaps one well-formed field for a damaged one: a step above 100, an unknown halted
    // word, month 13, a negative count, or a control byte in the version. Any one of these refuses
    // the whole state.
    for (const auto& tBad : std::vector<std::pair<std::string, std::string>>{
             {"step=25", "step=101"}, {"halted=yes", "halted=maybe"}, {"began=2026", "began=2026-13"},
             {"accepted_failed=6", "accepted_failed=-6"}, {"version=1.2", "version=1.2\x01"}}) {
        SCOPED_TRACE(tBad.second);
        std::string s = sText;
        s.replace(s.find(tBad.first), tBad.first.size(), tBad.second);
        EXPECT_FALSE(parseRolloutState(s, &tBack));
    }
    // A key the format does not know, appended at the end, refuses the whole state as well.
    EXPECT_FALSE(parseRolloutState(sText + "extra=1\n", &tBack));
}
