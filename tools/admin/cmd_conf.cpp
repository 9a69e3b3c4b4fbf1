// rovozizi-admin conf: create, read and edit the encrypted configuration.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "admin.h"
#include "build_settings.h"
#include "confrw.h"
#include "runkeys.h"
#include "runlock.h"

const char kAdminConfUsage[] =
    "  rovozizi-admin conf [-f FILE] [-l LOCK] show                 print the deciphered configuration\n"
    "  rovozizi-admin conf [-f FILE] [-l LOCK] encrypt [PLAIN|-]    write FILE enciphered from a plain text\n"
    "  rovozizi-admin conf [-f FILE] [-l LOCK] get GROUP KEY        print KEY of GROUP as the update run reads it\n"
    "  rovozizi-admin conf [-f FILE] [-l LOCK] set GROUP KEY VALUE  change the value of a key that exists\n"
    "  rovozizi-admin conf [-f FILE] [-l LOCK] check GROUP          tell whether the update run finds its settings\n"
    "      FILE: the encrypted configuration, LOCK: the lock shared with update runs\n"
    "      (defaults: the build's, shown by 'rovozizi-admin conf -h')\n";

namespace {

struct ConfOptions {
    std::string sFile = ROVOZIZI_CONF_FILE;
    std::string sLock = ROVOZIZI_LOCK_FILE;
    std::vector<std::string> vsArgs;  // the subcommand and its operands
};

// A deciphered text holds only printable bytes and line structure; the wrong key gives
// control bytes almost at once.
bool looksLikeText(const std::string& sText)
{
    for (unsigned char c : sText)
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F)
            return false;
    return true;
}

int loadConf(const std::string& sFile, std::string* psText)
{
    struct stat st;
    if (stat(sFile.c_str(), &st) != 0)
        return adminError(sFile + ": " + (errno == ENOENT ? "does not exist" : strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return adminError(sFile + ": not a regular file");
    if (st.st_size > kConfFileMaxBytes)
        return adminError(sFile + ": " + std::to_string(st.st_size) +
                          " bytes, over the 128000 bytes an update run reads");
    int iRet = readTeaConfFile(sFile.c_str(), psText);
    if (iRet == -1)
        return adminError(sFile + ": cannot be read: " + strerror(errno));
    if (iRet != 0)
        return adminError(sFile + ": changed or cut while being read");
    if (!looksLikeText(*psText))
        return adminError(sFile + ": does not decipher into text (enciphered with another key, "
                          "or not an encrypted configuration)");
    return kAdminOk;
}

// Takes the run lock for an edit. false (with the error printed) when a run holds it.
bool lockForEdit(cRunLock& tLock, const std::string& sLock)
{
    cRunLock::Result eRes = tLock.tryLock(sLock.c_str());
    if (eRes == cRunLock::kBusy) {
        adminError(sLock + ": an update run or another edit holds the lock; try again later");
        return false;
    }
    if (eRes == cRunLock::kNoFile)
        fprintf(stderr, "rovozizi-admin: warning: %s: cannot open the lock (%s); going on without it\n",
                sLock.c_str(), strerror(errno));
    return true;
}

int writeResultError(const std::string& sFile, int iRet)
{
    switch (iRet) {
    case -1: return adminError(sFile + ": missing or cannot be read");
    case -2: return adminError(sFile + ": over the 128000 bytes an update run reads");
    case -3: return adminError(sFile + ": changed or cut while being read");
    case -5: return adminError(sFile + ": the text would be over the 100000 bytes that can be stored");
    case -6: return adminError(sFile + ".new: cannot be created: " + strerror(errno));
    case -7: return adminError(sFile + ": cannot be replaced (" + strerror(errno) + "); the old file is unchanged");
    default: return adminError(sFile + ": write-back failed with code " + std::to_string(iRet));
    }
}

int confShow(const ConfOptions& tOpt)
{
    if (tOpt.vsArgs.size() != 1)
        return adminUsageError("conf show takes no operand");
    std::string sText;
    if (int iRet = loadConf(tOpt.sFile, &sText))
        return iRet;
    fwrite(sText.data(), 1, sText.size(), stdout);
    return kAdminOk;
}

int confEncrypt(const ConfOptions& tOpt)
{
    if (tOpt.vsArgs.size() > 2)
        return adminUsageError("conf encrypt takes at most one operand");
    const std::string sInput = tOpt.vsArgs.size() == 2 ? tOpt.vsArgs[1] : "-";
    std::string sText, sError;
    if (!readInputBytes(sInput, &sText, &sError))
        return adminError((sInput == "-" ? std::string("standard input") : sInput) + ": " + sError);
    if (sText.find('\0') != std::string::npos)
        return adminError(sInput + ": holds a NUL byte; an update run stops reading there");
    if (sText.size() > static_cast<size_t>(kConfCipherMaxBytes))
        return adminError(sInput + ": " + std::to_string(sText.size()) +
                          " bytes, over the 100000 bytes that can be stored");
    cRunLock tLock;
    if (!lockForEdit(tLock, tOpt.sLock))
        return kAdminFail;
    int iRet = writeTeaConfFile(tOpt.sFile.c_str(), sText);
    return iRet == 0 ? kAdminOk : writeResultError(tOpt.sFile, iRet);
}

int confGet(const ConfOptions& tOpt)
{
    if (tOpt.vsArgs.size() != 3)
        return adminUsageError("conf get takes GROUP KEY");
    std::string sText, sValue;
    if (int iRet = loadConf(tOpt.sFile, &sText))
        return iRet;
    const std::string& sGroup = tOpt.vsArgs[1];
    const std::string& sKey = tOpt.vsArgs[2];
    int iRet = readStrConfStrFromStrNoCom(sText, sGroup.c_str(), sKey.c_str(), &sValue);
    if (iRet == -1)
        return adminError(tOpt.sFile + ": group [" + sGroup + "] not found");
    if (iRet != 0)
        return adminError(tOpt.sFile + ": key " + sKey + " not found in group [" + sGroup + "]");
    printf("%s\n", sValue.c_str());
    return kAdminOk;
}

int confSet(const ConfOptions& tOpt)
{
    if (tOpt.vsArgs.size() != 4)
        return adminUsageError("conf set takes GROUP KEY VALUE");
    const std::string& sGroup = tOpt.vsArgs[1];
    const std::string& sKey = tOpt.vsArgs[2];
    const std::string& sValue = tOpt.vsArgs[3];
    if (sValue.find_first_of("\r\n") != std::string::npos)
        return adminError("VALUE holds a line break; a value is one line");
    if (const RunConfKey* pKey = findRunConfKey(sKey.c_str()))
        if (const char* pchWhy = runKeyValueProblem(*pKey, sValue))
            return adminError(sKey + " \"" + sValue + "\" " + pchWhy + ": an update run would refuse it");
    std::string sText;
    if (int iRet = loadConf(tOpt.sFile, &sText))
        return iRet;
    // A value can change the text's structure (a "]" closing a "[" that opens the key's line,
    // a group header that holds the key): refuse what would not read back as written.
    std::string sChanged, sReadBack;
    if (setConfValue(sText, sGroup.c_str(), sKey.c_str(), sValue, &sChanged) == 0 &&
        (readRawConfStrFromStr(sChanged, sGroup.c_str(), sKey.c_str(), &sReadBack) != 0 || sReadBack != sValue))
        return adminError("VALUE \"" + sValue + "\" would not read back as written in group [" + sGroup +
                          "] (it changes the line's structure); nothing written");

    cRunLock tLock;
    if (!lockForEdit(tLock, tOpt.sLock))
        return kAdminFail;
    int iRet = setWriteToTeaFile(tOpt.sFile.c_str(), sGroup.c_str(), sKey.c_str(), sValue);
    if (iRet == -4)
        return adminError(tOpt.sFile + ": no key " + sKey + " in group [" + sGroup +
                          "] (set changes only keys that exist; add new ones with conf encrypt)");
    if (iRet != 0)
        return writeResultError(tOpt.sFile, iRet);

    // The edit goes through the comment-aware reading; the run reads plainly. Say so when
    // the two now disagree, so that the administrator is not misled.
    std::string sNewText, sRunValue;
    if (readTeaConfFile(tOpt.sFile.c_str(), &sNewText) == 0 &&
        readStrConfStrFromStrNoCom(sNewText, sGroup.c_str(), sKey.c_str(), &sRunValue) == 0 &&
        sRunValue != sValue)
        fprintf(stderr, "rovozizi-admin: warning: an update run reads %s as \"%s\", not the value just set; "
                        "see conf check %s\n", sKey.c_str(), sRunValue.c_str(), sGroup.c_str());
    return kAdminOk;
}

// Why the run's plain reading of sKey differs from the line "sKey=value", found by looking at
// where the plain reading matched.
std::string plainMatchCause(const std::string& sText, const std::string& sGroup, const std::string& sKey)
{
    const std::string sHeader = "[" + sGroup + "]";
    size_t uGroup = sText.find(sHeader);
    if (uGroup == std::string::npos)
        return "";
    if (uGroup > 0 && sText[uGroup - 1] != '\n')
        return "the first \"" + sHeader + "\" in the text stands inside a comment or a value, "
               "so the run's group starts there";
    size_t uSectionEnd = sText.find("\n[", uGroup + 1);
    size_t uKey = sText.find(sKey, uGroup);
    if (uKey == std::string::npos || uKey >= uSectionEnd)
        return "";
    size_t uLineStart = sText.rfind('\n', uKey);
    uLineStart = uLineStart == std::string::npos ? 0 : uLineStart + 1;
    const std::string sBefore = sText.substr(uLineStart, uKey - uLineStart);
    if (sBefore.find('#') != std::string::npos)
        return "the run takes the first occurrence, which is on a commented-out line";
    if (!sBefore.empty() && sBefore.back() != ' ' && sBefore.back() != '\t')
        return "the run takes the first occurrence, which is part of a longer key or a value";
    if (uKey + sKey.size() < sText.size() && sText[uKey + sKey.size()] != '=')
        return "a blank stands between the key and \"=\"; the run needs \"" + sKey + "=value\"";
    return "";
}

// Reports what the run reads for one key of sGroup; false when the run would stop there.
bool checkRunKey(const std::string& sText, const std::string& sGroup, const RunConfKey& tKey)
{
    const char* pchKey = tKey.pchName;
    const bool bSecret = tKey.eRule == eRunKeyRule::kSecret;
    std::string sRun, sAware;
    int iPlain = readStrConfStrFromStrNoCom(sText, sGroup.c_str(), pchKey, &sRun);
    bool bAware = readRawConfStrFromStr(sText, sGroup.c_str(), pchKey, &sAware) == 0;
    if (iPlain == -1) {
        printf("%s: the run fails: group [%s] not found\n", pchKey, sGroup.c_str());
        return false;
    }
    if (iPlain != 0) {
        printf("%s: the run fails: key not found in group [%s]\n", pchKey, sGroup.c_str());
        std::string sCause = plainMatchCause(sText, sGroup, pchKey);
        if (bAware && !sCause.empty())
            printf("  cause: %s\n", sCause.c_str());
        return false;
    }
    if (bSecret)
        printf("%s: found (%zu characters, not shown)\n", pchKey, sRun.size());
    else
        printf("%s: the run reads \"%s\"\n", pchKey, sRun.c_str());

    if (!bAware || sAware != sRun) {
        std::string sCause = plainMatchCause(sText, sGroup, pchKey);
        if (bAware && !bSecret)
            printf("  warning: the line %s=... in [%s] holds \"%s\", which the run does not read\n",
                   pchKey, sGroup.c_str(), sAware.c_str());
        else if (bAware)
            printf("  warning: the line %s=... in [%s] is not what the run reads\n", pchKey, sGroup.c_str());
        else
            printf("  warning: no line %s=... stands in [%s] outside comments; the run reads "
                   "another occurrence\n", pchKey, sGroup.c_str());
        if (!sCause.empty())
            printf("  cause: %s\n", sCause.c_str());
    }
    if (const char* pchWhy = runKeyValueProblem(tKey, sRun)) {
        printf("  the run fails: %s %s\n", tKey.eRule == eRunKeyRule::kSafeVersion ? "the version" : pchKey,
               pchWhy);
        return false;
    }
    return true;
}

int confCheck(const ConfOptions& tOpt)
{
    if (tOpt.vsArgs.size() != 2)
        return adminUsageError("conf check takes GROUP");
    std::string sText;
    if (int iRet = loadConf(tOpt.sFile, &sText))
        return iRet;
    bool bRunFails = false;
    for (const RunConfKey& tKey : kRunConfKeys)
        if (!checkRunKey(sText, tOpt.vsArgs[1], tKey))
            bRunFails = true;
    printf(bRunFails ? "the update run would stop at its settings\n"
                     : "the update run finds all its settings\n");
    return bRunFails ? kAdminFail : kAdminOk;
}
}  // namespace

int adminConf(int argc, char** argv)
{
    ConfOptions tOpt;
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        if (isHelpFlag(argv[i])) {
            printf("usage:\n%s      default FILE: %s\n      default LOCK: %s\n", kAdminConfUsage,
                   ROVOZIZI_CONF_FILE, ROVOZIZI_LOCK_FILE);
            return kAdminOk;
        }
        if ((sArg == "-f" || sArg == "-l") && tOpt.vsArgs.empty()) {
            if (i + 1 >= argc)
                return adminUsageError(sArg + " needs a file");
            (sArg == "-f" ? tOpt.sFile : tOpt.sLock) = argv[++i];
            continue;
        }
        tOpt.vsArgs.push_back(sArg);
    }
    if (tOpt.vsArgs.empty())
        return adminUsageError("conf needs a subcommand");
    const std::string& sCmd = tOpt.vsArgs[0];
    if (sCmd == "show")
        return confShow(tOpt);
    if (sCmd == "encrypt")
        return confEncrypt(tOpt);
    if (sCmd == "get")
        return confGet(tOpt);
    if (sCmd == "set")
        return confSet(tOpt);
    if (sCmd == "check")
        return confCheck(tOpt);
    return adminUsageError("unknown conf subcommand: " + sCmd);
}
