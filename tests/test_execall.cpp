#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "execall.h"
#include "tempdir.h"

TEST(ExeOpen2, CapturesStandardError)
{
    char aBuf[1024];
    EXPECT_EQ(exeopen2("sh -c 'echo only-err >&2'", aBuf, sizeof(aBuf), true), 0);
    EXPECT_STREQ(aBuf, "only-err\n");
}

TEST(ExeOpen2, KeepsFirstBytesAndRunsToTheEnd)
{
    TempDir tDir;
    const std::string sMark = tDir.file("last-step");
    char aBuf[1024 + 8];
    memset(aBuf, 'g', sizeof(aBuf));
    std::string sCmd = "head -c 5000 /dev/zero | tr '\\0' a; echo tail; touch " + sMark;
    EXPECT_EQ(exeopen2(sCmd.c_str(), aBuf, 1024, true), 0);
    EXPECT_EQ(std::string(aBuf, 1023), std::string(1023, 'a'));
    EXPECT_EQ(aBuf[1023], '\0');
    EXPECT_EQ(aBuf[1024], 'g');  // nothing past the buffer
    EXPECT_TRUE(fileExists(sMark));

    // Far more output than a pipe holds, with the last step after it: never cut by SIGPIPE.
    const std::string sMark2 = tDir.file("after-flood");
    sCmd = "head -c 3000000 /dev/zero; touch " + sMark2;
    EXPECT_EQ(exeopen2(sCmd.c_str(), aBuf, 1024, true), 0);
    EXPECT_TRUE(fileExists(sMark2));
}

TEST(ExeOpen2, WithoutReadingTheBufferStaysZero)
{
    TempDir tDir;
    char aBuf[64];
    memset(aBuf, 'x', sizeof(aBuf));
    std::string sCmd = "echo noise; head -c 200000 /dev/zero; touch " + tDir.file("done");
    EXPECT_EQ(exeopen2(sCmd.c_str(), aBuf, sizeof(aBuf), false), 0);
    EXPECT_EQ(std::string(aBuf, sizeof(aBuf)), std::string(sizeof(aBuf), '\0'));
    EXPECT_TRUE(fileExists(tDir.file("done")));
}

TEST(ExeOpen2, TooLongIsRefusedNotCut)
{
    TempDir tDir;
    // "touch FILE" followed by padding: the longest accepted command runs, one more is refused.
    std::string sBase = "touch " + tDir.file("ran") + " #";
    std::string sFits = sBase + std::string(kExeCmdMaxChars - sBase.size(), 'p');
    ASSERT_EQ(sFits.size(), 506u);
    char aBuf[128];
    EXPECT_EQ(exeopen2(sFits.c_str(), aBuf, sizeof(aBuf), true), 0);
    EXPECT_TRUE(fileExists(tDir.file("ran")));

    // Cut at 506 characters this would remove "victimX", not "victimXY".
    writeFileBytes(tDir.file("victim"), "keep");
    std::string sLong = "rm -f " + tDir.file("victim");
    sLong = std::string(kExeCmdMaxChars + 1 - sLong.size() - 1, ' ') + sLong + "Y";
    ASSERT_EQ(sLong.size(), 507u);
    memset(aBuf, 'x', sizeof(aBuf));
    EXPECT_EQ(exeopen2(sLong.c_str(), aBuf, sizeof(aBuf), true), -1);
    EXPECT_EQ(std::string(aBuf, sizeof(aBuf)), std::string(sizeof(aBuf), '\0'));
    EXPECT_TRUE(fileExists(tDir.file("victim")));
    EXPECT_EQ(exeopen2(nullptr, aBuf, sizeof(aBuf), true), -1);
}

TEST(ExeOpen, HundredThousandBytes)
{
    std::string sBuf(100000 + 16, 'g');
    EXPECT_EQ(exeopen("head -c 150000 /dev/zero | tr '\\0' b", &sBuf[0], true), 0);
    EXPECT_EQ(sBuf.substr(0, 99999), std::string(99999, 'b'));
    EXPECT_EQ(sBuf[99999], '\0');
    EXPECT_EQ(sBuf[100000], 'g');
}

TEST(ExeArgv, ArgumentsAreNeverParsed)
{
    TempDir tDir;
    const std::string sTrap = tDir.file("p");
    char aBuf[256];
    for (const std::string& sArg : std::vector<std::string>{"$(touch " + sTrap + ")", "`touch " + sTrap + "`", "a;touch " + sTrap,
                             "a'b", "a\"b", "two words"}) {
        EXPECT_EQ(exeArgv({"printf", "[%s]", sArg}, aBuf, sizeof(aBuf)), 0);
        EXPECT_EQ(std::string(aBuf), "[" + sArg + "]");
    }
    EXPECT_FALSE(fileExists(sTrap));
}

TEST(ExeArgv, StatusOutputAndDraining)
{
    TempDir tDir;
    char aBuf[16];
    EXPECT_EQ(exeArgv({"sh", "-c", "echo out; echo err >&2; exit 3"}, aBuf, sizeof(aBuf)), 3);
    EXPECT_EQ(std::string(aBuf), "out\nerr\n");
    EXPECT_EQ(exeArgv({"sh", "-c", "kill -9 $$"}, aBuf, sizeof(aBuf)), 128 + 9);
    EXPECT_EQ(exeArgv({tDir.file("no-such-program")}, aBuf, sizeof(aBuf)), -1);
    EXPECT_EQ(exeArgv({}, aBuf, sizeof(aBuf)), -1);
    // Standard input is empty, so a script that reads it cannot hang the run.
    EXPECT_EQ(exeArgv({"cat"}, aBuf, sizeof(aBuf)), 0);
    EXPECT_EQ(std::string(aBuf), "");
    std::string sCmd = "head -c 500000 /dev/zero; touch " + tDir.file("end");
    EXPECT_EQ(exeArgv({"sh", "-c", sCmd}, aBuf, sizeof(aBuf)), 0);
    EXPECT_TRUE(fileExists(tDir.file("end")));
    EXPECT_EQ(exeArgv({"true"}, nullptr, 0), 0);
}
