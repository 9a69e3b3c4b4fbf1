#include "udpro.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "confrw.h"
#include "execall.h"
#include "fdio.h"
#include "fsops.h"
#include "grouprecords.h"
#include "hostident.h"
#include "httpdown.h"
#include "packagecache.h"
#include "phasedrollout.h"
#include "runkeys.h"
#include "runlock.h"
#include "runlog.h"
#include "runmanifest.h"
#include "runoutcome.h"
#include "tea.h"

const char kInstallScript[] =
    "cd -- \"$1\" && tar xzf \"$2\" && { cd -- \"`ls -t | grep -v .tar.gz | tail -n 1`\"; ./up.sh; }";

namespace {
constexpr int kTextBufBytes = 1024;
constexpr int kAnswerBufBytes = 1024;
constexpr int kCommandOutputBytes = 1024;
constexpr int kStampProbeRounds = 60;
// Only the answer's first 1023 characters are read; one past 64 KiB is not a manifest at all,
// and the download stops there.
constexpr int kAnswerMaxBytes = 65536;
// Longest directory entry name and longest path the file system takes whole.
constexpr size_t kNameMaxBytes = 255;
constexpr size_t kPathMaxBytes = 2047;
const char kPackageName[] = "up.tar.gz";

// What one stage leaves for a later one, as one record that lives for the whole run.
struct RunState {
    char szCenterConfFile[kTextBufBytes] = {0};
    std::vector<unsigned char> vCenterConf = std::vector<unsigned char>(kConfFileMaxBytes);
    int iRead = 0;
    std::string sCenterConf;
    char szProduct[kTextBufBytes] = {0};
    std::string sCheckUrl, sVersion, sLicenseKey, sInstallDir, sIntv;
    HostIdentity tIdent;
    // InstallDir + "/update": answers, packages, the group's records; set once the settings
    // are read, so that the run's outcome is kept from then on
    std::string sContentDir;
    std::string sPackageDir;   // below sContentDir: installed version "-" offered version
    int iAnswerBytes = 0;      // bytes of the answer read back into szRes
    char szRes[kAnswerBufBytes] = {0};
    RunManifest tManifest;      // the offer, once the manifest's checks passed
    std::string sOffer;         // its version, for the next check request
    ePhasedUpdates ePhased = ePhasedUpdates::kPhased;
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

// Reads the configuration file's bytes; an outcome when the run ends here.
std::optional<eRunOutcome> loadConfiguration(RunState& t)
{
    copyCut(t.szCenterConfFile, sizeof(t.szCenterConfFile), currentRunSettings().sConfFile.c_str());
    cFdGuard tFd(open(t.szCenterConfFile, O_RDONLY | O_CLOEXEC));
    if (tFd.get() < 0) {
        RUNLOG("%s\n", "open conf file error!\n");
        return eRunOutcome::kConfUnreadable;
    }
    off_t iLen = lseek(tFd.get(), 0, SEEK_END);
    lseek(tFd.get(), 0, SEEK_SET);
    const int iConfLen = iLen > INT32_MAX ? INT32_MAX : static_cast<int>(iLen);
    RUNLOG("iConfLen=%d\n\n", iConfLen);
    if (iConfLen > kConfFileMaxBytes)
        return eRunOutcome::kConfTooLarge;
    if (iConfLen < 0)
        return eRunOutcome::kConfUnreadable;
    ssize_t iRead = read(tFd.get(), t.vCenterConf.data(), static_cast<size_t>(iConfLen));
    t.iRead = static_cast<int>(iRead);
    RUNLOG("iRead=%d\n\n", t.iRead);
    if (t.iRead != iConfLen)
        return eRunOutcome::kConfShortRead;
    return std::nullopt;
}

// Deciphers the bytes read and logs the text with no value shown. The installation key is
// looked up first, so that the dump masks it wherever it stands.
void decipherConfiguration(RunState& t)
{
    CTea::Decrypt(t.vCenterConf.data(), t.iRead);
    const char* pchConf = reinterpret_cast<const char*>(t.vCenterConf.data());
    t.sCenterConf.assign(pchConf, strnlen(pchConf, static_cast<size_t>(t.iRead)));
    std::string sKey;
    if (readStrConfStrFromStrNoCom(t.sCenterConf, t.szProduct, "DefaultCDKey", &sKey) == 0)
        setLogSecret(sKey);
    RUNLOG("%s\n", maskSecret(maskConfValues(t.sCenterConf)).c_str());
}

// ---- settings -------------------------------------------------------------------------------

// Where each key of kRunConfKeys goes, and its lines (in the table's order).
struct SettingKey {
    std::string RunState::*pValue;
    const char* pchMissing;  // the key's own message when the group lacks it
    const char* pchFound;    // the line written with its value
};

const SettingKey kSettingKeys[] = {
    {&RunState::sCheckUrl, "can not find CheckUrl info in %s!\n", "CheckUrl=%s\n"},
    {&RunState::sVersion, "can not find Version info in %s!\n", "InstallVersion=%s\n"},
    {&RunState::sLicenseKey, "can not find Key info in %s!\n", "DefaultCDKey=%s\n"},
    {&RunState::sInstallDir, "can not find InstallDir info in %s!\n", "InstallDir=%s\n"},
    {&RunState::sIntv, "can not find Innterval info in %s!\n", "Interval=%s\n"},
};
static_assert(sizeof(kSettingKeys) / sizeof(kSettingKeys[0]) == sizeof(kRunConfKeys) / sizeof(kRunConfKeys[0]),
              "one line of the run's settings per key of kRunConfKeys");

// The outcome of a value that breaks its key's rule, after its line.
eRunOutcome ruleBroken(const RunState& t, const RunConfKey& tKey, const char* pchWhy)
{
    if (tKey.eRule == eRunKeyRule::kSafeVersion) {
        RUNLOG("InstallVersion %s: it cannot name a package directory\n", pchWhy);
        return eRunOutcome::kInstallVersionUnsafe;
    }
    RUNLOG("InstallDir is empty in %s!\n", outsideText(t.szProduct).c_str());
    return eRunOutcome::kInstallDirEmpty;
}

// Reads every setting of the group; an outcome when the run ends here.
std::optional<eRunOutcome> readSettings(RunState& t)
{
    for (size_t i = 0; i < sizeof(kSettingKeys) / sizeof(kSettingKeys[0]); ++i) {
        const SettingKey& tKey = kSettingKeys[i];
        std::string& sValue = t.*(tKey.pValue);
        int iRet = readStrConfStrFromStrNoCom(t.sCenterConf, t.szProduct, kRunConfKeys[i].pchName, &sValue);
        if (iRet == -1) {
            RUNLOG("can not find %s in sCenterConf!\n", outsideText(t.szProduct).c_str());
            return eRunOutcome::kGroupMissing;
        }
        if (iRet != 0) {
            runLog(__FILE__, __LINE__, __func__, tKey.pchMissing, outsideText(t.szProduct).c_str());
            return eRunOutcome::kKeyMissing;
        }
        // The installation key is a secret: its line keeps its form, not its value.
        const bool bSecret = kRunConfKeys[i].eRule == eRunKeyRule::kSecret;
        runLog(__FILE__, __LINE__, __func__, tKey.pchFound,
               bSecret && !sValue.empty() ? "***" : outsideText(sValue).c_str());
    }
    setLogSecret(t.sLicenseKey);
    for (size_t i = 0; i < sizeof(kSettingKeys) / sizeof(kSettingKeys[0]); ++i)
        if (const char* pchWhy = runKeyValueProblem(kRunConfKeys[i], t.*(kSettingKeys[i].pValue)))
            return ruleBroken(t, kRunConfKeys[i], pchWhy);
    return std::nullopt;
}

// The optional PhasedUpdates key. It is read with the comment-aware lookup, which takes a key
// only as a whole word at a line start: the plain lookup of the five run keys would also find
// "PhasedUpdates" inside a comment or another key's value, and a commented-out "always" would
// turn a host into a canary. An outcome when the run ends here.
std::optional<eRunOutcome> readPhasedUpdates(RunState& t)
{
    std::string sValue;
    const int iRet = readStrConfStrFromStr(t.sCenterConf, t.szProduct, "PhasedUpdates", &sValue);
    if (iRet == -1 || iRet == -3)  // absent, or empty: the default
        return std::nullopt;
    RUNLOG("PhasedUpdates=%s\n", outsideText(sValue).c_str());
    if (!parsePhasedUpdates(sValue, &t.ePhased)) {
        RUNLOG("PhasedUpdates in %s is neither always nor never; nothing is installed\n",
               outsideText(t.szProduct).c_str());
        return eRunOutcome::kPhasedUpdatesInvalid;
    }
    return std::nullopt;
}

// ---- check request ----------------------------------------------------------------------------

// Chooses the stamped answer file name *psName in sContentDir and creates the file afresh, so
// that nothing planted under that name (a link above all) is ever written through.
std::optional<eRunOutcome> createAnswerFile(const std::string& sContentDir, std::string* psName)
{
    for (int iRound = 0; iRound < kStampProbeRounds; ++iRound) {
        if (iRound > 0)
            sleep(1);
        time_t tCur = time(nullptr);
        struct tm tmCur;
        localtime_r(&tCur, &tmCur);
        char szCur[kTextBufBytes] = {0};
        strftime(szCur, sizeof(szCur), "%Y%m%d%H%M%S", &tmCur);
        *psName = std::string("content.txt") + szCur;
        if (pathExists(sContentDir + "/" + *psName))
            continue;
        const std::string sPath = sContentDir + "/" + *psName;
        cFdGuard tFd(open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (tFd.get() >= 0)
            return std::nullopt;
        if (errno != EEXIST) {
            RUNLOG("cannot create the answer file %s: %s\n", outsideText(sPath).c_str(), strerror(errno));
            return eRunOutcome::kNoAnswerName;
        }
    }
    RUNLOG("no free answer file name in %s\n", outsideText(sContentDir).c_str());
    return eRunOutcome::kNoAnswerName;
}

// The previous run's outcome, for the check request: true with *ptLast when there is one. A
// record that cannot be read costs one report, nothing else.
bool readLastRecord(const RunState& t, LastOutcome* ptLast)
{
    const std::string sPath = groupRecordPath(t.sContentDir, t.szProduct, kLastRecordSuffix);
    const eLastRead eRead = readLastOutcome(sPath, ptLast);
    if (eRead == kLastUnreadable)
        RUNLOG("cannot read the last run's outcome from %s (%s); this check request does not report it\n",
               outsideText(sPath).c_str(), strerror(errno));
    return eRead == kLastFound;
}

// The check request's URL, cut to kTextBufBytes - 1 bytes.
std::string formatCheckUrl(const RunState& t, bool bLastFound, const LastOutcome& tLast)
{
    const RunSettings& tSettings = currentRunSettings();
    // The key travels in this URL: a vendor's build names https, so that it travels encrypted.
    const bool bHttps = tSettings.sUpdateScheme == "https";
    std::string sHost = tSettings.sUpdateHost;
    if (tSettings.iUpdatePort != (bHttps ? 443 : 80))
        sHost += ":" + std::to_string(tSettings.iUpdatePort);
    char szUrl[kTextBufBytes] = {0};
    snprintf(szUrl, sizeof(szUrl),
             "%s://%s/pages/check/updateini.aspx?licensekey=%s&orgkey=%s&version=%s&ip=%s&osversion=%s%s",
             bHttps ? "https" : "http", sHost.c_str(), escapeQueryValue(t.sLicenseKey).c_str(),
             escapeQueryValue(t.tIdent.sOrgKey).c_str(), escapeQueryValue(t.sVersion).c_str(),
             escapeQueryValue(t.tIdent.sIp).c_str(), escapeQueryValue(t.tIdent.sOsVersion).c_str(),
             lastOutcomeQuery(bLastFound, tLast).c_str());
    RUNLOG("szUrl=\n%s\n\n", outsideText(maskLicenseKey(szUrl)).c_str());
    return szUrl;
}

// Reads at most the first iMax bytes of a file: a hostile host cannot fill the memory.
int readFileHead(const std::string& sPath, char* pchBuf, int iMax)
{
    cFdGuard tFd(open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (tFd.get() < 0)
        return -1;
    return static_cast<int>(readFull(tFd.get(), pchBuf, static_cast<size_t>(iMax)));
}

// Makes the content directory and asks the update host; the answer's first bytes end up in
// t.szRes. An outcome when the run ends here.
std::optional<eRunOutcome> fetchAnswer(RunState& t)
{
    if (!pathExists(t.sContentDir) && !makeDirs(t.sContentDir)) {
        RUNLOG("cannot create the content directory %s: %s\n", outsideText(t.sContentDir).c_str(),
               strerror(errno));
        return eRunOutcome::kContentDirFailed;
    }
    std::string sContentName;
    if (std::optional<eRunOutcome> eEnd = createAnswerFile(t.sContentDir, &sContentName))
        return eEnd;
    LastOutcome tLast;
    const bool bLastFound = readLastRecord(t, &tLast);
    const std::string sUrl = formatCheckUrl(t, bLastFound, tLast);

    const int iGot = downloadFileWithin(sUrl.c_str(), sContentName.c_str(), t.sContentDir.c_str(), kAnswerMaxBytes);
    const std::string sAnswer = t.sContentDir + "/" + sContentName;
    memset(t.szRes, 0, sizeof(t.szRes));
    const int iRead = iGot == 0 ? readFileHead(sAnswer, t.szRes, kAnswerBufBytes - 1) : -1;
    unlink(sAnswer.c_str());
    if (iGot == kDownloadTooLarge) {
        RUNLOG("the answer is larger than %d bytes\n", kAnswerMaxBytes);
        return eRunOutcome::kAnswerTooLarge;
    }
    if (iRead < 0) {
        RUNLOG("%s\n", "read content error!");
        return eRunOutcome::kNoAnswer;
    }
    t.iAnswerBytes = iRead;
    RUNLOG("szRes=<\n%s\n>\n\n", outsideText(t.szRes).c_str());
    return std::nullopt;
}

// ---- manifest -------------------------------------------------------------------------------

// The run's outcome when the manifest offers nothing the run may act on.
std::optional<eRunOutcome> manifestOutcome(eManifestRead eRead)
{
    switch (eRead) {
    case eManifestRead::kOffers: return std::nullopt;
    case eManifestRead::kNoOffer: return eRunOutcome::kNoUpdate;
    case eManifestRead::kNotManifest: return eRunOutcome::kNotManifest;
    case eManifestRead::kUnsigned: return eRunOutcome::kManifestUnsigned;
    case eManifestRead::kMalformed: return eRunOutcome::kManifestMalformed;
    case eManifestRead::kUnknownKey: return eRunOutcome::kManifestUnknownKey;
    case eManifestRead::kBadSignature: return eRunOutcome::kManifestBadSignature;
    case eManifestRead::kOtherProduct: return eRunOutcome::kManifestOtherProduct;
    case eManifestRead::kExpired: return eRunOutcome::kManifestExpired;
    case eManifestRead::kOlder: return eRunOutcome::kManifestOlder;
    case eManifestRead::kFloorUnreadable: return eRunOutcome::kSignedRecordUnreadable;
    case eManifestRead::kVersionUnsafe: return eRunOutcome::kOfferedVersionUnsafe;
    case eManifestRead::kUrlUnsafe: return eRunOutcome::kPackageUrlUnsafe;
    }
    return eRunOutcome::kNotManifest;  // no other value is ever returned
}

// Reads the manifest in the answer (runmanifest.h); the run goes on only with an offer.
std::optional<eRunOutcome> readOffer(RunState& t)
{
    ManifestSource tSource;
    tSource.pchAnswer = t.szRes;
    tSource.iAnswerBytes = t.iAnswerBytes;
    tSource.sGroup = t.szProduct;
    tSource.sContentDir = t.sContentDir;
    tSource.sSigningKeys = currentRunSettings().sSigningKeys;
    tSource.llNow = time(nullptr);
    if (std::optional<eRunOutcome> eEnd = manifestOutcome(readManifest(tSource, &t.tManifest)))
        return eEnd;
    t.sOffer = t.tManifest.tFields.sNewVer;
    return std::nullopt;
}

// A static site offers every host the same manifest: the installed version is not installed
// again. A host that must reinstall is offered a new version name.
std::optional<eRunOutcome> checkAlreadyInstalled(const RunState& t)
{
    if (t.tManifest.tFields.sNewVer != t.sVersion)
        return std::nullopt;
    RUNLOG("the offered version %s is the installed one: nothing to install\n",
           outsideText(t.tManifest.tFields.sNewVer).c_str());
    return eRunOutcome::kAlreadyInstalled;
}

// ---- phase ------------------------------------------------------------------------------------

// Whether this host takes the offered version now. A manifest without Phase0 offers it to
// every host, and then nothing is logged. An outcome when the run ends here.
std::optional<eRunOutcome> checkPhase(const RunState& t)
{
    bool bFound = false;
    std::string sValue;
    if (!phaseValue(t.tManifest, &bFound, &sValue))
        return eRunOutcome::kPhaseInvalid;
    if (!bFound)
        return std::nullopt;
    int iPercent = 0;
    if (!parsePhasePercent(sValue, &iPercent)) {
        RUNLOG("the manifest's Phase0 value <%s> is not a whole number from 0 to 100; nothing is installed\n",
               outsideText(sValue).c_str());
        return eRunOutcome::kPhaseInvalid;
    }
    const std::string sVer = outsideText(t.tManifest.tFields.sNewVer);
    if (t.ePhased == ePhasedUpdates::kAlways) {
        RUNLOG("the update to %s is phased at %d %%; PhasedUpdates is always: taken now\n", sVer.c_str(), iPercent);
        return std::nullopt;
    }
    if (t.ePhased == ePhasedUpdates::kNever) {
        const bool bFull = iPercent == kPhaseFull;
        RUNLOG("the update to %s is phased at %d %%; PhasedUpdates is never: %s\n", sVer.c_str(), iPercent,
               bFull ? "taken, it is offered to every host" : "not yet");
        return bFull ? std::nullopt : std::optional<eRunOutcome>(eRunOutcome::kPhaseNotFull);
    }
    const unsigned uPlace = phasePlace(t.tIdent.sOrgKey, t.tManifest.tFields.sNewVer);
    const bool bIn = placeInPhase(uPlace, iPercent);
    RUNLOG("the update to %s is phased at %d %%; this host's place is %s %%: %s\n", sVer.c_str(), iPercent,
           placePercentText(uPlace).c_str(), bIn ? "in the phase" : "not yet");
    return bIn ? std::nullopt : std::optional<eRunOutcome>(eRunOutcome::kPhaseNotYet);
}

// ---- package ----------------------------------------------------------------------------------

// Names the package directory, refusing names the file system would refuse or cut.
std::optional<eRunOutcome> choosePackageDir(RunState& t)
{
    const std::string sName = t.sVersion + "-" + t.tManifest.tFields.sNewVer;
    t.sPackageDir = t.sContentDir + "/" + sName;
    const size_t uPathLen = t.sPackageDir.size() + 1 + strlen(kPackageName);
    if (sName.size() > kNameMaxBytes || uPathLen > kPathMaxBytes) {
        RUNLOG("the package directory name is too long (%zu bytes in the name, at most %zu; %zu in the "
               "package path, at most %zu); nothing is installed\n",
               sName.size(), kNameMaxBytes, uPathLen, kPathMaxBytes);
        return eRunOutcome::kPackagePathTooLong;
    }
    return std::nullopt;
}

// Keeps a package whose digest is wrong for inspection, one at a time, outside the package
// directory, so that the next run fetches it afresh.
void keepMismatch(const RunState& t)
{
    const std::string sKept = t.sContentDir + "/" + kPackageName + ".mismatch";
    if (rename((t.sPackageDir + "/" + kPackageName).c_str(), sKept.c_str()) == 0)
        RUNLOG("the package is kept as %s\n", outsideText(sKept).c_str());
    unlink(resumeRecordPath(t.sPackageDir).c_str());
}

// The digests computed while the package arrived, against the manifest's. An outcome when the
// run ends here.
std::optional<eRunOutcome> checkDigests(RunState& t, cPackageDigests& tDigests)
{
    const std::string sRes = tDigests.md5();
    RUNLOG("real md5=%s\n", sRes.c_str());
    if (!md5Matches(t.tManifest, sRes)) {
        keepMismatch(t);
        RUNLOG("the package's digest differs from the manifest's; nothing is installed\n");
        return eRunOutcome::kDigestMismatch;
    }
    const std::string sSha = tDigests.sha256();
    if (!sSha.empty())
        RUNLOG("real sha256=%s\n", sSha.c_str());
    if (!sha256Matches(t.tManifest, sSha)) {
        keepMismatch(t);
        RUNLOG("the package's SHA-256 differs from the manifest's SHA0; nothing is installed\n");
        return eRunOutcome::kSha256Mismatch;
    }
    return std::nullopt;
}

// Continues the partial package an earlier run fetched for this same manifest, or empties the
// package directory, and records what it is being fetched for.
std::optional<eRunOutcome> preparePackageDir(RunState& t, cPackageDigests& tDigests)
{
    const std::string sPackage = t.sPackageDir + "/" + kPackageName;
    const std::string sRecordPath = resumeRecordPath(t.sPackageDir);
    const RunManifest& m = t.tManifest;
    const std::string sRecord =
        resumeRecordText(m.tFields.sURL, m.tFields.sMD5, m.bSigned ? m.tSigned.sSha256 : "",
                         m.bSigned ? std::to_string(m.tSigned.ullSize) : "");
    struct stat st;
    if (canResume(t.sPackageDir, kPackageName, sRecord) && tDigests.feedFile(sPackage)) {
        RUNLOG("continuing the package an earlier run fetched for this manifest (%lld bytes)\n",
               lstat(sPackage.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL);
    } else {
        removeTree(t.sPackageDir);
        removeTree(sRecordPath);
    }
    if (!makeDirs(t.sPackageDir)) {
        RUNLOG("cannot create the package directory %s: %s\n", outsideText(t.sPackageDir).c_str(),
               strerror(errno));
        return eRunOutcome::kPackageDirFailed;
    }
    // Without the record the next run starts afresh: slower, never wrong.
    if (!writeResumeRecord(t.sPackageDir, sRecord))
        RUNLOG("cannot write %s (%s); a cut download will start afresh\n", outsideText(sRecordPath).c_str(),
               strerror(errno));
    return std::nullopt;
}

// Downloads the package, continuing a partial one, and checks its digests. An outcome when
// the run ends here.
std::optional<eRunOutcome> downloadPackage(RunState& t)
{
    RUNLOG("%s\n", "start to download\n");
    if (std::optional<eRunOutcome> eEnd = choosePackageDir(t))
        return eEnd;
    cPackageDigests tDigests(wantsSha256(t.tManifest));
    if (std::optional<eRunOutcome> eEnd = preparePackageDir(t, tDigests))
        return eEnd;
    // A signed size is the package's whole size: no answer can stretch the download past it.
    const RunManifest& m = t.tManifest;
    const int iGot = m.bSigned ? downloadFileExact(m.tFields.sURL.c_str(), kPackageName, t.sPackageDir.c_str(),
                                                   m.tSigned.ullSize, &tDigests)
                               : downloadFileWithin(m.tFields.sURL.c_str(), kPackageName, t.sPackageDir.c_str(),
                                                    currentRunSettings().ullMaxDownload, &tDigests);
    if (iGot != 0) {
        RUNLOG("the package could not be downloaded; nothing is installed\n");
        return eRunOutcome::kPackageNotDownloaded;
    }
    if (std::optional<eRunOutcome> eEnd = checkDigests(t, tDigests))
        return eEnd;
    // The package is whole and checked: what the directory holds from now on is the install's.
    unlink(resumeRecordPath(t.sPackageDir).c_str());
    return std::nullopt;
}

// Runs the installation command within its time limit and logs how it ended.
eRunOutcome runInstallCommand(RunState& t)
{
    const RunSettings& tSettings = currentRunSettings();
    const std::string sShown = std::string("bash -c ") + shellQuote(kInstallScript) + " bash " +
                               shellQuote(t.sPackageDir) + " " + kPackageName;
    RUNLOG("szExeCmd=%s\n\n", outsideText(sShown).c_str());
    char szRes[kCommandOutputBytes];
    ExecLimits tLimits;
    tLimits.iTimeoutSec = tSettings.iInstallTimeout;
    tLimits.iGraceSec = tSettings.iInstallGrace;
    ExecOutcome tOutcome;
    exeArgvBounded({"bash", "-c", kInstallScript, "bash", t.sPackageDir, kPackageName}, tLimits, szRes,
                   sizeof(szRes), &tOutcome);
    RUNLOG("szRes=%s\n\n", outsideText(szRes).c_str());

    if (!tOutcome.bStarted) {
        RUNLOG("the installation command could not be started\n");
        return eRunOutcome::kInstallFailed;
    }
    if (tOutcome.bTimedOut) {
        RUNLOG("the installation command ran past its limit of %d s; its process group and what it left "
               "behind were stopped (TERM, then KILL after %d s)\n", tLimits.iTimeoutSec, tLimits.iGraceSec);
        return eRunOutcome::kInstallTimedOut;
    }
    if (tOutcome.iSignal != 0) {
        RUNLOG("the installation command was killed by signal %d\n", tOutcome.iSignal);
        return eRunOutcome::kInstallKilled;
    }
    RUNLOG("the installation command exited with status %d\n", tOutcome.iExitStatus);
    return tOutcome.iExitStatus == 0 ? eRunOutcome::kInstalled : eRunOutcome::kInstallFailed;
}

// Installs the package and records the new version only when the installation succeeded.
eRunOutcome installPackage(RunState& t)
{
    eRunOutcome eInstall = runInstallCommand(t);
    if (eInstall != eRunOutcome::kInstalled)
        return eInstall;
    int iRet = setWriteToTeaFile(t.szCenterConfFile, t.szProduct, "InstallVersion", t.tManifest.tFields.sNewVer);
    if (iRet < 0) {
        RUNLOG("the new version could not be recorded (setWriteToTeaFile returned %d)\n", iRet);
        return eRunOutcome::kWriteBackFailed;
    }
    return t.tManifest.bFloorUnrecorded ? eRunOutcome::kSignedRecordFailed : eRunOutcome::kInstalled;
}

// Every stage in order; the outcome of the first that ends the run, or of the last.
eRunOutcome runStages(RunState& t, const char* pchGroup)
{
    if (std::optional<eRunOutcome> eEnd = loadConfiguration(t))
        return *eEnd;
    setenv("LANGUAGE", "en_US:en", 1);
    copyCut(t.szProduct, sizeof(t.szProduct), pchGroup);
    decipherConfiguration(t);
    if (std::optional<eRunOutcome> eEnd = readSettings(t))
        return *eEnd;
    t.sContentDir = contentDirPath(t.sInstallDir);
    if (std::optional<eRunOutcome> eEnd = readPhasedUpdates(t))
        return *eEnd;

    gatherHostIdentity(currentRunSettings().sIssueFile.c_str(), &t.tIdent);
    if (!currentRunSettings().sHardInfoOverride.empty())
        setHostHardInfo(currentRunSettings().sHardInfoOverride, &t.tIdent);

    if (std::optional<eRunOutcome> eEnd = fetchAnswer(t))
        return *eEnd;
    if (std::optional<eRunOutcome> eEnd = readOffer(t))
        return *eEnd;
    if (std::optional<eRunOutcome> eEnd = checkAlreadyInstalled(t))
        return *eEnd;
    if (std::optional<eRunOutcome> eEnd = checkPhase(t))
        return *eEnd;
    if (std::optional<eRunOutcome> eEnd = downloadPackage(t))
        return *eEnd;
    return installPackage(t);
}

// Keeps how this run ended for the next check request. An offer the run could not trust
// (statuses 4 and 8) is never repeated to the update host.
void keepLastOutcome(const RunState& t, eRunOutcome eOutcome)
{
    if (t.sContentDir.empty())
        return;
    LastOutcome tLast;
    tLast.iStatus = runOutcomeInfo(eOutcome).iStatus;
    if (tLast.iStatus != 4 && tLast.iStatus != 8)
        tLast.sOffer = t.sOffer;
    const std::string sPath = groupRecordPath(t.sContentDir, t.szProduct, kLastRecordSuffix);
    // A content directory that cannot be made is that run's own outcome, logged already.
    if (!pathExists(t.sContentDir) && !makeDirs(t.sContentDir))
        return;
    if (writeLastOutcome(sPath, tLast))
        return;
    RUNLOG("cannot keep this run's outcome in %s (%s); the next check request does not report it\n",
           outsideText(sPath).c_str(), strerror(errno));
}

// Takes the lock and runs the stages; the outcome of the run.
eRunOutcome lockedRun(const char* pchGroup)
{
    const RunSettings& tSettings = currentRunSettings();
    cRunLock tLock;
    switch (tLock.tryLock(tSettings.sLockFile.c_str())) {
    case cRunLock::kBusy:
        RUNLOG("another update run holds %s; this run ends\n", tSettings.sLockFile.c_str());
        return eRunOutcome::kLockBusy;
    case cRunLock::kNoFile:
        RUNLOG("cannot open the lock file %s (%s); going on without it\n", tSettings.sLockFile.c_str(),
               strerror(errno));
        break;
    case cRunLock::kLocked:
        break;
    }
    std::unique_ptr<RunState> pState(new RunState);
    const eRunOutcome eOutcome = runStages(*pState, pchGroup);
    keepLastOutcome(*pState, eOutcome);
    return eOutcome;
}
}  // namespace

int runUpdate(int argc, char** argv, const RunSettings& tSettings)
{
    setRunSettings(tSettings);
    runLogBeginRun();
    setLogSecret("");
    eRunOutcome eOutcome = eRunOutcome::kUsage;
    std::string sGroup;
    if (argc != 2) {
        RUNLOG("argc = %d\n\n", argc);
    } else {
        sGroup = argv[1];
        RUNLOG("%s%s\n", kRunStartPrefix, outsideText(sGroup).c_str());
        eOutcome = lockedRun(argv[1]);
    }
    RUNLOG("%s", runEndedLine(eOutcome, outsideText(sGroup)).c_str());
    const std::string sErr = runStderrLine(eOutcome, outsideText(sGroup), tSettings.sLogFile);
    if (!sErr.empty())
        fputs(sErr.c_str(), stderr);
    setLogSecret("");
    return runOutcomeInfo(eOutcome).iStatus;
}
