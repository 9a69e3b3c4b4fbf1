// A package download cut in one run is continued by the next, when the leftover was fetched
// for the same manifest; any other leftover is cleared and the package fetched whole.
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fsops.h"
#include "http_server.h"
#include "packagecache.h"
#include "tempdir.h"
#include "testbytes.h"
#include "testdigest.h"
#include "update_fixture.h"

namespace {
// Checks how an update run treats a partly downloaded package left in the package directory, using
// a package of a shell script plus 200000 random bytes served by the fixture's HTTP server. SetUp
// builds and offers the package and sets the cut at 60 % of its size. leaveLeftover writes that
// prefix and an optional resume record. wholeOrRest answers package requests, and
// packageRequestTexts picks the package fetches out of the server's request log so tests can count
// them and see whether they carried a Range header. Each test sets m_fPackageReply before calling
// run().
class ResumeRun : public UpdateRunFixture {
public:  // the table's rows prepare the fixture through a reference
    void SetUp() override
    {
        UpdateRunFixture::SetUp();
        m_sPkg = makePackage("#!/bin/sh\nexit 0\n", randomBytes(200000, 3));
        offerPackage(m_sPkg);
        // Integer arithmetic: a package of 200100 bytes gives a cut of 120060.
        m_uCut = m_sPkg.size() * 6 / 10;
    }
    std::string packageDir() const { return contentDir() + "/1.0-1.1"; }
    std::string packageUrl() const { return m_tServer.url("/packages/1.1/up.tar.gz"); }
    // The package requests received so far.
    std::vector<std::string> packageRequestTexts() const
    {
        std::vector<std::string> v;
        // 14 is the length of "GET /packages/", so check requests and other paths are left out of
        // the count.
        for (const std::string& s : m_tServer.requests())
            if (s.compare(0, 14, "GET /packages/") == 0)
                v.push_back(s);
        return v;
    }
    // Answers a Range request with the rest of the package, anything else with all of it.
    HttpReply wholeOrRest(const std::string& sRequest) const
    {
        const size_t uAt = sRequest.find("Range: bytes=");
        if (uAt == std::string::npos)
            return {httpResponse("200 OK", {}, m_sPkg)};
        // 13 is the length of "Range: bytes="; stoul stops at the '-', so "Range: bytes=120060-"
        // yields 120060 and, for 200100 bytes, the header "bytes 120060-200099/200100".
        const size_t uFrom = std::stoul(sRequest.substr(uAt + 13));
        const std::string sRange = "Content-Range: bytes " + std::to_string(uFrom) + "-" +
                                   std::to_string(m_sPkg.size() - 1) + "/" + std::to_string(m_sPkg.size());
        return {httpResponse("206 Partial Content", {sRange}, m_sPkg.substr(uFrom))};
    }
    // A leftover package directory: the first m_uCut bytes of the package and a record.
    void leaveLeftover(const std::string& sRecord)
    {
        ASSERT_TRUE(makeDirs(packageDir()));
        writeFileBytes(packageDir() + "/up.tar.gz", m_sPkg.substr(0, m_uCut));
        // An empty record text writes no record file, which is how the "no record" row is built.
        if (!sRecord.empty())
            writeFileBytes(resumeRecordPath(packageDir()), sRecord);
    }
    // Names the package URL and the whole package's md5, with an empty third field.
    std::string matchingRecord() const { return resumeRecordText(packageUrl(), md5sumOfBytes(m_sPkg), ""); }

    std::string m_sPkg;
    size_t m_uCut = 0;
};
}  // namespace

TEST_F(ResumeRun, CutDownloadIsContinuedByTheNextRun)
{
    // The header promises the whole length but the body stops at m_uCut, so the first download
    // ends short.
    const std::string sLength = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_sPkg.size()) + "\r\n\r\n";
    int iCalls = 0;
    m_fPackageReply = [&](const std::string& sRequest) {
        // Only the very first package request is cut; every later one gets wholeOrRest.
        return iCalls++ == 0 ? HttpReply{sLength + m_sPkg.substr(0, m_uCut)} : wholeOrRest(sRequest);
    };
    // The cut run fails with status 5, keeps exactly the received prefix and leaves the installed
    // version alone.
    EXPECT_EQ(run(), 5);
    struct stat st;
    ASSERT_EQ(stat((packageDir() + "/up.tar.gz").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), m_uCut);
    EXPECT_EQ(confValue("InstallVersion"), "1.0");

    EXPECT_EQ(run(), 0) << log();
    const std::vector<std::string> vsRequests = packageRequestTexts();
    ASSERT_EQ(vsRequests.size(), 2u);
    EXPECT_EQ(vsRequests[0].find("Range:"), std::string::npos);
    // The second run must ask for the bytes from the cut onward, open-ended.
    EXPECT_NE(vsRequests[1].find("\r\nRange: bytes=" + std::to_string(m_uCut) + "-\r\n"), std::string::npos)
        << vsRequests[1];
    EXPECT_NE(log().find("continuing the package an earlier run fetched for this manifest (" +
                         std::to_string(m_uCut) + " bytes)"), std::string::npos);
    EXPECT_NE(log().find("real md5=" + md5sumOfBytes(m_sPkg)), std::string::npos);
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    // A finished install removes the resume record.
    EXPECT_FALSE(pathExists(resumeRecordPath(packageDir())));
}

// Only a leftover fetched for this very manifest, holding nothing but the package, is continued.
TEST_F(ResumeRun, LeftoversOfAnythingElseAreCleared)
{
    struct Row {
        const char* pchName;
        // Builds the record text for the row from the fixture.
        std::function<std::string(ResumeRun&)> fRecord;
        // Optional extra change to the leftover after it is written; null for most rows.
        std::function<void(ResumeRun&)> fExtra;
        // Whether the run's package request is expected to carry a Range header.
        bool bContinued;
    };
    const std::vector<Row> vRows = {
        {"same manifest", [](ResumeRun& f) { return f.matchingRecord(); }, nullptr, true},
        {"no record", [](ResumeRun&) { return std::string(); }, nullptr, false},
        {"other URL", [](ResumeRun& f) { return resumeRecordText(f.packageUrl() + "x", md5sumOfBytes(f.m_sPkg), ""); },
         nullptr, false},
        {"other digest", [](ResumeRun& f) { return resumeRecordText(f.packageUrl(), md5sumOfBytes("x"), ""); }, nullptr,
         false},
        {"unpacked content", [](ResumeRun& f) { return f.matchingRecord(); },
         [](ResumeRun& f) { ASSERT_TRUE(makeDirs(f.packageDir() + "/app")); }, false},
        {"package is a link", [](ResumeRun& f) { return f.matchingRecord(); },
         [](ResumeRun& f) {
             const std::string sPkg = f.packageDir() + "/up.tar.gz";
             // The bytes stay on disk under another name, reached only through the link.
             ASSERT_EQ(rename(sPkg.c_str(), (f.packageDir() + "/elsewhere").c_str()), 0);
             ASSERT_EQ(symlink("elsewhere", sPkg.c_str()), 0);
         },
         false},
    };
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        // A fresh base per row keeps leftovers apart, while the server's request log keeps
        // growing, hence uBefore.
        useBase(file("row" + std::to_string(iRow++)));
        offerPackage(m_sPkg);
        m_fPackageReply = [this](const std::string& sRequest) { return wholeOrRest(sRequest); };
        const size_t uBefore = packageRequestTexts().size();
        leaveLeftover(r.fRecord(*this));
        if (r.fExtra)
            r.fExtra(*this);
        EXPECT_EQ(run(), 0) << log();
        const std::vector<std::string> vsRequests = packageRequestTexts();
        ASSERT_EQ(vsRequests.size(), uBefore + 1);
        EXPECT_EQ(vsRequests.back().find("Range: bytes=") != std::string::npos, r.bContinued) << vsRequests.back();
        EXPECT_EQ(confValue("InstallVersion"), "1.1");
    }
}

// A whole package with the wrong digest is kept aside for inspection; the next run fetches
// the package afresh instead of trusting any of those bytes.
TEST_F(ResumeRun, MismatchIsKeptAsideAndTheNextRunStartsAfresh)
{
    std::string sBad = m_sPkg;
    // Flipping bits of the middle byte keeps the size but changes the digest.
    sBad[sBad.size() / 2] ^= 0x55;
    bool bBad = true;
    m_fPackageReply = [&](const std::string& sRequest) {
        return bBad ? HttpReply{httpResponse("200 OK", {}, sBad)} : wholeOrRest(sRequest);
    };
    EXPECT_EQ(run(), 5);
    // The bad bytes are moved beside the package directory, and no resume record remains to invite
    // a continuation.
    EXPECT_EQ(readFileBytes(contentDir() + "/up.tar.gz.mismatch"), sBad);
    EXPECT_FALSE(pathExists(resumeRecordPath(packageDir())));
    bBad = false;
    EXPECT_EQ(run(), 0) << log();
    const std::vector<std::string> vsRequests = packageRequestTexts();
    ASSERT_EQ(vsRequests.size(), 2u);
    // The fresh fetch asks for the whole package, not the rest of the kept bytes.
    EXPECT_EQ(vsRequests[1].find("Range:"), std::string::npos);
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
}
