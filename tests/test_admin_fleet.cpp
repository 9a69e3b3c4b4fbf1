// rovozizi-admin fleet on small hand-made access logs: which lines count, which host request
// is the latest, how a last run reads, silent hosts and an offer's progress. The JSON is read
// back with Python's json module, an independent parser.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "phasedrollout.h"
#include "process.h"
#include "tempdir.h"

namespace {
// The request path that fleet counts as a check by default; every line built by line() uses it,
// and the last test switches to another path with --path.
const char kCheck[] = "/pages/check/updateini.aspx";
// Sent as licensekey in every check query; the offer test asserts that the text report never
// prints it.
const char kSecret[] = "K3Y-5ecret-0042";

// Runs the admin binary with vsArgs after its path, sStdin on its standard input and a 60-second
// limit; vsArgs is taken by value, so the insert leaves the caller's vector alone.
ProcessResult admin(std::vector<std::string> vsArgs, const std::string& sStdin = "")
{
    vsArgs.insert(vsArgs.begin(), ROVOZIZI_ADMIN_PATH);
    return runProcess(vsArgs, sStdin, {}, 60);
}

// The JSON as sorted "path=value" lines ("versions/1.0=2"), via Python; "" when it is no JSON.
std::string flatJson(const std::string& sJson)
{
    // The script turns nested objects and arrays into slash-joined paths, with array items by
    // index and each leaf as json.dumps, so strings keep their quotes and booleans read true or
    // false. Sorting makes the result independent of key order, e.g. {"files":[{"name":"-"}]}
    // gives files/0/name="-".
    const char kScript[] =
        "import json,sys\n"
        "def walk(p,v):\n"
        "  if isinstance(v,dict):\n"
        "    for k in v: walk(p+[k],v[k])\n"
        "  elif isinstance(v,list):\n"
        "    for i,x in enumerate(v): walk(p+[str(i)],x)\n"
        "  else: out.append('/'.join(p)+'='+json.dumps(v))\n"
        "out=[]\n"
        "walk([],json.loads(sys.stdin.buffer.read().decode('utf-8')))\n"
        "print('\\n'.join(sorted(out)))\n";
    const ProcessResult t = runProcess({"/usr/bin/python3", "-c", kScript}, sJson, {}, 30);
    // A parse failure makes python exit nonzero, so "" marks output that is not JSON; fleetJson
    // flags that case.
    return t.iExitCode == 0 ? t.sOut : "";
}

// Matches whole lines only: with an LF before sFlat and LFs around sLine, "hosts=1" cannot match
// "hosts=11". The last line matches too, because print ends it with an LF.
bool has(const std::string& sFlat, const std::string& sLine)
{
    return ("\n" + sFlat).find("\n" + sLine + "\n") != std::string::npos;
}

// 32 upper-case hex digits: a fixed 16-digit prefix, then u zero-padded to 16 digits, so each u
// gives a distinct key of the accepted form.
std::string hostKey(unsigned u)
{
    char sz[33];
    snprintf(sz, sizeof(sz), "%016llX%016X", 0x5EEDC0DE12345678ULL, u);
    return sz;
}

// A check request as the client sends it; sReport is "" (no report) or "&lastoffer=..&laststatus=..".
std::string checkQuery(const std::string& sKey, const std::string& sVersion, const std::string& sReport = "")
{
    // Only orgkey, version and the optional report differ between hosts; ip and osversion are
    // fixed.
    return std::string("licensekey=") + kSecret + "&orgkey=" + sKey + "&version=" + sVersion +
           "&ip=127_0_0_1&osversion=Debian" + sReport;
}

// report("2.0", 6) gives "&lastoffer=2.0&laststatus=6"; an empty sOffer leaves lastoffer without a
// value, which the tests read as no update offered.
std::string report(const std::string& sOffer, int iStatus)
{
    return "&lastoffer=" + sOffer + "&laststatus=" + std::to_string(iStatus);
}

// One line in the combined format.
std::string line(const std::string& sTime, const std::string& sQuery, const std::string& sIp = "127.0.0.1")
{
    // The agent's closing quote sits two bytes before the end, which sized() relies on.
    return sIp + " - - [" + sTime + "] \"GET " + kCheck + "?" + sQuery + " HTTP/1.1\" 200 88 \"-\" \"rovozizi\"\n";
}

// "13/Dec/2026:HH:MM:00 +0000"
std::string at(int iHour, int iMinute = 0)
{
    // Every time is on the same day in UTC, so tests order a host's requests by hour and minute
    // alone.
    char sz[40];
    snprintf(sz, sizeof(sz), "13/Dec/2026:%02d:%02d:00 +0000", iHour, iMinute);
    return sz;
}

// sLine padded in its user agent to uLen bytes before its LF.
std::string sized(const std::string& sLine, size_t uLen)
{
    // The line without its LF is size()-1 bytes, so inserting uLen minus that many 'z' makes
    // everything before the LF exactly uLen bytes. uLen must be at least that length or the count
    // wraps. E.g. a 200-byte line (LF included) padded to 65536 gets 65337 z's.
    const size_t uAgentEnd = sLine.size() - 2;  // the closing quote
    return sLine.substr(0, uAgentEnd) + std::string(uLen - (sLine.size() - 1), 'z') + sLine.substr(uAgentEnd);
}

// Runs "fleet --json" plus vsArgs and expects exit 0 with an empty stderr; returns the flattened
// JSON, or "" after reporting a failure when the output did not parse.
std::string fleetJson(const std::vector<std::string>& vsArgs, const std::string& sStdin = "")
{
    std::vector<std::string> vs = {"fleet", "--json"};
    vs.insert(vs.end(), vsArgs.begin(), vsArgs.end());
    const ProcessResult t = admin(vs, sStdin);
    EXPECT_EQ(t.iExitCode, 0) << t.sErr;
    EXPECT_EQ(t.sErr, "");
    const std::string sFlat = flatJson(t.sOut);
    EXPECT_NE(sFlat, "") << "not JSON:\n" << t.sOut;
    return sFlat;
}

std::string gzipFile(const std::string& sPath)
{
    // -n leaves name and time out of the header and -f overwrites an old .gz; gzip replaces sPath
    // by sPath.gz, so the plain file is gone afterwards.
    const ProcessResult t = runProcess({"/bin/gzip", "-n", "-f", sPath}, "", {}, 30);
    EXPECT_EQ(t.iExitCode, 0) << t.sErr;
    return sPath + ".gz";
}
}  // namespace

// Each case is one log on stdin ("-"), checked on the four totals; a line that cannot be parsed
// still counts in lines and also in unreadable.
TEST(AdminFleet, OddLinesCountAsTheyShould)
{
    const std::string sKey = hostKey(1);
    const std::string sGood = line(at(9), checkQuery(sKey, "1.0"));
    // iLines counts every line read, iUnreadable those that failed to parse, iChecks the accepted
    // check requests and iHosts the distinct orgkeys.
    struct Case {
        const char* pchName;
        std::string sLog;
        int iLines, iUnreadable, iChecks, iHosts;
        std::string sVersion;  // the host's installed version, when iHosts is 1
    };
    // A cut at 40 bytes falls before the request, so only that line is unreadable; a cut at 90
    // falls inside the query and yields no check. With repeated keys, the first orgkey and version
    // count. Two check lines at the same time for one host expect the version of the second line.
    // A line of 65536 bytes before its LF is unreadable and one of 65535 still reads. In the 3 MiB
    // case the y's run into the first check with no LF, so only the second one counts.
    const Case aCases[] = {
        {"good", sGood, 1, 0, 1, 1, "1.0"},
        {"no LF at the end", sGood.substr(0, sGood.size() - 1), 1, 0, 1, 1, "1.0"},
        {"CR LF", sGood.substr(0, sGood.size() - 1) + "\r\n", 1, 0, 1, 1, "1.0"},
        {"truncated", sGood.substr(0, 40) + "\n" + sGood, 2, 1, 1, 1, "1.0"},
        {"truncated inside the request", sGood.substr(0, 90) + "\n", 1, 1, 0, 0, ""},
        {"empty line", "\n" + sGood, 2, 1, 1, 1, "1.0"},
        {"no quotes", "127.0.0.1 - - [" + at(9) + "] GET / HTTP/1.1 200 1\n", 1, 1, 0, 0, ""},
        {"day 32", line("32/Dec/2026:09:00:00 +0000", checkQuery(sKey, "1.0")), 1, 1, 0, 0, ""},
        {"unknown month", line("13/Dez/2026:09:00:00 +0000", checkQuery(sKey, "1.0")), 1, 1, 0, 0, ""},
        {"hour 24", line("13/Dec/2026:24:00:00 +0000", checkQuery(sKey, "1.0")), 1, 1, 0, 0, ""},
        {"offset +2400", line("13/Dec/2026:09:00:00 +2400", checkQuery(sKey, "1.0")), 1, 1, 0, 0, ""},
        {"binary", std::string("\x00\x01\xFF\xFE[\x00]\"\n", 10) + sGood, 2, 1, 1, 1, "1.0"},
        {"NUL in the agent", sGood.substr(0, sGood.size() - 3) + std::string("\0x\"\n", 4), 1, 0, 1, 1, "1.0"},
        {"other request", "127.0.0.1 - - [" + at(9) + "] \"GET /pkg/up.tar.gz HTTP/1.1\" 200 9 \"-\" \"c\"\n", 1, 0,
         0, 0, ""},
        {"other path with the check path as prefix",
         "127.0.0.1 - - [" + at(9) + "] \"GET " + kCheck + "x?orgkey=" + sKey + " HTTP/1.1\" 200 9\n", 1, 0, 0, 0, ""},
        {"check without a query", "127.0.0.1 - - [" + at(9) + "] \"GET " + kCheck + " HTTP/1.1\" 404 9\n", 1, 1, 0, 0,
         ""},
        {"orgkey of 31 digits", line(at(9), checkQuery(sKey.substr(1), "1.0")), 1, 1, 0, 0, ""},
        {"orgkey not hex", line(at(9), checkQuery("G" + sKey.substr(1), "1.0")), 1, 1, 0, 0, ""},
        {"keys in another order, repeated",
         line(at(9), "version=2.0&orgkey=" + sKey + "&orgkey=" + hostKey(2) + "&version=3.0"), 1, 0, 1, 1, "2.0"},
        {"escapes decoded", line(at(9), "orgkey=%35" + sKey.substr(1) + "&version=2%2e0%2B1+x"), 1, 0, 1, 1,
         "2.0+1+x"},
        {"malformed escapes kept", line(at(9), "orgkey=" + sKey + "&version=1%2G%%4"), 1, 0, 1, 1, "1%2G%%4"},
        {"version over 128 bytes", line(at(9), checkQuery(sKey, std::string(129, 'v'))), 1, 1, 0, 0, ""},
        {"IPv6 client", line(at(9), checkQuery(sKey, "1.0"), "::1"), 1, 0, 1, 1, "1.0"},
        {"IPv4 in IPv6 client", line(at(9), checkQuery(sKey, "1.0"), "::ffff:127.0.0.1"), 1, 0, 1, 1, "1.0"},
        {"escaped quotes in the agent",
         "127.0.0.1 - - [" + at(9) + "] \"GET " + kCheck + "?" + checkQuery(sKey, "1.0") +
             " HTTP/1.1\" 200 9 \"-\" \"a \\\"quoted\\\" agent \\\\\"\n",
         1, 0, 1, 1, "1.0"},
        {"escaped quote in the request",
         "127.0.0.1 - - [" + at(9) + "] \"GET " + kCheck + "?orgkey=" + sKey + "&version=a\\\"b HTTP/1.1\" 200 9\n", 1,
         0, 1, 1, "a\\\"b"},
        {"common format", "127.0.0.1 - - [" + at(9) + "] \"GET " + kCheck + "?" + checkQuery(sKey, "1.0") +
                              " HTTP/1.0\" 200 88\n",
         1, 0, 1, 1, "1.0"},
        {"no protocol", "127.0.0.1 - - [" + at(9) + "] \"GET " + kCheck + "?" + checkQuery(sKey, "1.0") + "\" 200 8\n",
         1, 0, 1, 1, "1.0"},
        {"64 KiB line", std::string(65536, 'x') + "\n" + sGood, 2, 1, 1, 1, "1.0"},
        {"64 KiB less one", std::string(65535, 'x') + "\n" + sGood, 2, 1, 1, 1, "1.0"},
        {"3 MiB line, a check inside", std::string(3 << 20, 'y') + sGood + sGood, 2, 1, 1, 1, "1.0"},
        {"check request of 64 KiB", sized(line(at(9), checkQuery(sKey, "9.9")), 65536) + sGood, 2, 1, 1, 1, "1.0"},
        {"check request of 64 KiB less one", sized(line(at(9), checkQuery(sKey, "9.9")), 65535) + sGood, 2, 0, 2, 1,
         "1.0"},
    };
    // SCOPED_TRACE names the failing case in each EXPECT's message.
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pchName);
        const std::string sFlat = fleetJson({"-"}, c.sLog);
        EXPECT_TRUE(has(sFlat, "lines=" + std::to_string(c.iLines))) << sFlat;
        EXPECT_TRUE(has(sFlat, "unreadable=" + std::to_string(c.iUnreadable))) << sFlat;
        EXPECT_TRUE(has(sFlat, "checks=" + std::to_string(c.iChecks))) << sFlat;
        EXPECT_TRUE(has(sFlat, "hosts=" + std::to_string(c.iHosts))) << sFlat;
        // Standard input appears in the files list under the name "-".
        EXPECT_TRUE(has(sFlat, "files/0/name=\"-\"")) << sFlat;
        // versions counts hosts by the version of their latest request; it is checked only when
        // the log has exactly one host.
        if (c.iHosts == 1) {
            EXPECT_TRUE(has(sFlat, "versions/" + c.sVersion + "=1")) << sFlat;
        }
    }
}

// Each host's last run, read from its latest request and the one before it.
TEST(AdminFleet, LastRunsReadAsOutcomes)
{
    // Each entry is one host; its queries get minutes 0, 1, ... at 09:00, so the last one is the
    // latest.
    struct Host {
        const char* pchName;
        std::vector<std::string> vsQueries;  // oldest first; the host key is filled in
        std::string sExpected;               // "OFFER/OUTCOME", or "" for no report
    };
    // Judged by these expectations: a report of status 0 whose offer is the version now running
    // reads as installed when the earlier request ran another version or was absent, and as
    // already installed when the earlier one ran the offer too. A version below the offer reads as
    // not yet in the phase, an empty offer as no update offered, and a nonzero status as failed. A
    // laststatus of 256, or lastoffer alone, counts as no report.
    const Host aHosts[] = {
        {"installed now", {"1.0", "2.0" + report("2.0", 0)}, "2.0/installed"},
        {"installed, no earlier request", {"2.0" + report("2.0", 0)}, "2.0/installed"},
        {"already installed", {"1.0", "2.0" + report("2.0", 0), "2.0" + report("2.0", 0)}, "2.0/already installed"},
        {"already installed, long ago", {"2.0" + report("2.0", 0), "2.0" + report("2.0", 0)}, "2.0/already installed"},
        {"not yet in the phase", {"1.0" + report("2.0", 0)}, "2.0/not yet in the phase"},
        {"no update offered", {"1.0" + report("", 0)}, "/no update offered"},
        {"installation failed", {"1.0" + report("2.0", 6)}, "2.0/failed (status 6)"},
        {"signature refused", {"1.0" + report("", 8)}, "/failed (status 8)"},
        {"first run", {"1.0"}, ""},
        {"bad laststatus", {"1.0&lastoffer=2.0&laststatus=256"}, ""},
        {"lastoffer alone", {"1.0&lastoffer=2.0"}, ""},
    };
    std::string sLog;
    // uHost is incremented before use, so the hosts use keys hostKey(1) to hostKey(11).
    unsigned uHost = 0;
    for (const Host& h : aHosts) {
        ++uHost;
        for (size_t i = 0; i < h.vsQueries.size(); ++i)
            sLog += line(at(9, static_cast<int>(i)), checkQuery(hostKey(uHost), h.vsQueries[i]));
    }
    const std::string sFlat = fleetJson({"-"}, sLog);
    // The three hosts without a report are the first run, the bad laststatus and the lone
    // lastoffer.
    EXPECT_TRUE(has(sFlat, "hosts=11")) << sFlat;
    EXPECT_TRUE(has(sFlat, "no_report=3")) << sFlat;
    EXPECT_TRUE(has(sFlat, "outcomes/2.0/installed=2")) << sFlat;
    // Four hosts last ran 2.0 (the two installed and the two already installed); the other seven
    // ran 1.0.
    for (const char* pchOne : {"outcomes/2.0/already installed=2", "outcomes/2.0/not yet in the phase=1",
                               "outcomes//no update offered=1", "outcomes/2.0/failed (status 6)=1",
                               "outcomes//failed (status 8)=1", "versions/2.0=4", "versions/1.0=7"}) {
        EXPECT_TRUE(has(sFlat, pchOne)) << pchOne << "\n" << sFlat;
    }
    // Nothing else.
    size_t uOutcomes = 0;
    // The first search finds the first outcomes line; later ones need a leading LF, so only
    // outcomes/ at a line start counts. Six distinct outcome lines are expected, the installed
    // line counting 2 hosts.
    for (size_t u = sFlat.find("outcomes/"); u != std::string::npos; u = sFlat.find("\noutcomes/", u + 1))
        ++uOutcomes;
    EXPECT_EQ(uOutcomes, 6u) << sFlat;

    // The text report says the same, the empty offer as "-".
    const ProcessResult t = admin({"fleet", "-"}, sLog);
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    EXPECT_NE(t.sOut.find("\n  -\n    no update offered             1\n    failed (status 8)             1\n"),
              std::string::npos)
        << t.sOut;
    EXPECT_NE(t.sOut.find("no report: 3 "), std::string::npos) << t.sOut;
}

// Files in any order, lines out of order, a gzip part: each host by its latest time in UTC.
TEST(AdminFleet, LatestByTimeAcrossFilesInAnyOrder)
{
    // access.log.2 holds the oldest lines and is compressed; A's 04:00 -0500 is 09:00 UTC, and B's
    // 12:30 +0200 is 10:30 UTC.
    TempDir tDir;
    const std::string sA = hostKey(1), sB = hostKey(2);
    // access.log.2 (oldest, compressed), access.log.1, access.log; times in other zones.
    writeFileBytes(tDir.file("access.log.2"),
                   line("13/Dec/2026:08:00:00 +0000", checkQuery(sA, "1.0")) +
                       line("13/Dec/2026:12:30:00 +0200", checkQuery(sB, "3.0" + report("3.0", 0))));
    const std::string sOld = gzipFile(tDir.file("access.log.2"));
    // B's 10:30 UTC request (12:30 +0200) is later than its 10:00 UTC one in a newer file.
    writeFileBytes(tDir.file("access.log.1"),
                   line("13/Dec/2026:04:00:00 -0500", checkQuery(sA, "2.0" + report("2.0", 0))) +
                       line("13/Dec/2026:10:00:00 +0000", checkQuery(sB, "2.0" + report("2.0", 0))));
    // Out of order within the file: A's last word (11:00) comes first.
    writeFileBytes(tDir.file("access.log"),
                   line("13/Dec/2026:11:00:00 +0000", checkQuery(sA, "2.0" + report("2.0", 0))) +
                       line("13/Dec/2026:10:30:00 +0000", checkQuery(sA, "2.0" + report("2.0", 0))));
    // The same log files in two argument orders must give the same totals and outcomes.
    for (const std::vector<std::string>& vsOrder :
         {std::vector<std::string>{tDir.file("access.log"), tDir.file("access.log.1"), sOld},
          std::vector<std::string>{sOld, tDir.file("access.log"), tDir.file("access.log.1")}}) {
        const std::string sFlat = fleetJson(vsOrder);
        // lines and hosts are totals over all three files.
        EXPECT_TRUE(has(sFlat, "lines=6")) << sFlat;
        EXPECT_TRUE(has(sFlat, "hosts=2")) << sFlat;
        // A: 1.0 at 08:00, 2.0 at 09:00 (04:00 -0500), 10:30 and 11:00: already installed.
        EXPECT_TRUE(has(sFlat, "outcomes/2.0/already installed=1")) << sFlat;
        // B: 2.0 at 10:00, then 3.0 at 10:30.
        EXPECT_TRUE(has(sFlat, "outcomes/3.0/installed=1")) << sFlat;
        // first and last are the earliest and latest times over all files, in UTC.
        EXPECT_TRUE(has(sFlat, "first=\"2026-12-13T08:00:00Z\"")) << sFlat;
        EXPECT_TRUE(has(sFlat, "last=\"2026-12-13T11:00:00Z\"")) << sFlat;
        // The files list follows argument order, so the gzip file is entry 0 or 2.
        const size_t uGz = vsOrder[0] == sOld ? 0 : 2;
        EXPECT_TRUE(has(sFlat, "files/" + std::to_string(uGz) + "/compressed=true")) << sFlat;
        EXPECT_TRUE(has(sFlat, "files/" + std::to_string(uGz) + "/cut=false")) << sFlat;
    }
}

// A compressed file cut short: its lines up to the cut count (zcat is the reference), the
// report says so, and the exit status stays 0.
TEST(AdminFleet, ACutGzipFileCountsItsLinesUpToTheCut)
{
    TempDir tDir;
    std::string sLog;
    // Different keys and versions, so the compressed data is long enough to cut in the middle.
    for (unsigned u = 0; u < 4000; ++u)
        sLog += line(at(9, static_cast<int>(u % 60)), checkQuery(hostKey(u * 2654435761u), std::to_string(u)));
    writeFileBytes(tDir.file("access.log.3"), sLog);
    const std::string sGz = gzipFile(tDir.file("access.log.3"));
    const std::string sWhole = readFileBytes(sGz);
    // The file keeps only the first half of its compressed bytes.
    writeFileBytes(sGz, sWhole.substr(0, sWhole.size() / 2));

    // With sh -c the path after the script becomes $0, so zcat reads the cut file on its stdin.
    const ProcessResult tZcat = runProcess({"/bin/sh", "-c", "zcat < \"$0\"", sGz}, "", {}, 30);
    EXPECT_NE(tZcat.iExitCode, 0) << "zcat sees the cut too";
    const std::string& sPart = tZcat.sOut;
    size_t uWhole = 0;
    // uWhole counts complete lines; if zcat's output ends mid-line, fleet counts that piece as one
    // more line, and as unreadable.
    for (char c : sPart)
        uWhole += c == '\n';
    const bool bPartial = !sPart.empty() && sPart.back() != '\n';
    // These bounds make sure the cut landed inside the data rather than near either end.
    ASSERT_GT(uWhole, 100u);
    ASSERT_LT(uWhole, 4000u);

    writeFileBytes(tDir.file("access.log"), line(at(10), checkQuery(hostKey(1), "1.0")));
    const std::string sFlat = fleetJson({tDir.file("access.log"), sGz});
    // The gzip file is the second argument, hence files/1. checks expects each complete line plus
    // the single line of access.log.
    EXPECT_TRUE(has(sFlat, "files/1/lines=" + std::to_string(uWhole + (bPartial ? 1 : 0)))) << sFlat;
    EXPECT_TRUE(has(sFlat, "files/1/unreadable=" + std::to_string(bPartial ? 1 : 0))) << sFlat;
    EXPECT_TRUE(has(sFlat, "files/1/cut=true")) << sFlat;
    EXPECT_TRUE(has(sFlat, "files/0/cut=false")) << sFlat;
    EXPECT_TRUE(has(sFlat, "checks=" + std::to_string(uWhole + 1))) << sFlat;

    // A cut file still gives exit 0, with its line count and "CUT SHORT" in the text report.
    const ProcessResult t = admin({"fleet", sGz});
    EXPECT_EQ(t.iExitCode, 0) << t.sErr;
    EXPECT_NE(t.sOut.find(sGz + ": " + std::to_string(uWhole + (bPartial ? 1 : 0)) + " lines"), std::string::npos)
        << t.sOut;
    EXPECT_NE(t.sOut.find("CUT SHORT"), std::string::npos) << t.sOut;

    // Damaged in the middle rather than cut: the same, up to the damage.
    std::string sDamaged = sWhole;
    // 64 bytes from the middle are flipped instead of removed; fleet must report this file as cut
    // too.
    for (size_t u = sWhole.size() / 2; u < sWhole.size() / 2 + 64; ++u)
        sDamaged[u] = static_cast<char>(sDamaged[u] ^ 0x5A);
    writeFileBytes(sGz, sDamaged);
    const std::string sFlatDamaged = fleetJson({sGz});
    EXPECT_TRUE(has(sFlatDamaged, "files/0/cut=true")) << sFlatDamaged;
}

// Two logs of one fleet, each with the site's offer: silent hosts against the logs' own last
// time, and eligible, upgraded, failed and pending from each host's place.
TEST(AdminFleet, SilentHostsAndTheOffersProgress)
{
    TempDir tDir;
    // publish takes its package from this directory, here one executable script.
    mkdir(tDir.file("pkg").c_str(), 0755);
    writeFileBytes(tDir.file("pkg/up.sh"), "#!/bin/sh\n");
    chmod(tDir.file("pkg/up.sh").c_str(), 0755);
    const std::string sSite = tDir.file("site");
    const int iPhase = 50;
    // Publishes version 2.0 to the site with a phase of 50 and the given base URL.
    ProcessResult t = admin({"publish", sSite, "--version", "2.0", "--from", tDir.file("pkg"), "--base-url",
                             "http://127.0.0.1:8080", "--phase", std::to_string(iPhase)});
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;

    // 40 hosts: a quarter each upgraded, failed with 6, refused with 8, still on 1.0; every
    // fifth host last seen at 06:00, the others at 10:00 or later; a probe line ends at 12:00.
    std::string sLog;
    unsigned uEligible = 0, uUpgraded = 0, uFailed = 0, uSilent = 0;
    for (unsigned u = 0; u < 40; ++u) {
        const std::string sKey = hostKey(u);
        // Eligibility uses the same place and phase functions as fleet, so the expected counts
        // match whichever keys fall inside the phase.
        const bool bIn = placeInPhase(phasePlace(sKey, "2.0"), iPhase);
        // Hosts 0, 5, 10, ... last speak at 06:00; the rest at 10:u, i.e. 10:01 to 10:39.
        const bool bSilent = u % 5 == 0;
        const std::string sTime = bSilent ? at(6) : at(10, static_cast<int>(u));
        // By u % 4: on 2.0 after installing it, failed with status 6, refused with status 8 and no
        // offer, or still on 1.0 after a status-0 report.
        const std::string aQueries[] = {"2.0" + report("2.0", 0), "1.0" + report("2.0", 6), "1.0" + report("", 8),
                                        "1.0" + report("2.0", 0)};
        sLog += line(sTime, checkQuery(sKey, aQueries[u % 4]));
        uSilent += bSilent;
        uEligible += bIn;
        // Upgraded and failed count only hosts inside the phase; statuses 6 and 8 both count as
        // failed.
        uUpgraded += bIn && u % 4 == 0;
        uFailed += bIn && (u % 4 == 1 || u % 4 == 2);
    }
    ASSERT_GT(uEligible, 5u) << "the chosen keys give a mixed phase";
    ASSERT_LT(uEligible, 35u);
    // The probe is not a check, but its 12:00 time is the logs' last time, which serves as the
    // clock.
    sLog += "127.0.0.1 - - [" + at(12) + "] \"GET /health HTTP/1.1\" 200 2 \"-\" \"probe\"\n";

    std::string sFlat = fleetJson({"--site", sSite, "-"}, sLog);
    EXPECT_TRUE(has(sFlat, "silent=" + std::to_string(uSilent))) << sFlat;  // 06:00 is 6 h before 12:00
    EXPECT_TRUE(has(sFlat, "clock=\"2026-12-13T12:00:00Z\"")) << sFlat;
    EXPECT_TRUE(has(sFlat, "offer/version=\"2.0\"")) << sFlat;
    EXPECT_TRUE(has(sFlat, "offer/phase=50")) << sFlat;
    EXPECT_TRUE(has(sFlat, "offer/eligible=" + std::to_string(uEligible))) << sFlat;
    EXPECT_TRUE(has(sFlat, "offer/upgraded=" + std::to_string(uUpgraded))) << sFlat;
    EXPECT_TRUE(has(sFlat, "offer/failed=" + std::to_string(uFailed))) << sFlat;
    EXPECT_TRUE(has(sFlat, "offer/pending=" + std::to_string(uEligible - uUpgraded - uFailed))) << sFlat;

    // 10:00 is exactly 2 h before 12:00: not "more than" 2 h. With 1 h every host is silent.
    sFlat = fleetJson({"--stale", "2", "-"}, sLog);
    EXPECT_TRUE(has(sFlat, "silent=" + std::to_string(uSilent))) << sFlat;
    EXPECT_TRUE(has(sFlat, "stale_hours=2")) << sFlat;
    sFlat = fleetJson({"--stale", "1", "-"}, sLog);
    EXPECT_TRUE(has(sFlat, "silent=40")) << sFlat;
    sFlat = fleetJson({"--stale", "7", "-"}, sLog);
    EXPECT_TRUE(has(sFlat, "silent=0")) << sFlat;

    // Phase 0 takes no host; 100 every host.
    for (int iAll : {0, 100}) {
        // manifest phase rewrites the phase in the site's check manifest, which fleet then reads
        // through --site.
        ASSERT_EQ(admin({"manifest", "phase", sSite + "/pages/check/updateini.aspx", std::to_string(iAll)}).iExitCode,
                  0);
        sFlat = fleetJson({"--site", sSite, "-"}, sLog);
        // At 100 every host is eligible: 10 with u % 4 == 0 upgraded and 20 with u % 4 of 1 or 2
        // failed, which leaves 10 pending.
        EXPECT_TRUE(has(sFlat, "offer/eligible=" + std::to_string(iAll == 0 ? 0 : 40))) << sFlat;
        EXPECT_TRUE(has(sFlat, "offer/upgraded=" + std::to_string(iAll == 0 ? 0 : 10))) << sFlat;
        EXPECT_TRUE(has(sFlat, "offer/failed=" + std::to_string(iAll == 0 ? 0 : 20))) << sFlat;
    }
    t = admin({"fleet", "--site", sSite, "-"}, sLog);
    EXPECT_NE(t.sOut.find("offer:     2.0 at 100 %: 40 eligible, 10 upgraded, 20 failed, 10 pending\n"),
              std::string::npos)
        << t.sOut;
    // The license key from the queries never appears in the report.
    EXPECT_EQ(t.sOut.find(kSecret), std::string::npos);
}

TEST(AdminFleet, ErrorsAndUsage)
{
    TempDir tDir;
    writeFileBytes(tDir.file("access.log"), line(at(9), checkQuery(hostKey(1), "1.0")));
    struct Case {
        std::vector<std::string> vsArgs;
        int iExit;
        std::string sErrPart;
    };
    // Usage errors exit 2 and file errors exit 1; a single bad file fails the whole run.
    const Case aCases[] = {
        {{"fleet"}, 2, "fleet needs at least one LOG"},
        {{"fleet", "--stale", "x", "-"}, 2, "--stale takes a whole number of hours"},
        {{"fleet", "--stale"}, 2, "--stale needs a value"},
        {{"fleet", "--path", "x", "-"}, 2, "--path takes a request path"},
        {{"fleet", "--frob", "-"}, 2, "unknown option --frob"},
        {{"fleet", tDir.file("access.log"), tDir.file("missing.log")}, 1, "missing.log: No such file or directory"},
        {{"fleet", tDir.path(), tDir.file("access.log")}, 1, "Is a directory"},
        {{"fleet", "--site", tDir.file("nosite"), tDir.file("access.log")}, 1, "nosite/pages/check/updateini.aspx: "},
    };
    for (const Case& c : aCases) {
        // Each case is traced by its last argument.
        SCOPED_TRACE(c.vsArgs.back());
        const ProcessResult t = admin(c.vsArgs);
        EXPECT_EQ(t.iExitCode, c.iExit);
        EXPECT_EQ(t.sOut, "") << "nothing on stdout when the report cannot be made";
        EXPECT_NE(t.sErr.find(c.sErrPart), std::string::npos) << t.sErr;
        // The only LF in stderr is its last byte: a single-line message.
        EXPECT_EQ(t.sErr.find('\n'), t.sErr.size() - 1) << "one line: " << t.sErr;
    }
    // Another request path; bytes that are no UTF-8 still give JSON (each byte as \u00XX).
    const std::string sLog = "127.0.0.1 - - [" + at(9) + "] \"GET /u/check?orgkey=" + hostKey(3) +
                             "&version=v%FF%0A%C3%A9 HTTP/1.1\" 200 1\n";
    // The version decodes to v, FF, LF, C3 A9; the JSON writes FF as U+00FF, which Python prints
    // as C3 BF, while the valid C3 A9 stays as it is. The key keeps a raw LF, which has() still
    // matches because it searches for the whole text.
    const std::string sFlat = fleetJson({"--path", "/u/check", "-"}, sLog);
    EXPECT_TRUE(has(sFlat, "versions/v\xC3\xBF\n\xC3\xA9=1")) << sFlat;
    const ProcessResult t = admin({"fleet", "--path", "/u/check", "-"}, sLog);
    // The text report prints FF raw and LF as \x0A.
    EXPECT_NE(t.sOut.find("  v\xFF\\x0A\xC3\xA9 "), std::string::npos) << "control bytes shown as \\xHH: " << t.sOut;
}
