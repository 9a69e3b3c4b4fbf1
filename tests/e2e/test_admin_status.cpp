// rovozizi-admin status read against logs written by real update runs: several groups, a
// lock-busy run in between, a rotated log.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "runlock.h"
#include "update_fixture.h"

namespace {
class AdminStatus : public UpdateRunFixture {
protected:
    ProcessResult status(std::vector<std::string> vsArgs)
    {
        vsArgs.insert(vsArgs.begin(), {ROVOZIZI_ADMIN_PATH, "status", "--log", m_tSettings.sLogFile, "--conf",
                                       m_tSettings.sConfFile});
        return runProcess(vsArgs);
    }

    // Python's json module as the outside judge of the JSON; prints one line per group.
    ProcessResult jsonSummary(const std::string& sJson)
    {
        return runProcess({"/usr/bin/python3", "-c",
                           "import json,sys\n"
                           "for o in json.load(sys.stdin):\n"
                           "    print(o['group'], o['status'], o['reason'], o['version'],\n"
                           "          o['started'] is not None, o['last_installed'] is not None)\n"},
                          sJson);
    }

    // The group "other" beside "demo", without its InstallDir: its runs end with status 3.
    void addBrokenGroup()
    {
        writeConf(confText() + "[other]\nCheckUrl=http://127.0.0.1:1/x\nInstallVersion=2.0\n"
                               "DefaultCDKey=k\nInterval=60\n");
    }
};
}  // namespace

TEST_F(AdminStatus, GroupsLockBusyRunAndRotatedLog)
{
    offerPackage(makePackage("#!/bin/sh\nexit 0\n"));
    addBrokenGroup();
    ASSERT_EQ(run("demo"), 0);
    ASSERT_EQ(std::rename(m_tSettings.sLogFile.c_str(), (m_tSettings.sLogFile + ".1").c_str()), 0);
    {
        cRunLock tOther;
        ASSERT_EQ(tOther.tryLock(m_tSettings.sLockFile.c_str()), cRunLock::kLocked);
        ASSERT_EQ(run("demo"), 0);  // ends at once: another run holds the lock
    }
    ASSERT_EQ(run("other"), 3);

    ProcessResult r = status({"demo"});
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
    EXPECT_NE(r.sOut.find(", status 0: installed\n"), std::string::npos) << r.sOut;
    EXPECT_NE(r.sOut.find("  recorded version:  1.1\n"), std::string::npos) << r.sOut;
    EXPECT_EQ(r.sOut.find("last installation: none"), std::string::npos) << r.sOut;
    EXPECT_EQ(r.sOut.find("lock"), std::string::npos) << r.sOut;

    r = status({});
    EXPECT_EQ(r.iExitCode, 1) << r.sOut;
    EXPECT_NE(r.sOut.find("other\n  last run:"), std::string::npos) << r.sOut;
    EXPECT_NE(r.sOut.find("status 3: a setting is missing from the group\n"), std::string::npos) << r.sOut;

    r = status({"--json"});
    EXPECT_EQ(r.iExitCode, 1);
    ProcessResult tJson = jsonSummary(r.sOut);
    ASSERT_EQ(tJson.iExitCode, 0) << tJson.sErr << r.sOut;
    EXPECT_EQ(tJson.sOut, "demo 0 installed 1.1 True True\n"
                          "other 3 a setting is missing from the group 2.0 True False\n");
}

TEST_F(AdminStatus, NothingToTellAndUsage)
{
    struct Case {
        std::vector<std::string> vsArgs;
        int iExit;
        std::string sOut;  // expected at the start of standard output
        std::string sErr;
    };
    const Case aCases[] = {
        {{}, 3, "no update run found in ", ""},
        {{"--json"}, 3, "[\n]\n", ""},
        {{"nosuch"}, 3, "nosuch\n  last run:          none found in ", ""},
        {{"a", "b"}, 2, "", "rovozizi-admin: status: unexpected argument b (see rovozizi-admin --help)\n"},
        {{"--log"}, 2, "", "rovozizi-admin: status: --log needs a file (see rovozizi-admin --help)\n"},
    };
    for (const Case& c : aCases) {
        ProcessResult r = c.vsArgs.size() == 1 && c.vsArgs[0] == "--log"
                              ? runProcess({ROVOZIZI_ADMIN_PATH, "status", "--log"})
                              : status(c.vsArgs);
        EXPECT_EQ(r.iExitCode, c.iExit) << c.vsArgs.size();
        EXPECT_EQ(r.sOut.compare(0, c.sOut.size(), c.sOut), 0) << r.sOut;
        EXPECT_EQ(r.sErr, c.sErr);
    }

    // A run that failed last decides, however well the one before it went.
    offerPackage(makePackage("#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(run(), 0);
    m_sAnswer = httpResponse("200 OK", {}, "<html>not a manifest</html>");
    ASSERT_EQ(run(), 4);
    ProcessResult r = status({"demo"});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sOut.find("status 4: the answer is not a manifest for this client\n"), std::string::npos) << r.sOut;
    EXPECT_EQ(r.sOut.find("last installation: none"), std::string::npos) << r.sOut;
}

namespace {
std::string logLine(const std::string& sTime, const std::string& sMessage)
{
    return sTime + " [udpro.cpp: 845:runUpdate]" + sMessage + "\n";
}
}  // namespace

TEST_F(AdminStatus, LastReportAndAKilledLastRun)
{
    offerPackage(makePackage("#!/bin/sh\nexit 1\n"));
    ASSERT_EQ(run("demo"), 6);
    ProcessResult r = status({"demo"});
    EXPECT_EQ(r.iExitCode, 1) << r.sErr;
    EXPECT_NE(r.sOut.find("  last installation: none found\n  last report:       offered 1.1, status 6\n"),
              std::string::npos)
        << r.sOut;

    // A run killed after its start: shown as it stands, and not taken for a success.
    const std::string sLog = readFileBytes(m_tSettings.sLogFile);
    writeFileBytes(m_tSettings.sLogFile, sLog + logLine("2099-01-01 02:00:00", "start to update: demo"));
    r = status({"demo"});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sOut.find("demo\n  last run:          started 2099-01-01 02:00:00, no end (killed or still running)\n"),
              std::string::npos)
        << r.sOut;
    r = status({"--json", "demo"});
    EXPECT_EQ(r.iExitCode, 1);
    ProcessResult tJson = runProcess({"/usr/bin/python3", "-c",
                                      "import json,sys\n"
                                      "[o] = json.load(sys.stdin)\n"
                                      "print(o['started'], o['ended'], o['status'], o['reason'], o['version'],\n"
                                      "      o['last_installed'], repr(o['last_offer']), o['last_status'])\n"},
                                     r.sOut);
    ASSERT_EQ(tJson.iExitCode, 0) << tJson.sErr << r.sOut;
    EXPECT_EQ(tJson.sOut, "2099-01-01 02:00:00 None None None 1.0 None '1.1' 6\n");

    // The record missing, not a record, or not to be found for want of an InstallDir.
    const std::string sRecord = contentDir() + "/demo.last";
    struct Case {
        std::string sRecord;  // "" removes it
        std::string sConf;
        std::string sText;
        std::string sJson;
    };
    const Case aCases[] = {
        {"", confText(), "none yet", "None None"},
        {"lastoffer=\nlaststatus=0\n", confText(), "offered nothing, status 0", "'' 0"},
        {"lastoffer=1.1\n", confText(), "unreadable (" + sRecord + ": not a record)", "None None"},
        {"lastoffer=1.1\nlaststatus=6\n", "[demo]\nInstallVersion=1.0\n", "unknown (the group has no InstallDir)",
         "None None"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sText);
        if (c.sRecord.empty())
            std::remove(sRecord.c_str());
        else
            writeFileBytes(sRecord, c.sRecord);
        writeConf(c.sConf);
        r = status({"demo"});
        EXPECT_NE(r.sOut.find("\n  last report:       " + c.sText + "\n"), std::string::npos) << r.sOut;
        r = status({"--json", "demo"});
        tJson = runProcess({"/usr/bin/python3", "-c",
                            "import json,sys\n"
                            "[o] = json.load(sys.stdin)\n"
                            "print(repr(o['last_offer']), o['last_status'])\n"},
                           r.sOut);
        EXPECT_EQ(tJson.sOut, c.sJson + "\n") << r.sOut;
    }
}

TEST_F(AdminStatus, PrometheusMetrics)
{
    writeConf(confText() + "[we\"ird\\x]\nInstallVersion=2\"0\\\nInstallDir=" + file("inst2") + "\n");
    writeFileBytes(m_tSettings.sLogFile + ".1",
                   logLine("2026-03-01 01:00:00", "start to update: demo") +
                       logLine("2026-03-01 01:00:09", "run ended: status 0: demo: installed") +
                       logLine("2026-03-01 02:00:00", "start to update: demo"));
    writeFileBytes(m_tSettings.sLogFile,
                   logLine("2026-03-01 02:00:05", "run ended: status 4: demo: no answer from the update host") +
                       logLine("2026-03-01 03:00:00", "start to update: other") +
                       logLine("2026-03-01 03:00:01", "run ended: status 0: other: no update offered") +
                       logLine("2026-03-01 04:00:00", "start to update: we\"ird\\x"));
    const std::string sExpected =
        "# HELP rovozizi_last_run_status Exit status of the group's last update run that ended.\n"
        "# TYPE rovozizi_last_run_status gauge\n"
        "rovozizi_last_run_status{group=\"demo\"} 4\n"
        "rovozizi_last_run_status{group=\"other\"} 0\n"
        "# HELP rovozizi_last_run_timestamp_seconds When the group's last update run ended, in seconds since the "
        "epoch.\n"
        "# TYPE rovozizi_last_run_timestamp_seconds gauge\n"
        "rovozizi_last_run_timestamp_seconds{group=\"demo\"} 1772330405\n"
        "rovozizi_last_run_timestamp_seconds{group=\"other\"} 1772334001\n"
        "# HELP rovozizi_last_install_timestamp_seconds When the group's last installation ended, in seconds since "
        "the epoch.\n"
        "# TYPE rovozizi_last_install_timestamp_seconds gauge\n"
        "rovozizi_last_install_timestamp_seconds{group=\"demo\"} 1772326809\n"
        "# HELP rovozizi_installed_info The version the configuration records for the group.\n"
        "# TYPE rovozizi_installed_info gauge\n"
        "rovozizi_installed_info{group=\"demo\",version=\"1.0\"} 1\n"
        "rovozizi_installed_info{group=\"we\\\"ird\\\\x\",version=\"2\\\"0\\\\\"} 1\n";
    auto prometheus = [this](std::vector<std::string> vsArgs, const char* pchZone) {
        vsArgs.insert(vsArgs.begin(), {ROVOZIZI_ADMIN_PATH, "status", "--log", m_tSettings.sLogFile, "--conf",
                                       m_tSettings.sConfFile, "--prometheus"});
        return runProcess(vsArgs, "", {std::string("TZ=") + pchZone});
    };
    // Exit 0 although a last run failed and one has no end: the metrics carry that.
    ProcessResult r = prometheus({}, "UTC0");
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
    EXPECT_EQ(r.sOut, sExpected);

    // The log's times are local: five hours west, the same text is five hours later.
    r = prometheus({"demo"}, "EST5");
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_NE(r.sOut.find("\nrovozizi_last_run_timestamp_seconds{group=\"demo\"} 1772348405\n"), std::string::npos)
        << r.sOut;
    EXPECT_EQ(r.sOut.find("other"), std::string::npos) << r.sOut;

    // The Prometheus client library's own parser reads every sample back.
    ProcessResult tParsed = runProcess(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "from prometheus_client.parser import text_string_to_metric_families\n"
         "for f in text_string_to_metric_families(sys.stdin.read()):\n"
         "    for s in f.samples:\n"
         "        print(f.type, s.name, sorted(s.labels.items()), s.value)\n"},
        sExpected);
    ASSERT_EQ(tParsed.iExitCode, 0) << tParsed.sErr;
    EXPECT_EQ(tParsed.sOut, "gauge rovozizi_last_run_status [('group', 'demo')] 4.0\n"
                            "gauge rovozizi_last_run_status [('group', 'other')] 0.0\n"
                            "gauge rovozizi_last_run_timestamp_seconds [('group', 'demo')] 1772330405.0\n"
                            "gauge rovozizi_last_run_timestamp_seconds [('group', 'other')] 1772334001.0\n"
                            "gauge rovozizi_last_install_timestamp_seconds [('group', 'demo')] 1772326809.0\n"
                            "gauge rovozizi_installed_info [('group', 'demo'), ('version', '1.0')] 1.0\n"
                            "gauge rovozizi_installed_info [('group', 'we\"ird\\\\x'), ('version', '2\"0\\\\')] 1.0\n");

    // Nothing known: every family without a sample, still exit 0; the two formats exclude each other.
    r = prometheus({"nosuch"}, "UTC0");
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.sOut.find("{"), std::string::npos) << r.sOut;
    r = prometheus({"--json"}, "UTC0");
    EXPECT_EQ(r.iExitCode, 2);
    EXPECT_EQ(r.sErr, "rovozizi-admin: status: --json and --prometheus exclude each other (see rovozizi-admin --help)\n");
}
