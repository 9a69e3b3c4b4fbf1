#include "udpro.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "cmd5.h"
#include "confrw.h"
#include "execall.h"
#include "fdio.h"
#include "fsops.h"
#include "hostident.h"
#include "httpdown.h"
#include "runlock.h"
#include "runlog.h"
#include "tea.h"
#include "versioncheck.h"

const char kInstallScript[] =
    "cd -- \"$1\";tar xzf \"$2\";cd -- \"`ls -t | grep -v .tar.gz | tail -n 1`\";./up.sh";

namespace {
constexpr int kTextBufBytes = 1024;
constexpr int kAnswerBufBytes = 1024;
constexpr int kCommandOutputBytes = 1024;
constexpr int kStampProbeRounds = 60;
const char kPackageName[] = "up.tar.gz";

// The run's state, as one record that lives for the whole run.
struct RunState {
    char szCenterConfFile[kTextBufBytes] = {0};
    std::vector<unsigned char> vCenterConf = std::vector<unsigned char>(kConfFileMaxBytes);
    int iConfLen = 0;
    int iRead = 0;
    std::string sCenterConf;
    char szProduct[kTextBufBytes] = {0};
    std::string sCheckUrl, sVersion, sLicenseKey, sInstallDir, sIntv;
    HostIdentity tIdent;
    std::string sContentDir, sContentName;
    char szCur[kTextBufBytes] = {0};
    char szUrl[kTextBufBytes] = {0};
    char szRes[kAnswerBufBytes] = {0};
    char szPlain[kAnswerBufBytes] = {0};
    ManifestFields tManifest;
};

void copyCut(char* pchDest, size_t uSize, const char* pchSrc)
{
    snprintf(pchDest, uSize, "%s", pchSrc ? pchSrc : "");
}

// Single quotes for showing an argument in the logged command.
std::string shellQuote(const std::string& s)
{
    std::string sOut = "'";
    for (char c : s) {
        if (c == '\'')
            sOut += "'\\''";
        else
            sOut += c;
    }
    return sOut + "'";
}

// ---- configuration load -------------------------------------------------------------------

// Returns 1 to go on, 0 when the run ends here with status 0.
int loadConfiguration(RunState& t)
{
    copyCut(t.szCenterConfFile, sizeof(t.szCenterConfFile), currentRunSettings().sConfFile.c_str());
    cFdGuard tFd(open(t.szCenterConfFile, O_RDONLY | O_CLOEXEC));
    if (tFd.get() < 0) {
        RUNLOG("%s\n", "open conf file error!\n");
        return 0;
    }
    off_t iLen = lseek(tFd.get(), 0, SEEK_END);
    lseek(tFd.get(), 0, SEEK_SET);
    t.iConfLen = iLen > INT32_MAX ? INT32_MAX : static_cast<int>(iLen);
    RUNLOG("iConfLen=%d\n\n", t.iConfLen);
    if (t.iConfLen > kConfFileMaxBytes || t.iConfLen < 0)
        return 0;
    ssize_t iRead = read(tFd.get(), t.vCenterConf.data(), static_cast<size_t>(t.iConfLen));
    t.iRead = static_cast<int>(iRead);
    RUNLOG("iRead=%d\n\n", t.iRead);
    if (t.iRead != t.iConfLen)
        return 0;
    return 1;
}

// ---- settings -------------------------------------------------------------------------------

struct SettingKey {
    const char* pchKey;
    std::string RunState::*pValue;
    const char* pchMissing;  // the key's own message when the group lacks it
    const char* pchFound;    // the line written with its value
};

const SettingKey kSettingKeys[] = {
    {"CheckUrl", &RunState::sCheckUrl, "can not find CheckUrl info in %s!\n", "CheckUrl=%s\n"},
    {"InstallVersion", &RunState::sVersion, "can not find Version info in %s!\n", "InstallVersion=%s\n"},
    {"DefaultCDKey", &RunState::sLicenseKey, "can not find Key info in %s!\n", "DefaultCDKey=%s\n"},
    {"InstallDir", &RunState::sInstallDir, "can not find InstallDir info in %s!\n", "InstallDir=%s\n"},
    {"Interval", &RunState::sIntv, "can not find Innterval info in %s!\n", "Interval=%s\n"},
};

// 0 when every setting was read, -1 when the run ends.
int readSettings(RunState& t)
{
    for (const SettingKey& tKey : kSettingKeys) {
        std::string& sValue = t.*(tKey.pValue);
        int iRet = readStrConfStrFromStrNoCom(t.sCenterConf, t.szProduct, tKey.pchKey, &sValue);
        if (iRet == -1) {
            RUNLOG("can not find %s in sCenterConf!\n", t.szProduct);
            return -1;
        }
        if (iRet != 0) {
            runLog(__FILE__, __LINE__, __func__, tKey.pchMissing, t.szProduct);
            return -1;
        }
        // The installation key is a secret: its line keeps its form, not its value.
        const bool bSecret = &sValue == &t.sLicenseKey;
        runLog(__FILE__, __LINE__, __func__, tKey.pchFound,
               bSecret && !sValue.empty() ? "***" : sValue.c_str());

        if (&sValue == &t.sVersion) {
            if (const char* pchWhy = unsafeVersionReason(sValue)) {
                RUNLOG("InstallVersion %s: it cannot name a package directory\n", pchWhy);
                return -1;
            }
        }
        if (&sValue == &t.sInstallDir && sValue.empty()) {
            RUNLOG("InstallDir is empty in %s!\n", t.szProduct);
            return -1;
        }
    }
    return 0;
}

// ---- manifest -------------------------------------------------------------------------------

// Chooses the stamped answer file name; false when every probed name was taken.
bool chooseAnswerName(RunState& t)
{
    for (int iRound = 0; iRound < kStampProbeRounds; ++iRound) {
        if (iRound > 0)
            sleep(1);
        time_t tCur = time(nullptr);
        struct tm tmCur;
        localtime_r(&tCur, &tmCur);
        strftime(t.szCur, sizeof(t.szCur), "%Y%m%d%H%M%S", &tmCur);
        t.sContentName = std::string("content.txt") + t.szCur;
        if (!pathExists(t.sContentDir + "/" + t.sContentName))
            return true;
    }
    return false;
}

void formatCheckUrl(RunState& t)
{
    const RunSettings& tSettings = currentRunSettings();
    std::string sHost = tSettings.sUpdateHost;
    if (tSettings.iUpdatePort != 80)
        sHost += ":" + std::to_string(tSettings.iUpdatePort);
    snprintf(t.szUrl, sizeof(t.szUrl),
             "http://%s/pages/check/updateini.aspx?licensekey=%s&orgkey=%s&version=%s&ip=%s&osversion=%s",
             sHost.c_str(), escapeQueryValue(t.sLicenseKey).c_str(),
             escapeQueryValue(t.tIdent.sOrgKey).c_str(), escapeQueryValue(t.sVersion).c_str(),
             escapeQueryValue(t.tIdent.sIp).c_str(), escapeQueryValue(t.tIdent.sOsVersion).c_str());
    RUNLOG("szUrl=\n%s\n\n", maskLicenseKey(t.szUrl).c_str());
}

// Reads at most the first iMax bytes of a file: a hostile host cannot fill the memory.
int readFileHead(const std::string& sPath, char* pchBuf, int iMax)
{
    cFdGuard tFd(open(sPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (tFd.get() < 0)
        return -1;
    return static_cast<int>(readFull(tFd.get(), pchBuf, static_cast<size_t>(iMax)));
}

// 1 to go on with the package, 0 or -1 to end the run with that status.
int fetchManifest(RunState& t)
{
    t.sContentDir = t.sInstallDir;
    if (t.sContentDir.back() != '/')
        t.sContentDir += "/";
    t.sContentDir += "update";
    if (!pathExists(t.sContentDir))
        makeDirs(t.sContentDir);
    if (!chooseAnswerName(t)) {
        RUNLOG("no free answer file name in %s\n", t.sContentDir.c_str());
        return -1;
    }
    formatCheckUrl(t);

    downloadFile(t.szUrl, t.sContentName.c_str(), t.sContentDir.c_str());

    const std::string sAnswer = t.sContentDir + "/" + t.sContentName;
    memset(t.szRes, 0, sizeof(t.szRes));
    if (readFileHead(sAnswer, t.szRes, kAnswerBufBytes - 1) < 0) {
        RUNLOG("%s\n", "read content error!");
        return -1;
    }
    unlink(sAnswer.c_str());
    RUNLOG("szRes=<\n%s\n>\n\n", t.szRes);

    int iPlainSize = decryptCipher(t.szRes, t.szPlain, sizeof(t.szPlain));
    RUNLOG("uiPlainSize=%d\n\n", iPlainSize);
    if (iPlainSize < 0) {
        RUNLOG("the answer is not a manifest for this client (decryptCipher returned %d)\n", iPlainSize);
        return -1;
    }
    t.szPlain[iPlainSize < kAnswerBufBytes ? iPlainSize : kAnswerBufBytes - 1] = '\0';
    RUNLOG("szPlain=<\n%s\n>\n\n", t.szPlain);
    RUNLOG("%s\n", "start to parse\n");

    t.tManifest = parseManifest(t.szPlain);
    const ManifestFields& m = t.tManifest;
    RUNLOG("iIdxVer=%d\n", m.iIdxVer);
    RUNLOG("iIdxURL=%d\n", m.iIdxURL);
    RUNLOG("iIdxMD5=%d\n", m.iIdxMD5);
    RUNLOG("sNewVer=<%s>\n\n\n", m.sNewVer.c_str());
    RUNLOG("sURL=<%s>\n\n\n", m.sURL.c_str());
    RUNLOG("sMD5=<%s>\n\n\n", m.sMD5.c_str());

    if (m.sNewVer.empty() || m.sURL.empty() || m.sMD5.empty()) {
        RUNLOG("the manifest offers no update: Version0, UpdateURL0 or MD0 is missing or empty\n");
        return 0;
    }
    if (const char* pchWhy = unsafeVersionReason(m.sNewVer)) {
        RUNLOG("the offered version %s; nothing is installed\n", pchWhy);
        return -1;
    }
    if (hasControlChar(m.sURL)) {
        RUNLOG("the package URL holds a control character; nothing is installed\n");
        return -1;
    }
    return 1;
}

// ---- package ----------------------------------------------------------------------------------

int installPackage(RunState& t)
{
    RUNLOG("%s\n", "start to download\n");
    t.sContentDir += "/" + t.sVersion + "-" + t.tManifest.sNewVer;
    removeTree(t.sContentDir);
    makeDirs(t.sContentDir);

    downloadFile(t.tManifest.sURL.c_str(), kPackageName, t.sContentDir.c_str());

    cMD5 tMd5;
    std::string sRes = tMd5.CalcMD5FromFile((t.sContentDir + "/" + kPackageName).c_str());
    RUNLOG("real md5=%s\n", sRes.c_str());
    std::string sMD5 = t.tManifest.sMD5;
    ToLowerString(sRes);
    ToLowerString(sMD5);
    if (sRes != sMD5)
        return 0;

    const std::string sShown = std::string("bash -c ") + shellQuote(kInstallScript) + " bash " +
                               shellQuote(t.sContentDir) + " " + kPackageName;
    RUNLOG("szExeCmd=%s\n\n", sShown.c_str());
    char szRes[kCommandOutputBytes];
    exeArgv({"bash", "-c", kInstallScript, "bash", t.sContentDir, kPackageName}, szRes, sizeof(szRes));
    RUNLOG("szRes=%s\n\n", szRes);

    if (setWriteToTeaFile(t.szCenterConfFile, t.szProduct, "InstallVersion", t.tManifest.sNewVer) < 0)
        return -1;
    return 0;
}
}  // namespace

std::string maskConfValues(const std::string& sConf)
{
    std::string sOut;
    size_t uPos = 0;
    while (uPos < sConf.size()) {
        size_t uEnd = sConf.find('\n', uPos);
        uEnd = uEnd == std::string::npos ? sConf.size() : uEnd + 1;
        std::string sLine = sConf.substr(uPos, uEnd - uPos);
        uPos = uEnd;
        size_t uFirst = sLine.find_first_not_of(" \t");
        bool bKeep = uFirst == std::string::npos || sLine[uFirst] == '#' || sLine[uFirst] == '[';
        size_t uEq = sLine.find('=');
        if (!bKeep && uEq != std::string::npos) {
            size_t uLineEnd = sLine.find_first_of("\r\n", uEq);
            if (uLineEnd == std::string::npos)
                uLineEnd = sLine.size();
            if (uLineEnd > uEq + 1)
                sLine.replace(uEq + 1, uLineEnd - uEq - 1, "***");
        }
        sOut += sLine;
    }
    return sOut;
}

ManifestFields parseManifest(const std::string& sManifest)
{
    ManifestFields m;
    struct { const char* pchKey; int* piIdx; std::string* psValue; } aKeys[] = {
        {"Version0=", &m.iIdxVer, &m.sNewVer},
        {"UpdateURL0=", &m.iIdxURL, &m.sURL},
        {"MD0=", &m.iIdxMD5, &m.sMD5},
    };
    for (auto& k : aKeys) {
        size_t uIdx = sManifest.find(k.pchKey);
        if (uIdx == std::string::npos)
            continue;
        *k.piIdx = static_cast<int>(uIdx);
        size_t uStart = uIdx + strlen(k.pchKey);
        size_t uEnd = sManifest.find_first_of("\r\n", uIdx);
        if (uEnd == std::string::npos)
            uEnd = sManifest.size();
        *k.psValue = uEnd > uStart ? sManifest.substr(uStart, uEnd - uStart) : "";
    }
    return m;
}

int runUpdate(int argc, char** argv, const RunSettings& tSettings)
{
    setRunSettings(tSettings);
    if (argc != 2) {
        RUNLOG("argc = %d\n\n", argc);
        return 0;
    }
    RUNLOG("start to update: %s\n", argv[1]);

    cRunLock tLock;
    switch (tLock.tryLock(tSettings.sLockFile.c_str())) {
    case cRunLock::kBusy:
        RUNLOG("another update run holds %s; this run ends\n", tSettings.sLockFile.c_str());
        return 0;
    case cRunLock::kNoFile:
        RUNLOG("cannot open the lock file %s (%s); going on without it\n", tSettings.sLockFile.c_str(),
               strerror(errno));
        break;
    case cRunLock::kLocked:
        break;
    }

    // The record is large (128 KB of configuration), so it lives on the heap.
    std::unique_ptr<RunState> pState(new RunState);
    RunState& t = *pState;
    if (loadConfiguration(t) == 0)
        return 0;

    setenv("LANGUAGE", "en_US:en", 1);
    CTea::Decrypt(t.vCenterConf.data(), t.iRead);
    const char* pchConf = reinterpret_cast<const char*>(t.vCenterConf.data());
    t.sCenterConf.assign(pchConf, strnlen(pchConf, static_cast<size_t>(t.iRead)));
    RUNLOG("%s\n", maskConfValues(t.sCenterConf).c_str());

    copyCut(t.szProduct, sizeof(t.szProduct), argv[1]);
    if (readSettings(t) != 0)
        return -1;

    gatherHostIdentity(tSettings.sIssueFile.c_str(), &t.tIdent);

    int iRet = fetchManifest(t);
    if (iRet <= 0)
        return iRet;
    return installPackage(t);
}
