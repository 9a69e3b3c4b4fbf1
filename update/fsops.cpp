#include "fsops.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

bool pathExists(const std::string& sPath)
{
    struct stat st;
    return lstat(sPath.c_str(), &st) == 0;
}

bool makeDirs(const std::string& sPath)
{
    for (size_t uPos = 1; uPos <= sPath.size(); ++uPos)
        if (uPos == sPath.size() || sPath[uPos] == '/')
            mkdir(sPath.substr(0, uPos).c_str(), 0755);
    struct stat st;
    return stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
int removeEntry(const char* pchPath, const struct stat*, int iType, struct FTW*)
{
    if (iType == FTW_DP)
        rmdir(pchPath);
    else
        unlink(pchPath);
    return 0;
}
}  // namespace

void removeTree(const std::string& sPath)
{
    struct stat st;
    if (lstat(sPath.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(sPath.c_str());
        return;
    }
    nftw(sPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
