// A rollout that steps and halts itself: one decision per call, from the site's offer, the
// rollout's state and what the access logs say the fleet did. Nothing here reads a file or
// the clock: the caller gives the time, so a test runs a week of rollout in a millisecond.
//
// The rules, with the policy's numbers (defaults in RolloutPolicy):
// - Halt: among the hosts that reported an outcome for the offered version since the rollout
//   began, at least 3 failed (statuses 5 to 8) beyond those accepted by a resume, and their
//   share is above iMaxFailedPct, counted over at least iMinHosts reports (below that many,
//   failures halt only when no further successes up to the minimum could bring the share
//   back under the limit); or, in the same way, more than iMaxFailedPct of the hosts the
//   phase takes in went silent after they checked in during the rollout.
// - Step: the current step has lasted iHoldHours, and at least 90 % of the hosts the phase
//   takes in that checked since the step began have reported an outcome for the version,
//   with at least iMinHosts reports in all; the phase moves to the next step above it.
// - Otherwise hold: "not enough hosts yet" below the minimum, else the reason it waits.
#ifndef ROVOZIZI_ROLLOUT_H
#define ROVOZIZI_ROLLOUT_H

#include <cstdint>
#include <string>
#include <vector>

struct RolloutPolicy {
    std::vector<int> viSteps = {1, 5, 25, 50, 100};  // increasing, 1 to 100, the last 100
    int iHoldHours = 6;
    std::uint64_t ullMinHosts = 20;
    int iMaxFailedPct = 5;
    int iSilentHours = 3;  // a host not heard from for this long has gone silent
};

// The rollout's record, kept in its state file between calls.
struct RolloutState {
    std::string sVersion;            // the version being rolled out ("" before the first call)
    std::int64_t llBegan = 0;        // when the rollout began (UTC seconds)
    int iStep = 0;                   // the phase it is at (Phase0)
    std::int64_t llStepBegan = 0;    // when that step began
    bool bHalted = false;
    std::string sHaltReason;
    int iStepBeforeHalt = 0;         // the phase a resume goes back to
    std::uint64_t ullAcceptedFailed = 0;  // failures a resume accepted
    std::uint64_t ullAcceptedSilent = 0;  // silent hosts a resume accepted
    std::int64_t llLogClock = 0;     // the logs' latest time at the last call: unchanged logs
                                     // are a measurement error
};

// The state file's text: one "key=value" line per member, in a fixed order.
std::string rolloutStateText(const RolloutState& t);
// false (*pt untouched) for a text that is not such a record.
bool parseRolloutState(const std::string& sText, RolloutState* pt);

// What the logs say about the offered version, since the rollout began (see
// FleetTally::rolloutCounts for how each is counted).
struct RolloutSample {
    std::uint64_t ullEligible = 0;         // hosts seen that the current phase takes in
    std::uint64_t ullReported = 0;         // hosts whose latest report is an outcome for it
    std::uint64_t ullInstalled = 0;        // of those, installed (or already had it)
    std::uint64_t ullFailed = 0;           // of those, failed
    std::uint64_t ullSilent = 0;           // eligible hosts not heard from for iSilentHours
    std::uint64_t ullCheckedSinceStep = 0; // eligible hosts that checked since the step began
    std::uint64_t ullReportedSinceStep = 0;// of those, with an outcome for the version
};

enum class eRolloutAction { kHold, kStep, kHalt, kDone, kHalted };

struct RolloutDecision {
    eRolloutAction eAction = eRolloutAction::kHold;
    int iNewStep = 0;        // kStep: the phase to set; kHalt: 0
    std::string sReason;     // one line, for people and the state file
};

// The step above iPhase in the policy (100 at the end); iPhase itself when it is 100.
int nextStep(const RolloutPolicy& tPolicy, int iPhase);

// The decision for a rollout that has begun (t.sVersion set), at llNow.
RolloutDecision decideRollout(const RolloutPolicy& tPolicy, const RolloutState& t, const RolloutSample& tSample,
                              std::int64_t llNow);

// "1,5,25,50,100" into *pvi: increasing whole numbers from 1 to 100 ending with 100. false
// (*pvi untouched) otherwise.
bool parseRolloutSteps(const std::string& sText, std::vector<int>* pvi);

#endif
