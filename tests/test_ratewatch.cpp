// The stall rule on a clock the test turns by hand.
#include <gtest/gtest.h>

#include "ratewatch.h"

namespace {
constexpr std::int64_t kStart = 1'000'000;   // any point on the monotonic clock
}

TEST(RateWatch, OffPassesEverything)
{
    for (cRateWatch tWatch : {cRateWatch(0, 10, kStart), cRateWatch(3, 0, kStart)}) {
        EXPECT_FALSE(tWatch.on());
        EXPECT_TRUE(tWatch.checksPass(kStart + 3'600'000, 0));
    }
}

TEST(RateWatch, EachWholeSecondFromTheWindowOn)
{
    // W = 3 s, 10 bytes per second: every window of 3 s must bring 30 bytes.
    struct Row {
        const char* pchWhat;
        std::vector<std::pair<std::int64_t, std::uint64_t>> vSteps;   // (ms from start, bytes by then)
        bool bPass;   // of the last step
    };
    const Row aRows[] = {
        {"nothing is checked before W", {{2999, 0}}, true},
        {"exactly the rate at W", {{3000, 30}}, true},
        {"one byte short at W", {{3000, 29}}, false},
        {"a steady 10 per second", {{1000, 10}, {2000, 20}, {3000, 30}, {4000, 40}, {5000, 50}, {6000, 60}}, true},
        // All at once in the first second, then silence: the window from 1 s to 4 s brings none.
        {"a burst then silence", {{1000, 100}, {3000, 100}, {4000, 100}}, false},
        {"silence then a burst in time", {{1000, 0}, {2000, 0}, {2999, 30}, {3000, 30}}, true},
        // Samples older than a window are dropped, and the sum is over the last W seconds.
        {"a late slow stretch", {{1000, 50}, {2000, 100}, {3000, 150}, {4000, 160}, {5000, 170}, {6000, 179}}, false},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchWhat);
        cRateWatch tWatch(3, 10, kStart);
        ASSERT_TRUE(tWatch.on());
        bool bPass = true;
        for (const auto& tStep : r.vSteps)
            bPass = tWatch.checksPass(kStart + tStep.first, tStep.second);
        EXPECT_EQ(bPass, r.bPass);
    }
}

TEST(RateWatch, WaitsOnlyToTheNextWholeSecond)
{
    cRateWatch tWatch(2, 1, kStart);
    EXPECT_EQ(tWatch.msToNextCheck(kStart), 1000);
    EXPECT_EQ(tWatch.msToNextCheck(kStart + 400), 600);
    EXPECT_EQ(tWatch.msToNextCheck(kStart + 1700), 0) << "a check is due";
    ASSERT_TRUE(tWatch.checksPass(kStart + 1700, 0));
    EXPECT_EQ(tWatch.msToNextCheck(kStart + 1700), 300);
    // A call made late catches up on every check due since, in order.
    ASSERT_FALSE(tWatch.checksPass(kStart + 10'000, 1));
}
