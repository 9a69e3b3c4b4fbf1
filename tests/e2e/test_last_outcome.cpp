// How a run ends is reported by the next check request (lastoffer, laststatus), and a static
// site's offer of the installed version installs nothing while a failed one is retried.
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsops.h"
#include "grouprecords.h"
#include "signedmanifest.h"
#include "signify.h"
#include "testdigest.h"
#include "update_fixture.h"

namespace {
class LastRunReport : public UpdateRunFixture {
public:
    // The query of the check request of connection i, from "&osversion=" to the HTTP version.
    std::string queryTail(size_t i) const
    {
        const std::vector<std::string> vs = m_tServer.requests();
        if (i >= vs.size())
            return "(no request " + std::to_string(i) + ")";
        const size_t uFrom = vs[i].find("&osversion=");
        return vs[i].substr(uFrom, vs[i].find(" HTTP/1.1\r\n") - uFrom);
    }
    size_t requestCount() const { return m_tServer.requests().size(); }
};
}  // namespace

// One row per way the first run ends: its status, and what the second run's check request
// says of it.
TEST_F(LastRunReport, TheNextCheckRequestReportsTheLastRun)
{
    struct Row {
        const char* pchName;
        std::function<void(LastRunReport&)> fPrepare;
        int iStatus;
        std::string sReport;  // appended after osversion's value in the next request
    };
    const std::vector<Row> vRows = {
        {"installed", [](LastRunReport&) {}, 0, "&lastoffer=1.1&laststatus=0"},
        {"up.sh fails", [](LastRunReport& t) { t.offerPackage(makePackage("#!/bin/sh\nexit 3\n")); }, 6,
         "&lastoffer=1.1&laststatus=6"},
        {"nothing offered", [](LastRunReport& t) { t.m_sAnswer = httpResponse("200 OK", {}, ""); }, 0,
         "&lastoffer=&laststatus=0"},
        {"a digest mismatch", [](LastRunReport& t) { t.m_sPackage += "x"; }, 5, "&lastoffer=1.1&laststatus=5"},
        // An answer the run could not trust is never repeated to the host.
        {"not a manifest", [](LastRunReport& t) { t.m_sAnswer = httpResponse("200 OK", {}, "<html>"); }, 4,
         "&lastoffer=&laststatus=4"},
        {"a package URL with a control character, after a sound version", [](LastRunReport& t) {
             t.m_sManifestPlain = "Version0=1.1\r\nUpdateURL0=http://127.0.0.1/a\tb\r\nMD0=00\r\n";
         }, 4, "&lastoffer=&laststatus=4"},
        {"an unsafe offered version", [](LastRunReport& t) {
             t.m_sManifestPlain = "Version0=../x\r\nUpdateURL0=http://127.0.0.1:1/p\r\nMD0=00\r\n";
         }, 4, "&lastoffer=&laststatus=4"},
        {"an unsigned manifest to a client with a key", [](LastRunReport& t) {
             cSignifySecretKey tSec;
             cSignifyPublicKey tPub;
             ASSERT_EQ(signifyGenerateKeyPair(tSec, tPub), kSignifyOk);
             std::string sFile;
             signifyFormatPublicKey(tPub, "test", sFile);
             t.m_tSettings.sSigningKeys = sFile.substr(sFile.find('\n') + 1);
         }, 8, "&lastoffer=&laststatus=8"},
        {"a version holding & and %", [](LastRunReport& t) {
             t.m_sManifestPlain = "Version0=1.1&x%41\r\nUpdateURL0=" + t.m_tServer.url("/packages/1.1/up.tar.gz") +
                                  "\r\nMD0=" + md5sumOfBytes(t.m_sPackage) + "\r\n";
         }, 0, "&lastoffer=1.1&x%41&laststatus=0"},
    };
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        useBase(m_tDir.file("row" + std::to_string(iRow++)));
        r.fPrepare(*this);
        const size_t uBefore = requestCount();
        EXPECT_EQ(run(), r.iStatus) << lastMessage();
        EXPECT_EQ(queryTail(uBefore), "&osversion=Test_Linux_1_") << "a host's first run reports nothing";
        const size_t uSecond = requestCount();
        run();
        EXPECT_EQ(queryTail(uSecond), "&osversion=Test_Linux_1_" + r.sReport);
        EXPECT_TRUE(fileExists(groupRecordPath(contentDir(), "demo", kLastRecordSuffix)));
    }
}

// A failed installation records nothing, so the same offer is tried again; once installed,
// the offer of the installed version downloads and runs nothing.
TEST_F(LastRunReport, AFailedInstallIsRetriedAndAnInstalledOneIsNotRepeated)
{
    writeFileBytes(file("fail"), "");
    offerPackage(makePackage("#!/bin/sh\n[ -e " + file("fail") + " ] && exit 6\necho ran >> " + file("ran") +
                             "\nexit 0\n"));
    EXPECT_EQ(run(), 6);
    EXPECT_EQ(confValue("InstallVersion"), "1.0");
    unlink(file("fail").c_str());
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: installed\n");
    EXPECT_EQ(packageRequests(), 2u);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: already installed\n");
    EXPECT_EQ(lastMessage(), "the offered version 1.1 is the installed one: nothing to install\n");
    EXPECT_EQ(packageRequests(), 2u) << "no package request for the installed version";
    EXPECT_EQ(readFileBytes(file("ran")), "ran\n") << "up.sh ran once";
}

// The record is the run's own: a damaged one costs the next request its report, and is
// replaced by the run's outcome.
TEST_F(LastRunReport, ADamagedRecordIsNotReportedAndIsReplaced)
{
    for (const std::string& sBad : {std::string("lastoffer=1.1\nlaststatus=256\n"), std::string("garbage"),
                                    std::string("lastoffer=1\x01\nlaststatus=0\n"), std::string(5000, 'x')}) {
        SCOPED_TRACE(sBad.substr(0, 20));
        useBase(m_tDir.file("damaged" + std::to_string(sBad.size())));
        makeDirs(contentDir());
        writeFileBytes(groupRecordPath(contentDir(), "demo", kLastRecordSuffix), sBad);
        const size_t uBefore = requestCount();
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(queryTail(uBefore), "&osversion=Test_Linux_1_");
        EXPECT_NE(log().find("]cannot read the last run's outcome from "), std::string::npos);
        EXPECT_EQ(readFileBytes(groupRecordPath(contentDir(), "demo", kLastRecordSuffix)),
                  "lastoffer=1.1\nlaststatus=0\n");
    }
}

TEST(GroupRecords, NamesTextAndQuery)
{
    EXPECT_EQ(contentDirPath("/opt/app"), "/opt/app/update");
    EXPECT_EQ(contentDirPath("/opt/app/"), "/opt/app/update");
    EXPECT_EQ(groupRecordPath("/c", "shop", kLastRecordSuffix), "/c/shop.last");
    EXPECT_EQ(groupRecordPath("/c", "../x y", kSignedRecordSuffix), "/c/%2E.%2Fx%20y.signed");
    LastOutcome t;
    t.sOffer = "2.0";
    t.iStatus = 6;
    EXPECT_EQ(lastOutcomeText(t), "lastoffer=2.0\nlaststatus=6\n");
    EXPECT_EQ(lastOutcomeQuery(true, t), "&lastoffer=2.0&laststatus=6");
    EXPECT_EQ(lastOutcomeQuery(false, t), "");
    t.sOffer = "a\tb";
    EXPECT_EQ(lastOutcomeQuery(true, t), "&lastoffer=a%09b&laststatus=6");
    LastOutcome tBack;
    EXPECT_TRUE(parseLastOutcome("lastoffer=\nlaststatus=255\n", &tBack));
    EXPECT_EQ(tBack.sOffer, "");
    EXPECT_EQ(tBack.iStatus, 255);
    for (const char* pchBad : {"lastoffer=\nlaststatus=256\n", "lastoffer=\nlaststatus=\n", "lastoffer=\nlaststatus=1",
                               "laststatus=1\nlastoffer=\n", "lastoffer=\nlaststatus=0001\n",
                               "lastoffer=\nlaststatus=1\nmore\n", ""}) {
        SCOPED_TRACE(pchBad);
        EXPECT_FALSE(parseLastOutcome(pchBad, &tBack));
    }
}
