// The publisher's signing commands, against signify-openbsd both ways and against the
// client's own verifier.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "confrw.h"
#include "process.h"
#include "signedmanifest.h"
#include "signify.h"
#include "tempdir.h"
#include "testcipher.h"
#include "update_fixture.h"

namespace {
const char kSignify[] = "/usr/bin/signify-openbsd";

ProcessResult admin(std::vector<std::string> vsArgs, const std::string& sStdin = "")
{
    vsArgs.insert(vsArgs.begin(), ROVOZIZI_ADMIN_PATH);
    return runProcess(vsArgs, sStdin, {}, 60);
}

ProcessResult run(const std::vector<std::string>& vsArgs)
{
    return runProcess(vsArgs, "", {}, 60);
}

#define SKIP_WITHOUT_SIGNIFY()                                                                  \
    do {                                                                                        \
        if (access(kSignify, X_OK) != 0)                                                        \
            GTEST_SKIP() << kSignify << " is not installed (install the signify-openbsd package)"; \
    } while (0)

// The client's view of a served manifest: deciphered, then verified with the key file sPub.
int clientVerifies(const std::string& sServed, const std::string& sPubFile, SignedManifest* pt)
{
    char szPlain[1024];
    const int iLen = decryptCipher(sServed.substr(0, 1023).c_str(), szPlain, sizeof(szPlain));
    if (iLen <= 0)
        return -1;
    cSignifyPublicKey tPub;
    if (signifyParsePublicKey(readFileBytes(sPubFile), tPub) != kSignifyOk)
        return -2;
    return verifySignedManifest(std::string(szPlain, static_cast<size_t>(iLen)), &tPub, 1, pt);
}

std::string plainOf(const std::string& sServed)
{
    char szPlain[1024];
    const int iLen = decryptCipher(sServed.substr(0, 1023).c_str(), szPlain, sizeof(szPlain));
    return iLen > 0 ? std::string(szPlain, static_cast<size_t>(iLen)) : "";
}

// Splits a signed manifest into the files signify -V takes: the text and a signature file.
void writeSignifyFiles(const std::string& sPlain, const TempDir& tDir)
{
    const size_t uSig = sPlain.find("\nSig0=") + 1;
    writeFileBytes(tDir.file("text"), sPlain.substr(0, uSig));
    writeFileBytes(tDir.file("text.sig"), "untrusted comment: from a manifest\n" + sPlain.substr(uSig + 5));
}

void makePackageDir(const TempDir& tDir)
{
    mkdir(tDir.file("pkg").c_str(), 0755);
    writeFileBytes(tDir.file("pkg/up.sh"), "#!/bin/sh\necho ok\n");
    chmod(tDir.file("pkg/up.sh").c_str(), 0755);
}
}  // namespace

TEST(AdminSigning, KeygenWritesSignifyKeysThatSignifyUses)
{
    SKIP_WITHOUT_SIGNIFY();
    TempDir d;
    ProcessResult r = admin({"keygen", d.file("k.pub"), d.file("k.sec")});
    ASSERT_EQ(r.iExitCode, 0) << r.sErr;
    const std::string sPub = readFileBytes(d.file("k.pub"));
    EXPECT_EQ(r.sOut, sPub.substr(sPub.find('\n') + 1)) << "prints the build setting's line";
    struct stat st;
    ASSERT_EQ(stat(d.file("k.sec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    writeFileBytes(d.file("msg"), "a message\n");
    ProcessResult rSign = run({kSignify, "-S", "-s", d.file("k.sec"), "-m", d.file("msg"), "-x", d.file("msg.sig")});
    ASSERT_EQ(rSign.iExitCode, 0) << rSign.sErr;
    ProcessResult rVerify = run({kSignify, "-V", "-p", d.file("k.pub"), "-m", d.file("msg"), "-x", d.file("msg.sig")});
    EXPECT_EQ(rVerify.iExitCode, 0) << rVerify.sErr;

    // Never over an existing key, whichever of the two exists.
    for (const char* pchPub : {"k.pub", "new.pub"}) {
        ProcessResult rAgain = admin({"keygen", d.file(pchPub), d.file("k.sec")});
        EXPECT_EQ(rAgain.iExitCode, 1);
        EXPECT_NE(rAgain.sErr.find("exists; refusing to overwrite a key"), std::string::npos) << rAgain.sErr;
    }
    EXPECT_FALSE(fileExists(d.file("new.pub")));
    EXPECT_EQ(readFileBytes(d.file("k.pub")), sPub);
    EXPECT_EQ(admin({"keygen", d.file("only.pub")}).iExitCode, 2);
}

// signify's own keys sign through publish; the client and signify both verify the result.
TEST(AdminSigning, PublishSignsWithSignifyKeysForClientAndSignify)
{
    SKIP_WITHOUT_SIGNIFY();
    TempDir d;
    ASSERT_EQ(run({kSignify, "-G", "-n", "-p", d.file("s.pub"), "-s", d.file("s.sec")}).iExitCode, 0);
    makePackageDir(d);
    ProcessResult r = admin({"publish", d.file("site"), "--version", "2.0", "--from", d.file("pkg"), "--base-url",
                             "http://127.0.0.1:8080/", "--sign", d.file("s.sec"), "--expires", "7", "--product",
                             "shop"});
    ASSERT_EQ(r.iExitCode, 0) << r.sErr;
    const std::string sServed = readFileBytes(d.file("site/pages/check/updateini.aspx"));
    SignedManifest t;
    ASSERT_EQ(clientVerifies(sServed, d.file("s.pub"), &t), kSignedOk);
    EXPECT_EQ(t.sVersion, "2.0");
    EXPECT_EQ(t.sProduct, "shop");
    struct stat st;
    ASSERT_EQ(stat(d.file("site/packages/2.0/up.tar.gz").c_str(), &st), 0);
    EXPECT_EQ(t.ullSize, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(t.sUrl, "http://127.0.0.1:8080/packages/2.0/up.tar.gz");
    EXPECT_EQ(t.llExpires - t.llSigned, 7 * 86400);
    ProcessResult rSum = run({"/usr/bin/sha256sum", d.file("site/packages/2.0/up.tar.gz")});
    EXPECT_EQ(rSum.sOut.substr(0, 64), t.sSha256);

    writeSignifyFiles(plainOf(sServed), d);
    ProcessResult rV = run({kSignify, "-V", "-p", d.file("s.pub"), "-x", d.file("text.sig"), "-m", d.file("text")});
    EXPECT_EQ(rV.iExitCode, 0) << rV.sErr;
    // The signed text signify checks is the manifest before Sig0=; one byte more and it fails.
    writeFileBytes(d.file("text"), readFileBytes(d.file("text")) + "\n");
    EXPECT_NE(run({kSignify, "-V", "-p", d.file("s.pub"), "-x", d.file("text.sig"), "-m", d.file("text")}).iExitCode, 0);

    ProcessResult rShow = admin({"manifest", "verify", d.file("site/pages/check/updateini.aspx"), "--pub", d.file("s.pub")});
    EXPECT_EQ(rShow.iExitCode, 0) << rShow.sErr;
    EXPECT_NE(rShow.sOut.find("Version0:   2.0\n"), std::string::npos) << rShow.sOut;
    EXPECT_NE(rShow.sOut.find("Product0:   shop\n"), std::string::npos) << rShow.sOut;
    EXPECT_NE(rShow.sOut.find("Size0:      " + std::to_string(st.st_size) + "\n"), std::string::npos);
    EXPECT_NE(rShow.sOut.find("signature:  good\n"), std::string::npos);
    EXPECT_NE(rShow.sOut.find("expiry:     valid"), std::string::npos);
}

// A manifest signed by hand with signify -S, as the manual shows, is one the client takes.
TEST(AdminSigning, AManifestSignedBySignifyVerifiesInTheClient)
{
    SKIP_WITHOUT_SIGNIFY();
    TempDir d;
    ASSERT_EQ(admin({"keygen", d.file("k.pub"), d.file("k.sec")}).iExitCode, 0);
    SignedOffer tOffer;
    tOffer.sVersion = "1.1";
    tOffer.sUrl = "http://127.0.0.1/up.tar.gz";
    tOffer.sMd5 = std::string(32, 'A');
    tOffer.sSha256 = std::string(64, 'b');
    tOffer.ullSize = 4096;
    const std::string sText = composeSignedText(1767225600, 4102444800LL, "shop", tOffer);
    writeFileBytes(d.file("text"), sText);
    ASSERT_EQ(run({kSignify, "-S", "-s", d.file("k.sec"), "-m", d.file("text"), "-x", d.file("text.sig")}).iExitCode, 0);
    const std::string sSig = readFileBytes(d.file("text.sig"));
    const std::string sPlain = sText + "Sig0=" + sSig.substr(sSig.find('\n') + 1);
    writeFileBytes(d.file("served"), encipherManifest(sPlain));
    SignedManifest t;
    EXPECT_EQ(clientVerifies(readFileBytes(d.file("served")), d.file("k.pub"), &t), kSignedOk);
    EXPECT_EQ(admin({"manifest", "verify", d.file("served"), "--pub", d.file("k.pub")}).iExitCode, 0);
}

TEST(AdminSigning, MakeSignAndVerify)
{
    TempDir d;
    ASSERT_EQ(admin({"keygen", d.file("a.pub"), d.file("a.sec")}).iExitCode, 0);
    ASSERT_EQ(admin({"keygen", d.file("b.pub"), d.file("b.sec")}).iExitCode, 0);
    const std::string sSha(64, 'c');
    const std::vector<std::string> vsOffer = {"manifest", "make", "--version", "3.0", "--url",
                                              "http://127.0.0.1/up.tar.gz", "--md5", std::string(32, 'F')};
    auto make = [&](std::vector<std::string> vsMore) {
        std::vector<std::string> vs = vsOffer;
        vs.insert(vs.end(), vsMore.begin(), vsMore.end());
        return admin(vs);
    };
    ProcessResult r = make({"--sha256", sSha, "--size", "2048", "--sign", d.file("a.sec"), "--product", "shop"});
    ASSERT_EQ(r.iExitCode, 0) << r.sErr;
    writeFileBytes(d.file("served"), r.sOut);
    SignedManifest t;
    ASSERT_EQ(clientVerifies(r.sOut, d.file("a.pub"), &t), kSignedOk);
    EXPECT_EQ(t.llExpires - t.llSigned, 30 * 86400) << "30 days by default";
    EXPECT_EQ(t.sSha256, sSha);
    EXPECT_EQ(t.sProduct, "shop");
    EXPECT_EQ(t.ullSize, 2048u);
    EXPECT_NE(plainOf(make({"--sha256", sSha}).sOut).find("\r\nSHA0=" + sSha + "\r\n"), std::string::npos);

    struct Usage { std::vector<std::string> vsMore; int iExit; };
    const std::vector<std::string> vsSign = {"--size", "2048", "--sign", d.file("a.sec"), "--product", "shop"};
    auto with = [](std::vector<std::string> vs, const std::vector<std::string>& vsMore) {
        vs.insert(vs.end(), vsMore.begin(), vsMore.end());
        return vs;
    };
    const Usage aUsage[] = {
        {{"--sign", d.file("a.sec"), "--product", "shop"}, 2}, {{"--sha256", sSha, "--expires", "3"}, 2},
        {with({"--sha256", sSha}, {"--sign", d.file("a.sec"), "--product", "shop"}), 2},  // no --size
        {with({"--sha256", sSha}, {"--size", "2048", "--sign", d.file("a.sec")}), 2},      // no --product
        {{"--sha256", sSha, "--product", "shop"}, 2},                                       // --product alone
        {with({"--sha256", sSha}, {"--size", "20x", "--sign", d.file("a.sec"), "--product", "shop"}), 2},
        {with({"--sha256", sSha}, {"--size", "2048", "--sign", d.file("a.sec"), "--product", ""}), 2},
        {with({"--sha256", sSha, "--expires", "0"}, vsSign), 2},
        {with({"--sha256", sSha, "--expires", "3651"}, vsSign), 2},
        {with({"--sha256", sSha, "--expires", "7d"}, vsSign), 2},
        {with({"--sha256", std::string(64, 'C')}, vsSign), 1},
        {{"--sha256", sSha, "--size", "2048", "--sign", d.file("none.sec"), "--product", "shop"}, 1},
    };
    for (const Usage& u : aUsage) {
        ProcessResult rU = make(u.vsMore);
        EXPECT_EQ(rU.iExitCode, u.iExit) << rU.sErr;
        EXPECT_EQ(rU.sOut, "");
    }

    // Re-signed with the other key and two days: new times, the same offer.
    ProcessResult rSign = admin({"manifest", "sign", d.file("served"), "--sign", d.file("b.sec"), "--expires", "2"});
    ASSERT_EQ(rSign.iExitCode, 0) << rSign.sErr;
    SignedManifest tAgain;
    ASSERT_EQ(clientVerifies(readFileBytes(d.file("served")), d.file("b.pub"), &tAgain), kSignedOk);
    EXPECT_EQ(tAgain.llExpires - tAgain.llSigned, 2 * 86400);
    EXPECT_EQ(tAgain.sVersion, "3.0");
    EXPECT_EQ(tAgain.sSha256, sSha);
    EXPECT_EQ(clientVerifies(readFileBytes(d.file("served")), d.file("a.pub"), &tAgain), kSignedUnknownKey);
    ProcessResult rWrong = admin({"manifest", "verify", d.file("served"), "--pub", d.file("a.pub")});
    EXPECT_EQ(rWrong.iExitCode, 1);
    EXPECT_EQ(rWrong.sOut, "signature:  refused (signed with a key that is not built in)\n");
}

TEST(AdminSigning, VerifyRefusesExpiredAndTamperedManifests)
{
    TempDir d;
    ASSERT_EQ(admin({"keygen", d.file("k.pub"), d.file("k.sec")}).iExitCode, 0);
    cSignifySecretKey tSec;
    ASSERT_EQ(signifyParseSecretKey(readFileBytes(d.file("k.sec")), tSec), kSignifyOk);
    const std::string sExpired = signManifestText(composeSignedText(1000000000, 1000086400, "shop", SignedOffer()), tSec);
    writeFileBytes(d.file("expired"), encipherManifest(sExpired));
    ProcessResult r = admin({"manifest", "verify", d.file("expired"), "--pub", d.file("k.pub")});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sOut.find("signature:  good\nexpiry:     expired"), std::string::npos) << r.sOut;

    std::string sTampered = sExpired;
    sTampered[sTampered.find("2001") + 3] = '2';
    writeFileBytes(d.file("tampered"), encipherManifest(sTampered));
    r = admin({"manifest", "verify", d.file("tampered"), "--pub", d.file("k.pub")});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_EQ(r.sOut, "signature:  refused (the signature does not match the signed text)\n");
}

TEST(AdminSigning, PassphraseKeysAndOversizedManifestsAreRefused)
{
    TempDir d;
    ASSERT_EQ(admin({"keygen", d.file("k.pub"), d.file("k.sec")}).iExitCode, 0);
    // The same key with a non-zero rounds count: enciphered under a passphrase.
    const std::string sSec = readFileBytes(d.file("k.sec"));
    const size_t uLf = sSec.find('\n');
    std::string sBytes = CBase64().base64_decode(sSec.substr(uLf + 1, sSec.size() - uLf - 2));
    sBytes[7] = 42;
    writeFileBytes(d.file("pass.sec"), sSec.substr(0, uLf + 1) + CBase64().base64_encode(sBytes) + "\n");
    makePackageDir(d);
    ProcessResult r = admin({"publish", d.file("site"), "--version", "1", "--from", d.file("pkg"), "--base-url",
                             "http://127.0.0.1", "--sign", d.file("pass.sec"), "--product", "shop"});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sErr.find(signifyResultMessage(kSignifyEncryptedKey)), std::string::npos) << r.sErr;
    EXPECT_FALSE(fileExists(d.file("site/pages/check/updateini.aspx")));

    // A 450-character base URL fits an unsigned manifest, but signed it passes the client's 751 bytes.
    r = admin({"publish", d.file("site"), "--version", "1", "--from", d.file("pkg"), "--base-url",
               "http://127.0.0.1/" + std::string(450, 'u'), "--sign", d.file("k.sec"), "--product", "shop"});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sErr.find("the client reads at most 751"), std::string::npos) << r.sErr;
    EXPECT_FALSE(fileExists(d.file("site/pages/check/updateini.aspx")));
    r = admin({"publish", d.file("site"), "--version", "1", "--from", d.file("pkg"), "--base-url",
               "http://127.0.0.1/" + std::string(450, 'u')});
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
}

TEST(AdminSigning, Sha256PrintsWhatSha256sumPrints)
{
    TempDir d;
    writeFileBytes(d.file("a"), "");
    writeFileBytes(d.file("b"), std::string(100000, 'x'));
    ProcessResult r = admin({"sha256", d.file("a"), d.file("b")});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.sOut, run({"/usr/bin/sha256sum", d.file("a"), d.file("b")}).sOut);
    ProcessResult rMissing = admin({"sha256", d.file("none"), d.file("a")});
    EXPECT_EQ(rMissing.iExitCode, 1);
    EXPECT_NE(rMissing.sErr.find("none: No such file or directory"), std::string::npos) << rMissing.sErr;
    EXPECT_EQ(admin({"sha256"}).iExitCode, 2);
}

TEST(AdminSigning, HelpShowsTheSigningCommands)
{
    const std::string sHelp = admin({"--help"}).sOut;
    for (const char* pch : {"rovozizi-admin keygen PUB SEC", "rovozizi-admin sha256 FILE...",
                            "rovozizi-admin manifest sign FILE --sign SEC [--expires DAYS]",
                            "rovozizi-admin manifest verify FILE --pub PUB", "[--sign SEC [--expires DAYS]]"})
        EXPECT_NE(sHelp.find(pch), std::string::npos) << pch;
    EXPECT_NE(admin({"keygen", "--help"}).sOut.find("keygen PUB SEC"), std::string::npos);
    EXPECT_NE(admin({"manifest", "sign", "--help"}).sOut.find("manifest verify FILE"), std::string::npos);
}
