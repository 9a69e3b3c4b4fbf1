// What a signed manifest binds, tried as an attacker who controls every answer but not the
// publisher's key: each manifest here is signed by signify-openbsd, never by this project's
// own code, and a client with the key built in must refuse every mix-and-match, replay and
// stretched download.
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fsops.h"
#include "process.h"
#include "signedmanifest.h"
#include "testcipher.h"
#include "testdigest.h"
#include "update_fixture.h"

namespace {
const char kSignify[] = "/usr/bin/signify-openbsd";

class SignedBinding : public UpdateRunFixture {
public:
    void SetUp() override
    {
        UpdateRunFixture::SetUp();
        if (access(kSignify, X_OK) != 0)
            GTEST_SKIP() << kSignify << " is not installed (install the signify-openbsd package)";
        ProcessResult r = runProcess({kSignify, "-G", "-n", "-p", m_tDir.file("k.pub"), "-s", m_tDir.file("k.sec")});
        ASSERT_EQ(r.iExitCode, 0) << r.sErr;
        useKey();
    }
    void useKey()
    {
        const std::string sPub = readFileBytes(m_tDir.file("k.pub"));
        m_tSettings.sSigningKeys = sPub.substr(sPub.find('\n') + 1);
    }

    // The signed text, field by field as a publisher writes it; "" leaves a field out.
    struct Fields {
        std::int64_t llSigned = 0, llExpires = 0;
        std::string sProduct = "demo", sVersion = "1.1";
        std::string sSize;  // "" for the package's own size, "-" for no Size0 line
        std::string sPhase;
    };
    Fields fields(std::int64_t llSignedAgo = 60) const
    {
        Fields f;
        f.llSigned = m_llNow - llSignedAgo;
        f.llExpires = m_llNow + 3600;
        return f;
    }
    std::string text(const Fields& f) const
    {
        std::string s = "Signed0=" + formatUtcTime(f.llSigned) + "\nExpires0=" + formatUtcTime(f.llExpires) + "\n";
        if (!f.sProduct.empty())
            s += "Product0=" + f.sProduct + "\n";
        s += "Version0=" + f.sVersion + "\nUpdateURL0=" + m_tServer.url("/packages/1.1/up.tar.gz") + "\nMD0=" +
             md5sumOfBytes(m_sPackage) + "\nSHA0=" + sha256sumOfBytes(m_sPackage) + "\n";
        if (f.sSize != "-")
            s += "Size0=" + (f.sSize.empty() ? std::to_string(m_sPackage.size()) : f.sSize) + "\n";
        if (!f.sPhase.empty())
            s += "Phase0=" + f.sPhase + "\n";
        return s;
    }
    // The manifest's plain text: sText and the Sig0= line of signify's signature.
    std::string signedBySignify(const std::string& sText)
    {
        writeFileBytes(m_tDir.file("text"), sText);
        unlink(m_tDir.file("text.sig").c_str());
        ProcessResult r = runProcess(
            {kSignify, "-S", "-s", m_tDir.file("k.sec"), "-m", m_tDir.file("text"), "-x", m_tDir.file("text.sig")});
        EXPECT_EQ(r.iExitCode, 0) << r.sErr;
        const std::string sSig = readFileBytes(m_tDir.file("text.sig"));
        return sText + "Sig0=" + sSig.substr(sSig.find('\n') + 1);
    }
    void serve(const Fields& f) { m_sManifestPlain = signedBySignify(text(f)); }
    std::string recordFile() const { return contentDir() + "/demo.signed"; }
    std::string record() const { return fileExists(recordFile()) ? readFileBytes(recordFile()) : ""; }

    const std::int64_t m_llNow = time(nullptr);
};
}  // namespace

// One row per attack on a single run: the status, the closing reason, and nothing installed.
TEST_F(SignedBinding, RefusalsOfOneRun)
{
    struct Row {
        const char* pchName;
        std::function<void(SignedBinding&)> fPrepare;
        int iStatus;
        std::string sReason;
        std::string sLine;  // a log line the run must write
    };
    const std::string kOther = "the manifest is for another product";
    const std::string kMalformed = "the signed manifest is malformed";
    const std::string kNotDownloaded = "the package could not be downloaded";
    auto with = [](std::function<void(Fields&)> fChange) {
        return [fChange](SignedBinding& t) {
            Fields f = t.fields();
            fChange(f);
            t.serve(f);
        };
    };
    const std::vector<Row> vRows = {
        {"another product's manifest", with([](Fields& f) { f.sProduct = "other"; }), 8, kOther,
         "]signed manifest refused: it is for the product <other>, this run for <demo>; nothing is installed\n"},
        {"a product that differs only in case", with([](Fields& f) { f.sProduct = "Demo"; }), 8, kOther, ""},
        {"no Product0", with([](Fields& f) { f.sProduct = ""; }), 8, kOther,
         "]signed manifest refused: it is for the product <(no Product0)>, this run for <demo>"},
        {"an offer without Size0", with([](Fields& f) { f.sSize = "-"; }), 8, kMalformed,
         "]signed manifest refused: it offers an update without Size0= of a decimal byte count"},
        {"Expires0 before Signed0", with([](Fields& f) { f.llExpires = f.llSigned - 1; }), 8, kMalformed,
         "]signed manifest refused: Expires0 is not later than Signed0"},
        {"Size0 one byte short of the package",
         [](SignedBinding& t) {
             Fields f = t.fields();
             f.sSize = std::to_string(t.m_sPackage.size() - 1);
             t.serve(f);
         },
         5, kNotDownloaded, "]signed manifest: signed "},
        {"Size0 one byte past the package",
         [](SignedBinding& t) {
             Fields f = t.fields();
             f.sSize = std::to_string(t.m_sPackage.size() + 1);
             t.serve(f);
         },
         5, kNotDownloaded, ""},
        {"a chunked body longer than Size0",
         [](SignedBinding& t) {
             t.serve(t.fields());
             t.m_fPackageReply = [&t](const std::string&) {
                 const std::string sBody = t.m_sPackage + "trailing bytes";
                 char szSize[32];
                 snprintf(szSize, sizeof(szSize), "%zx", sBody.size());
                 return HttpReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(szSize) +
                                  "\r\n" + sBody + "\r\n0\r\n\r\n"};
             };
         },
         5, kNotDownloaded, ""},
    };
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        useBase(m_tDir.file("row" + std::to_string(iRow++)));
        useKey();
        r.fPrepare(*this);
        EXPECT_EQ(run(), r.iStatus);
        EXPECT_EQ(closingLine(), "run ended: status " + std::to_string(r.iStatus) + ": demo: " + r.sReason + "\n");
        if (!r.sLine.empty()) {
            EXPECT_NE(log().find(r.sLine), std::string::npos) << log();
        }
        EXPECT_EQ(confValue("InstallVersion"), "1.0");
        EXPECT_FALSE(fileExists(contentDir() + "/installed.txt")) << "up.sh ran";
        if (r.iStatus == 8) {
            EXPECT_EQ(packageRequests(), 0u);
            EXPECT_EQ(record(), "") << "a refused manifest raises no floor";
        }
        // Whatever stays for a resume is a prefix of the package within its signed size.
        const std::string sKept = contentDir() + "/1.0-1.1/up.tar.gz";
        if (fileExists(sKept)) {
            const std::string sBytes = readFileBytes(sKept);
            EXPECT_LE(sBytes.size(), m_sPackage.size());
            EXPECT_EQ(m_sPackage.compare(0, sBytes.size(), sBytes), 0);
        }
    }
}

// A package whose size is signed: chunked and close-delimited bodies of exactly that size
// install, and a cut download resumes to it.
TEST_F(SignedBinding, ThePackageOfTheSignedSizeInstallsWhateverItsFraming)
{
    struct Row {
        const char* pchName;
        std::function<HttpReply(const std::string& sPackage)> fReply;
    };
    const std::vector<Row> vRows = {
        {"Content-Length", [](const std::string& s) { return HttpReply{httpResponse("200 OK", {}, s)}; }},
        {"close-delimited", [](const std::string& s) { return HttpReply{httpResponse("200 OK", {}, s, false)}; }},
        {"chunked", [](const std::string& s) {
             char szSize[32];
             snprintf(szSize, sizeof(szSize), "%zx", s.size());
             return HttpReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(szSize) + "\r\n" +
                              s + "\r\n0\r\n\r\n"};
         }},
    };
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.pchName);
        useBase(m_tDir.file("framing" + std::to_string(iRow++)));
        useKey();
        serve(fields());
        const std::string sPackage = m_sPackage;
        m_fPackageReply = [&r, sPackage](const std::string&) { return r.fReply(sPackage); };
        EXPECT_EQ(run(), 0) << log();
        EXPECT_EQ(closingLine(), "run ended: status 0: demo: installed\n");
    }
}

// A lying Content-Length with a drip cannot hold the run: it ends at the header.
TEST_F(SignedBinding, ALyingLengthEndsAtTheHeader)
{
    serve(fields());
    m_fPackageReply = [](const std::string&) {
        HttpReply t;
        t.sBytes = "HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n" + std::string(64, 'x');
        t.uFirstPiece = 48;
        t.uPiece = 1;
        t.iPieceDelayMs = 500;
        return t;
    };
    EXPECT_EQ(run(), 5);
    const std::string sLog = log();
    const size_t uPackage = sLog.find("]start to download");
    ASSERT_NE(uPackage, std::string::npos) << sLog;
    EXPECT_NE(sLog.find("[Log]: Refused: the answer has 4000000000 bytes, the resource " +
                        std::to_string(m_sPackage.size()) + ".\n", uPackage),
              std::string::npos) << sLog;
    EXPECT_EQ(sLog.find("[Log]: Receiving data...", uPackage), std::string::npos) << "not one body byte taken";
    EXPECT_EQ(confValue("InstallVersion"), "1.0");
}

// The publisher signs 1.1 at 100 %, then halts it with a newer manifest at 0 %. A host that
// has seen the halt cannot be made to take the halted release by its replay, and the floor
// never falls.
TEST_F(SignedBinding, AHaltedReleaseCannotBeReplayed)
{
    Fields fRelease = fields(600);
    fRelease.sPhase = "100";
    const std::string sRelease = signedBySignify(text(fRelease));
    Fields fHalt = fields(60);
    fHalt.sPhase = "0";
    m_sManifestPlain = signedBySignify(text(fHalt));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: not yet in the update's phase\n");
    const std::string sHaltTime = formatUtcTime(fHalt.llSigned) + "\n";
    EXPECT_EQ(record(), sHaltTime) << "the halt is remembered before anything else happens";

    m_sManifestPlain = sRelease;
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(closingLine(), "run ended: status 8: demo: the manifest is older than the last installed one\n");
    EXPECT_EQ(packageRequests(), 0u);
    EXPECT_EQ(confValue("InstallVersion"), "1.0");
    EXPECT_EQ(record(), sHaltTime);

    // A manifest signed later still installs; the floor follows it up, never down.
    Fields fResumed = fields(30);
    m_sManifestPlain = signedBySignify(text(fResumed));
    EXPECT_EQ(run(), 0) << log();
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    EXPECT_EQ(record(), formatUtcTime(fResumed.llSigned) + "\n");
    m_sManifestPlain = signedBySignify(text(fields(45)));
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(record(), formatUtcTime(fResumed.llSigned) + "\n");
}

// The installation key, spelt as redirects, servers and answers may spell it, never reaches
// the log: raw, with some or all bytes as %XX in either case, and whole although it holds "&".
TEST_F(SignedBinding, TheInstallationKeyInEverySpellingStaysOutOfTheLog)
{
    const std::string sKey = "Sk&y-42";
    std::string sConf = confText();
    sConf.replace(sConf.find("SECRET-KEY-42"), 13, sKey);
    writeConf(sConf);
    serve(fields());
    const std::vector<std::string> vsSpellings = {"Sk%26y-42", "%53k&y%2d42", "%53%6B%26%79%2D%34%32", "Sk%26y%2D42"};
    std::string sEcho;
    std::vector<std::string> vsEchoLines = {"X-Echo: Sk&y-42"};
    for (const std::string& s : vsSpellings) {
        sEcho += "X-Echo: " + s + "\r\n";
        vsEchoLines.push_back("X-Echo: " + s);
    }
    const std::string sManifest = m_sManifestPlain;
    m_sAnswer = "HTTP/1.1 302 Found\r\n" + sEcho + "Location: /packages/check?licensekey=" + vsSpellings[1] +
                "&again=" + vsSpellings[2] + "\r\nContent-Length: 0\r\n\r\n";
    m_fPackageReply = [this, vsEchoLines, sManifest](const std::string& sRequest) {
        if (sRequest.compare(0, 20, "GET /packages/check?") == 0)
            return HttpReply{httpResponse("200 OK", vsEchoLines, encipherManifest(sManifest))};
        return HttpReply{httpResponse("200 OK", {"X-Key: Sk&y-42"}, m_sPackage)};
    };
    EXPECT_EQ(run(), 0) << log();
    const std::string sLog = log();
    EXPECT_NE(sLog.find("[Log]: Redirect 1 to "), std::string::npos) << "the redirect was taken";
    EXPECT_NE(sLog.find("\tX-Echo: ***\r\n\tX-Echo: ***\r\n\tX-Echo: ***\r\n\tX-Echo: ***\r\n\tX-Echo: ***\r\n"),
              std::string::npos) << sLog;
    for (const std::string& s : vsSpellings)
        EXPECT_EQ(sLog.find(s), std::string::npos) << s;
    EXPECT_EQ(sLog.find(sKey), std::string::npos);
    EXPECT_EQ(sLog.find("y-42"), std::string::npos) << "no part of the key after its &";
    EXPECT_EQ(sLog.find("y%2d42"), std::string::npos);
    EXPECT_EQ(sLog.find("y%2D42"), std::string::npos);
}
