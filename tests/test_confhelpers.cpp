/*
 * Checks the small text and file helpers from confrw.h one at a time: blank trimming, ASCII-only
 * case folding, whole-file reads and writes inside a TempDir, splitting on a set of delimiter
 * bytes, and a two-row hex dump with its capacity rule. Each test calls a helper directly and
 * compares its return code and output.
 */
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "confrw.h"
#include "tempdir.h"

TEST(Trim, BlanksOnly)
{
    // Only spaces and tabs are trimmed; a lone "\r" and the newlines around "x" stay.
    struct { std::string sIn, sOut; } aCases[] = {
        {"\t  word ", "word"}, {"\r", "\r"}, {"   \t ", ""}, {"", ""}, {" a b ", "a b"}, {"\nx\n", "\nx\n"},
    };
    for (auto& c : aCases) {
        std::string s = c.sIn;
        Trim(&s);
        EXPECT_EQ(s, c.sOut);
    }
}

TEST(CaseFolding, AsciiLettersOnly)
{
    // The bytes at or above 0x80, and the punctuation right next to the letter ranges, must pass
    // through both foldings unchanged.
    std::string s = "AZaz09\x80\xC4\xFF[`@";
    ToLowerString(s);
    EXPECT_EQ(s, "azaz09\x80\xC4\xFF[`@");
    ToUpperString(s);
    EXPECT_EQ(s, "AZAZ09\x80\xC4\xFF[`@");
    EXPECT_EQ(ToLower('Q'), 'q');
    EXPECT_EQ(ToUpper('q'), 'Q');
}

TEST(ReadFileToStr, WholeFiles)
{
    TempDir tDir;
    std::string s = "x";
    writeFileBytes(tDir.file("empty"), "");
    EXPECT_EQ(readFileToStr(tDir.file("empty").c_str(), &s), 0);
    EXPECT_EQ(s, "");

    // The zero byte at 100 shows the read does not stop at a NUL, and the 'z' as byte 8193 shows
    // it reaches past 8192 bytes.
    std::string sBig(8193, 'b');
    sBig[100] = '\0';
    sBig[8192] = 'z';
    writeFileBytes(tDir.file("big"), sBig);
    EXPECT_EQ(readFileToStr(tDir.file("big").c_str(), &s), 0);
    EXPECT_EQ(s, sBig);

    // A failed read leaves the output string as it was.
    s = "kept";
    EXPECT_EQ(readFileToStr(tDir.file("missing").c_str(), &s), -1);
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(readFileToStr(tDir.file("big").c_str(), nullptr), -1);
    // A directory opens but cannot be read.
    EXPECT_EQ(readFileToStr(tDir.path().c_str(), &s), -1);
}

TEST(WriteStrToFile, CreatesTruncatesWithMode0644)
{
    TempDir tDir;
    const std::string sPath = tDir.file("out");
    // The old text is longer than "new", so an exact result shows the file was truncated.
    writeFileBytes(sPath, "old contents that are longer");
    chmod(sPath.c_str(), 0600);
    EXPECT_EQ(writeStrToFile(sPath.c_str(), "new"), 0);
    EXPECT_EQ(readFileBytes(sPath), "new");

    const std::string sNew = tDir.file("fresh");
    // Under umask 077 a created file would lose its group and other bits, so a 0644 result shows
    // the helper sets the mode itself.
    umask(077);
    EXPECT_EQ(writeStrToFile(sNew.c_str(), ""), 0);
    struct stat st;
    ASSERT_EQ(stat(sNew.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 0);
    // Not a directory on the way: refused.
    EXPECT_EQ(writeStrToFile((sPath + "/x").c_str(), "a"), -1);
    umask(022);
}

TEST(StrSplit, FieldsAreMaximalRuns)
{
    tVecStr v{"stale"};
    // Any byte of the delimiter set separates fields, and runs of delimiters, leading or trailing,
    // yield no empty fields. The stale entry is gone, so the vector is cleared first.
    EXPECT_EQ(strSplit("a,,b,c,", ",", &v), 0);
    EXPECT_EQ(v, (tVecStr{"a", "b", "c"}));
    EXPECT_EQ(strSplit(",, a b\t,", ", \t", &v), 0);
    EXPECT_EQ(v, (tVecStr{"a", "b"}));
    // An empty delimiter set makes the whole input one field, even an empty input, whereas empty
    // input with delimiters yields no fields.
    EXPECT_EQ(strSplit("a,,b", "", &v), 0);
    EXPECT_EQ(v, (tVecStr{"a,,b"}));
    EXPECT_EQ(strSplit("", "", &v), 0);
    EXPECT_EQ(v, (tVecStr{""}));
    EXPECT_EQ(strSplit("", ",", &v), 0);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(strSplit(",,,", ",", &v), 0);
    EXPECT_TRUE(v.empty());
}

TEST(Buff2Hex, RowsAndCapacity)
{
    std::string s16 = "0123456789ABCD\x01\x7f";
    char aOut[400];
    // Each byte takes a three-character cell in a hex row and in a character row beneath it, with
    // ".." for unprintable bytes. Sixteen bytes fill one row pair, so 48 + 48 + 1 for the blank
    // line gives 97.
    ASSERT_EQ(Buff2Hex(s16.data(), 16, aOut, sizeof(aOut)), 0);
    EXPECT_STREQ(aOut,
                 "30 31 32 33 34 35 36 37 38 39 41 42 43 44 01 7F\n"
                 "0  1  2  3  4  5  6  7  8  9  A  B  C  D  .. ..\n\n");
    EXPECT_EQ(strlen(aOut), 97u);

    std::string s17 = s16 + "z";
    ASSERT_EQ(Buff2Hex(s17.data(), 17, aOut, sizeof(aOut)), 0);
    // The 17th byte starts a second row pair after the first.
    EXPECT_EQ(std::string(aOut).substr(97), "7A \nz  \n\n");

    // Capacity one below six per byte: refused, output untouched.
    memset(aOut, 'k', sizeof(aOut));
    // Seventeen bytes need 17 * 6 = 102 bytes of room.
    EXPECT_EQ(Buff2Hex(s17.data(), 17, aOut, 17 * 6 - 1), -1);
    EXPECT_EQ(aOut[0], 'k');
    // Exactly six per byte: the end of the dump is cut, never overrun.
    char aSmall[17 * 6 + 1];
    memset(aSmall, 'g', sizeof(aSmall));
    // With 102 bytes of room, 101 characters and the terminator are written, and the guard byte
    // after them stays 'g'.
    ASSERT_EQ(Buff2Hex(s17.data(), 17, aSmall, 17 * 6), 0);
    EXPECT_EQ(strlen(aSmall), 17u * 6 - 1);
    EXPECT_EQ(aSmall[17 * 6], 'g');

    ASSERT_EQ(Buff2Hex("", 0, aOut, 1), 0);
    EXPECT_STREQ(aOut, "");
}
