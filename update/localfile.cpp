#include "localfile.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "fdio.h"

std::int64_t localFileSize(const char* pchPath)
{
    cFdGuard tFd(open(pchPath, O_RDONLY | kLocalOpenFlags));
    struct stat st;
    if (tFd.get() < 0 || fstat(tFd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

void removeLocalFile(const char* pchPath)
{
    struct stat st;
    if (lstat(pchPath, &st) == 0 && S_ISREG(st.st_mode))
        unlink(pchPath);
}

bool isRefusedLocalName(const char* pchName)
{
    return *pchName == '\0' || strcmp(pchName, ".") == 0 || strcmp(pchName, "..") == 0;
}
