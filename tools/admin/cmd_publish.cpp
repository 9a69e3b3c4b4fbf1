// rovozizi-admin publish: turns a package directory into an update site that any static web
// server can serve.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "admin.h"
#include "cmd5.h"
#include "confrw.h"
#include "execall.h"
#include "fsops.h"
#include "versioncheck.h"

const char kAdminPublishUsage[] =
    "  rovozizi-admin publish SITE_DIR --version V --from DIR --base-url URL\n"
    "                                             pack DIR (with an executable up.sh) as version V\n"
    "                                             into SITE_DIR and point its manifest at it\n";

namespace {
// A version as one URL path segment: bytes other than unreserved ones are percent-encoded,
// so that a version with a blank or a "?" still forms a valid request line.
std::string urlSegment(const std::string& s)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string sOut;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            sOut += static_cast<char>(c);
        } else {
            sOut += '%';
            sOut += kHex[c >> 4];
            sOut += kHex[c & 15];
        }
    }
    return sOut;
}

// Writes sData to sPath through a new file renamed over it: a web server never serves half.
bool writeFileAtomically(const std::string& sPath, const std::string& sData)
{
    const std::string sTemp = sPath + ".new";
    if (writeStrToFile(sTemp.c_str(), sData) != 0)
        return false;
    return rename(sTemp.c_str(), sPath.c_str()) == 0;
}
}  // namespace

int adminPublish(int argc, char** argv)
{
    std::string sSite, sVersion, sFrom, sBaseUrl;
    bool bVersion = false;
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        if (isHelpFlag(argv[i])) {
            fputs(kAdminPublishUsage, stdout);
            return kAdminOk;
        }
        std::string* psOption = sArg == "--version" ? &sVersion : sArg == "--from" ? &sFrom
                              : sArg == "--base-url" ? &sBaseUrl : nullptr;
        if (psOption != nullptr) {
            if (i + 1 >= argc)
                return adminUsageError("publish: " + sArg + " needs a value");
            *psOption = argv[++i];
            bVersion = bVersion || psOption == &sVersion;
        } else if (sSite.empty() && (sArg.empty() || sArg[0] != '-')) {
            sSite = sArg;
        } else {
            return adminUsageError("publish: unexpected argument " + sArg);
        }
    }
    if (sSite.empty() || !bVersion || sFrom.empty() || sBaseUrl.empty())
        return adminUsageError("publish needs SITE_DIR, --version, --from and --base-url");

    if (sVersion.empty())
        return adminError("version: empty; a manifest without a version offers nothing");
    if (const char* pchWhy = unsafeVersionReason(sVersion))
        return adminError("version \"" + sVersion + "\" " + pchWhy + ": clients refuse it");
    for (unsigned char c : sBaseUrl)
        if (c == ' ' || isControlByte(c))
            return adminError("--base-url holds a blank or a control character");
    while (!sBaseUrl.empty() && sBaseUrl.back() == '/')
        sBaseUrl.pop_back();

    char* pchFrom = realpath(sFrom.c_str(), nullptr);
    if (pchFrom == nullptr)
        return adminError(sFrom + ": no such directory");
    const std::string sPackageDir = pchFrom;
    free(pchFrom);
    const std::string sScript = sPackageDir + "/up.sh";
    if (access(sScript.c_str(), F_OK) != 0)
        return adminError(sScript + ": missing; a package needs its installation script up.sh");
    if (access(sScript.c_str(), X_OK) != 0)
        return adminError(sScript + ": not executable (chmod +x)");
    if (sPackageDir == "/")
        return adminError("--from /: refusing to pack the root directory");

    const std::string sPackages = sSite + "/packages/" + sVersion;
    const std::string sPages = sSite + "/pages/check";
    if (!makeDirs(sPackages) || !makeDirs(sPages))
        return adminError(sSite + ": cannot create the site's directories");

    // One top-level directory, named as the package directory, holding up.sh.
    const size_t uSlash = sPackageDir.find_last_of('/');
    const std::string sParent = uSlash == 0 ? "/" : sPackageDir.substr(0, uSlash);
    const std::string sTop = sPackageDir.substr(uSlash + 1);
    const std::string sArchive = sPackages + "/up.tar.gz";
    char szOut[1024];
    int iTar = exeArgv({"tar", "czf", sArchive + ".new", "-C", sParent, "--", sTop}, szOut, sizeof(szOut));
    if (iTar != 0 || rename((sArchive + ".new").c_str(), sArchive.c_str()) != 0) {
        unlink((sArchive + ".new").c_str());
        return adminError("tar failed (" + std::to_string(iTar) + "): " + szOut);
    }

    cMD5 tMd5;
    const std::string sMd5 = tMd5.CalcMD5FromFile(sArchive.c_str());
    if (sMd5.empty())
        return adminError(sArchive + ": cannot be read back");
    const std::string sUrl = sBaseUrl + "/packages/" + urlSegment(sVersion) + "/up.tar.gz";
    std::string sCipher, sError;
    if (!encipherManifest(manifestText(sVersion, sUrl, sMd5), &sCipher, &sError))
        return adminError(sError + " (shorten the base URL or the version)");
    const std::string sPage = sPages + "/updateini.aspx";
    if (!writeFileAtomically(sPage, sCipher))
        return adminError(sPage + ": cannot be written");

    printf("published version %s\n  package:  %s (md5 %s)\n  url:      %s\n  manifest: %s\n",
           sVersion.c_str(), sArchive.c_str(), sMd5.c_str(), sUrl.c_str(), sPage.c_str());
    return kAdminOk;
}
