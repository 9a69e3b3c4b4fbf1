// Whole update runs, in-process, against a scripted update host or nginx on loopback.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <functional>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "build_settings.h"
#include "cmd5.h"
#include "confrw.h"
#include "execall.h"
#include "http_server.h"
#include "nginx.h"
#include "process.h"
#include "rijndael.h"
#include "runlock.h"
#include "tempdir.h"
#include "testcipher.h"
#include "testdigest.h"
#include "udpro.h"
#include "update_fixture.h"

namespace {
class UpdateRun : public UpdateRunFixture {
public:
    // The names in the content directory, sorted (none when it is absent).
    std::vector<std::string> contentEntries() const
    {
        std::vector<std::string> vs;
        if (DIR* pDir = opendir(contentDir().c_str())) {
            while (const struct dirent* pEntry = readdir(pDir))
                if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
                    vs.push_back(pEntry->d_name);
            closedir(pDir);
        }
        std::sort(vs.begin(), vs.end());
        return vs;
    }
};
}  // namespace

TEST_F(UpdateRun, CompleteRunLogsEveryStageInOrder)
{
    setenv("LANGUAGE", "fr_FR", 1);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    // up.sh ran in the unpacked directory and saw the run's LANGUAGE.
    EXPECT_EQ(readFileBytes(file("inst/update/installed.txt")), "en_US:en\n");
    // The answer file is gone; the package directory stays.
    EXPECT_TRUE(fileExists(contentDir() + "/1.0-1.1/up.tar.gz"));
    EXPECT_TRUE(fileExists(contentDir() + "/1.0-1.1/app/up.sh"));

    const std::string sLog = log();
    const std::vector<std::string> vsRun = logMessages(m_tSettings.sLogFile);
    const char* aInOrder[] = {
        "start to update: demo\n", "iConfLen=", "iRead=", "# test\n[demo]\nCheckUrl=***\nInstallVersion=***\n",
        "CheckUrl=http://127.0.0.1/x\n", "InstallVersion=1.0\n", "DefaultCDKey=***\n", "InstallDir=",
        "Interval=60\n", "szUrl=\nhttp://127.0.0.1:", "szRes=<\n", "uiPlainSize=", "szPlain=<\nVersion0=1.1\r\n",
        "start to parse\n\n", "iIdxVer=0\n", "iIdxURL=14\n", "iIdxMD5=", "sNewVer=<1.1>\n\n\n", "sURL=<http://127.0.0.1:",
        "sMD5=<", "start to download\n\n", "real md5=" , "szExeCmd=bash -c ", "szRes=installed\n\t\n\n",
        "the installation command exited with status 0\n", "run ended: status 0: demo: installed\n"};
    size_t uAt = 0;
    for (const char* pch : aInOrder) {
        while (uAt < vsRun.size() && vsRun[uAt].compare(0, strlen(pch), pch) != 0)
            ++uAt;
        ASSERT_LT(uAt, vsRun.size()) << "missing or out of order: " << pch << "\n" << sLog;
        ++uAt;
    }
    EXPECT_EQ(lastMessage(), "the installation command exited with status 0\n");
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: installed\n");
    EXPECT_EQ(m_sStderr, "");
    // No secret in the clear, and the check request as the host saw it.
    EXPECT_EQ(sLog.find("SECRET-KEY-42"), std::string::npos);
    auto vsReq = m_tServer.requests();
    ASSERT_GE(vsReq.size(), 2u);
    EXPECT_NE(vsReq[0].find("licensekey=SECRET-KEY-42&orgkey="), std::string::npos) << vsReq[0];
    EXPECT_NE(vsReq[0].find("&version=1.0&ip="), std::string::npos);
    // A host's first run has no earlier outcome to report.
    EXPECT_NE(vsReq[0].find("&osversion=Test_Linux_1_ HTTP/1.1\r\n"), std::string::npos) << vsReq[0];
    // The port is not 80, so the Host line names it (RFC 9110 section 7.2).
    const std::string sHostLine = "\r\nHost: 127.0.0.1:" + std::to_string(m_tServer.port()) + "\r\n";
    EXPECT_NE(vsReq[0].find(sHostLine), std::string::npos) << vsReq[0];

    // The next run sends the new version and the last outcome, and installs nothing: the
    // offered version is the installed one.
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(m_tServer.requests().size(), 3u);
    EXPECT_NE(m_tServer.requests()[2].find("&version=1.1&"), std::string::npos);
    EXPECT_NE(m_tServer.requests()[2].find("&osversion=Test_Linux_1_&lastoffer=1.1&laststatus=0 HTTP/1.1\r\n"),
              std::string::npos) << m_tServer.requests()[2];
    EXPECT_EQ(lastMessage(), "the offered version 1.1 is the installed one: nothing to install\n");
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: already installed\n");
    EXPECT_FALSE(fileExists(contentDir() + "/1.1-1.1"));
}

// One row per way a run ends: its status, its last log line before the closing one, the
// closing line's reason, the standard-error line, and the configuration afterwards. No answer
// file is ever left behind, and a run that ends before the package asks for none.
TEST_F(UpdateRun, OutcomeTable)
{
    struct Row {
        const char* pchName;
        std::function<void(UpdateRun&)> fPrepare;
        int iStatus;
        std::string sLast;     // prefix of the last message before the closing line
        std::string sReason;   // the closing line's reason
        std::string sVersionAfter;
        std::string sLogged = "";  // also somewhere in the log
    };
    auto answer = [](std::string sAnswer) { return [sAnswer](UpdateRun& t) { t.m_sAnswer = sAnswer; }; };
    auto manifest = [&](const std::string& sPlain) { return answer(httpResponse("200 OK", {}, encipherManifest(sPlain))); };
    const std::string sMiss = "[demo]\nCheckUrl=u\nInstallVersion=1.0\nDefaultCDKey=k\nInstallDir=/tmp/x\nInterval=1\n";
    auto without = [&](const char* pchKey) {
        std::string s = sMiss;
        size_t u = s.find(std::string(pchKey) + "=");
        s.erase(u, s.find('\n', u) + 1 - u);
        return s;
    };
    auto offerUpSh = [](const std::string& sUpSh) {
        return [sUpSh](UpdateRun& t) { t.offerPackage(makePackage(sUpSh)); };
    };
    const std::string sCantRecord = "installed, but the new version could not be recorded";
    const std::string sLong(128, 'v');
    std::vector<Row> vRows = {
        {"no configuration", [](UpdateRun& t) { unlink(t.m_tSettings.sConfFile.c_str()); }, 3,
         "open conf file error!\n\n", "the configuration file cannot be opened", ""},
        {"128001 bytes", [](UpdateRun& t) { writeFileBytes(t.m_tSettings.sConfFile, std::string(128001, 'x')); },
         3, "iConfLen=128001\n\n", "the configuration file is larger than 128000 bytes", ""},
        {"128000 bytes are read", [](UpdateRun& t) {
             writeFileBytes(t.m_tSettings.sConfFile, encipherConf("[other]\n#" + std::string(128000 - 9, 'c')));
         }, 3, "can not find demo in sCenterConf!\n", "the group is not in the configuration", ""},
        {"empty configuration", [](UpdateRun& t) { writeFileBytes(t.m_tSettings.sConfFile, ""); }, 3,
         "can not find demo in sCenterConf!\n", "the group is not in the configuration", ""},
        {"missing group", [](UpdateRun& t) { t.writeConf("[other]\nCheckUrl=x\n"); }, 3,
         "can not find demo in sCenterConf!\n", "the group is not in the configuration", ""},
        {"no CheckUrl", [&](UpdateRun& t) { t.writeConf(without("CheckUrl")); }, 3,
         "can not find CheckUrl info in demo!\n", "a setting is missing from the group", "1.0"},
        {"no InstallVersion", [&](UpdateRun& t) { t.writeConf(without("InstallVersion")); }, 3,
         "can not find Version info in demo!\n", "a setting is missing from the group", ""},
        {"no DefaultCDKey", [&](UpdateRun& t) { t.writeConf(without("DefaultCDKey")); }, 3,
         "can not find Key info in demo!\n", "a setting is missing from the group", "1.0"},
        {"no InstallDir", [&](UpdateRun& t) { t.writeConf(without("InstallDir")); }, 3,
         "can not find InstallDir info in demo!\n", "a setting is missing from the group", "1.0"},
        {"no Interval", [&](UpdateRun& t) { t.writeConf(without("Interval")); }, 3,
         "can not find Innterval info in demo!\n", "a setting is missing from the group", "1.0"},
        {"empty InstallDir", [&](UpdateRun& t) {
             std::string s = sMiss;
             s.replace(s.find("/tmp/x"), 6, "");
             t.writeConf(s);
         }, 3, "InstallDir is empty in demo!\n", "InstallDir is empty", "1.0"},
        {"unsafe installed version", [](UpdateRun& t) { t.writeConf(t.confText("../x")); }, 3,
         "InstallVersion contains '/'", "InstallVersion cannot name a package directory", "../x"},
        {"content directory cannot be made", [](UpdateRun& t) { writeFileBytes(t.file("inst"), "a file"); }, 3,
         "cannot create the content directory ", "the content directory cannot be created", "1.0"},
        {"no update host", [](UpdateRun& t) { t.m_tSettings.iUpdatePort = 1; }, 4, "read content error!\n",
         "no answer from the update host", "1.0"},
        {"answer 404", answer(httpResponse("404 Not Found", {}, "no")), 4, "read content error!\n",
         "no answer from the update host", "1.0"},
        {"empty answer", answer(httpResponse("200 OK", {}, "")), 0,
         "the manifest offers no update: the answer is empty\n", "no update offered", "1.0"},
        {"no MD0", manifest("Version0=1.1\r\nUpdateURL0=http://127.0.0.1:1/x\r\n"), 0,
         "the manifest offers no update: Version0, UpdateURL0 or MD0 is missing or empty\n", "no update offered",
         "1.0"},
        {"empty version", manifest("Version0=\r\nUpdateURL0=u\r\nMD0=abc\r\n"), 0,
         "the manifest offers no update: Version0, UpdateURL0 or MD0 is missing or empty\n", "no update offered",
         "1.0"},
        {"control character in the package URL", manifest("Version0=1.1\r\nUpdateURL0=http://127.0.0.1/a\tb\r\nMD0=ab\r\n"),
         4, "the package URL holds a control character", "the package URL holds a control character", "1.0"},
        {"HTML page as answer", answer(httpResponse("200 OK", {}, "<html><body>Maintenance</body></html>")), 4,
         "the answer is not a manifest for this client (it does not decipher into text)",
         "the answer is not a manifest for this client", "1.0"},
        // Only the answer's first 1023 characters are read: a longer cipher text is cut.
        {"answer over 1023 characters", manifest(std::string(800, 'M')), 4,
         "the answer is not a manifest for this client (decryptCipher returned -7)",
         "the answer is not a manifest for this client", "1.0"},
        // An answer of exactly 64 KiB is stored and read; one byte more is not an answer.
        {"answer of 64 KiB", answer(httpResponse("200 OK", {}, std::string(65536, 'A'))), 4,
         "the answer is not a manifest for this client (decryptCipher returned -7)",
         "the answer is not a manifest for this client", "1.0"},
        {"answer over 64 KiB", answer(httpResponse("200 OK", {}, std::string(65537, 'A'))), 4,
         "the answer is larger than 65536 bytes", "the answer is larger than 64 KiB", "1.0"},
        // Refused before any byte is stored: the disk cannot be filled either.
        {"answer of many megabytes", answer(httpResponse("200 OK", {}, std::string(8 << 20, 'A'))), 4,
         "the answer is larger than 65536 bytes", "the answer is larger than 64 KiB", "1.0",
         "more bytes would take the file past the limit"},
        {"digest mismatch", [](UpdateRun& t) { t.m_sPackage += "tampered"; }, 5,
         "the package's digest differs from the manifest's; nothing is installed\n",
         "the package's digest differs from the manifest's", "1.0"},
        {"package 404", [](UpdateRun& t) {
             t.m_sManifestPlain = "Version0=1.1\r\nUpdateURL0=" + t.m_tServer.url("/nowhere/up.tar.gz") + "\r\nMD0=" +
                                  md5sumOfBytes(t.m_sPackage) + "\r\n";
         }, 5, "the package could not be downloaded; nothing is installed\n", "the package could not be downloaded", "1.0"},
        {"up.sh exits 3", offerUpSh("#!/bin/sh\necho failing\nexit 3\n"), 6,
         "the installation command exited with status 3\n", "the installation command failed", "1.0"},
        {"up.sh killed by a signal: the command's shell exits 137", offerUpSh("#!/bin/sh\nkill -KILL $$\n"), 6,
         "the installation command exited with status 137\n", "the installation command failed", "1.0"},
        {"the installation command itself killed by a signal", offerUpSh("#!/bin/sh\nkill -KILL $PPID\n"), 6,
         "the installation command was killed by signal 9\n", "the installation command was killed by a signal",
         "1.0"},
        {"package without up.sh", [](UpdateRun& t) {
             TempDir tDir;
             mkdir(tDir.file("app").c_str(), 0755);
             writeFileBytes(tDir.file("app/readme"), "no script here\n");
             char szOut[512];
             exeArgv({"tar", "czf", tDir.file("p.tgz"), "-C", tDir.path(), "app"}, szOut, sizeof(szOut));
             t.offerPackage(readFileBytes(tDir.file("p.tgz")));
         }, 6, "the installation command exited with status 127\n", "the installation command failed", "1.0"},
        {"package is not gzip", [](UpdateRun& t) { t.offerPackage("this is not an archive"); }, 6,
         "the installation command exited with status 2\n", "the installation command failed", "1.0"},
        {"package directory name too long", [&](UpdateRun& t) {
             t.writeConf(t.confText(sLong));
             t.m_sManifestPlain = "Version0=" + std::string(128, 'w') + "\r\nUpdateURL0=" + t.m_tServer.url("/packages/l/up.tar.gz") +
                                  "\r\nMD0=" + md5sumOfBytes(t.m_sPackage) + "\r\n";
         }, 4, "the package directory name is too long (257 bytes in the name, at most 255",
         "the package directory name is too long", sLong},
        {"write-back fails", [](UpdateRun& t) { mkdir((t.m_tSettings.sConfFile + ".new").c_str(), 0700); }, 7,
         "the new version could not be recorded (setWriteToTeaFile returned -6)\n", sCantRecord, "1.0"},
        {"complete", [](UpdateRun&) {}, 0, "the installation command exited with status 0\n", "installed", "1.1"},
    };
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        useBase(m_tDir.file("row" + std::to_string(iRow++)));
        r.fPrepare(*this);
        const size_t uPackageRequests = packageRequests();  // the host serves every row
        EXPECT_EQ(run(), r.iStatus);
        EXPECT_EQ(lastMessage().compare(0, r.sLast.size(), r.sLast), 0) << lastMessage().substr(0, 300);
        EXPECT_EQ(closingLine(), "run ended: status " + std::to_string(r.iStatus) + ": demo: " + r.sReason + "\n");
        if (r.iStatus == 0) {
            EXPECT_EQ(m_sStderr, "");
        } else {
            // "rovozizi-update: CATEGORY: REASON (group demo; see LOG)"
            EXPECT_EQ(m_sStderr.compare(0, 17, "rovozizi-update: "), 0) << m_sStderr;
            EXPECT_NE(m_sStderr.find(": " + r.sReason + " (group demo; see " + m_tSettings.sLogFile + ")\n"),
                      std::string::npos) << m_sStderr;
        }
        if (!r.sVersionAfter.empty()) {
            EXPECT_EQ(confValue("InstallVersion"), r.sVersionAfter);
        }
        if (!r.sLogged.empty()) {
            EXPECT_NE(log().find(r.sLogged), std::string::npos) << r.sLogged;
        }
        // The default up.sh ran only where the package was installed.
        const bool bRan = fileExists(file("inst/update/installed.txt"));
        EXPECT_EQ(bRan, r.sReason == "installed" || r.sReason == sCantRecord) << "installed.txt";
        const std::vector<std::string> vsLeft = contentEntries();
        EXPECT_EQ(std::count_if(vsLeft.begin(), vsLeft.end(),
                                [](const std::string& s) { return s.compare(0, 11, "content.txt") == 0; }),
                  0) << "an answer file is left";
        if (r.iStatus == 3 || r.iStatus == 4 || r.sReason == "no update offered") {
            EXPECT_EQ(packageRequests(), uPackageRequests);
        }
        // Past the answer, but not to the package: only the run's outcome is kept.
        if (r.iStatus == 4 || r.sReason == "no update offered") {
            EXPECT_EQ(vsLeft, std::vector<std::string>{"demo.last"});
        }
    }
}

namespace {
// A run as cron starts it: a session of its own (no terminal), no environment at all,
// standard input and output on /dev/null. Gives the exit status (-1 when it did not exit
// within 60 s) and what the run wrote to standard error.
int cronLikeRun(const RunSettings& tSettings, std::string* psErr)
{
    int aErr[2];
    if (pipe2(aErr, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int iNull = open("/dev/null", O_RDWR);
        dup2(iNull, 0);
        dup2(iNull, 1);
        dup2(aErr[1], 2);
        clearenv();
        char szProg[] = "rovozizi-update", szGroup[] = "demo";
        char* aArgv[] = {szProg, szGroup, nullptr};
        _exit(runUpdate(2, aArgv, tSettings));
    }
    close(aErr[1]);
    psErr->clear();
    char aBuf[4096];
    for (int i = 0; i < 600; ++i) {
        struct pollfd tPoll = {aErr[0], POLLIN, 0};
        if (poll(&tPoll, 1, 100) <= 0)
            continue;
        ssize_t r = read(aErr[0], aBuf, sizeof(aBuf));
        if (r <= 0)
            break;
        psErr->append(aBuf, static_cast<size_t>(r));
    }
    close(aErr[0]);
    int iStatus = 0;
    for (int i = 0; i < 600; ++i) {
        if (waitpid(pid, &iStatus, WNOHANG) == pid)
            return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &iStatus, 0);
    return -1;
}
}  // namespace

TEST_F(UpdateRun, UsageAndRunsDrivenAsCronDrivesThem)
{
    char szProg[] = "rovozizi-update";
    char* aArgv[] = {szProg, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(runUpdate(1, aArgv, m_tSettings), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "rovozizi-update: usage: rovozizi-update GROUP (see --help)\n");
    EXPECT_EQ(logMessages(m_tSettings.sLogFile),
              (std::vector<std::string>{"argc = 1\n\n", "run ended: status 2: -: not exactly one argument\n"}));
    EXPECT_FALSE(fileExists(m_tSettings.sLockFile));

    struct {
        const char* pchName;
        std::function<void(UpdateRun&)> fPrepare;
        int iStatus;
        std::string sErr;
        std::string sVersionAfter;
    } aCases[] = {
        {"complete", [](UpdateRun&) {}, 0, "", "1.1"},
        {"no configuration", [](UpdateRun& t) { unlink(t.m_tSettings.sConfFile.c_str()); }, 3,
         "rovozizi-update: configuration: the configuration file cannot be opened", ""},
        {"digest mismatch", [](UpdateRun& t) { t.m_sPackage += "x"; }, 5,
         "rovozizi-update: package: the package's digest differs from the manifest's", "1.0"},
        {"up.sh fails", [](UpdateRun& t) { t.offerPackage(makePackage("#!/bin/sh\nexit 3\n")); }, 6,
         "rovozizi-update: installation: the installation command failed", "1.0"},
    };
    int iRow = 0;
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pchName);
        useBase(m_tDir.file("cron" + std::to_string(iRow++)));
        c.fPrepare(*this);
        std::string sErr;
        EXPECT_EQ(cronLikeRun(m_tSettings, &sErr), c.iStatus);
        if (c.sErr.empty())
            EXPECT_EQ(sErr, "");
        else
            EXPECT_EQ(sErr, c.sErr + " (group demo; see " + m_tSettings.sLogFile + ")\n");
        EXPECT_EQ(confValue("InstallVersion"), c.sVersionAfter);
    }

    // The built program: help and version on standard output, and a usage error.
    ProcessResult r = runProcess({"/usr/bin/env", "-i", ROVOZIZI_UPDATE_PATH, "--help"});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.sOut.compare(0, 29, "usage: rovozizi-update GROUP\n"), 0) << r.sOut;
    EXPECT_NE(r.sOut.find("5 package; 6 installation"), std::string::npos) << r.sOut;
    EXPECT_EQ(r.sErr, "");
    r = runProcess({"/usr/bin/env", "-i", ROVOZIZI_UPDATE_PATH, "--version"});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.sOut.compare(0, 16, "rovozizi-update "), 0) << r.sOut;
    EXPECT_EQ(r.sOut.find('\n'), r.sOut.size() - 1);
    EXPECT_EQ(r.sErr, "");
}

// The built program with two arguments: a usage error. It logs to its built-in log, so it runs
// in a mount namespace of its own with an empty file system over that log's directory: the
// machine's log is never written, and what the run logged is read back from there. Where no
// such namespace can be made, it runs as it is only when it cannot write that log anyway.
TEST_F(UpdateRun, BuiltProgramRefusesTwoArgumentsAndLogsIt)
{
    const std::string sLog = ROVOZIZI_LOG_FILE;
    const std::string sLogDir = sLog.substr(0, sLog.rfind('/'));
    const std::string sUsage = "rovozizi-update: usage: rovozizi-update GROUP (see --help)\n";
    const ProcessResult rCan = runProcess({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                           "mount -t tmpfs tmpfs \"$1\"", "sh", sLogDir});
    if (rCan.iExitCode != 0) {
        if (access(sLogDir.c_str(), W_OK) == 0 || access(sLog.c_str(), W_OK) == 0)
            GTEST_SKIP() << "no mount namespace over " << sLogDir << " here (" << rCan.sErr
                         << "), and the program would write " << sLog;
        // The log cannot be opened: that is said first, then the usage error.
        const ProcessResult r = runProcess({ROVOZIZI_UPDATE_PATH, "a", "b"});
        EXPECT_EQ(r.iExitCode, 2);
        ASSERT_GE(r.sErr.size(), sUsage.size());
        EXPECT_EQ(r.sErr.substr(r.sErr.size() - sUsage.size()), sUsage);
        return;
    }

    const ProcessResult r = runProcess({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                        "mount -t tmpfs tmpfs \"$1\" || exit 99\n"
                                        "\"$2\" a b\nstatus=$?\ncat \"$3\"\nexit $status\n",
                                        "sh", sLogDir, ROVOZIZI_UPDATE_PATH, sLog});
    EXPECT_EQ(r.iExitCode, 2) << r.sErr;
    EXPECT_EQ(r.sErr, sUsage);
    EXPECT_NE(r.sOut.find("]argc = 3\n"), std::string::npos) << r.sOut;
    EXPECT_NE(r.sOut.find("]run ended: status 2: -: not exactly one argument\n"), std::string::npos) << r.sOut;
}

TEST_F(UpdateRun, MissingLogDirectoryIsSaidOnceAndTheRunGoesOn)
{
    m_tSettings.sLogFile = file("no-such-dir/rovozizi.log");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(m_sStderr, "rovozizi-update: cannot write the log " + m_tSettings.sLogFile +
                             ": No such file or directory; the run goes on without it\n");
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    EXPECT_FALSE(fileExists(m_tSettings.sLogFile));
}

TEST_F(UpdateRun, SecondRunWhileLockedTouchesNothing)
{
    cRunLock tOther;
    ASSERT_EQ(tOther.tryLock(m_tSettings.sLockFile.c_str()), cRunLock::kLocked);
    EXPECT_EQ(run(), 0);
    EXPECT_NE(lastMessage().find("another update run holds"), std::string::npos) << lastMessage();
    EXPECT_TRUE(m_tServer.requests().empty());
    EXPECT_FALSE(fileExists(file("inst")));
    EXPECT_EQ(confValue("InstallVersion"), "1.0");
}

TEST_F(UpdateRun, HostileVersionsAreRefusedBeforeTheDownload)
{
    for (const char* pchVersion : {"../x", "a=b", "a#b", ".."}) {
        SCOPED_TRACE(pchVersion);
        m_sManifestPlain = std::string("Version0=") + pchVersion + "\r\nUpdateURL0=" +
                           m_tServer.url("/packages/x/up.tar.gz") + "\r\nMD0=" + md5sumOfBytes(m_sPackage) + "\r\n";
        EXPECT_EQ(run(), 4);
        EXPECT_EQ(packageRequests(), 0u);
        EXPECT_EQ(confValue("InstallVersion"), "1.0");
        EXPECT_NE(lastMessage().find("nothing is installed"), std::string::npos) << lastMessage();
    }
    EXPECT_FALSE(fileExists(file("inst/x")));
    EXPECT_FALSE(fileExists(file("x")));
}

TEST_F(UpdateRun, InjectionsInstallNormallyWithNothingInjected)
{
    ASSERT_FALSE(fileExists("p"));
    for (std::string sVersion : {"$(touch p)", "`touch p`", "a;touch p", "a'b", "a\"b"}) {
        SCOPED_TRACE(sVersion);
        m_sManifestPlain = "Version0=" + sVersion + "\r\nUpdateURL0=" + m_tServer.url("/packages/v/up.tar.gz") +
                           "\r\nMD0=" + md5sumOfBytes(m_sPackage) + "\r\n";
        writeConf(confText());
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(confValue("InstallVersion"), sVersion);
        EXPECT_TRUE(fileExists(contentDir() + "/1.0-" + sVersion + "/app/up.sh"));
        EXPECT_EQ(lastMessage(), "the installation command exited with status 0\n");
        for (const std::string& sWhere : {std::string("p"), file("p"), file("inst/p"), contentDir() + "/p",
                                          contentDir() + "/1.0-" + sVersion + "/p"})
            EXPECT_FALSE(fileExists(sWhere)) << sWhere;
    }
}

TEST_F(UpdateRun, ManifestFromAnotherPassPhraseOrWrongPackage)
{
    // The same manifest enciphered under another pass phrase's key does not decipher.
    cMD5 tMd5;
    const std::string sOtherKey = tMd5.CalcMD5FromString("Keep going,Stay brighter");
    Rijndael tAes;
    ASSERT_EQ(tAes.init(Rijndael::CBC, Rijndael::Encrypt, reinterpret_cast<const UINT8*>(sOtherKey.data()),
                        Rijndael::Key32Bytes, nullptr), 0);
    std::vector<UINT8> vOut(m_sManifestPlain.size() + 32);
    int iLen = tAes.padEncrypt(reinterpret_cast<const UINT8*>(m_sManifestPlain.data()),
                               static_cast<int>(m_sManifestPlain.size()), vOut.data());
    ASSERT_GT(iLen, 0);
    CBase64 tB64;
    m_sAnswer = httpResponse("200 OK", {}, tB64.base64_encode(vOut.data(), static_cast<unsigned int>(iLen)));
    EXPECT_EQ(run(), 4);
    EXPECT_EQ(packageRequests(), 0u);

    // Not a tar, but with a matching digest: nothing runs, and the version is not recorded.
    m_sAnswer.clear();
    m_sPackage = "this is not an archive";
    m_sManifestPlain = "Version0=1.2\r\nUpdateURL0=" + m_tServer.url("/packages/1.2/up.tar.gz") + "\r\nMD0=" +
                       md5sumOfBytes(m_sPackage) + "\r\n";
    EXPECT_EQ(run(), 6);
    EXPECT_NE(log().find("gzip: stdin: not in gzip format"), std::string::npos) << log();
    EXPECT_FALSE(fileExists(file("inst/update/installed.txt")));
    EXPECT_EQ(confValue("InstallVersion"), "1.0");
}

TEST_F(UpdateRun, TalkativeScriptRunsToItsEnd)
{
    offerPackage(makePackage("#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x\necho done > ../../last-step\n"));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(readFileBytes(contentDir() + "/last-step"), "done\n");
    const std::vector<std::string> vs = logMessages(m_tSettings.sLogFile);
    EXPECT_NE(std::find(vs.begin(), vs.end(), "szRes=" + std::string(1023, 'x') + "\n\n"), vs.end());
}

TEST_F(UpdateRun, AnswerNameProbeWaitsForAFreeStamp)
{
    std::vector<std::string> vsTaken;
    AnswerProbe tProbe;
    EXPECT_EQ(runWithAnswerNamesTaken([](const std::string& sPath) { writeFileBytes(sPath, "occupied"); }, &vsTaken,
                                      &tProbe), 0);
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    // The run met a taken name and waited for a later stamp; the taken files are untouched.
    EXPECT_GT(tProbe.sTaken, vsTaken.back()) << "probed from " << tProbe.sBefore;
    for (const std::string& sStamp : vsTaken)
        EXPECT_EQ(readFileBytes(contentDir() + "/content.txt" + sStamp), "occupied");
    ProcessResult r = runProcess({"/bin/sh", "-c", "cat " + contentDir() + "/content.txt*"});
    EXPECT_EQ(r.sOut, "occupiedoccupiedoccupied");
}

TEST(UpdateRunNginx, PublishedSiteServedByNginx)
{
    if (!NginxServer::installed())
        GTEST_SKIP() << "nginx is not installed";
    TempDir tDir;
    mkdir(tDir.file("site").c_str(), 0755);
    NginxServer tNginx(tDir.file("site"));
    ASSERT_TRUE(tNginx.ok()) << tNginx.diagnostics();

    ProcessResult r = publishUpSh(ROVOZIZI_ADMIN_PATH, tDir.path(), "#!/bin/sh\necho from-nginx > ../../nginx-installed\n",
                                  tNginx.url(""));
    ASSERT_EQ(r.iExitCode, 0) << r.sErr;

    const RunSettings tSettings = runSettingsBelow(tDir.path(), tNginx.port());
    ASSERT_EQ(writeGroupConf(tSettings, tDir.path(), "k"), 0);
    EXPECT_EQ(runGroup(tSettings, "p"), 0);
    EXPECT_EQ(readFileBytes(tDir.file("inst/update/nginx-installed")), "from-nginx\n");
    std::string sText, sVersion;
    ASSERT_EQ(readTeaConfFile(tSettings.sConfFile.c_str(), &sText), 0);
    readStrConfStrFromStrNoCom(sText, "p", "InstallVersion", &sVersion);
    EXPECT_EQ(sVersion, "2.0");

    // The next run asks with the new version and its outcome, and installs nothing.
    EXPECT_EQ(runGroup(tSettings, "p"), 0);
    const std::string sLog = readFileBytes(tSettings.sLogFile);
    EXPECT_NE(sLog.find("&version=2.0&"), std::string::npos);
    EXPECT_NE(sLog.find("&lastoffer=2.0&laststatus=0\n"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("]run ended: status 0: p: already installed\n"), std::string::npos);
    EXPECT_FALSE(fileExists(tDir.file("inst/update/2.0-2.0")));
}
