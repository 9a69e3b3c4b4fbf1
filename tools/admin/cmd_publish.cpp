// rovozizi-admin publish: turns a package directory into an update site that any static web
// server can serve.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "admin.h"
#include "cmd5.h"
#include "confrw.h"
#include "execall.h"
#include "fsops.h"
#include "hexcode.h"
#include "phasedrollout.h"
#include "sha2.h"
#include "versioncheck.h"

// Help text printed by adminPublish.
const char kAdminPublishUsage[] =
    "  rovozizi-admin publish SITE_DIR --version V --from DIR --base-url URL\n"
    "                         [--phase N] [--sign SEC --product GROUP [--expires DAYS]]\n"
    "                                             pack DIR (with an executable up.sh) as version V\n"
    "                                             into SITE_DIR and point its manifest at it;\n"
    "                                             --phase: offer it to N % of the hosts (0 to 100);\n"
    "                                             --sign: a signed manifest, valid 30 days, for\n"
    "                                             the configuration group GROUP, with Size0\n";

namespace {
struct PublishArgs {
    std::string sSite, sVersion, sFrom, sBaseUrl, sPhase;
    // bVersion records that --version appeared even with an empty value, so that case reaches
    // publishProblem's own message instead of the generic usage error; sFrom and sBaseUrl are
    // checked only by emptiness.
    bool bVersion = false, bPhase = false;
    int iPhase = -1;  // --phase, or -1: a manifest without Phase0
    // Filled by takeSignOption during parsing.
    SignOptions tSign;
};

// 0 when the arguments are complete, else the exit status (help printed, or a usage error).
int parsePublishArgs(int argc, char** argv, PublishArgs* pt, bool* pbHelp)
{
    // argv[0] is "publish", hence the start at 1; a help flag at any position stops parsing at
    // once, leaving later arguments unchecked.
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        std::string sError;
        if (isHelpFlag(argv[i])) {
            *pbHelp = true;
            return kAdminOk;
        }
        const int iTaken = takeSignOption(argc, argv, &i, &pt->tSign, &sError);
        if (iTaken < 0)
            return adminUsageError("publish: " + sError);
        if (iTaken > 0)
            continue;
        // Maps an option name to its field, or to nullptr for anything else; a repeated option
        // overwrites the earlier value.
        std::string* psOption = sArg == "--version" ? &pt->sVersion : sArg == "--from" ? &pt->sFrom
                              : sArg == "--base-url" ? &pt->sBaseUrl : sArg == "--phase" ? &pt->sPhase : nullptr;
        if (psOption != nullptr) {
            if (i + 1 >= argc)
                return adminUsageError("publish: " + sArg + " needs a value");
            *psOption = argv[++i];
            pt->bVersion = pt->bVersion || psOption == &pt->sVersion;
            pt->bPhase = pt->bPhase || psOption == &pt->sPhase;
        } else if (pt->sSite.empty() && (sArg.empty() || sArg[0] != '-')) {
            pt->sSite = sArg;
        } else {
            return adminUsageError("publish: unexpected argument " + sArg);
        }
    }
    std::string sError;
    if (!checkSignOptions(pt->tSign, eSignUse::kComposes, &sError))
        return adminUsageError("publish: " + sError);
    if (pt->sSite.empty() || !pt->bVersion || pt->sFrom.empty() || pt->sBaseUrl.empty())
        return adminUsageError("publish needs SITE_DIR, --version, --from and --base-url");
    // Parsed only when --phase was given; otherwise iPhase stays -1 and the manifest gets no phase
    // line.
    if (pt->bPhase && !parsePhasePercent(pt->sPhase, &pt->iPhase))
        return adminUsageError("publish: --phase takes a whole number from 0 to 100, not \"" + pt->sPhase + "\"");
    return kAdminOk;
}

// The checks of the version and the base URL; "" when clients would take them.
std::string publishProblem(PublishArgs& t)
{
    // t is taken by non-const reference because this check also trims the base URL.
    if (t.sVersion.empty())
        return "version: empty; a manifest without a version offers nothing";
    if (const char* pchWhy = unsafeVersionReason(t.sVersion))
        return "version \"" + t.sVersion + "\" " + pchWhy + ": clients refuse it";
    // Blanks and control characters are refused because the base URL is copied into UpdateURL0's
    // CRLF-terminated line.
    for (unsigned char c : t.sBaseUrl)
        if (c == ' ' || isControlByte(c))
            return "--base-url holds a blank or a control character";
    while (!t.sBaseUrl.empty() && t.sBaseUrl.back() == '/')
        t.sBaseUrl.pop_back();
    return "";
}

// The package directory as an absolute path with an executable up.sh; "" with *psError.
std::string packageSource(const std::string& sFrom, std::string* psError)
{
    // realpath resolves relative parts and symlinks and returns a malloc'd buffer, which is freed
    // once copied; every failure is reported as a missing directory.
    char* pchFrom = realpath(sFrom.c_str(), nullptr);
    if (pchFrom == nullptr) {
        *psError = sFrom + ": no such directory";
        return "";
    }
    const std::string sPackageDir = pchFrom;
    free(pchFrom);
    // Checks run in order: up.sh exists, up.sh is executable, and the directory is not "/", which
    // packArchive could not split into a parent and a name.
    const std::string sScript = sPackageDir + "/up.sh";
    if (access(sScript.c_str(), F_OK) != 0)
        *psError = sScript + ": missing; a package needs its installation script up.sh";
    else if (access(sScript.c_str(), X_OK) != 0)
        *psError = sScript + ": not executable (chmod +x)";
    else if (sPackageDir == "/")
        *psError = "--from /: refusing to pack the root directory";
    // Relies on *psError arriving empty, since success is judged by whether any check above filled
    // it.
    return psError->empty() ? sPackageDir : "";
}

// Packs sPackageDir as one top-level directory, named as it, into sArchive.
bool packArchive(const std::string& sPackageDir, const std::string& sArchive, std::string* psError)
{
    // Splits the absolute path at its last slash: "/srv/pkg" gives parent "/srv" and top "pkg",
    // while "/pkg" gives parent "/".
    const size_t uSlash = sPackageDir.find_last_of('/');
    const std::string sParent = uSlash == 0 ? "/" : sPackageDir.substr(0, uSlash);
    const std::string sTop = sPackageDir.substr(uSlash + 1);
    char szOut[1024];
    // tar runs from the parent, so the archive holds one top-level directory named after the
    // package; "--" keeps a name beginning with '-' from being read as an option. The output goes
    // to a ".new" file first.
    int iTar = exeArgv({"tar", "czf", sArchive + ".new", "-C", sParent, "--", sTop}, szOut, sizeof(szOut));
    // The rename replaces the served archive in one step, so a client never downloads a
    // half-written archive; on any failure the ".new" file is removed.
    if (iTar != 0 || rename((sArchive + ".new").c_str(), sArchive.c_str()) != 0) {
        unlink((sArchive + ".new").c_str());
        *psError = "tar failed (" + std::to_string(iTar) + "): " + szOut;
        return false;
    }
    return true;
}

// The manifest's plain text for the archive: signed when asked to.
bool publishedManifest(const PublishArgs& t, const ManifestOffer& tOffer, std::string* psPlain,
                       std::string* psError)
{
    // The unsigned text carries Version0, UpdateURL0, MD0 and an optional phase line; the SHA-256
    // and size from publishManifest appear only through signedManifestPlain.
    if (t.tSign.sSecFile.empty()) {
        *psPlain = manifestText(tOffer.sVersion, tOffer.sUrl, tOffer.sMd5);
        if (tOffer.iPhase >= 0)
            *psPlain = withPhaseLine(*psPlain, tOffer.iPhase);
        return true;
    }
    return signedManifestPlain(tOffer, t.tSign, psPlain, psError);
}

// Digests the archive and writes the manifest that points at it.
int publishManifest(const PublishArgs& t, const std::string& sArchive)
{
    cMD5 tMd5;
    ManifestOffer tOffer;
    tOffer.sVersion = t.sVersion;
    // Digests and size are read from the archive as written to disk, so they describe the bytes
    // the site serves.
    tOffer.sMd5 = tMd5.CalcMD5FromFile(sArchive.c_str());
    tOffer.sSha256 = sha256File(sArchive.c_str());
    struct stat st;
    if (tOffer.sMd5.empty() || tOffer.sSha256.empty() || stat(sArchive.c_str(), &st) != 0)
        return adminError(sArchive + ": cannot be read back");
    tOffer.ullSize = static_cast<std::uint64_t>(st.st_size);
    tOffer.sUrl = t.sBaseUrl + "/packages/" + percentEncode(t.sVersion, isUnreservedByte) + "/up.tar.gz";
    tOffer.iPhase = t.iPhase;
    std::string sPlain, sCipher, sError;
    if (!publishedManifest(t, tOffer, &sPlain, &sError))
        return adminError(sError);
    // Enciphering fails chiefly on the manifest's length, and the base URL and the version are the
    // lengths the operator controls.
    if (!encipherManifest(sPlain, &sCipher, &sError))
        return adminError(sError + " (shorten the base URL or the version)");
    // This is the same path that the rollout command reads and rewrites.
    const std::string sPage = t.sSite + "/pages/check/updateini.aspx";
    // Written only after the archive is in place, so the manifest never points at an archive that
    // is not yet on the site.
    if (!replaceFileDurably(sPage, sCipher))
        return adminError(sPage + ": cannot be written");
    printf("published version %s\n  package:  %s (md5 %s, sha256 %s)\n  url:      %s\n  manifest: %s%s\n",
           t.sVersion.c_str(), sArchive.c_str(), tOffer.sMd5.c_str(), tOffer.sSha256.c_str(), tOffer.sUrl.c_str(),
           sPage.c_str(), t.tSign.sSecFile.empty() ? "" : " (signed)");
    if (tOffer.iPhase >= 0)
        printf("  phase:    %d %% of the hosts (raise it with: rovozizi-admin manifest phase %s N)\n",
               tOffer.iPhase, sPage.c_str());
    return kAdminOk;
}
}  // namespace

int adminPublish(int argc, char** argv)
{
    PublishArgs t;
    bool bHelp = false;
    // A nonzero status ends the command here; help returns kAdminOk with bHelp set.
    if (int iStatus = parsePublishArgs(argc, argv, &t, &bHelp))
        return iStatus;
    if (bHelp) {
        fputs(kAdminPublishUsage, stdout);
        return kAdminOk;
    }
    // Validation runs before anything touches the site, so an early return here leaves the site as
    // it was.
    std::string sError = publishProblem(t);
    if (!sError.empty())
        return adminError(sError);
    const std::string sPackageDir = packageSource(t.sFrom, &sError);
    if (sPackageDir.empty())
        return adminError(sError);
    // A key that cannot sign stops the publication before anything is written.
    cSignifySecretKey tKeyCheck;
    // The key is only loaded to test it; tKeyCheck is not used again in this function.
    if (!t.tSign.sSecFile.empty() && !loadSecretKey(t.tSign.sSecFile, &tKeyCheck, &sError))
        return adminError(sError);

    // The version has already passed unsafeVersionReason, so it serves as a directory name;
    // publishing the same version again reuses its directory and replaces the archive.
    const std::string sPackages = t.sSite + "/packages/" + t.sVersion;
    const std::string sPages = t.sSite + "/pages/check";
    if (!makeDirs(sPackages) || !makeDirs(sPages))
        return adminError(t.sSite + ": cannot create the site's directories");
    const std::string sArchive = sPackages + "/up.tar.gz";
    // Packing must come before the manifest, because publishManifest digests the archive this step
    // leaves.
    if (!packArchive(sPackageDir, sArchive, &sError))
        return adminError(sError);
    return publishManifest(t, sArchive);
}

