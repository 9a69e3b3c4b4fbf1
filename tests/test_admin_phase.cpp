// The publisher's phase commands (publish --phase, manifest phase) and the administrator's
// view of a host's place (identity --version), each checked against the client's own readers.
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "confrw.h"
#include "phasedrollout.h"
#include "process.h"
#include "signedmanifest.h"
#include "signify.h"
#include "tempdir.h"

namespace {
ProcessResult admin(std::vector<std::string> vsArgs)
{
    vsArgs.insert(vsArgs.begin(), ROVOZIZI_ADMIN_PATH);
    return runProcess(vsArgs, "", {}, 60);
}

std::string plainOf(const std::string& sServed)
{
    char szPlain[1024];
    const int iLen = decryptCipher(sServed.substr(0, 1023).c_str(), szPlain, sizeof(szPlain));
    return iLen > 0 ? std::string(szPlain, static_cast<size_t>(iLen)) : "";
}

// The Phase0 value a client reads from the plain manifest ("" with no or several lines).
std::string phaseOf(const std::string& sPlain)
{
    std::string sValue;
    return findPhaseLines(sPlain, &sValue) == 1 ? sValue : "";
}

class AdminPhase : public ::testing::Test {
public:
    void SetUp() override
    {
        mkdir(m_tDir.file("pkg").c_str(), 0755);
        writeFileBytes(m_tDir.file("pkg/up.sh"), "#!/bin/sh\necho ok\n");
        chmod(m_tDir.file("pkg/up.sh").c_str(), 0755);
    }
    ProcessResult publish(const std::vector<std::string>& vsExtra)
    {
        std::vector<std::string> vs = {"publish", site(), "--version", "2.0", "--from", m_tDir.file("pkg"),
                                       "--base-url", "http://127.0.0.1:8080"};
        vs.insert(vs.end(), vsExtra.begin(), vsExtra.end());
        return admin(vs);
    }
    void makeKeys()
    {
        const ProcessResult t = admin({"keygen", m_tDir.file("k.pub"), m_tDir.file("k.sec")});
        ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    }
    // The served manifest verified as a client built with the key would.
    int clientVerifies(SignedManifest* pt) const
    {
        cSignifyPublicKey tPub;
        if (signifyParsePublicKey(readFileBytes(m_tDir.file("k.pub")), tPub) != kSignifyOk)
            return -1;
        return verifySignedManifest(plainOf(readFileBytes(page())), &tPub, 1, pt);
    }
    std::string site() const { return m_tDir.file("site"); }
    std::string page() const { return m_tDir.file("site/pages/check/updateini.aspx"); }

    TempDir m_tDir;
};
}  // namespace

TEST_F(AdminPhase, PublishWritesThePhaseAndRefusesABadOne)
{
    for (const char* pchBad : {"101", "+5", "", "5 ", "x", "99999999999"}) {
        SCOPED_TRACE(pchBad);
        const ProcessResult t = publish({"--phase", pchBad});
        EXPECT_EQ(t.iExitCode, 2);
        EXPECT_NE(t.sErr.find("--phase takes a whole number from 0 to 100"), std::string::npos) << t.sErr;
        EXPECT_FALSE(fileExists(page())) << "a refused publication writes nothing";
    }
    ProcessResult t = publish({"--phase", "5"});
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    EXPECT_NE(t.sOut.find("  phase:    5 % of the hosts"), std::string::npos) << t.sOut;
    const std::string sPlain = plainOf(readFileBytes(page()));
    EXPECT_EQ(phaseOf(sPlain), "5");
    EXPECT_EQ(sPlain.substr(sPlain.size() - 10), "Phase0=5\r\n") << "the manifest keeps its CR LF line ends";
    // Without --phase the manifest has no Phase0 line: every host takes it.
    ASSERT_EQ(publish({}).iExitCode, 0);
    std::string sValue;
    EXPECT_EQ(findPhaseLines(plainOf(readFileBytes(page())), &sValue), 0);
}

TEST_F(AdminPhase, ManifestMakeWritesThePhase)
{
    const std::string sMd5(32, 'A'), sSha(64, 'b');
    const std::vector<std::string> vsMake = {"manifest", "make", "--version", "2.0", "--url",
                                             "http://127.0.0.1:8080/p/up.tar.gz", "--md5", sMd5};
    std::vector<std::string> vs = vsMake;
    vs.insert(vs.end(), {"--sha256", sSha, "--phase", "30"});
    ProcessResult t = admin(vs);
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    const std::string sPlain = plainOf(t.sOut);
    EXPECT_EQ(sPlain, "Version0=2.0\r\nUpdateURL0=http://127.0.0.1:8080/p/up.tar.gz\r\nMD0=" + sMd5 + "\r\nSHA0=" +
                          sSha + "\r\nPhase0=30\r\n");

    for (const char* pchBad : {"101", "-1", "x", ""}) {
        SCOPED_TRACE(pchBad);
        vs = vsMake;
        vs.insert(vs.end(), {"--phase", pchBad});
        t = admin(vs);
        EXPECT_EQ(t.iExitCode, 2);
        EXPECT_NE(t.sErr.find("--phase takes a whole number from 0 to 100"), std::string::npos) << t.sErr;
        EXPECT_EQ(t.sOut, "");
    }

    // Signed: Phase0 is one of the signed lines, and the client's check holds.
    makeKeys();
    vs = vsMake;
    vs.insert(vs.end(), {"--sha256", sSha, "--size", "100", "--phase", "0", "--sign", m_tDir.file("k.sec"),
                         "--product", "shop"});
    t = admin(vs);
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    cSignifyPublicKey tPub;
    ASSERT_EQ(signifyParsePublicKey(readFileBytes(m_tDir.file("k.pub")), tPub), kSignifyOk);
    SignedManifest tSigned;
    ASSERT_EQ(verifySignedManifest(plainOf(t.sOut), &tPub, 1, &tSigned), kSignedOk);
    EXPECT_TRUE(tSigned.bPhase);
    EXPECT_EQ(tSigned.sPhase, "0");
}

TEST_F(AdminPhase, ManifestPhaseRewritesAnUnsignedManifestInPlace)
{
    ASSERT_EQ(publish({"--phase", "5"}).iExitCode, 0);
    const std::string sBefore = plainOf(readFileBytes(page()));
    for (const char* pchPercent : {"25", "100", "0"}) {
        SCOPED_TRACE(pchPercent);
        const ProcessResult t = admin({"manifest", "phase", page(), pchPercent});
        ASSERT_EQ(t.iExitCode, 0) << t.sErr;
        EXPECT_EQ(t.sOut, page() + ": Phase0=" + pchPercent + " (not signed)\n");
        const std::string sAfter = plainOf(readFileBytes(page()));
        EXPECT_EQ(sAfter, withPhaseLine(sBefore, std::stoi(pchPercent))) << "only the Phase0 line changes";
    }
    const std::string sServed = readFileBytes(page());
    struct Row { std::vector<std::string> vsArgs; const char* pchErr; };
    const Row aRows[] = {
        {{"manifest", "phase", page(), "101"}, "N is a whole number from 0 to 100"},
        {{"manifest", "phase", page(), "-5"}, "unexpected argument -5"},
        {{"manifest", "phase", page()}, "needs FILE and N"},
        {{"manifest", "phase", page(), "5", "6"}, "unexpected argument 6"},
        {{"manifest", "phase", page(), "5", "--expires", "3"}, "--expires needs --sign"},
        {{"manifest", "phase", page(), "5", "--sign", "k.sec", "--product", "shop"},
         "--product: re-signing keeps the manifest's Product0"},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchErr);
        const ProcessResult t = admin(r.vsArgs);
        EXPECT_EQ(t.iExitCode, 2);
        EXPECT_NE(t.sErr.find(r.pchErr), std::string::npos) << t.sErr;
        EXPECT_EQ(readFileBytes(page()), sServed);
    }
}

// 5, then 25, then 100 %, each re-signed without repacking; never rewritten unsigned.
TEST_F(AdminPhase, ManifestPhaseReSignsASignedManifest)
{
    makeKeys();
    ProcessResult t = publish({"--phase", "5", "--sign", m_tDir.file("k.sec"), "--product", "shop"});
    ASSERT_EQ(t.iExitCode, 0) << t.sErr;
    SignedManifest tFirst;
    ASSERT_EQ(clientVerifies(&tFirst), kSignedOk);
    EXPECT_TRUE(tFirst.bPhase);
    EXPECT_EQ(tFirst.sPhase, "5");

    const std::string sServed = readFileBytes(page());
    t = admin({"manifest", "phase", page(), "25"});
    EXPECT_EQ(t.iExitCode, 1);
    EXPECT_NE(t.sErr.find("the manifest is signed; a new Phase0 without --sign SEC would break its signature"),
              std::string::npos) << t.sErr;
    EXPECT_EQ(readFileBytes(page()), sServed) << "a refusal leaves the manifest as it was";

    for (const char* pchPercent : {"25", "100"}) {
        SCOPED_TRACE(pchPercent);
        t = admin({"manifest", "phase", page(), pchPercent, "--sign", m_tDir.file("k.sec"), "--expires", "7"});
        ASSERT_EQ(t.iExitCode, 0) << t.sErr;
        const std::string sWant = page() + ": Phase0=" + pchPercent + ", signed ";
        EXPECT_EQ(t.sOut.compare(0, sWant.size(), sWant), 0) << t.sOut;
        SignedManifest tNow;
        ASSERT_EQ(clientVerifies(&tNow), kSignedOk);
        EXPECT_EQ(tNow.sPhase, pchPercent);
        EXPECT_EQ(tNow.llExpires - tNow.llSigned, 7 * 86400);
        EXPECT_GE(tNow.llSigned, tFirst.llSigned);
        // The package stays: the offer is the same.
        EXPECT_EQ(tNow.sVersion, tFirst.sVersion);
        EXPECT_EQ(tNow.sUrl, tFirst.sUrl);
        EXPECT_EQ(tNow.sMd5, tFirst.sMd5);
        EXPECT_EQ(tNow.sSha256, tFirst.sSha256);
        std::string sValue;
        EXPECT_EQ(findPhaseLines(tNow.sSignedText, &sValue), 1);
    }
    t = admin({"manifest", "verify", page(), "--pub", m_tDir.file("k.pub")});
    EXPECT_EQ(t.iExitCode, 0) << t.sErr;
    EXPECT_NE(t.sOut.find("\nPhase0:     100\n"), std::string::npos) << t.sOut;
}

TEST(AdminIdentity, PrintsThisHostsPlaceForAVersion)
{
    for (const char* pchVersion : {"2.0", "2.1"}) {
        SCOPED_TRACE(pchVersion);
        const ProcessResult t = admin({"identity", "--version", pchVersion, "--phase", "50"});
        ASSERT_EQ(t.iExitCode, 0) << t.sErr;
        const size_t uKey = t.sOut.find("host key (orgkey): ");
        ASSERT_NE(uKey, std::string::npos) << t.sOut;
        const std::string sKey = t.sOut.substr(uKey + 19, 32);
        const unsigned uPlace = phasePlace(sKey, pchVersion);
        EXPECT_NE(t.sOut.find(std::string("phase place for version ") + pchVersion + ": " + placePercentText(uPlace) +
                              " % (" + std::to_string(uPlace) + " of 65536)\n"), std::string::npos) << t.sOut;
        const char* pchIn = placeInPhase(uPlace, 50) ? "yes" : "no, not yet";
        EXPECT_NE(t.sOut.find(std::string("in a phase of 50 %: ") + pchIn + "\n"), std::string::npos) << t.sOut;
    }
    const ProcessResult tPlain = admin({"identity"});
    EXPECT_EQ(tPlain.iExitCode, 0);
    EXPECT_EQ(tPlain.sOut.find("phase place"), std::string::npos);
    EXPECT_EQ(admin({"identity", "--phase", "5"}).iExitCode, 2);
    EXPECT_EQ(admin({"identity", "--version", "2.0", "--phase", "200"}).iExitCode, 2);
}
