/*
 * Runs the admin tool's manifest encrypt, decrypt and make subcommands, and its md5 subcommand, as
 * a child process. Enciphered output is checked with clientReads, which deciphers it the way the
 * client does, with only 1023 characters read into a 1024-byte buffer. Digests are compared with
 * md5sum. Each error case expects exit 1 for bad input or 2 for bad usage, empty stdout and a
 * message on stderr.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "confrw.h"
#include "process.h"
#include "tempdir.h"
#include "testcipher.h"
#include "testdigest.h"

namespace {
ProcessResult admin(std::vector<std::string> vsArgs, const std::string& sStdin = "")
{
    vsArgs.insert(vsArgs.begin(), ROVOZIZI_ADMIN_PATH);
    // The same runner as in the fleet tests, with a 30-second limit.
    return runProcess(vsArgs, sStdin, {}, 30);
}

// What the client would make of the host's answer: its first 1023 characters, deciphered
// into its 1024-byte buffer.
std::string clientReads(const std::string& sAnswer, int* piResult)
{
    // A positive result is the plain length; anything else gives "" and leaves the code in
    // *piResult for the caller to check, as the last test does with -7.
    char szPlain[1024];
    *piResult = decryptCipher(sAnswer.substr(0, 1023).c_str(), szPlain, sizeof(szPlain));
    return *piResult > 0 ? std::string(szPlain, static_cast<size_t>(*piResult)) : std::string();
}

// What decrypt prints on stderr when the text does not decipher.
const char kDamaged[] = "not a manifest for this pass phrase, or damaged";
}  // namespace

TEST(AdminManifest, EncryptFromFileAndStdinThenDecrypt)
{
    TempDir dir;
    const std::string sPlain = "Version0=1.2\r\nUpdateURL0=http://127.0.0.1/p/up.tar.gz\r\nMD0=00\r\n";
    writeFileBytes(dir.file("plain"), sPlain);

    // A file, stdin and "-" must give byte-identical output.
    ProcessResult rFile = admin({"manifest", "encrypt", dir.file("plain")});
    ProcessResult rStdin = admin({"manifest", "encrypt"}, sPlain);
    ProcessResult rDash = admin({"manifest", "encrypt", "-"}, sPlain);
    ASSERT_EQ(rFile.iExitCode, 0) << rFile.sErr;
    EXPECT_EQ(rStdin.sOut, rFile.sOut);
    EXPECT_EQ(rDash.sOut, rFile.sOut);
    ASSERT_FALSE(rFile.sOut.empty());
    // The output is one line ending in its only LF.
    EXPECT_EQ(rFile.sOut.find('\n'), rFile.sOut.size() - 1) << "one line";

    int iResult = 0;
    EXPECT_EQ(clientReads(rFile.sOut, &iResult), sPlain);

    writeFileBytes(dir.file("served"), rFile.sOut);
    ProcessResult rBack = admin({"manifest", "decrypt", dir.file("served")});
    EXPECT_EQ(rBack.iExitCode, 0) << rBack.sErr;
    EXPECT_EQ(rBack.sOut, sPlain);
    // decrypt also reads stdin when no file is given.
    EXPECT_EQ(admin({"manifest", "decrypt"}, rFile.sOut).sOut, sPlain);
}

TEST(AdminManifest, MakeGivesTheThreeFieldsTheClientReads)
{
    // Upper- and lower-case hex digits are both accepted.
    const std::string sMd5 = "0123456789abcdefABCDEF0123456789";
    ProcessResult r = admin({"manifest", "make", "--version", "2.0.1", "--url", "http://127.0.0.1:8080/pkg/up.tar.gz",
                             "--md5", sMd5});
    ASSERT_EQ(r.iExitCode, 0) << r.sErr;
    int iResult = 0;
    // make writes Version0, UpdateURL0 and MD0 in that order, each ending in CRLF.
    EXPECT_EQ(clientReads(r.sOut, &iResult),
              "Version0=2.0.1\r\nUpdateURL0=http://127.0.0.1:8080/pkg/up.tar.gz\r\nMD0=" + sMd5 + "\r\n");
    ProcessResult rBack = admin({"manifest", "decrypt"}, r.sOut);
    EXPECT_EQ(rBack.iExitCode, 0);
    EXPECT_NE(rBack.sOut.find("Version0=2.0.1\r\n"), std::string::npos);
}

// 751 bytes encipher to 1004 characters; 752 bytes would need 1024, one more than the client
// reads.
TEST(AdminManifest, RefusesWhatTheClientCannotRead)
{
    ProcessResult rFits = admin({"manifest", "encrypt"}, std::string(751, 'a'));
    EXPECT_EQ(rFits.iExitCode, 0) << rFits.sErr;
    // 1004 characters plus the final LF.
    EXPECT_EQ(rFits.sOut.size(), 1005u);
    int iResult = 0;
    EXPECT_EQ(clientReads(rFits.sOut, &iResult), std::string(751, 'a'));

    // "manifest make" with a sound version, URL and digest unless given otherwise.
    auto make = [](const std::string& sVersion, const std::string& sUrl,
                   const std::string& sMd5 = std::string(32, '0')) {
        return std::vector<std::string>{"manifest", "make", "--version", sVersion, "--url", sUrl, "--md5", sMd5};
    };
    const std::string sUrl = "http://127.0.0.1/x";
    // The 700 u's push the plain text past 751 bytes. A version is refused with a slash, "..", "="
    // or a trailing blank; a URL must be http and may not contain CR LF, which would start a
    // manifest line of its own. A missing or repeated option is a usage error.
    const struct {
        const char* szName;
        std::vector<std::string> vsArgs;
        std::string sStdin;
        int iExit;
        const char* szErr;
    } kCases[] = {
        {"too long", {"manifest", "encrypt"}, std::string(752, 'a'), 1, "at most 751"},
        {"empty", {"manifest", "encrypt"}, "", 1, "empty"},
        {"NUL byte", {"manifest", "encrypt"}, std::string("a\0b", 3), 1, "NUL"},
        {"missing file", {"manifest", "encrypt", "/nonexistent/plain"}, "", 1, "/nonexistent/plain: "},
        {"long URL", make("1", "http://127.0.0.1/" + std::string(700, 'u')), "", 1, "at most 751"},
        {"version with slash", make("1/2", sUrl), "", 1, "version"},
        {"version dot-dot", make("..", sUrl), "", 1, "version"},
        {"version with =", make("a=b", sUrl), "", 1, "version"},
        {"version with blank at end", make("1.0 ", sUrl), "", 1, "version"},
        {"URL not http", make("1", "ftp://127.0.0.1/x"), "", 1, "URL"},
        {"URL with line break", make("1", "http://127.0.0.1/x\r\nMD0=1"), "", 1, "URL"},
        {"short digest", make("1", sUrl, std::string(31, '0')), "", 1, "MD5"},
        {"digest not hex", make("1", sUrl, std::string(31, '0') + "g"), "", 1, "MD5"},
        {"option missing", {"manifest", "make", "--version", "1", "--url", sUrl}, "", 2, "--md5"},
        {"option twice", {"manifest", "make", "--version", "1", "--version", "2", "--url", sUrl,
                          "--md5", std::string(32, '0')}, "", 2, "twice"},
        {"unknown subcommand", {"manifest", "sign"}, "", 2, "sign"},
        {"two inputs", {"manifest", "decrypt", "a", "b"}, "", 2, "too many"},
    };
    // Every failure leaves stdout empty.
    for (const auto& c : kCases) {
        ProcessResult r = admin(c.vsArgs, c.sStdin);
        EXPECT_EQ(r.iExitCode, c.iExit) << c.szName;
        EXPECT_TRUE(r.sOut.empty()) << c.szName;
        EXPECT_NE(r.sErr.find(c.szErr), std::string::npos) << c.szName << ": " << r.sErr;
    }
}

TEST(AdminManifest, DecryptSaysWhenTextDoesNotDecipher)
{
    ProcessResult rGood = admin({"manifest", "encrypt"}, "Version0=1.0.0.1\r\n");
    ASSERT_EQ(rGood.iExitCode, 0);
    // 22 characters are the first of two blocks: it ends in "1", not in a pad length.
    std::string sCut = rGood.sOut.substr(0, 22);
    // Both the cut text and a made-up 24-character text must fail with the single-line damaged
    // message.
    for (const std::string& sText : {sCut, std::string("QUJD") + std::string(20, 'A')}) {
        ProcessResult r = admin({"manifest", "decrypt"}, sText);
        EXPECT_EQ(r.iExitCode, 1) << sText;
        EXPECT_TRUE(r.sOut.empty());
        EXPECT_EQ(std::count(r.sErr.begin(), r.sErr.end(), '\n'), 1) << r.sErr;
        EXPECT_NE(r.sErr.find(kDamaged), std::string::npos) << r.sErr;
    }
    // A lone LF gives exit 1 and no output.
    ProcessResult rEmpty = admin({"manifest", "decrypt"}, "\n");
    EXPECT_EQ(rEmpty.iExitCode, 1);
    EXPECT_TRUE(rEmpty.sOut.empty());
}

TEST(AdminMd5, DigestsMatchMd5sum)
{
    TempDir dir;
    writeFileBytes(dir.file("empty"), "");
    writeFileBytes(dir.file("abc"), "abc");
    writeFileBytes(dir.file("big"), std::string(2500000, 'z'));
    // The missing file is reported on stderr while the others are still digested; one failure
    // makes the exit status 1.
    ProcessResult r = admin({"md5", dir.file("empty"), dir.file("abc"), dir.file("missing"), dir.file("big")});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sErr.find(dir.file("missing") + ": "), std::string::npos) << r.sErr;

    // md5sum's lines, with the digest in upper case.
    std::string sExpected;
    // Lines come in argument order, the missing file left out.
    for (const char* pchName : {"empty", "abc", "big"})
        sExpected += md5sumOfFile(dir.file(pchName)) + "  " + dir.file(pchName) + "\n";
    EXPECT_EQ(r.sOut, sExpected);

    // md5 with no file is a usage error.
    EXPECT_EQ(admin({"md5"}).iExitCode, 2);
}

// A text longer than the client reads still deciphers here, with a warning that the client
// would see only its start.
TEST(AdminManifest, DecryptWarnsAboutTextTheClientCuts)
{
    const std::string sPlain(800, 'v');
    // Enciphered in the test itself, since encrypt refuses 800 bytes.
    const std::string sText = encipherManifest(sPlain);
    ASSERT_GT(sText.size(), 1023u);
    ProcessResult r = admin({"manifest", "decrypt"}, sText);
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
    EXPECT_EQ(r.sOut, sPlain);
    EXPECT_NE(r.sErr.find("the client reads only the first 1023"), std::string::npos) << r.sErr;
    int iResult = 0;
    clientReads(sText, &iResult);
    // The client, reading only 1023 characters, fails with -7 where decrypt succeeds.
    EXPECT_EQ(iResult, -7);
}
