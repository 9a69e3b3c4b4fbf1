#include "ratewatch.h"

#include <algorithm>
#include <climits>

cRateWatch::cRateWatch(int iWindowSec, int iMinRate, std::int64_t llStartMs)
    : m_llStartMs(llStartMs), m_iWindowSec(iWindowSec), m_iMinRate(iMinRate)
{
    m_dqSamples.emplace_back(0, 0);
}

int cRateWatch::msToNextCheck(std::int64_t llNowMs) const
{
    std::int64_t llLeft = m_llStartMs + m_llNextSec * 1000 - llNowMs;
    return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(llLeft, INT_MAX)));
}

bool cRateWatch::checksPass(std::int64_t llNowMs, std::uint64_t ullGot)
{
    if (!on())
        return true;
    const std::uint64_t ullNeed = static_cast<std::uint64_t>(m_iMinRate) * static_cast<std::uint64_t>(m_iWindowSec);
    for (; m_llStartMs + m_llNextSec * 1000 <= llNowMs; ++m_llNextSec) {
        if (m_dqSamples.back().second != ullGot)
            m_dqSamples.emplace_back(m_llNextSec, ullGot);
        const std::int64_t llFrom = m_llNextSec - m_iWindowSec;
        if (llFrom < 0)
            continue;
        while (m_dqSamples.size() >= 2 && m_dqSamples[1].first <= llFrom)
            m_dqSamples.pop_front();
        // The front is the last count taken at or before the window's start.
        if (ullGot - m_dqSamples.front().second < ullNeed)
            return false;
    }
    return true;
}
