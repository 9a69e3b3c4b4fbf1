#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "admin.h"
#include "build_settings.h"

namespace {
const AdminCommand s_aCommands[] = {
    {"conf", adminConf, kAdminConfUsage},
    {"identity", adminIdentity, kAdminIdentityUsage},
    {"publish", adminPublish, kAdminPublishUsage},
    {"manifest", adminManifest, kAdminManifestUsage},
    {"md5", adminMd5, kAdminMd5Usage},
    {"sha256", adminSha256, kAdminSha256Usage},
    {"keygen", adminKeygen, kAdminKeygenUsage},
    {"fetch", adminFetch, kAdminFetchUsage},
    {"status", adminStatus, kAdminStatusUsage},
    {"rollout", adminRollout, kAdminRolloutUsage},
    {"fleet", adminFleet, kAdminFleetUsage},
};

// "COMMAND --help" and "COMMAND SUBCOMMAND --help" print that command's usage.
bool asksCommandHelp(int argc, char** argv)
{
    if (argc > 2 && isHelpFlag(argv[2]))
        return true;
    return argc > 3 && argv[2][0] != '-' && isHelpFlag(argv[3]);
}
}  // namespace

void printAdminUsage()
{
    fputs("usage: rovozizi-admin COMMAND ...\n", stdout);
    for (const auto& tCmd : s_aCommands)
        fputs(tCmd.pchUsage, stdout);
    fputs("  rovozizi-admin --version                   print the version\n"
          "  rovozizi-admin [COMMAND] --help            print this, or one command's usage\n",
          stdout);
}

int adminError(const std::string& sMessage)
{
    fprintf(stderr, "rovozizi-admin: %s\n", sMessage.c_str());
    return kAdminFail;
}

int adminUsageError(const std::string& sMessage)
{
    fprintf(stderr, "rovozizi-admin: %s (see rovozizi-admin --help)\n", sMessage.c_str());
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
    if (strcmp(argv[1], "--version") == 0) {
        printf("rovozizi-admin %s\n", ROVOZIZI_VERSION);
        return kAdminOk;
    }
    for (const auto& tCmd : s_aCommands) {
        if (strcmp(argv[1], tCmd.pchName) != 0)
            continue;
        // conf prints its built-in paths with its usage, so it answers --help itself.
        if (asksCommandHelp(argc, argv) && tCmd.pfRun != adminConf) {
            printf("usage:\n%s", tCmd.pchUsage);
            return kAdminOk;
        }
        return tCmd.pfRun(argc - 1, argv + 1);
    }
    return adminUsageError(std::string("unknown command: ") + argv[1]);
}
