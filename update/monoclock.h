// The one clock of the client's deadlines: milliseconds on the monotonic clock, which no
// change of the wall clock moves.
#ifndef ROVOZIZI_MONOCLOCK_H
#define ROVOZIZI_MONOCLOCK_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

inline std::int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline iSeconds from now; 0, meaning none, for iSeconds 0 or below.
inline std::int64_t deadlineAfter(int iSeconds)
{
    return iSeconds > 0 ? monotonicMs() + static_cast<std::int64_t>(iSeconds) * 1000 : 0;
}

// The wait left until llDeadlineMs, as poll takes it: -1 (no limit) for the deadline 0, and 0
// once it has passed.
inline int msUntil(std::int64_t llDeadlineMs)
{
    if (llDeadlineMs == 0)
        return -1;
    return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(llDeadlineMs - monotonicMs(), INT_MAX)));
}

#endif
