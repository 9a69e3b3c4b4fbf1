#include "update_fixture.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

#include "confrw.h"
#include "execall.h"
#include "runlog_records.h"
#include "testcipher.h"
#include "testdigest.h"
#include "udpro.h"

namespace {
const char kUpSh[] = "#!/bin/sh\necho \"$LANGUAGE\" > ../../installed.txt\necho installed\n";
}  // namespace

std::string makePackage(const std::string& sUpSh, const std::string& sFiller)
{
    TempDir tDir;
    mkdir(tDir.file("app").c_str(), 0755);
    writeFileBytes(tDir.file("app/up.sh"), sUpSh);
    chmod(tDir.file("app/up.sh").c_str(), 0755);
    if (!sFiller.empty())
        writeFileBytes(tDir.file("app/filler"), sFiller);
    char szOut[512];
    EXPECT_EQ(exeArgv({"tar", "czf", tDir.file("up.tar.gz"), "-C", tDir.path(), "app"}, szOut, sizeof(szOut)), 0)
        << szOut;
    return readFileBytes(tDir.file("up.tar.gz"));
}

RunSettings runSettingsBelow(const std::string& sBase, int iPort)
{
    RunSettings tSettings = defaultRunSettings();
    tSettings.sConfFile = sBase + "/rovozizi.conf";
    tSettings.sLogFile = sBase + "/rovozizi.log";
    tSettings.sIssueFile = sBase + "/issue";
    tSettings.sLockFile = sBase + "/run.lock";
    tSettings.sUpdateHost = "127.0.0.1";
    tSettings.iUpdatePort = iPort;
    tSettings.iNetTimeout = 5;
    return tSettings;
}

int runGroup(const RunSettings& tSettings, const std::string& sGroup)
{
    std::string sProg = "rovozizi-update", sArg = sGroup;
    char* aArgv[] = {&sProg[0], &sArg[0], nullptr};
    const int iStatus = runUpdate(2, aArgv, tSettings);
    setRunSettings(defaultRunSettings());
    return iStatus;
}

ProcessResult publishUpSh(const std::string& sAdminPath, const std::string& sBase, const std::string& sUpSh,
                          const std::string& sBaseUrl)
{
    mkdir((sBase + "/pkg").c_str(), 0755);
    writeFileBytes(sBase + "/pkg/up.sh", sUpSh);
    chmod((sBase + "/pkg/up.sh").c_str(), 0755);
    return runProcess({sAdminPath, "publish", sBase + "/site", "--version", "2.0", "--from", sBase + "/pkg",
                       "--base-url", sBaseUrl});
}

int writeGroupConf(const RunSettings& tSettings, const std::string& sBase, const std::string& sKey)
{
    return writeTeaConfFile(tSettings.sConfFile.c_str(), "[p]\nCheckUrl=x\nInstallVersion=1.0\nDefaultCDKey=" + sKey +
                                                             "\nInstallDir=" + sBase + "/inst/\nInterval=1\n");
}

std::vector<std::string> logMessages(const std::string& sLogFile)
{
    std::vector<std::string> vs;
    for (const RunLogRecord& tRecord : readRunLog(sLogFile))
        vs.push_back(tRecord.sMessage);
    return vs;
}

namespace {
std::string stampOf(time_t t)
{
    struct tm tmLocal;
    localtime_r(&t, &tmLocal);
    char szStamp[32];
    strftime(szStamp, sizeof(szStamp), "%Y%m%d%H%M%S", &tmLocal);
    return szStamp;
}

// The digits of a record's time, as a stamp.
std::string stampOf(const std::string& sTime)
{
    std::string s;
    for (char c : sTime)
        if (c >= '0' && c <= '9')
            s += c;
    return s;
}

AnswerProbe answerProbeIn(const std::string& sLogFile)
{
    AnswerProbe tProbe;
    const std::vector<RunLogRecord> vRecords = readRunLog(sLogFile);
    // The check URL is logged right after the probe; the answer's download names the file.
    for (size_t u = 1; u < vRecords.size() && tProbe.sBefore.empty(); ++u)
        if (vRecords[u].sMessage.compare(0, 6, "szUrl=") == 0)
            tProbe.sBefore = stampOf(vRecords[u - 1].sTime);
    const std::string sName = "Local Name:        content.txt";
    for (const RunLogRecord& tRecord : vRecords)
        if (tRecord.sMessage.compare(0, sName.size(), sName) == 0) {
            tProbe.sTaken = tRecord.sMessage.substr(sName.size(), 14);
            break;
        }
    return tProbe;
}
}  // namespace

void UpdateRunFixture::TearDown()
{
    setRunSettings(defaultRunSettings());
}

void UpdateRunFixture::useBase(const std::string& sBase)
{
    m_sBase = sBase;
    mkdir(m_sBase.c_str(), 0755);
    m_sAnswer.clear();
    m_tSettings = defaultRunSettings();
    m_tSettings.sConfFile = file("rovozizi.conf");
    m_tSettings.sLogFile = file("rovozizi.log");
    m_tSettings.sIssueFile = file("issue");
    m_tSettings.sLockFile = file("run.lock");
    m_tSettings.sUpdateHost = "127.0.0.1";
    m_tSettings.iUpdatePort = m_tServer.port();
    m_tSettings.iNetTimeout = 2;
    writeFileBytes(m_tSettings.sIssueFile, "Test Linux 1 \\n \\l\n");
    offerPackage(makePackage(kUpSh));
    writeConf(confText());
}

void UpdateRunFixture::offerPackage(const std::string& sPackage)
{
    m_sPackage = sPackage;
    m_sManifestPlain = "Version0=1.1\r\nUpdateURL0=" + m_tServer.url("/packages/1.1/up.tar.gz") + "\r\nMD0=" +
                       md5sumOfBytes(m_sPackage) + "\r\n";
}

std::string UpdateRunFixture::confText(const std::string& sVersion) const
{
    return "# test\n[demo]\nCheckUrl=http://127.0.0.1/x\nInstallVersion=" + sVersion +
           "\nDefaultCDKey=SECRET-KEY-42\nInstallDir=" + file("inst") + "\nInterval=60\n";
}

void UpdateRunFixture::writeConf(const std::string& sText)
{
    ASSERT_EQ(writeTeaConfFile(m_tSettings.sConfFile.c_str(), sText), 0);
}

std::string UpdateRunFixture::confValue(const char* pchKey) const
{
    std::string sText, sValue;
    readTeaConfFile(m_tSettings.sConfFile.c_str(), &sText);
    readStrConfStrFromStrNoCom(sText, "demo", pchKey, &sValue);
    return sValue;
}

int UpdateRunFixture::run(const char* pchGroup)
{
    char szProg[] = "rovozizi-update";
    std::string sGroup = pchGroup;
    char* aArgv[] = {szProg, &sGroup[0], nullptr};
    testing::internal::CaptureStderr();
    int iStatus = runUpdate(2, aArgv, m_tSettings);
    m_sStderr = testing::internal::GetCapturedStderr();
    return iStatus;
}

std::string UpdateRunFixture::log() const
{
    return readFileBytes(m_tSettings.sLogFile);
}

namespace {
bool isClosingLine(const std::string& s)
{
    return s.compare(0, 11, "run ended: ") == 0;
}
}  // namespace

std::string UpdateRunFixture::lastMessage() const
{
    auto vs = logMessages(m_tSettings.sLogFile);
    if (!vs.empty() && isClosingLine(vs.back()))
        vs.pop_back();
    return vs.empty() ? "" : vs.back();
}

std::string UpdateRunFixture::closingLine() const
{
    auto vs = logMessages(m_tSettings.sLogFile);
    return !vs.empty() && isClosingLine(vs.back()) ? vs.back() : "";
}

size_t UpdateRunFixture::packageRequests() const
{
    size_t n = 0;
    for (const auto& s : m_tServer.requests())
        if (s.compare(0, 14, "GET /packages/") == 0)
            ++n;
    return n;
}

int UpdateRunFixture::runWithAnswerNamesTaken(const std::function<void(const std::string& sPath)>& fTake,
                                              std::vector<std::string>* pvsTaken, AnswerProbe* pProbe)
{
    const std::string sBase = m_sBase;
    int iStatus = -1;
    for (int iTry = 0; iTry < 3; ++iTry) {
        useBase(sBase + "/names" + std::to_string(iTry));
        mkdir(file("inst").c_str(), 0755);
        mkdir(contentDir().c_str(), 0755);
        const time_t tNow = time(nullptr);
        pvsTaken->clear();
        for (int i = 0; i < 3; ++i) {
            pvsTaken->push_back(stampOf(tNow + i));
            fTake(contentDir() + "/content.txt" + pvsTaken->back());
        }
        iStatus = run();
        *pProbe = answerProbeIn(m_tSettings.sLogFile);
        if (!pProbe->sBefore.empty() && pProbe->sBefore < pvsTaken->back())
            return iStatus;
        printf("[ late     ] the run came to its answer name probe at %s, with the names up to %s taken\n",
               pProbe->sBefore.c_str(), pvsTaken->back().c_str());
    }
    ADD_FAILURE() << "three runs came to their answer name probe too late to meet the names taken";
    return iStatus;
}

HttpReply UpdateRunFixture::reply(const std::string& sRequest)
{
    if (sRequest.compare(0, 32, "GET /pages/check/updateini.aspx?") == 0)
        return {m_sAnswer.empty() ? httpResponse("200 OK", {}, encipherManifest(m_sManifestPlain)) : m_sAnswer,
                m_uAnswerPiece, m_iAnswerPieceMs};
    if (sRequest.compare(0, 14, "GET /packages/") == 0 && m_fPackageReply)
        return m_fPackageReply(sRequest);
    if (sRequest.compare(0, 14, "GET /packages/") == 0)
        return {httpResponse("200 OK", {}, m_sPackage), m_uPackagePiece, m_iPackagePieceMs};
    return {httpResponse("404 Not Found", {}, "")};
}
