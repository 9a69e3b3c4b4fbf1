// Digests computed while a download arrives equal md5sum's and sha256sum's of the stored file,
// whatever the body's framing and whether the file was continued, started afresh or complete.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.h"
#include "packagecache.h"
#include "process.h"
#include "runsettings.h"
#include "tempdir.h"
#include "testbytes.h"
#include "testdigest.h"

namespace {
std::string chunked(const std::string& sBody, size_t uChunk)
{
    std::string s;
    char szSize[32];
    for (size_t uAt = 0; uAt < sBody.size(); uAt += uChunk) {
        const size_t uLen = std::min(uChunk, sBody.size() - uAt);
        snprintf(szSize, sizeof(szSize), "%zx;ext=1\r\n", uLen);
        s += szSize + sBody.substr(uAt, uLen) + "\r\n";
    }
    return s + "0\r\nX-Trailer: t\r\n\r\n";
}

std::string toolDigest(const char* pchTool, const std::string& sPath, size_t uDigits)
{
    ProcessResult r = runProcess({pchTool, sPath});
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
    return r.sOut.substr(0, uDigits);
}
}  // namespace

TEST(PackageDigests, AgreeWithMd5sumAndSha256sumForEveryFraming)
{
    const std::string sBody = randomBytes(300001, 11);
    const size_t uHave = 123457;
    const std::string sRest = sBody.substr(uHave);
    const std::string sRange = "Content-Range: bytes " + std::to_string(uHave) + "-" +
                               std::to_string(sBody.size() - 1) + "/" + std::to_string(sBody.size());
    struct Row {
        const char* pchName;
        std::string sLocalBefore;  // the file's bytes before the call ("" none)
        std::string sReply;
    };
    const std::vector<Row> vRows = {
        {"whole", "", httpResponse("200 OK", {}, sBody)},
        {"continued", sBody.substr(0, uHave), httpResponse("206 Partial Content", {sRange}, sRest)},
        {"chunked", "", httpResponse("200 OK", {"Transfer-Encoding: chunked"}, chunked(sBody, 7000), false)},
        {"continued, chunked", sBody.substr(0, uHave),
         httpResponse("206 Partial Content", {sRange, "Transfer-Encoding: chunked"}, chunked(sRest, 4096), false)},
        {"close-delimited", "", httpResponse("200 OK", {}, sBody, false)},
        {"range ignored: afresh", randomBytes(uHave, 5), httpResponse("200 OK", {}, sBody)},
        {"already complete", sBody,
         httpResponse("416 Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(sBody.size())}, "")},
    };
    TempDir tDir;
    RunSettings tSettings = defaultRunSettings();
    tSettings.sLogFile = tDir.file("log");
    tSettings.iNetTimeout = 10;
    setRunSettings(tSettings);
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        HttpTestServer tServer(HttpReply{r.sReply});
        ASSERT_TRUE(tServer.ok());
        const std::string sPath = tDir.file("up.tar.gz");
        unlink(sPath.c_str());
        if (!r.sLocalBefore.empty())
            writeFileBytes(sPath, r.sLocalBefore);
        cPackageDigests tDigests;
        ASSERT_TRUE(tDigests.feedFile(sPath));
        ASSERT_EQ(downloadFileWithin(tServer.url("/p/up.tar.gz").c_str(), "up.tar.gz", tDir.path().c_str(),
                                     1 << 20, &tDigests), 0);
        ASSERT_EQ(readFileBytes(sPath), sBody);
        EXPECT_EQ(tDigests.md5(), md5sumOfFile(sPath));
        EXPECT_EQ(tDigests.sha256(), toolDigest("/usr/bin/sha256sum", sPath, 64));
    }
}
