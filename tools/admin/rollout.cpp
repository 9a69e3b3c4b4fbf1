#include "rollout.h"

#include <algorithm>
#include <cstdio>

#include "decimal.h"
#include "signedmanifest.h"
#include "versioncheck.h"

namespace {
constexpr std::uint64_t kMinFailures = 3;
constexpr std::uint64_t kReportedPctToStep = 90;
constexpr std::int64_t kSecondsPerHour = 3600;

std::uint64_t beyond(std::uint64_t ullCount, std::uint64_t ullAccepted)
{
    return ullCount > ullAccepted ? ullCount - ullAccepted : 0;
}

// At least kMinFailures, and more than iPct % of the larger of the sample and the minimum:
// below the minimum, only failures that no further successes could outweigh.
bool tooMany(std::uint64_t ullBad, std::uint64_t ullSample, const RolloutPolicy& tPolicy)
{
    const std::uint64_t ullOver = std::max(ullSample, tPolicy.ullMinHosts);
    return ullBad >= kMinFailures && ullBad * 100 > static_cast<std::uint64_t>(tPolicy.iMaxFailedPct) * ullOver;
}

std::string percentOf(std::uint64_t ullPart, std::uint64_t ullWhole)
{
    char szOut[32];
    snprintf(szOut, sizeof(szOut), "%.1f %%", ullWhole == 0 ? 0.0 : 100.0 * ullPart / ullWhole);
    return szOut;
}

struct StateLine {
    const char* pchKey;
    std::string (*pfShow)(const RolloutState&);
    bool (*pfRead)(const std::string&, RolloutState*);
};

bool readTime(const std::string& s, std::int64_t* pll)
{
    if (s == "-") {
        *pll = 0;
        return true;
    }
    return parseUtcTime(s, pll);
}

std::string showTime(std::int64_t ll)
{
    return ll == 0 ? "-" : formatUtcTime(ll);
}

bool readCount(const std::string& s, std::uint64_t* pull)
{
    return !s.empty() && s.size() <= 20 && parseDecimal(s, UINT64_MAX, pull);
}

bool readPercent(const std::string& s, int* pi)
{
    std::uint64_t ull = 0;
    if (s.empty() || s.size() > 3 || !parseDecimal(s, 100, &ull))
        return false;
    *pi = static_cast<int>(ull);
    return true;
}

const StateLine kStateLines[] = {
    {"version", [](const RolloutState& t) { return t.sVersion; },
     [](const std::string& s, RolloutState* pt) {
         pt->sVersion = s;
         return !hasControlChar(s);
     }},
    {"began", [](const RolloutState& t) { return showTime(t.llBegan); },
     [](const std::string& s, RolloutState* pt) { return readTime(s, &pt->llBegan); }},
    {"step", [](const RolloutState& t) { return std::to_string(t.iStep); },
     [](const std::string& s, RolloutState* pt) { return readPercent(s, &pt->iStep); }},
    {"step_began", [](const RolloutState& t) { return showTime(t.llStepBegan); },
     [](const std::string& s, RolloutState* pt) { return readTime(s, &pt->llStepBegan); }},
    {"halted", [](const RolloutState& t) { return std::string(t.bHalted ? "yes" : "no"); },
     [](const std::string& s, RolloutState* pt) {
         pt->bHalted = s == "yes";
         return s == "yes" || s == "no";
     }},
    {"halt_reason", [](const RolloutState& t) { return t.sHaltReason; },
     [](const std::string& s, RolloutState* pt) {
         pt->sHaltReason = s;
         return !hasControlChar(s);
     }},
    {"step_before_halt", [](const RolloutState& t) { return std::to_string(t.iStepBeforeHalt); },
     [](const std::string& s, RolloutState* pt) { return readPercent(s, &pt->iStepBeforeHalt); }},
    {"accepted_failed", [](const RolloutState& t) { return std::to_string(t.ullAcceptedFailed); },
     [](const std::string& s, RolloutState* pt) { return readCount(s, &pt->ullAcceptedFailed); }},
    {"accepted_silent", [](const RolloutState& t) { return std::to_string(t.ullAcceptedSilent); },
     [](const std::string& s, RolloutState* pt) { return readCount(s, &pt->ullAcceptedSilent); }},
    {"log_clock", [](const RolloutState& t) { return showTime(t.llLogClock); },
     [](const std::string& s, RolloutState* pt) { return readTime(s, &pt->llLogClock); }},
};
}  // namespace

std::string rolloutStateText(const RolloutState& t)
{
    std::string sOut;
    for (const StateLine& tLine : kStateLines)
        sOut += std::string(tLine.pchKey) + "=" + tLine.pfShow(t) + "\n";
    return sOut;
}

bool parseRolloutState(const std::string& sText, RolloutState* pt)
{
    RolloutState t;
    size_t uPos = 0;
    for (const StateLine& tLine : kStateLines) {
        const std::string sKey = std::string(tLine.pchKey) + "=";
        const size_t uEnd = sText.find('\n', uPos);
        if (uEnd == std::string::npos || sText.compare(uPos, sKey.size(), sKey) != 0 ||
            !tLine.pfRead(sText.substr(uPos + sKey.size(), uEnd - uPos - sKey.size()), &t))
            return false;
        uPos = uEnd + 1;
    }
    if (uPos != sText.size())
        return false;
    *pt = t;
    return true;
}

int nextStep(const RolloutPolicy& tPolicy, int iPhase)
{
    for (int iStep : tPolicy.viSteps)
        if (iStep > iPhase)
            return iStep;
    return 100;
}

RolloutDecision decideRollout(const RolloutPolicy& tPolicy, const RolloutState& t, const RolloutSample& tSample,
                              std::int64_t llNow)
{
    RolloutDecision d;
    if (t.bHalted) {
        d.eAction = eRolloutAction::kHalted;
        d.sReason = "halted: " + t.sHaltReason + "; rovozizi-admin rollout resume goes on";
        return d;
    }
    const std::uint64_t ullFailed = beyond(tSample.ullFailed, t.ullAcceptedFailed);
    const std::uint64_t ullSilent = beyond(tSample.ullSilent, t.ullAcceptedSilent);
    if (tooMany(ullFailed, tSample.ullReported, tPolicy)) {
        d.eAction = eRolloutAction::kHalt;
        d.sReason = std::to_string(ullFailed) + " of " + std::to_string(tSample.ullReported) +
                    " hosts that reported on " + t.sVersion + " failed (" +
                    percentOf(ullFailed, tSample.ullReported) + ", above " + std::to_string(tPolicy.iMaxFailedPct) +
                    " %)";
        return d;
    }
    if (tooMany(ullSilent, tSample.ullEligible, tPolicy)) {
        d.eAction = eRolloutAction::kHalt;
        d.sReason = std::to_string(ullSilent) + " of " + std::to_string(tSample.ullEligible) +
                    " hosts offered " + t.sVersion + " went silent for " + std::to_string(tPolicy.iSilentHours) +
                    " h (" + percentOf(ullSilent, tSample.ullEligible) + ", above " +
                    std::to_string(tPolicy.iMaxFailedPct) + " %)";
        return d;
    }
    if (t.iStep >= 100) {
        d.eAction = eRolloutAction::kDone;
        d.iNewStep = 100;
        d.sReason = t.sVersion + " is offered to every host";
        return d;
    }
    d.iNewStep = t.iStep;
    if (tSample.ullReported < tPolicy.ullMinHosts) {
        d.sReason = "not enough hosts yet: " + std::to_string(tSample.ullReported) + " of the " +
                    std::to_string(tPolicy.ullMinHosts) + " reports needed";
        return d;
    }
    const std::int64_t llHold = static_cast<std::int64_t>(tPolicy.iHoldHours) * kSecondsPerHour;
    if (llNow - t.llStepBegan < llHold) {
        d.sReason = "the step holds for " + std::to_string(tPolicy.iHoldHours) + " h; " +
                    std::to_string((llNow - t.llStepBegan) / kSecondsPerHour) + " h have passed";
        return d;
    }
    if (tSample.ullCheckedSinceStep == 0 ||
        tSample.ullReportedSinceStep * 100 < kReportedPctToStep * tSample.ullCheckedSinceStep) {
        d.sReason = std::to_string(tSample.ullReportedSinceStep) + " of the " +
                    std::to_string(tSample.ullCheckedSinceStep) +
                    " hosts that checked since the step began have reported; 90 % are needed";
        return d;
    }
    d.eAction = eRolloutAction::kStep;
    d.iNewStep = nextStep(tPolicy, t.iStep);
    d.sReason = std::to_string(tSample.ullReportedSinceStep) + " of the " +
                std::to_string(tSample.ullCheckedSinceStep) + " hosts that checked since the step began reported, " +
                std::to_string(ullFailed) + " failed";
    return d;
}

bool parseRolloutSteps(const std::string& sText, std::vector<int>* pvi)
{
    std::vector<int> vi;
    size_t uPos = 0;
    while (uPos <= sText.size()) {
        size_t uEnd = sText.find(',', uPos);
        if (uEnd == std::string::npos)
            uEnd = sText.size();
        int iStep = 0;
        if (!readPercent(sText.substr(uPos, uEnd - uPos), &iStep) || iStep < 1 || (!vi.empty() && iStep <= vi.back()))
            return false;
        vi.push_back(iStep);
        uPos = uEnd + 1;
    }
    if (vi.empty() || vi.back() != 100)
        return false;
    *pvi = vi;
    return true;
}
