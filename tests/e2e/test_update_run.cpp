// Whole update runs, in-process, against a scripted update host or nginx on loopback.
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "cmd5.h"
#include "confrw.h"
#include "http_server.h"
#include "nginx.h"
#include "process.h"
#include "rijndael.h"
#include "runlock.h"
#include "tea.h"
#include "tempdir.h"
#include "udpro.h"
#include "update_fixture.h"

namespace {
class UpdateRun : public UpdateRunFixture {};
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
        "sMD5=<", "start to download\n\n", "real md5=" , "szExeCmd=bash -c ", "szRes=installed\n\n\n"};
    size_t uAt = 0;
    for (const char* pch : aInOrder) {
        while (uAt < vsRun.size() && vsRun[uAt].compare(0, strlen(pch), pch) != 0)
            ++uAt;
        ASSERT_LT(uAt, vsRun.size()) << "missing or out of order: " << pch << "\n" << sLog;
        ++uAt;
    }
    EXPECT_EQ(lastMessage(), "szRes=installed\n\n\n");
    // No secret in the clear, and the check request as the host saw it.
    EXPECT_EQ(sLog.find("SECRET-KEY-42"), std::string::npos);
    auto vsReq = m_tServer.requests();
    ASSERT_GE(vsReq.size(), 2u);
    EXPECT_NE(vsReq[0].find("licensekey=SECRET-KEY-42&orgkey="), std::string::npos) << vsReq[0];
    EXPECT_NE(vsReq[0].find("&version=1.0&ip="), std::string::npos);
    EXPECT_NE(vsReq[0].find("&osversion=Test_Linux_1_ HTTP/1.1\r\n"), std::string::npos) << vsReq[0];
    EXPECT_NE(vsReq[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);

    // The next run sends the new version, and installs what is offered again.
    ASSERT_EQ(run(), 0);
    EXPECT_NE(m_tServer.requests()[2].find("&version=1.1&"), std::string::npos);
    EXPECT_TRUE(fileExists(contentDir() + "/1.1-1.1/app/up.sh"));
}

// One row per way a run ends: its last log line, its status, and the configuration afterwards.
TEST_F(UpdateRun, FailureTable)
{
    struct Row {
        const char* pchName;
        std::function<void(UpdateRun&)> fPrepare;
        int iStatus;
        std::string sLast;  // prefix of the last message
        std::string sVersionAfter;
    };
    const std::string sMiss = "[demo]\nCheckUrl=u\nInstallVersion=1.0\nDefaultCDKey=k\nInstallDir=/tmp/x\nInterval=1\n";
    auto without = [&](const char* pchKey) {
        std::string s = sMiss;
        size_t u = s.find(std::string(pchKey) + "=");
        s.erase(u, s.find('\n', u) + 1 - u);
        return s;
    };
    std::vector<Row> vRows = {
        {"no configuration", [](UpdateRun& t) { unlink(t.m_tSettings.sConfFile.c_str()); }, 0,
         "open conf file error!\n\n", ""},
        {"128001 bytes", [](UpdateRun& t) { writeFileBytes(t.m_tSettings.sConfFile, std::string(128001, 'x')); },
         0, "iConfLen=128001\n\n", ""},
        {"128000 bytes are read", [](UpdateRun& t) {
             std::string s = "[other]\n#" + std::string(128000 - 9, 'c');
             unsigned char* pby = nullptr;
             int iLen = static_cast<int>(s.size());
             CTea::Encrypt(reinterpret_cast<const unsigned char*>(s.data()), pby, iLen);
             writeFileBytes(t.m_tSettings.sConfFile, std::string(reinterpret_cast<char*>(pby), iLen));
             delete[] pby;
         }, -1, "can not find demo in sCenterConf!\n", ""},
        {"empty configuration", [](UpdateRun& t) { writeFileBytes(t.m_tSettings.sConfFile, ""); }, -1,
         "can not find demo in sCenterConf!\n", ""},
        {"missing group", [](UpdateRun& t) { t.writeConf("[other]\nCheckUrl=x\n"); }, -1,
         "can not find demo in sCenterConf!\n", ""},
        {"no CheckUrl", [&](UpdateRun& t) { t.writeConf(without("CheckUrl")); }, -1, "can not find CheckUrl info in demo!\n", "1.0"},
        {"no InstallVersion", [&](UpdateRun& t) { t.writeConf(without("InstallVersion")); }, -1, "can not find Version info in demo!\n", ""},
        {"no DefaultCDKey", [&](UpdateRun& t) { t.writeConf(without("DefaultCDKey")); }, -1, "can not find Key info in demo!\n", "1.0"},
        {"no InstallDir", [&](UpdateRun& t) { t.writeConf(without("InstallDir")); }, -1, "can not find InstallDir info in demo!\n", "1.0"},
        {"no Interval", [&](UpdateRun& t) { t.writeConf(without("Interval")); }, -1, "can not find Innterval info in demo!\n", "1.0"},
        {"empty InstallDir", [&](UpdateRun& t) {
             std::string s = sMiss;
             s.replace(s.find("/tmp/x"), 6, "");
             t.writeConf(s);
         }, -1, "InstallDir is empty in demo!\n", "1.0"},
        {"unsafe installed version", [](UpdateRun& t) { t.writeConf(t.confText("../x")); }, -1,
         "InstallVersion contains '/'", "../x"},
        {"no update host", [](UpdateRun& t) { t.m_tSettings.iUpdatePort = 1; }, -1, "read content error!\n", "1.0"},
        {"digest mismatch", [](UpdateRun& t) { t.m_sPackage += "tampered"; }, 0, "real md5=", "1.0"},
        {"write-back fails", [](UpdateRun& t) { mkdir((t.m_tSettings.sConfFile + ".new").c_str(), 0700); }, -1,
         "szRes=installed\n\n\n", "1.0"},
        {"complete", [](UpdateRun&) {}, 0, "szRes=installed\n\n\n", "1.1"},
    };
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        useBase(m_tDir.file("row" + std::to_string(iRow++)));
        r.fPrepare(*this);
        EXPECT_EQ(run(), r.iStatus);
        EXPECT_EQ(lastMessage().compare(0, r.sLast.size(), r.sLast), 0) << lastMessage().substr(0, 300);
        if (!r.sVersionAfter.empty()) {
            EXPECT_EQ(confValue("InstallVersion"), r.sVersionAfter);
        }
    }
}

TEST_F(UpdateRun, ArgumentCountAndExitStatusOfTheProcess)
{
    char szProg[] = "rovozizi-update";
    char* aArgv[] = {szProg, nullptr};
    EXPECT_EQ(runUpdate(1, aArgv, m_tSettings), 0);
    EXPECT_EQ(logMessages(m_tSettings.sLogFile), std::vector<std::string>{"argc = 1\n\n"});
    EXPECT_FALSE(fileExists(m_tSettings.sLockFile));

    // -1 leaves the process as 255.
    writeConf("[other]\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char szGroup[] = "demo";
        char* aOne[] = {szProg, szGroup, nullptr};
        exit(runUpdate(2, aOne, m_tSettings));
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 255);

    // The built program: a wrong argument count ends with 0 and touches no configuration.
    ProcessResult r = runProcess({ROVOZIZI_UPDATE_PATH, "a", "b"});
    EXPECT_EQ(r.iExitCode, 0);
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
                           m_tServer.url("/packages/x/up.tar.gz") + "\r\nMD0=" + md5Of(m_sPackage) + "\r\n";
        EXPECT_EQ(run(), -1);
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
                           "\r\nMD0=" + md5Of(m_sPackage) + "\r\n";
        writeConf(confText());
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(confValue("InstallVersion"), sVersion);
        EXPECT_TRUE(fileExists(contentDir() + "/1.0-" + sVersion + "/app/up.sh"));
        EXPECT_EQ(lastMessage(), "szRes=installed\n\n\n");
        for (const std::string& sWhere : {std::string("p"), file("p"), file("inst/p"), contentDir() + "/p",
                                          contentDir() + "/1.0-" + sVersion + "/p"})
            EXPECT_FALSE(fileExists(sWhere)) << sWhere;
    }
}

TEST_F(UpdateRun, ManifestsThatOfferNothingOrAreNotManifests)
{
    const uint64_t kBig = 64ULL << 20;
    struct { const char* pchName; std::string sAnswer; uint64_t ullLimit; int iStatus; std::string sLast; } aCases[] = {
        {"missing MD0", httpResponse("200 OK", {}, encipherManifest("Version0=1.1\r\nUpdateURL0=http://127.0.0.1:1/x\r\n")),
         kBig, 0, "the manifest offers no update"},
        {"empty version", httpResponse("200 OK", {}, encipherManifest("Version0=\r\nUpdateURL0=u\r\nMD0=abc\r\n")),
         kBig, 0, "the manifest offers no update"},
        {"control character in URL",
         httpResponse("200 OK", {}, encipherManifest("Version0=1.1\r\nUpdateURL0=http://127.0.0.1/a\x01" "b\r\nMD0=ab\r\n")),
         kBig, -1, "the package URL holds a control character"},
        {"answer over 1023 characters", httpResponse("200 OK", {}, encipherManifest(std::string(800, 'M'))), kBig, -1,
         "the answer is not a manifest for this client (decryptCipher returned -7)"},
        {"not enciphered", httpResponse("200 OK", {}, "<html>error</html>"), kBig, 0, "the manifest offers no update"},
        // Stored whole, yet only its first 1023 bytes are read back.
        {"many megabytes", httpResponse("200 OK", {}, std::string(8 << 20, 'A')), kBig, -1,
         "the answer is not a manifest for this client (decryptCipher returned -7)"},
        // Beyond the download limit nothing is stored: the disk cannot be filled either.
        {"beyond the download limit", httpResponse("200 OK", {}, std::string(8 << 20, 'A')), 1 << 20, 0,
         "the manifest offers no update"},
        {"404", httpResponse("404 Not Found", {}, ""), kBig, -1, "read content error!"},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pchName);
        m_sAnswer = c.sAnswer;
        m_tSettings.ullMaxDownload = c.ullLimit;
        EXPECT_EQ(run(), c.iStatus);
        EXPECT_EQ(lastMessage().compare(0, c.sLast.size(), c.sLast), 0) << lastMessage();
        EXPECT_EQ(packageRequests(), 0u);
        EXPECT_EQ(confValue("InstallVersion"), "1.0");
        // No answer file is left behind, however large the answer was.
        ProcessResult r = runProcess({"/bin/ls", "-A", contentDir()});
        EXPECT_EQ(r.sOut, "");
    }
    EXPECT_NE(log().find("more bytes would take the file past the limit"), std::string::npos);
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
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(packageRequests(), 0u);

    // Not a tar, but with a matching digest: nothing runs, yet the run records the version.
    m_sAnswer.clear();
    m_sPackage = "this is not an archive";
    m_sManifestPlain = "Version0=1.2\r\nUpdateURL0=" + m_tServer.url("/packages/1.2/up.tar.gz") + "\r\nMD0=" +
                       md5Of(m_sPackage) + "\r\n";
    EXPECT_EQ(run(), 0);
    EXPECT_NE(lastMessage().find("gzip"), std::string::npos) << lastMessage();
    EXPECT_FALSE(fileExists(file("inst/update/installed.txt")));
}

TEST_F(UpdateRun, TalkativeScriptRunsToItsEnd)
{
    offerPackage(makePackage("#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x\necho done > ../../last-step\n"));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(readFileBytes(contentDir() + "/last-step"), "done\n");
    EXPECT_EQ(lastMessage(), "szRes=" + std::string(1023, 'x') + "\n\n");
}

TEST_F(UpdateRun, AnswerNameProbeWaitsForAFreeStamp)
{
    // Occupy the names of this second and the next: the run must take a later stamp.
    mkdir(file("inst").c_str(), 0755);
    mkdir(contentDir().c_str(), 0755);
    time_t tNow = time(nullptr);
    for (int i = 0; i < 2; ++i) {
        char szStamp[32];
        time_t t = tNow + i;
        struct tm tmNow;
        localtime_r(&t, &tmNow);
        strftime(szStamp, sizeof(szStamp), "%Y%m%d%H%M%S", &tmNow);
        writeFileBytes(contentDir() + "/content.txt" + szStamp, "occupied");
    }
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    // The occupied files are untouched.
    ProcessResult r = runProcess({"/bin/sh", "-c", "cat " + contentDir() + "/content.txt*"});
    EXPECT_EQ(r.sOut, "occupiedoccupied");
}

TEST(UpdateRunNginx, PublishedSiteServedByNginx)
{
    if (!NginxServer::installed())
        GTEST_SKIP() << "nginx is not installed";
    TempDir tDir;
    mkdir(tDir.file("site").c_str(), 0755);
    NginxServer tNginx(tDir.file("site"));
    ASSERT_TRUE(tNginx.ok()) << tNginx.diagnostics();

    mkdir(tDir.file("pkg").c_str(), 0755);
    writeFileBytes(tDir.file("pkg/up.sh"), "#!/bin/sh\necho from-nginx > ../../nginx-installed\n");
    chmod(tDir.file("pkg/up.sh").c_str(), 0755);
    ProcessResult r = runProcess({ROVOZIZI_ADMIN_PATH, "publish", tDir.file("site"), "--version", "2.0", "--from",
                                  tDir.file("pkg"), "--base-url", tNginx.url("")});
    ASSERT_EQ(r.iExitCode, 0) << r.sErr;

    RunSettings tSettings = defaultRunSettings();
    tSettings.sConfFile = tDir.file("rovozizi.conf");
    tSettings.sLogFile = tDir.file("rovozizi.log");
    tSettings.sIssueFile = tDir.file("issue");
    tSettings.sLockFile = tDir.file("run.lock");
    tSettings.sUpdateHost = "127.0.0.1";
    tSettings.iUpdatePort = tNginx.port();
    tSettings.iNetTimeout = 5;
    ASSERT_EQ(writeTeaConfFile(tSettings.sConfFile.c_str(),
                               "[p]\nCheckUrl=x\nInstallVersion=1.0\nDefaultCDKey=k\nInstallDir=" + tDir.file("inst") +
                                   "/\nInterval=1\n"), 0);
    char szProg[] = "rovozizi-update", szGroup[] = "p";
    char* aArgv[] = {szProg, szGroup, nullptr};
    EXPECT_EQ(runUpdate(2, aArgv, tSettings), 0);
    setRunSettings(defaultRunSettings());
    EXPECT_EQ(readFileBytes(tDir.file("inst/update/nginx-installed")), "from-nginx\n");
    std::string sText, sVersion;
    ASSERT_EQ(readTeaConfFile(tSettings.sConfFile.c_str(), &sText), 0);
    readStrConfStrFromStrNoCom(sText, "p", "InstallVersion", &sVersion);
    EXPECT_EQ(sVersion, "2.0");

    // The next run asks with the new version.
    EXPECT_EQ(runUpdate(2, aArgv, tSettings), 0);
    setRunSettings(defaultRunSettings());
    const std::string sLog = readFileBytes(tSettings.sLogFile);
    EXPECT_NE(sLog.find("&version=2.0&"), std::string::npos);
    EXPECT_TRUE(fileExists(tDir.file("inst/update/2.0-2.0/pkg/up.sh")));
}
