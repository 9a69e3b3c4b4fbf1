// Reading runs back from hand-written run logs: which start each closing line belongs to, what
// a killed run leaves, runs across the rotated log, and the line and time readers beneath.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runhistory.h"
#include "runlog.h"
#include "runoutcome.h"
#include "tempdir.h"

namespace {
// A log line as the run writes it, on 2026-03-0D at hh:mm:ss.
std::string at(const char* pchDayTime, const std::string& sMessage)
{
    // Builds a log line by putting a fixed year and month in front of pchDayTime, so "1 02:00:00"
    // reads as day 1 at that clock time. A fixed bracketed source position comes next, then the
    // message, then a line end.
    return std::string("2026-03-0") + pchDayTime + " [udpro.cpp: 845:runUpdate]" + sMessage + "\n";
}
std::string start(const char* pchDayTime, const char* pchGroup)
{
    // The line that opens a run for a group; summary shows its time as the run's start.
    return at(pchDayTime, std::string("start to update: ") + pchGroup);
}
std::string end(const char* pchDayTime, const char* pchRest)
{
    // The closing line, "run ended: status N: GROUP: REASON", from which the history takes the
    // status, group and reason.
    return at(pchDayTime, std::string("run ended: status ") + pchRest);
}
// The reason a run gives when it finds the lock already held, the same text the cases below write
// by hand.
const char kBusy[] = "another run holds the lock";

// "GROUP|STARTED|ENDED|STATUS|REASON|LAST INSTALLED" for each group, in name order.
std::vector<std::string> summary(const cRunHistory& tHistory)
{
    std::vector<std::string> vs;
    for (const auto& [sGroup, t] : tHistory.groups())
        vs.push_back(sGroup + "|" + t.tLast.sStarted + "|" + t.tLast.sEnded + "|" + std::to_string(t.tLast.iStatus) +
                     "|" + t.tLast.sReason + "|" + t.sLastInstalled);
    return vs;
}
}  // namespace

// Each case writes its logs into a fresh directory and reads the rotated log before the current
// one into a single history. The expected summaries show the pairing rules: a start followed by
// another start is a killed run that the later start replaces, and a lock-busy start and end
// inside a real run are dropped so the real run pairs with the later end.
TEST(RunHistory, PairsStartsAndEnds)
{
    struct Case {
        const char* pchName;
        std::string sRotated;  // the ".1" log, read first
        std::string sCurrent;
        std::vector<std::string> vsExpected;
    };
    // More rules from the cases: an end whose start was rotated away keeps an empty start, and a
    // final start with no end gives status -1. "already installed" leaves the last installed time
    // as it was. Lines starting with a tab or lacking the bracketed position are ignored, and a
    // run without a group is filed under "-".
    const Case aCases[] = {
        {"a killed run, then a normal one", "",
         start("1 01:00:00", "demo") + at("1 01:00:01", "iConfLen=120") + start("1 02:00:00", "demo") +
             end("1 02:00:09", "0: demo: installed"),
         {"demo|2026-03-01 02:00:00|2026-03-01 02:00:09|0|installed|2026-03-01 02:00:09"}},
        {"a lock-busy run inside a real one", "",
         start("1 01:00:00", "demo") + start("1 01:00:05", "demo") +
             at("1 01:00:05", "another update run holds /run/rovozizi.lock; this run ends") +
             end("1 01:00:05", "0: demo: another run holds the lock") +
             end("1 01:00:30", "6: demo: the installation command failed"),
         {"demo|2026-03-01 01:00:00|2026-03-01 01:00:30|6|the installation command failed|"}},
        {"a lock-busy run inside a killed one, then a normal run", "",
         start("1 01:00:00", "demo") + start("1 01:00:05", "demo") + end("1 01:00:05", "0: demo: another run holds the lock") +
             start("1 02:00:00", "demo") + end("1 02:00:07", "0: demo: no update offered"),
         {"demo|2026-03-01 02:00:00|2026-03-01 02:00:07|0|no update offered|"}},
        {"a run that starts in the rotated log and ends in the current one",
         start("1 22:00:00", "demo") + end("1 22:00:09", "0: demo: installed") + start("1 23:59:50", "demo"),
         end("2 00:00:10", "5: demo: the package could not be downloaded"),
         {"demo|2026-03-01 23:59:50|2026-03-02 00:00:10|5|the package could not be downloaded|2026-03-01 22:00:09"}},
        {"a run whose start was rotated away", "", end("2 00:00:10", "0: demo: installed"),
         {"demo||2026-03-02 00:00:10|0|installed|2026-03-02 00:00:10"}},
        {"two groups, each lock-busy inside the other's run",
         start("1 01:00:00", "demo") + start("1 01:00:01", "shop") + end("1 01:00:01", "0: shop: another run holds the lock") +
             end("1 01:00:20", "4: demo: the answer is not a manifest for this client"),
         start("1 01:05:00", "shop") + start("1 01:05:01", "demo") + end("1 01:05:01", "0: demo: another run holds the lock") +
             end("1 01:05:30", "0: shop: installed"),
         {"demo|2026-03-01 01:00:00|2026-03-01 01:00:20|4|the answer is not a manifest for this client|",
          "shop|2026-03-01 01:05:00|2026-03-01 01:05:30|0|installed|2026-03-01 01:05:30"}},
        {"two groups interleaved without a lock", "",
         start("1 01:00:00", "demo") + start("1 01:00:01", "shop") + end("1 01:00:02", "0: demo: installed") +
             start("1 01:00:03", "demo") + end("1 01:00:04", "3: shop: InstallDir is empty") +
             end("1 01:00:05", "0: demo: already installed"),
         {"demo|2026-03-01 01:00:03|2026-03-01 01:00:05|0|already installed|2026-03-01 01:00:02",
          "shop|2026-03-01 01:00:01|2026-03-01 01:00:04|3|InstallDir is empty|"}},
        {"a killed run as the very last thing", "",
         start("1 01:00:00", "demo") + end("1 01:00:09", "0: demo: installed") + start("1 02:00:00", "demo") +
             at("1 02:00:01", "start to download"),
         {"demo|2026-03-01 02:00:00||-1||2026-03-01 01:00:09"}},
        {"a lock-busy run inside the last run, which was killed", "",
         start("1 01:00:00", "demo") + start("1 01:00:05", "demo") + end("1 01:00:05", "0: demo: another run holds the lock"),
         {"demo|2026-03-01 01:00:00||-1||"}},
        {"only lock-busy runs, outside text and a run without a group", "",
         start("1 01:00:00", "shop") + end("1 01:00:00", "0: shop: another run holds the lock") +
             "\t2026-03-01 01:00:01 [udpro.cpp: 845:runUpdate]start to update: demo\n" +
             "2026-03-01 01:00:02 start to update: demo\n" + at("1 01:00:03", "argc = 1") +
             end("1 01:00:03", "2: -: not exactly one argument"),
         {"-||2026-03-01 01:00:03|2|not exactly one argument|"}},
        {"a group holding \": \"", "", start("1 01:00:00", "a: b") + end("1 01:00:01", "0: a: b: no update offered"),
         {"a: b|2026-03-01 01:00:00|2026-03-01 01:00:01|0|no update offered|"}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pchName);
        // A TempDir per case gives each case its own files, so no case reads another case's log.
        TempDir tDir;
        const std::string sLog = tDir.file("rovozizi.log");
        if (!c.sRotated.empty())
            writeFileBytes(sLog + ".1", c.sRotated);
        writeFileBytes(sLog, c.sCurrent);
        cRunHistory tHistory;
        // The rotated log gives kAbsent when the case wrote none and kRead otherwise. It is read
        // first, so a run that started there can close in the current log.
        EXPECT_EQ(tHistory.readLog(sLog + ".1"), c.sRotated.empty() ? cRunHistory::kAbsent : cRunHistory::kRead);
        EXPECT_EQ(tHistory.readLog(sLog), cRunHistory::kRead);
        EXPECT_EQ(summary(tHistory), c.vsExpected);
    }
}

// Every outcome from kInstalled to kAlreadyInstalled, written by runEndedLine for three groups,
// must parse back to the same status and reason. An empty group comes back as "-", and a group
// containing ": " survives the round trip.
TEST(RunHistory, ClosingLinesReadBackAsWritten)
{
    for (int i = static_cast<int>(eRunOutcome::kInstalled); i <= static_cast<int>(eRunOutcome::kAlreadyInstalled); ++i) {
        const eRunOutcome eOutcome = static_cast<eRunOutcome>(i);
        for (const char* pchGroup : {"demo", "", "a: b"}) {
            std::string sLine = runEndedLine(eOutcome, pchGroup);
            // Drops the last character, the line end, because parseRunEnded is given the message
            // without it.
            sLine.pop_back();
            RunEnded tEnded;
            ASSERT_TRUE(parseRunEnded(sLine, &tEnded)) << sLine;
            EXPECT_EQ(tEnded.iStatus, runOutcomeInfo(eOutcome).iStatus);
            EXPECT_EQ(tEnded.sGroup, *pchGroup ? pchGroup : "-");
            EXPECT_EQ(tEnded.sReason, runOutcomeInfo(eOutcome).pchReason);
        }
    }
    RunEnded tEnded;
    // Refused closing lines: an empty status, 256, the four digits "0000", a non-number, a missing
    // group or reason field, and "ended" without its ": status".
    for (const char* pchBad : {"run ended: status : demo: installed", "run ended: status 256: demo: installed",
                               "run ended: status 0000: demo: installed", "run ended: status x: demo: installed",
                               "run ended: status 0: installed", "run ended: status 0", "run ended 0: demo: installed"})
        EXPECT_FALSE(parseRunEnded(pchBad, &tEnded)) << pchBad;
}

// splitRunLogLine takes the 19-character time and the message that follows the bracketed position.
// A "]" inside the message stays part of the message.
TEST(RunHistory, LineHeadsAndLocalTimes)
{
    std::string sTime = "unset", sMessage = "unset";
    ASSERT_TRUE(splitRunLogLine("2026-03-01 01:02:03 [udpro.cpp:  12:runUpdate]run: x]y", &sTime, &sMessage));
    EXPECT_EQ(sTime, "2026-03-01 01:02:03");
    EXPECT_EQ(sMessage, "run: x]y");
    // Refused heads: a leading tab, no brackets, a time one digit short, a position without line
    // and function, and an empty line. sTime keeps the first call's value, so a refusal writes
    // nothing.
    for (const char* pchBad : {"\t2026-03-01 01:02:03 [udpro.cpp:  12:runUpdate]x", "2026-03-01 01:02:03 udpro.cpp:12:f]x",
                               "2026-03-01 01:02:0 [udpro.cpp:  12:runUpdate]x", "2026-03-01 01:02:03 [udpro.cpp]x", ""}) {
        EXPECT_FALSE(splitRunLogLine(pchBad, &sTime, &sMessage)) << pchBad;
        EXPECT_EQ(sTime, "2026-03-01 01:02:03");
    }

    // The log writes local time: the same text is a different moment in another zone. POSIX
    // zone strings need no zone files.
    const char* pchOldTz = getenv("TZ");
    // The old TZ value is copied now because the pointer getenv returned may not survive setenv.
    // It is restored at the end so later tests see the original zone.
    const std::string sOldTz = pchOldTz ? pchOldTz : "";
    struct ZoneCase {
        const char* pchZone;
        const char* pchTime;
        long long llEpoch;
    };
    // The same text is a later moment in a zone behind UTC, 5 h later in EST5. In the CET rule it
    // is 2 h earlier in July, under summer time, and 1 h earlier in January.
    const ZoneCase aZones[] = {
        {"UTC0", "2026-03-01 01:02:03", 1772326923},
        {"EST5", "2026-03-01 01:02:03", 1772326923 + 5 * 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01 12:00:00", 1782907200 - 2 * 3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-01-01 12:00:00", 1767268800 - 3600},
    };
    for (const ZoneCase& z : aZones) {
        setenv("TZ", z.pchZone, 1);
        // tzset makes the C library's local time conversions use the TZ just set.
        tzset();
        long long llEpoch = 0;
        EXPECT_TRUE(runLogTimeToEpoch(z.pchTime, &llEpoch)) << z.pchZone;
        EXPECT_EQ(llEpoch, z.llEpoch) << z.pchZone << " " << z.pchTime;
    }
    // The output starts at 7 and must still be 7 after all seven refused times: month 13, day 0,
    // hour 24, minute 60, a trailing space, a "T" separator, and an empty text.
    long long llEpoch = 7;
    for (const char* pchBad : {"2026-13-01 01:02:03", "2026-03-00 01:02:03", "2026-03-01 24:00:00", "2026-03-01 01:60:00",
                               "2026-03-01 01:02:03 ", "2026-03-01T01:02:03", ""})
        EXPECT_FALSE(runLogTimeToEpoch(pchBad, &llEpoch)) << pchBad;
    EXPECT_EQ(llEpoch, 7);
    // Puts TZ back as it was, unsetting it if it had been absent, then calls tzset so the change
    // takes effect.
    if (pchOldTz)
        setenv("TZ", sOldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
