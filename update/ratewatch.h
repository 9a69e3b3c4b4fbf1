// The stall rule of a body: at each whole second t >= W from the start, the bytes received in
// the last W seconds must reach iMinRate * W. The clock is the caller's: every call takes the
// time in milliseconds on one monotonic clock, so the rule is tested without waiting.
// Only the counts at the seconds where the count changed are kept, and only as far back as
// one window, so memory stays small however long the body runs.
#ifndef ROVOZIZI_RATEWATCH_H
#define ROVOZIZI_RATEWATCH_H

#include <cstdint>
#include <deque>
#include <utility>

class cRateWatch {
public:
    // The body starts at llStartMs; W = iWindowSec.
    cRateWatch(int iWindowSec, int iMinRate, std::int64_t llStartMs);

    // False when the rule is off (W or iMinRate 0 or below): checksPass then always passes.
    bool on() const { return m_iWindowSec > 0 && m_iMinRate > 0; }

    // Milliseconds from llNowMs to the next whole second's check (0 when it is due).
    int msToNextCheck(std::int64_t llNowMs) const;

    // Makes every check due by llNowMs, ullGot bytes (a count that never falls) having arrived
    // by then. False when a window fell short.
    bool checksPass(std::int64_t llNowMs, std::uint64_t ullGot);

private:
    std::int64_t m_llStartMs;
    int m_iWindowSec;
    int m_iMinRate;
    std::int64_t m_llNextSec = 1;
    std::deque<std::pair<std::int64_t, std::uint64_t>> m_dqSamples;   // (second, bytes by then)
};

#endif
