// Digests computed while a download arrives equal md5sum's and sha256sum's of the stored file,
// whatever the body's framing and whether the file was continued, started afresh or complete.
#include <algorithm>
#include <unistd.h>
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
        // With SHA-256 (a manifest that names SHA0, or a signed client) and without.
        for (bool bSha : {true, false}) {
            SCOPED_TRACE(bSha ? "with SHA-256" : "MD5 alone");
            unlink(sPath.c_str());
            if (!r.sLocalBefore.empty())
                writeFileBytes(sPath, r.sLocalBefore);
            cPackageDigests tDigests(bSha);
            ASSERT_TRUE(tDigests.feedFile(sPath));
            ASSERT_EQ(downloadFileWithin(tServer.url("/p/up.tar.gz").c_str(), "up.tar.gz", tDir.path().c_str(),
                                         1 << 20, &tDigests), 0);
            ASSERT_EQ(readFileBytes(sPath), sBody);
            EXPECT_EQ(tDigests.md5(), md5sumOfFile(sPath));
            EXPECT_EQ(tDigests.sha256(), bSha ? toolDigest("/usr/bin/sha256sum", sPath, 64) : "");
        }
    }
}

namespace {
size_t threadsOfThisProcess()
{
    ProcessResult r = runProcess({"/bin/ls", "/proc/" + std::to_string(getpid()) + "/task"});
    return static_cast<size_t>(std::count(r.sOut.begin(), r.sOut.end(), '\n'));
}
}  // namespace

// A download that fails halfway leaves its bytes for the next run, and the digest thread ends
// with the object; digests of many small pieces, in order, equal md5sum's.
TEST(PackageDigests, TheDigestThreadEndsWithADownloadCutHalfway)
{
    const std::string sBody = randomBytes(400000, 3);
    TempDir tDir;
    RunSettings tSettings = defaultRunSettings();
    tSettings.sLogFile = tDir.file("log");
    tSettings.iNetTimeout = 10;
    setRunSettings(tSettings);
    const size_t uThreadsBefore = threadsOfThisProcess();
    {
        HttpTestServer tServer(HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" +
                                         sBody.substr(0, 250000)});
        ASSERT_TRUE(tServer.ok());
        cPackageDigests tDigests;
        EXPECT_EQ(downloadFileWithin(tServer.url("/p/up.tar.gz").c_str(), "up.tar.gz", tDir.path().c_str(), 1 << 20,
                                     &tDigests), -1);
        EXPECT_EQ(readFileBytes(tDir.file("up.tar.gz")), sBody.substr(0, 250000)) << "kept for a resume";
        EXPECT_GT(threadsOfThisProcess(), uThreadsBefore) << "the digests ran beside the receive";
    }
    EXPECT_EQ(threadsOfThisProcess(), uThreadsBefore) << "a thread outlived its download";

    // Many appends, some larger than the queue, then restart and again: the results are the
    // bytes given since the last restart, in order.
    cPackageDigests tDigests;
    tDigests.append("garbage", 7);
    tDigests.restart();
    const std::string sBig = randomBytes(3 * kDigestQueueBytes + 17, 9);
    for (size_t uAt = 0; uAt < sBig.size();) {
        const size_t uLen = std::min<size_t>(sBig.size() - uAt, uAt % 3 == 0 ? 1 : kDigestQueueBytes + 5);
        tDigests.append(sBig.data() + uAt, uLen);
        uAt += uLen;
    }
    writeFileBytes(tDir.file("big"), sBig);
    EXPECT_EQ(tDigests.md5(), md5sumOfFile(tDir.file("big")));
    EXPECT_EQ(tDigests.sha256(), toolDigest("/usr/bin/sha256sum", tDir.file("big"), 64));
}
