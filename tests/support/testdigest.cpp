#include "testdigest.h"

#include <cctype>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {
// The uDigits hex digits a coreutils digest tool prints first; "" (and a test failure) on an
// error.
std::string digestOutput(const std::vector<std::string>& vsArgs, const std::string& sStdin, size_t uDigits)
{
    const ProcessResult r = runProcess(vsArgs, sStdin);
    EXPECT_EQ(r.iExitCode, 0) << vsArgs[0] << ": " << r.sErr;
    if (r.iExitCode != 0 || r.sOut.size() < uDigits)
        return "";
    return r.sOut.substr(0, uDigits);
}

std::string md5sum(const std::vector<std::string>& vsArgs, const std::string& sStdin)
{
    std::string s = digestOutput(vsArgs, sStdin, 32);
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

std::string sha256sumOfBytes(const std::string& sBytes)
{
    return digestOutput({"/usr/bin/sha256sum"}, sBytes, 64);
}
