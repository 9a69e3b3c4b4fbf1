// The one clock of the client's deadlines: milliseconds on the monotonic clock, which no
// change of the wall clock moves.
#ifndef ROVOZIZI_MONOCLOCK_H
#define ROVOZIZI_MONOCLOCK_H

#include <cstdint>
#include <ctime>

inline std::int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

#endif
