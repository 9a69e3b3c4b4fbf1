// A temporary directory for one test, removed with everything in it when the object dies.
#ifndef ROVOZIZI_TEST_TEMPDIR_H
#define ROVOZIZI_TEST_TEMPDIR_H

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_sPath; }
    // path() + "/" + sName
    std::string file(const std::string& sName) const;

private:
    std::string m_sPath;
};

// Small file helpers for tests; each fails the current test (ADD_FAILURE) on an error.
void writeFileBytes(const std::string& sPath, const std::string& sBytes);
std::string readFileBytes(const std::string& sPath);
bool fileExists(const std::string& sPath);

#endif
