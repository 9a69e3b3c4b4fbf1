#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd5.h"
#include "process.h"
#include "tempdir.h"
#include "testdigest.h"

namespace {
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string randomText(size_t uLen, unsigned uSeed)
{
    std::mt19937 rng(uSeed);
    std::string s(uLen, '\0');
    for (auto& c : s)
        c = static_cast<char>(1 + rng() % 255);  // no NUL: the same bytes must also pass as text
    return s;
}

const char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";
}  // namespace

TEST(Md5, Rfc1321Suite)
{
    static const struct {
        const char* szInput;
        const char* szDigest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    cMD5 md5;
    for (const auto& c : kCases)
        EXPECT_EQ(std::string(md5.CalcMD5FromString(c.szInput)), upper(c.szDigest)) << c.szInput;
}

// Padding boundaries and a file read in several chunks: file digest, text digest and
// md5sum must all agree.
TEST(Md5, FilesAgreeWithMd5sumAndWithTextDigest)
{
    TempDir dir;
    cMD5 md5;
    const size_t kLens[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128,
                            cMD5::kReadBufferBytes, cMD5::kReadBufferBytes + 1, 2500003};
    for (size_t uLen : kLens) {
        const std::string sData = randomText(uLen, static_cast<unsigned>(uLen));
        const std::string sPath = dir.file("f" + std::to_string(uLen));
        writeFileBytes(sPath, sData);
        const std::string sFromFile = md5.CalcMD5FromFile(sPath.c_str());
        EXPECT_EQ(sFromFile, md5sumOfFile(sPath)) << uLen;
        EXPECT_EQ(std::string(md5.CalcMD5FromString(sData.c_str())), sFromFile) << uLen;
    }
}

TEST(Md5, EmptyInputsGiveTheEmptyMessageDigest)
{
    TempDir dir;
    writeFileBytes(dir.file("empty"), "");
    cMD5 md5;
    EXPECT_STREQ(md5.CalcMD5FromString(""), kEmptyDigest);
    EXPECT_STREQ(md5.CalcMD5FromFile(dir.file("empty").c_str()), kEmptyDigest);
}

TEST(Md5, TextEndsAtFirstNul)
{
    const char aText[] = "abc\0def";
    cMD5 md5;
    EXPECT_STREQ(md5.CalcMD5FromString(aText), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, UnreadablePathGivesEmptyTextAndKeepsPreviousResult)
{
    TempDir dir;
    cMD5 md5;
    const char* pchResult = md5.CalcMD5FromString("abc");
    for (const std::string& sPath : {dir.file("missing"), dir.path()}) {
        const char* pchFailed = md5.CalcMD5FromFile(sPath.c_str());
        EXPECT_STREQ(pchFailed, "") << sPath;
        EXPECT_NE(pchFailed, pchResult);
        EXPECT_STREQ(pchResult, "900150983CD24FB0D6963F7D28E17F72") << sPath;
    }
    EXPECT_STREQ(md5.CalcMD5FromFile(nullptr), "");
    EXPECT_STREQ(md5.CalcMD5FromString(nullptr), "");
    EXPECT_STREQ(pchResult, "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, ReuseGivesSameResultsAsFreshObjects)
{
    TempDir dir;
    const std::string sData = randomText(cMD5::kReadBufferBytes + 77, 7);
    writeFileBytes(dir.file("a"), sData);
    writeFileBytes(dir.file("b"), "message digest");

    cMD5 reused;
    std::string s1 = reused.CalcMD5FromFile(dir.file("a").c_str());
    std::string s2 = reused.CalcMD5FromFile(dir.file("b").c_str());
    std::string s3 = reused.CalcMD5FromString("abc");
    reused.FreeBuffer();
    std::string s4 = reused.CalcMD5FromFile(dir.file("a").c_str());
    reused.FreeBuffer();  // twice in a row, then once more by the destructor

    EXPECT_EQ(s1, cMD5().CalcMD5FromFile(dir.file("a").c_str()));
    EXPECT_EQ(s2, "F96B697D7CB7938D525A2F31AAF161D0");
    EXPECT_EQ(s3, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(s4, s1);
}

// A pipe hands the data over in pieces of whatever size the writer chose, so the digest is
// fed partial blocks at odd offsets; a pipe also has no size to find in advance. The data
// fits the pipe's buffer, so the writer never waits for the reader.
TEST(Md5, PipeFedInOddPiecesMatchesWholeText)
{
    int aFd[2];
    ASSERT_EQ(pipe(aFd), 0);
    const std::string sData = randomText(20000, 3);
    std::thread writer([&] {
        static const size_t kPieces[] = {1, 63, 2, 64, 65, 7, 128, 300, 55, 9};
        size_t uPos = 0;
        for (size_t i = 0; uPos < sData.size(); ++i) {
            size_t uLen = std::min(kPieces[i % 10], sData.size() - uPos);
            if (write(aFd[1], sData.data() + uPos, uLen) != static_cast<ssize_t>(uLen))
                break;
            uPos += uLen;
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(aFd[1]);
    });
    cMD5 md5;
    const std::string sFromPipe = md5.CalcMD5FromFile(("/proc/self/fd/" + std::to_string(aFd[0])).c_str());
    writer.join();
    close(aFd[0]);
    EXPECT_EQ(sFromPipe, std::string(cMD5().CalcMD5FromString(sData.c_str())));
}

// 2^31 + 1 zero bytes in a sparse file: past a signed 32-bit size, and past 2^32 bits so
// the length's high word carries. The reference was taken once from md5sum
// (`truncate -s 2147483649 f && md5sum f`; `head -c 2147483649 /dev/zero | md5sum` agrees):
// asking md5sum on every run cost as long again as the digest under test.
TEST(Md5, SparseFileBeyondTwoGiB)
{
    TempDir dir;
    const std::string sPath = dir.file("sparse");
    int iFd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(ftruncate(iFd, (off_t{1} << 31) + 1), 0);
    close(iFd);
    cMD5 md5;
    EXPECT_EQ(std::string(md5.CalcMD5FromFile(sPath.c_str())), "97CDD4BB45C3D5D652C0079901FB4EEC");
}

// Pieces of every size, NUL bytes included, give md5sum's digest of the whole; a new
// begin() drops what came before.
TEST(Md5, PiecesAgreeWithMd5sum)
{
    TempDir dir;
    std::string sData = randomText(300001, 7);
    sData[5] = '\0';
    sData[200000] = '\0';
    const std::string sPath = dir.file("pieces");
    writeFileBytes(sPath, sData);
    const std::string sWant = md5sumOfFile(sPath);
    cMD5 md5;
    for (size_t uPiece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4096), size_t(300001)}) {
        md5.begin();
        md5.append("left over", 9);
        md5.begin();
        md5.append(nullptr, 0);
        for (size_t uAt = 0; uAt < sData.size(); uAt += uPiece)
            md5.append(sData.data() + uAt, std::min(uPiece, sData.size() - uAt));
        EXPECT_EQ(std::string(md5.finish()), sWant) << uPiece;
    }
}
