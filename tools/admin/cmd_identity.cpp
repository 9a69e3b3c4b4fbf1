// rovozizi-admin identity: what this host sends in a check request.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "admin.h"
#include "build_settings.h"
#include "hostident.h"

const char kAdminIdentityUsage[] =
    "  rovozizi-admin identity [--issue FILE]     print the host identity a check request carries\n";

namespace {
// Says why getDiskId gave no identifier, by retracing its steps.
std::string whyNoDiskId()
{
    std::string sDevice;
    if (findRootDiskDevice("/etc/mtab", &sDevice) != 0)
        return "/etc/mtab cannot be read or has no line for \"/\"";
    int iFd = open(sDevice.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0)
        return sDevice + " cannot be opened (" + strerror(errno) + ")";
    close(iFd);
    return sDevice + " does not answer the ATA identity query";
}
}  // namespace

int adminIdentity(int argc, char** argv)
{
    std::string sIssue = ROVOZIZI_ISSUE_FILE;
    for (int i = 1; i < argc; ++i) {
        if (isHelpFlag(argv[i])) {
            fputs(kAdminIdentityUsage, stdout);
            return kAdminOk;
        }
        if (strcmp(argv[i], "--issue") == 0 && i + 1 < argc)
            sIssue = argv[++i];
        else
            return adminUsageError(std::string("identity: unexpected argument ") + argv[i]);
    }

    HostIdentity tIdent;
    gatherHostIdentity(sIssue.c_str(), &tIdent);
    printf("interfaces (in the order the host key uses):\n");
    if (tIdent.vIfInfo.empty())
        printf("  none but loopback\n");
    for (const cIfInfo& tIf : tIdent.vIfInfo)
        printf("  %-15s ip %-15s mask %-15s mac %s %s\n", tIf.sName.c_str(), tIf.sIp.c_str(),
               tIf.sMask.empty() ? "-" : tIf.sMask.c_str(), tIf.sMac.c_str(), tIf.bState ? "up" : "down");
    printf("hardware text: %s\n", tIdent.sHardInfo.c_str());
    printf("host key (orgkey): %s\n", tIdent.sOrgKey.c_str());
    printf("ip: %s\n", escapeQueryValue(tIdent.sIp).c_str());
    if (tIdent.iDiskRet == 0)
        printf("disk identifier: \"%s\" (not part of the host key)\n", tIdent.sDiskId.c_str());
    else
        printf("disk identifier: none: %s\n", whyNoDiskId().c_str());
    printf("osversion: %s (from %s)\n", escapeQueryValue(tIdent.sOsVersion).c_str(), sIssue.c_str());
    return kAdminOk;
}
