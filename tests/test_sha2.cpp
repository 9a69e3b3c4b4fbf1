/*
 * Checks the SHA-256 and SHA-512 code three ways: the one-shot functions, the streaming cSha256
 * and cSha512 objects fed in arbitrary pieces, and sha256File/sha512File, against FIPS known
 * answers and against sha256sum, sha512sum and openssl run as child processes. The parameterized
 * Sha2 suite runs each test once with the portable SHA-256 code forced and once with the CPU SHA
 * extensions, switching that process-wide choice in SetUp and lifting the force in TearDown.
 * hex256 and hex512 are the reference the piecewise and file digests are compared with.
 */
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "hexcode.h"
#include "process.h"
#include "sha2.h"
#include "tempdir.h"
#include "testbytes.h"

namespace {
// Lowercase hex, the case the outside tools print, so the strings compare directly; 32 bytes give
// 64 characters.
std::string hex256(const std::string& s)
{
    uint8_t aDigest[32];
    sha256(s.data(), s.size(), aDigest);
    return hexEncode(aDigest, sizeof(aDigest), eHexCase::kLower);
}

std::string hex512(const std::string& s)
{
    uint8_t aDigest[64];
    sha512(s.data(), s.size(), aDigest);
    return hexEncode(aDigest, sizeof(aDigest), eHexCase::kLower);
}

// Digest of s fed to one streaming object in the pieces that vuCuts marks (ascending offsets).
template <class T>
std::string hexInPieces(const std::string& s, const std::vector<size_t>& vuCuts)
{
    T hash;
    size_t uPos = 0;
    for (size_t uCut : vuCuts) {
        // Cuts are absolute offsets that must ascend and stay within s.size(), else the unsigned
        // length wraps; for 10 bytes and cuts {3, 7} the pieces are 3, 4 and the final 3 fed after
        // the loop. A cut at 0 or at s.size() makes an empty piece.
        hash.update(s.data() + uPos, uCut - uPos);
        uPos = uCut;
    }
    hash.update(s.data() + uPos, s.size() - uPos);
    uint8_t aDigest[T::kDigestBytes];
    hash.final(aDigest);
    return hexEncode(aDigest, sizeof(aDigest), eHexCase::kLower);
}

// The lines of a tool's output, without their line ends; a last line without one counts.
std::vector<std::string> outputLines(const std::string& sOut)
{
    std::vector<std::string> vs;
    size_t uPos = 0;
    // For "a\nb" this gives {"a", "b"}, for "a\n" only {"a"}, for "a\n\nb" {"a", "", "b"}, and for
    // empty output no lines.
    while (uPos < sOut.size()) {
        size_t uEnd = sOut.find('\n', uPos);
        if (uEnd == std::string::npos)
            uEnd = sOut.size();
        vs.push_back(sOut.substr(uPos, uEnd - uPos));
        uPos = uEnd + 1;
    }
    return vs;
}

// The outside tools take many files in one run; one run per tool keeps the suite quick.
// Each result maps a file path to the digest the tool printed for it.
std::map<std::string, std::string> coreutilsDigests(const std::string& sTool,
                                                    const std::vector<std::string>& vsPaths)
{
    std::vector<std::string> vsArgs{sTool};
    vsArgs.insert(vsArgs.end(), vsPaths.begin(), vsPaths.end());
    const ProcessResult r = runProcess(vsArgs);
    // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
    // void; a failed run leaves a short map that the callers' size ASSERTs catch.
    EXPECT_EQ(r.iExitCode, 0) << sTool << ": " << r.sErr;
    std::map<std::string, std::string> m;
    for (const std::string& sLine : outputLines(r.sOut)) {
        // The tools print "DIGEST  PATH" with two spaces; a hex digest holds no spaces, so the
        // first double space is the split, and a line without one is dropped.
        const size_t uGap = sLine.find("  ");
        if (uGap != std::string::npos)
            m[sLine.substr(uGap + 2)] = sLine.substr(0, uGap);
    }
    return m;
}

std::map<std::string, std::string> opensslDigests(const std::string& sAlg,
                                                  const std::vector<std::string>& vsPaths)
{
    std::vector<std::string> vsArgs{"/usr/bin/openssl", "dgst", "-" + sAlg};
    vsArgs.insert(vsArgs.end(), vsPaths.begin(), vsPaths.end());
    const ProcessResult r = runProcess(vsArgs);
    EXPECT_EQ(r.iExitCode, 0) << "openssl: " << r.sErr;
    // Lines read "NAME(path)= digest"; the digest has no ")= " in it, so the last one splits.
    std::map<std::string, std::string> m;
    for (const std::string& sLine : outputLines(r.sOut)) {
        const size_t uOpen = sLine.find('(');
        // The first "(" ends the algorithm name and the last ")= " starts the digest, so brackets
        // inside a path stay part of it; lines lacking either, or with them out of order, are
        // skipped.
        const size_t uClose = sLine.rfind(")= ");
        if (uOpen != std::string::npos && uClose != std::string::npos && uOpen < uClose)
            m[sLine.substr(uOpen + 1, uClose - uOpen - 1)] = sLine.substr(uClose + 3);
    }
    return m;
}

std::vector<size_t> interestingLengths()
{
    std::vector<size_t> vu;
    // All lengths up to 300 cover the first block edges of both algorithms: SHA-256 padding needs
    // 9 bytes, so 55 bytes fit one block and 56 need two; SHA-512 needs 17, so 111 and 112 split
    // alike.
    for (size_t u = 0; u <= 300; ++u)
        vu.push_back(u);
    // Around the 64- and 128-byte blocks further out, where the length field's bytes change.
    for (size_t uBlock = 5; uBlock <= 40; ++uBlock)
        for (size_t uLen : {uBlock * 64 - 9, uBlock * 64 - 8, uBlock * 64 - 1, uBlock * 64,
                            uBlock * 64 + 1})
            if (uLen > 300)
                vu.push_back(uLen);
    // 65535 to 65537 straddle 2^16 bytes. Every length here is distinct, since the block groups
    // above run from 311 to 2561 without overlap, and the digest maps keyed by "len" plus the
    // length depend on that.
    vu.push_back(65535);
    vu.push_back(65536);
    vu.push_back(65537);
    return vu;
}

enum class Backend { Portable, Cpu };

std::string backendName(const testing::TestParamInfo<Backend>& info)
{
    return info.param == Backend::Portable ? "Portable" : "CpuExtensions";
}

// Each test runs once on the portable code and once on the SHA extensions; SHA-512 has one
// implementation and runs in both halves alike.
class Sha2 : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        // The ASSERTs check that the switch took effect, so no test passes on the wrong backend;
        // without the extensions the Cpu half is skipped instead of rerunning the portable code.
        if (GetParam() == Backend::Cpu) {
            if (!sha256HasCpuExtensions())
                GTEST_SKIP() << "this processor has no SHA extensions; only the portable "
                                "SHA-256 code is tested here";
            sha256ForcePortable(false);
            ASSERT_TRUE(sha256UsesCpuExtensions());
        } else {
            sha256ForcePortable(true);
            ASSERT_FALSE(sha256UsesCpuExtensions());
        }
    }
    // Lifts the forced portable mode so the non-parameterized tests further down do not inherit
    // it.
    void TearDown() override { sha256ForcePortable(false); }
};
}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, Sha2, testing::Values(Backend::Portable, Backend::Cpu),
                         backendName);

TEST_P(Sha2, FipsKnownAnswers)
{
    // s448 is 56 bytes, exactly where SHA-256 padding spills into a second block; s896 is 112
    // bytes, the same edge for SHA-512.
    const std::string s448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string s896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
        "rlmnopqrsmnopqrstnopqrstu";
    const std::string sMillion(1000000, 'a');
    const struct {
        const std::string& sInput;
        const char* szSha256;
        const char* szSha512;
    } kCases[] = {
        {std::string(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {s448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
         "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {s896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {sMillion, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(hex256(c.sInput), c.szSha256) << c.sInput.size();
        EXPECT_EQ(hex512(c.sInput), c.szSha512) << c.sInput.size();
    }
    // The million 'a's once more as FIPS 180-4's example feeds them: 1000 pieces of 1000.
    cSha256 h256;
    cSha512 h512;
    // 1000 updates of the first 1000 bytes make 10^6 'a's, since every byte of sMillion is the
    // same.
    for (int i = 0; i < 1000; ++i) {
        h256.update(sMillion.data(), 1000);
        h512.update(sMillion.data(), 1000);
    }
    uint8_t a256[32], a512[64];
    h256.final(a256);
    h512.final(a512);
    EXPECT_EQ(hexEncode(a256, 32, eHexCase::kLower), kCases[4].szSha256);
    EXPECT_EQ(hexEncode(a512, 64, eHexCase::kLower), kCases[4].szSha512);
}

// Every length from 0 to 300 and the lengths around block boundaries further out, as memory
// digests and as file digests, against sha256sum, sha512sum and openssl.
TEST_P(Sha2, AgreesWithCoreutilsAndOpensslForManyLengths)
{
    TempDir dir;
    const std::vector<size_t> vuLens = interestingLengths();
    std::vector<std::string> vsPaths, vsData;
    for (size_t uLen : vuLens) {
        // A seed per length gives each file different data and keeps runs repeatable; length 2,
        // for instance, uses seed 15839.
        vsData.push_back(randomBytes(uLen, static_cast<unsigned>(uLen) * 7919u + 1u));
        vsPaths.push_back(dir.file("len" + std::to_string(uLen)));
        writeFileBytes(vsPaths.back(), vsData.back());
    }
    auto m256 = coreutilsDigests("/usr/bin/sha256sum", vsPaths);
    auto m512 = coreutilsDigests("/usr/bin/sha512sum", vsPaths);
    auto mOssl256 = opensslDigests("sha256", vsPaths);
    auto mOssl512 = opensslDigests("sha512", vsPaths);
    // Sizes first, so a file a tool skipped stops the test before operator[] below quietly inserts
    // an empty digest for it.
    ASSERT_EQ(m256.size(), vsPaths.size());
    ASSERT_EQ(m512.size(), vsPaths.size());
    ASSERT_EQ(mOssl256.size(), vsPaths.size());
    ASSERT_EQ(mOssl512.size(), vsPaths.size());
    for (size_t i = 0; i < vsPaths.size(); ++i) {
        const std::string& sPath = vsPaths[i];
        ASSERT_EQ(m256[sPath].size(), 64u) << sPath;
        ASSERT_EQ(m512[sPath].size(), 128u) << sPath;
        EXPECT_EQ(m256[sPath], mOssl256[sPath]) << sPath;
        EXPECT_EQ(m512[sPath], mOssl512[sPath]) << sPath;
        EXPECT_EQ(hex256(vsData[i]), m256[sPath]) << sPath;
        EXPECT_EQ(hex512(vsData[i]), m512[sPath]) << sPath;
        EXPECT_EQ(sha256File(sPath.c_str()), m256[sPath]) << sPath;
        EXPECT_EQ(sha512File(sPath.c_str()), m512[sPath]) << sPath;
    }
}

// Whole, byte by byte, split in two at every point, and in pieces of varying sizes: the
// streaming object must give one digest for one message however it is fed.
TEST_P(Sha2, FeedingInAnyPiecesGivesTheSameDigest)
{
    for (size_t uLen : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 300u, 777u}) {
        const std::string s = randomBytes(uLen, static_cast<unsigned>(uLen) + 11u);
        const std::string sWhole256 = hex256(s), sWhole512 = hex512(s);
        std::vector<size_t> vuEvery;
        for (size_t u = 1; u < uLen; ++u)
            vuEvery.push_back(u);
        EXPECT_EQ(hexInPieces<cSha256>(s, vuEvery), sWhole256) << uLen;
        EXPECT_EQ(hexInPieces<cSha512>(s, vuEvery), sWhole512) << uLen;
        for (size_t uCut = 0; uCut <= uLen; ++uCut) {
            EXPECT_EQ(hexInPieces<cSha256>(s, {uCut}), sWhole256) << uLen << " cut " << uCut;
            EXPECT_EQ(hexInPieces<cSha512>(s, {uCut}), sWhole512) << uLen << " cut " << uCut;
        }
        std::mt19937 rng(static_cast<unsigned>(uLen));
        for (int iRound = 0; iRound < 20; ++iRound) {
            std::vector<size_t> vuCuts;
            // Steps of 1 to 150 bytes from a cut at 0, so the first piece is always empty and some
            // pieces span a whole 128-byte block; seeding with the length makes failures repeat.
            for (size_t u = 0; u < uLen; u += 1 + rng() % 150)
                vuCuts.push_back(u);
            EXPECT_EQ(hexInPieces<cSha256>(s, vuCuts), sWhole256) << uLen;
            EXPECT_EQ(hexInPieces<cSha512>(s, vuCuts), sWhole512) << uLen;
        }
    }
}

// A changed bit anywhere, or a byte more or less, changes the digest.
TEST_P(Sha2, AnyChangeChangesTheDigest)
{
    // 130 bytes are two SHA-256 blocks plus 2, and one SHA-512 block plus 2, so flips land in full
    // blocks and in the padded last one.
    const std::string s = randomBytes(130, 5);
    const std::string s256 = hex256(s), s512 = hex512(s);
    for (size_t i = 0; i < s.size() * 8; ++i) {
        std::string t = s;
        t[i / 8] = static_cast<char>(t[i / 8] ^ (1 << (i % 8)));
        EXPECT_NE(hex256(t), s256) << i;
        EXPECT_NE(hex512(t), s512) << i;
    }
    EXPECT_NE(hex256(s.substr(1)), s256);
    // Appending a zero byte must still change the digest, because the message length that the
    // padding carries changes.
    EXPECT_NE(hex256(s + '\0'), s256);
    EXPECT_NE(hex512(s.substr(0, s.size() - 1)), s512);
    EXPECT_NE(hex512(s + '\0'), s512);
}

// A file spanning several read buffers, ending in a partial one.
TEST_P(Sha2, FileLargerThanTheReadBuffer)
{
    TempDir dir;
    const std::string sPath = dir.file("big");
    // Two buffers and 4097 bytes more, so if the file code reads kSha2ReadBufferBytes at a time,
    // its last read is partial.
    const std::string sData = randomBytes(2 * kSha2ReadBufferBytes + 4097, 99);
    writeFileBytes(sPath, sData);
    const ProcessResult r256 = runProcess({"/usr/bin/sha256sum", sPath});
    const ProcessResult r512 = runProcess({"/usr/bin/sha512sum", sPath});
    ASSERT_EQ(r256.iExitCode, 0) << r256.sErr;
    ASSERT_EQ(r512.iExitCode, 0) << r512.sErr;
    EXPECT_EQ(sha256File(sPath.c_str()), r256.sOut.substr(0, 64));
    EXPECT_EQ(sha512File(sPath.c_str()), r512.sOut.substr(0, 128));
    EXPECT_EQ(sha256File(sPath.c_str()), hex256(sData));
    EXPECT_EQ(sha512File(sPath.c_str()), hex512(sData));
}

TEST_P(Sha2, FinalStartsAfreshAndCopiesFork)
{
    cSha256 h;
    h.update("garbage", 7);
    uint8_t aDigest[32];
    // final also restarts the object: the "garbage" digest is discarded and the next update begins
    // a new message.
    h.final(aDigest);
    h.update("abc", 3);
    h.final(aDigest);
    EXPECT_EQ(hexEncode(aDigest, 32, eHexCase::kLower), hex256("abc"));

    h.update("ab", 2);
    cSha256 hFork = h;
    h.update("c", 1);
    hFork.update("d", 1);
    h.final(aDigest);
    EXPECT_EQ(hexEncode(aDigest, 32, eHexCase::kLower), hex256("abc"));
    hFork.final(aDigest);
    EXPECT_EQ(hexEncode(aDigest, 32, eHexCase::kLower), hex256("abd"));

    cSha512 h5;
    h5.update("garbage", 7);
    h5.init();
    h5.update("abc", 3);
    uint8_t aDigest5[64];
    h5.final(aDigest5);
    EXPECT_EQ(hexEncode(aDigest5, 64, eHexCase::kLower), hex512("abc"));
    // A null pointer with zero length is accepted, and because final reset the object, the result
    // is the empty-message digest.
    h5.update(nullptr, 0);
    h5.final(aDigest5);
    EXPECT_EQ(hexEncode(aDigest5, 64, eHexCase::kLower), hex512(""));
}

TEST(Sha2File, UnreadablePathsGiveEmptyText)
{
    TempDir dir;
    // A missing file, a directory and a null path all give "", so callers must treat "" as
    // failure; an empty file still gives the real empty-message digest.
    EXPECT_EQ(sha256File(dir.file("missing").c_str()), "");
    EXPECT_EQ(sha512File(dir.file("missing").c_str()), "");
    EXPECT_EQ(sha256File(dir.path().c_str()), "");
    EXPECT_EQ(sha512File(dir.path().c_str()), "");
    EXPECT_EQ(sha256File(nullptr), "");
    EXPECT_EQ(sha512File(nullptr), "");
    writeFileBytes(dir.file("empty"), "");
    EXPECT_EQ(sha256File(dir.file("empty").c_str()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The two SHA-256 codes side by side on the same random messages, in one process, including
// calls that hand many whole blocks over at once.
TEST(Sha2Backends, PortableAndCpuExtensionsAgree)
{
    if (!sha256HasCpuExtensions())
        GTEST_SKIP() << "this processor has no SHA extensions; nothing to compare";
    std::mt19937 rng(2024);
    for (int i = 0; i < 200; ++i) {
        // Lengths up to 4999 bytes, so one-shot calls hand the code dozens of whole blocks at
        // once; each message is hashed on both backends back to back.
        const std::string s = randomBytes(rng() % 5000, static_cast<unsigned>(i));
        sha256ForcePortable(true);
        const std::string sPortable = hex256(s);
        sha256ForcePortable(false);
        EXPECT_EQ(hex256(s), sPortable) << s.size();
    }
    sha256ForcePortable(false);
}
