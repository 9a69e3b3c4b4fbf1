#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "admin.h"

namespace {
const AdminCommand s_aCommands[] = {
    {"conf", adminConf, kAdminConfUsage},
    {"identity", adminIdentity, kAdminIdentityUsage},
    {"publish", adminPublish, kAdminPublishUsage},
    {"manifest", adminManifest, kAdminManifestUsage},
    {"md5", adminMd5, kAdminMd5Usage},
    {"fetch", adminFetch, kAdminFetchUsage},
};
}  // namespace

void printAdminUsage()
{
    fputs("usage: rovozizi-admin GROUP ...\n", stdout);
    for (const auto& tCmd : s_aCommands)
        fputs(tCmd.pchUsage, stdout);
}

int adminError(const std::string& sMessage)
{
    fprintf(stderr, "rovozizi-admin: %s\n", sMessage.c_str());
    return kAdminFail;
}

int adminUsageError(const std::string& sMessage)
{
    fprintf(stderr, "rovozizi-admin: %s\nusage: rovozizi-admin GROUP ...\n", sMessage.c_str());
    for (const auto& tCmd : s_aCommands)
        fputs(tCmd.pchUsage, stderr);
    return kAdminUsage;
}

bool isHelpFlag(const char* pchArg)
{
    return strcmp(pchArg, "-h") == 0 || strcmp(pchArg, "--help") == 0;
}

bool readInputBytes(const std::string& sPath, std::string* psData, std::string* psError)
{
    int iFd = sPath == "-" ? STDIN_FILENO : open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        *psError = strerror(errno);
        return false;
    }
    psData->clear();
    char aBuf[65536];
    bool bOk = true;
    for (;;) {
        ssize_t iRead = read(iFd, aBuf, sizeof(aBuf));
        if (iRead < 0 && errno == EINTR)
            continue;
        if (iRead < 0) {
            *psError = strerror(errno);
            bOk = false;
            break;
        }
        if (iRead == 0)
            break;
        psData->append(aBuf, static_cast<size_t>(iRead));
    }
    if (iFd != STDIN_FILENO)
        close(iFd);
    return bOk;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return adminUsageError("no command given");
    if (isHelpFlag(argv[1])) {
        printAdminUsage();
        return kAdminOk;
    }
    for (const auto& tCmd : s_aCommands)
        if (strcmp(argv[1], tCmd.pchName) == 0)
            return tCmd.pfRun(argc - 1, argv + 1);
    return adminUsageError(std::string("unknown command: ") + argv[1]);
}
