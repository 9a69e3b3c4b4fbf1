#include "testdigest.h"

#include <cctype>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {
// The 32 hex digits md5sum prints first, upper-cased; "" (and a test failure) on an error.
std::string md5sum(const std::vector<std::string>& vsArgs, const std::string& sStdin)
{
    const ProcessResult r = runProcess(vsArgs, sStdin);
    EXPECT_EQ(r.iExitCode, 0) << "md5sum: " << r.sErr;
    if (r.iExitCode != 0 || r.sOut.size() < 32)
        return "";
    std::string s = r.sOut.substr(0, 32);
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

std::string md5sumOfFile(const std::string& sPath)
{
    return md5sum({"/usr/bin/md5sum", sPath}, "");
}

std::string md5sumOfBytes(const std::string& sBytes)
{
    return md5sum({"/usr/bin/md5sum"}, sBytes);
}
