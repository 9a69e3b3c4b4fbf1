#include "tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
int removeEntry(const char* pchPath, const struct stat*, int, struct FTW*)
{
    return remove(pchPath);
}
}  // namespace

TempDir::TempDir()
{
    const char* pchBase = getenv("TMPDIR");
    std::string sTemplate = std::string(pchBase && *pchBase ? pchBase : "/tmp") + "/rovozizi-test-XXXXXX";
    char* pchMade = mkdtemp(&sTemplate[0]);
    if (pchMade == nullptr)
        ADD_FAILURE() << "mkdtemp failed for " << sTemplate;
    else
        m_sPath = pchMade;
}

TempDir::~TempDir()
{
    if (!m_sPath.empty())
        nftw(m_sPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const std::string& sName) const
{
    return m_sPath + "/" + sName;
}

void writeFileBytes(const std::string& sPath, const std::string& sBytes)
{
    std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
    out.write(sBytes.data(), static_cast<std::streamsize>(sBytes.size()));
    if (!out)
        ADD_FAILURE() << "cannot write " << sPath;
}

std::string readFileBytes(const std::string& sPath)
{
    std::ifstream in(sPath, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << sPath;
        return std::string();
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool fileExists(const std::string& sPath)
{
    struct stat st;
    return lstat(sPath.c_str(), &st) == 0;
}
