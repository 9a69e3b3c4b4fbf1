// Whole update runs of a client that requires signed manifests, against the scripted host:
// what installs, what is refused with which status, and that a refusal touches nothing.
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "fsops.h"
#include "hostident.h"
#include "phasedrollout.h"
#include "signedmanifest.h"
#include "signify.h"
#include "testdigest.h"
#include "update_fixture.h"

namespace {
// One generated signify key pair and its public key as a single line, kept together so a test can
// sign with tSec and build the same key into the client through sLine.
struct TestKey {
    cSignifySecretKey tSec;
    cSignifyPublicKey tPub;
    std::string sLine;  // the ROVOZIZI_SIGNING_PUBKEY form
};

// Generates a fresh pair and formats its public key; the line kept is the text after the first
// newline of the formatted file, cut to 56 characters, which is the form the client settings take
// in sSigningKeys.
TestKey makeKey()
{
    TestKey t;
    EXPECT_EQ(signifyGenerateKeyPair(t.tSec, t.tPub), kSignifyOk);
    std::string sFile;
    signifyFormatPublicKey(t.tPub, "test", sFile);
    t.sLine = sFile.substr(sFile.find('\n') + 1, 56);
    return t;
}

// Created once on first use and shared by every test in the process, so all rows sign with the
// same pair and the key generation cost is paid once.
const TestKey& key()
{
    static const TestKey s_tKey = makeKey();
    return s_tKey;
}

// A second pair generated by its own makeKey call, used as a key the client does not have built
// in, or as the second of two built-in keys.
const TestKey& otherKey()
{
    static const TestKey s_tKey = makeKey();
    return s_tKey;
}

// XOR with 0x01 always yields a different byte, so the result differs from s in exactly one
// position; uPos must lie inside the string.
std::string flipped(std::string s, size_t uPos)
{
    s[uPos] = static_cast<char>(s[uPos] ^ 0x01);
    return s;
}

// Every test here starts with exactly one built-in key, key(), so any manifest not signed by it is
// refused unless a row says otherwise.
class SignedRun : public UpdateRunFixture {
public:
    void SetUp() override
    {
        UpdateRunFixture::SetUp();
        requireKeys();
    }
    // The rows call this again after useBase, so a row that changed or emptied the keys does not
    // carry that change into the next row.
    void requireKeys() { m_tSettings.sSigningKeys = key().sLine; }

    // The signed text offering the package to the group "demo" as version 1.1, signed a minute
    // ago by default.
    std::string offerText(std::int64_t llSigned, std::int64_t llExpires, const std::string& sSha = "") const
    {
        // Only sSha can be overridden: an empty argument puts in the package's real SHA-256, a
        // given one is signed as is, so the signature verifies while the download's hash check
        // fails.
        SignedOffer tOffer;
        tOffer.sVersion = "1.1";
        tOffer.sUrl = m_tServer.url("/packages/1.1/up.tar.gz");
        tOffer.sMd5 = md5sumOfBytes(m_sPackage);
        tOffer.sSha256 = sSha.empty() ? sha256sumOfBytes(m_sPackage) : sSha;
        tOffer.ullSize = m_sPackage.size();
        return composeSignedText(llSigned, llExpires, "demo", tOffer);
    }
    std::string offerText() const { return offerText(m_llNow - 60, m_llNow + 3600); }
    void serve(const std::string& sPlain) { m_sManifestPlain = sPlain; }
    void serveSigned(const std::string& sText, const TestKey& tKey = key())
    {
        serve(signManifestText(sText, tKey.tSec));
    }
    std::string recordFile() const { return contentDir() + "/demo.signed"; }

    // Taken once when the fixture is built, so every text composed in a test and every expected
    // time string such as formatUtcTime(m_llNow - 60) agree to the second.
    const std::int64_t m_llNow = time(nullptr);
};

// This host's place for version 1.1 as a whole percentage, rounded down: a phase of that
// many percent does not take it yet, one more does.
int phaseBelowThisHost(const std::string& sIssueFile)
{
    // Multiplying before dividing keeps the rounding to the end; for example place 37 of 200
    // places gives 3700 / 200 = 18, so Phase0=18 leaves the host out and Phase0=19 takes it.
    HostIdentity tIdent;
    gatherHostIdentity(sIssueFile.c_str(), &tIdent);
    return static_cast<int>(phasePlace(tIdent.sOrgKey, "1.1") * 100 / kPhasePlaces);
}

std::string sigLine(const std::string& sText, const TestKey& tKey)
{
    // The returned plain text begins with sText unchanged, so cutting off its length leaves only
    // the signature part, which rows can attach to another text or repeat.
    const std::string sPlain = signManifestText(sText, tKey.tSec);
    return sPlain.substr(sText.size());
}
}  // namespace

TEST_F(SignedRun, ASignedManifestInstallsAndItsSigningTimeIsRecorded)
{
    const std::string sText = offerText();
    serveSigned(sText);
    ASSERT_EQ(run(), 0) << log();
    EXPECT_EQ(confValue("InstallVersion"), "1.1");
    EXPECT_TRUE(fileExists(file("inst/update/installed.txt")));
    const std::string sSigned = formatUtcTime(m_llNow - 60);
    EXPECT_EQ(readFileBytes(recordFile()), sSigned + "\n");
    // The record must stand alone after the run, with no leftover ".new" file beside it.
    EXPECT_FALSE(pathExists(recordFile() + ".new"));
    const std::string sLog = log();
    EXPECT_NE(sLog.find("signed manifest: signed " + sSigned + " with key "), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("real sha256=" + sha256sumOfBytes(m_sPackage) + "\n"), std::string::npos);
    // The floor is kept before anything is downloaded.
    const size_t uRecorded = sLog.find("]recorded the manifest's signing time " + sSigned + " in " + recordFile() + "\n");
    // The record line must come before the first download line, so the floor is raised even if the
    // download then fails.
    ASSERT_NE(uRecorded, std::string::npos) << sLog;
    EXPECT_LT(uRecorded, sLog.find("]start to download"));
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: installed\n");
}

// One row per way a signed run ends; every refusal leaves version, package and record as
// they were.
TEST_F(SignedRun, OutcomeTable)
{
    // sLast is compared as a prefix of the last message and sReason as the whole reason of the
    // closing line; sName only labels the row in failure output.
    struct Row {
        std::string sName;
        std::function<void(SignedRun&)> fPrepare;
        int iStatus;
        std::string sLast;    // prefix of the last message before the closing line
        std::string sReason;
    };
    const std::string kRefused = "signed manifest refused: ";
    std::vector<Row> vRows = {
        {"unsigned offer", [](SignedRun& t) {
             // CRLF lines and no Sig0= line, which a client with built-in keys must refuse before
             // it looks at the offer.
             t.serve("Version0=1.1\r\nUpdateURL0=" + t.m_tServer.url("/packages/1.1/up.tar.gz") + "\r\nMD0=" +
                     md5sumOfBytes(t.m_sPackage) + "\r\n");
         }, 8, kRefused + "no line starts with Sig0=; nothing is installed\n", "the manifest is not signed"},
        {"unsigned, offering nothing", [](SignedRun& t) { t.serve("Note0=nothing today\n"); }, 8,
         kRefused + "no line starts with Sig0=", "the manifest is not signed"},
        {"empty answer", [](SignedRun& t) { t.m_sAnswer = httpResponse("200 OK", {}, ""); }, 8,
         kRefused + "the answer is empty; nothing is installed\n", "the manifest is not signed"},
        {"another key", [](SignedRun& t) { t.serveSigned(t.offerText(), otherKey()); }, 8,
         kRefused + "signed with a key that is not built in", "the manifest is not signed by a built-in key"},
        {"a field only after Sig0=", [](SignedRun& t) {
             // The signature covers only the text before Sig0=, so a line appended after it is
             // rejected as malformed rather than ignored.
             t.serve(signManifestText(t.offerText(), key().tSec) + "Version0=6.6\n");
         }, 8, kRefused + "something follows the Sig0= value or its line", "the signed manifest is malformed"},
        {"a second Sig0= line", [](SignedRun& t) {
             const std::string s = t.offerText();
             t.serve(s + sigLine(s, key()) + sigLine(s, key()));
         }, 8, kRefused + "more than one line starts with Sig0=", "the signed manifest is malformed"},
        {"CR-only line ends", [](SignedRun& t) {
             // Turning every LF into CR leaves the text with no line breaks the client splits on,
             // so no line starts with Sig0= and the manifest counts as unsigned.
             std::string s = signManifestText(t.offerText(), key().tSec);
             for (char& c : s)
                 c = c == '\n' ? '\r' : c;
             t.serve(s);
         }, 8, kRefused + "no line starts with Sig0=", "the manifest is not signed"},
        {"expired", [](SignedRun& t) { t.serveSigned(t.offerText(t.m_llNow - 7200, t.m_llNow - 1)); }, 8,
         kRefused + "it expired at " + formatUtcTime(m_llNow - 1), "the manifest has expired"},
        {"signed before the last installation", [](SignedRun& t) {
             // A record one minute later than the offer's signing time makes the otherwise valid
             // manifest older than the floor.
             makeDirs(t.contentDir());
             writeFileBytes(t.recordFile(), formatUtcTime(t.m_llNow) + "\n");
             t.serveSigned(t.offerText());
         }, 8, kRefused + "signed " + formatUtcTime(m_llNow - 60) + ", before " + formatUtcTime(m_llNow),
         "the manifest is older than the last installed one"},
        {"an unreadable record", [](SignedRun& t) {
             makeDirs(t.contentDir());
             writeFileBytes(t.recordFile(), "yesterday\n");
             t.serveSigned(t.offerText());
         }, 8, "cannot read the signing time of the last installed manifest from ",
         "the signing time of the last installed manifest cannot be read"},
        {"SHA0 not the package's", [](SignedRun& t) {
             // Sixty-four zeros are signed as SHA0, so verification passes, the package is fetched
             // and only the hash check ends the run, with status 5.
             t.serveSigned(t.offerText(t.m_llNow - 60, t.m_llNow + 3600, std::string(64, '0')));
         }, 5, "the package's SHA-256 differs from the manifest's SHA0; nothing is installed\n",
         "the package's SHA-256 differs from the manifest's"},
        {"a signed manifest that offers nothing", [](SignedRun& t) {
             // A default SignedOffer has no version or URL, so the signed text offers nothing and
             // the run ends with status 0 without a download.
             t.serveSigned(composeSignedText(t.m_llNow - 60, t.m_llNow + 3600, "demo", SignedOffer()));
         }, 0, "the manifest offers no update", "no update offered"},
        {"the record cannot be written", [](SignedRun& t) {
             // A non-empty directory at the ".new" path blocks writing the record there; the
             // package still installs, and the run ends with status 7.
             makeDirs(t.recordFile() + ".new/blocker");
             t.serveSigned(t.offerText());
         }, 7, "the installation command exited with status 0\n",
         "installed, but the manifest's signing time could not be recorded"},
        {"signed by the second of two built-in keys", [](SignedRun& t) {
             // Two key lines separated by a space; the manifest is signed by the second one only.
             t.m_tSettings.sSigningKeys = key().sLine + " " + otherKey().sLine;
             t.serveSigned(t.offerText(), otherKey());
         }, 0, "the installation command exited with status 0\n", "installed"},
        {"a client without keys installs the signed site", [](SignedRun& t) {
             // With no built-in keys the client does not check signatures, so the signed manifest
             // installs and the record is left as it was.
             t.m_tSettings.sSigningKeys = "";
             t.serveSigned(t.offerText());
         }, 0, "the installation command exited with status 0\n", "installed"},
    };
    // One byte changed in each line of the signed text (the line's last value byte).
    const std::string sProbe = offerText();
    // Each newline marks a line end, and uEnd - 1 is that line's last value byte; every line of
    // offerText has a value, so that byte is never a newline.
    for (size_t uEnd = sProbe.find('\n'); uEnd != std::string::npos; uEnd = sProbe.find('\n', uEnd + 1)) {
        vRows.push_back({"flipped byte before offset " + std::to_string(uEnd), [uEnd](SignedRun& t) {
                             // offerText() is rebuilt from the same m_llNow when the row runs, so
                             // it matches sProbe and the offset found above still points at the
                             // same byte.
                             const std::string s = t.offerText();
                             // The altered text keeps the signature of the original, so only the
                             // byte change can make verification fail.
                             t.serve(flipped(s, uEnd - 1) + sigLine(s, key()));
                         }, 8, kRefused + "the signature does not match the signed text",
                         "the manifest's signature does not verify"});
    }
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.sName);
        useBase(m_tDir.file("row" + std::to_string(iRow++)));
        requireKeys();
        r.fPrepare(*this);
        // Taken after fPrepare, so a record the row wrote itself counts as the state before the
        // run.
        const std::string sRecordBefore = fileExists(recordFile()) ? readFileBytes(recordFile()) : "";
        const size_t uRequestsBefore = packageRequests();  // the host serves every row
        EXPECT_EQ(run(), r.iStatus);
        EXPECT_EQ(lastMessage().compare(0, r.sLast.size(), r.sLast), 0) << lastMessage();
        EXPECT_EQ(closingLine(), "run ended: status " + std::to_string(r.iStatus) + ": demo: " + r.sReason + "\n");
        // A prefix test, so "installed, but the manifest's signing time could not be recorded"
        // also counts as installed.
        const bool bInstalled = r.sReason.compare(0, 9, "installed") == 0;
        EXPECT_EQ(fileExists(file("inst/update/installed.txt")), bInstalled);
        EXPECT_EQ(confValue("InstallVersion"), bInstalled ? "1.1" : "1.0");
        if (r.iStatus == 8) {
            EXPECT_EQ(packageRequests(), uRequestsBefore) << "a refused manifest is not followed";
            // Thirty-one is the length of the expected prefix, so every refusal must start its
            // stderr output with it.
            EXPECT_EQ(m_sStderr.compare(0, 31, "rovozizi-update: authenticity: "), 0) << m_sStderr;
        }
        // A refused manifest leaves the floor as it was; one that verified raised it, whatever
        // came after.
        const std::string sRecordAfter = fileExists(recordFile()) ? readFileBytes(recordFile()) : "";
        // The record-write failure row is skipped below, because its record could not be written.
        if (r.iStatus == 8 || m_tSettings.sSigningKeys.empty()) {
            EXPECT_EQ(sRecordAfter, sRecordBefore);
        } else if (r.sReason.find("signing time could not be recorded") == std::string::npos) {
            // Covers the SHA mismatch and the empty offer too: they verified, so the floor rose
            // before the run ended.
            EXPECT_EQ(sRecordAfter, formatUtcTime(m_llNow - 60) + "\n");
        }
    }
}

// The record is a floor: an older manifest is refused after an installation, the same one
// and newer ones are taken (the installed version is not installed again), and every newer
// manifest that verifies raises the floor.
TEST_F(SignedRun, TheRecordedSigningTimeIsAFloor)
{
    const std::string sNewer = offerText(m_llNow - 60, m_llNow + 3600);
    const std::string sOlder = offerText(m_llNow - 120, m_llNow + 3600);
    serveSigned(sNewer);
    ASSERT_EQ(run(), 0) << log();
    serveSigned(sOlder);
    // Signed two minutes ago, below the recorded floor of one minute ago.
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(closingLine(), "run ended: status 8: demo: the manifest is older than the last installed one\n");
    serveSigned(sNewer);
    // A signing time equal to the floor is accepted; the version is already installed, so nothing
    // is fetched.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(closingLine(), "run ended: status 0: demo: already installed\n");
    // A newer manifest raises the record to its own signing time even though 1.1 is already
    // installed.
    serveSigned(offerText(m_llNow - 30, m_llNow + 3600));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(readFileBytes(recordFile()), formatUtcTime(m_llNow - 30) + "\n");
    serveSigned(sNewer);
    // sNewer was accepted before, but now lies below the floor raised to thirty seconds ago.
    EXPECT_EQ(run(), 8);
    // Another group keeps its own record.
    EXPECT_FALSE(fileExists(contentDir() + "/other.signed"));
}

// The phase of a signed manifest comes from its signed text: honoured when it holds, refused
// with the signature when someone changed it on the way.
TEST_F(SignedRun, APhasedSignedManifest)
{
    struct Row {
        std::string sName;
        std::function<std::string(SignedRun&)> fPlain;  // the manifest served
        int iStatus;
        std::string sLast;    // prefix of the last message before the closing line
        std::string sReason;
    };
    // sBelow is the highest phase that still leaves this host out and sAbove the lowest that takes
    // it.
    const int iBelow = phaseBelowThisHost(m_tSettings.sIssueFile);
    const std::string sBelow = "Phase0=" + std::to_string(iBelow) + "\n";
    const std::string sAbove = "Phase0=" + std::to_string(iBelow + 1) + "\n";
    // The Phase0 line is added to the offer before signing, so the phase is part of the signed
    // text.
    auto signedWith = [](const std::string& sLine) {
        return [sLine](SignedRun& t) { return signManifestText(t.offerText() + sLine, key().tSec); };
    };
    const std::vector<Row> vRows = {
        {"in the phase", signedWith(sAbove), 0, "the installation command exited with status 0\n", "installed"},
        {"not yet", signedWith(sBelow), 0,
         "the update to 1.1 is phased at " + std::to_string(iBelow) + " %; this host's place is ",
         "not yet in the update's phase"},
        {"phase raised after signing", [sBelow](SignedRun& t) {
             // The text is signed with sBelow, then its last line is swapped for Phase0=100, so
             // the served text differs from what was signed.
             const std::string sText = t.offerText() + sBelow;
             return sText.substr(0, sText.size() - sBelow.size()) + "Phase0=100\n" + sigLine(sText, key());
         }, 8, "signed manifest refused: the signature does not match the signed text",
         "the manifest's signature does not verify"},
        {"phase line after Sig0=", [](SignedRun& t) {
             // A phase line placed after the signature is outside the signed text and makes the
             // manifest malformed.
             return signManifestText(t.offerText(), key().tSec) + "Phase0=100\n";
         }, 8, "signed manifest refused: something follows the Sig0= value or its line",
         "the signed manifest is malformed"},
        {"phase twice", signedWith(sBelow + sAbove), 8, "signed manifest refused: Product0=, Version0=, UpdateURL0=, "
         "MD0=, SHA0=, Size0= or Phase0= is repeated", "the signed manifest is malformed"},
        {"a signed but invalid phase", signedWith("Phase0=half\n"), 4, "the manifest's Phase0 value <half> ",
         "the manifest's Phase0 is not a whole number from 0 to 100"},
    };
    int iRow = 0;
    for (const Row& r : vRows) {
        SCOPED_TRACE(r.sName);
        useBase(m_tDir.file("phase" + std::to_string(iRow++)));
        requireKeys();
        serve(r.fPlain(*this));
        const size_t uPackagesBefore = packageRequests();
        EXPECT_EQ(run(), r.iStatus);
        EXPECT_EQ(lastMessage().compare(0, r.sLast.size(), r.sLast), 0) << lastMessage();
        EXPECT_EQ(closingLine(), "run ended: status " + std::to_string(r.iStatus) + ": demo: " + r.sReason + "\n");
        const bool bInstalled = r.sReason == "installed";
        // Exactly one package request when the row installs, and none when the phase holds it back
        // or the manifest is refused.
        EXPECT_EQ(packageRequests() - uPackagesBefore, bInstalled ? 1u : 0u);
        EXPECT_EQ(confValue("InstallVersion"), bInstalled ? "1.1" : "1.0");
        // The floor rises on every manifest that verifies, phased or not.
        EXPECT_EQ(fileExists(recordFile()), r.iStatus != 8);
    }
}
