/*
 * Tests two lookups of a key's value under a "[group]" header in config text.
 * readStrConfStrFromStrNoCom is a plain text search, and readStrConfStrFromStr is a comment-aware
 * search that trims its result. Both use one case type and run as parameterised suites named by
 * caseName. The helpers findValueInternal, findUncommentString, findNextGrpPos and isInclude are
 * tested directly, followed by the bool, int, overflow and multi-line readers. A return of 0 means
 * found, and the negative codes each test expects tell the failures apart.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "confrw.h"

namespace {
// One table row: the input text, the group and key, the expected return code, and the value, which
// is checked only when that code is 0.
struct LookupCase {
    const char* pchName;
    std::string sText;
    const char* pchGroup;
    const char* pchKey;
    int iExpected;
    std::string sValue;  // expected value when iExpected == 0
};

// gtest calls this to print a parameter, so failure messages show the case name instead of the
// struct's bytes.
void PrintTo(const LookupCase& c, std::ostream* os)
{
    *os << c.pchName;
}

// A case's name as a test name: letters and digits, the rest "_".
std::string caseName(const ::testing::TestParamInfo<LookupCase>& info)
{
    // Test names may hold only letters, digits and underscores, so "blank before equals" becomes
    // "blank_before_equals".
    std::string s = info.param.pchName;
    for (char& c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return s;
}
}  // namespace

// ---- the plain lookup the update run uses ------------------------------------------------

class PlainLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PlainLookup, ReadsAsTheRunDoes)
{
    const LookupCase& c = GetParam();
    std::string sRead = "untouched";
    EXPECT_EQ(readStrConfStrFromStrNoCom(c.sText, c.pchGroup, c.pchKey, &sRead), c.iExpected);
    // On any failure the output string must stay as it was.
    EXPECT_EQ(sRead, c.iExpected == 0 ? c.sValue : std::string("untouched"));
}

// These rows show a raw search. The first "[p]" anywhere, even in a comment or a value, starts the
// group, and the first occurrence of the key text after it is taken, even inside a comment or a
// longer key. One byte after the key is skipped, so "Interval =5" gives "=5", and the value runs
// to CR, LF or the end of text. -1 means no group; -2 means the key is found only past the next
// header.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainLookup,
    ::testing::Values(
        LookupCase{"exact", "[p]\nInterval=5\nInstallDir=/opt/x\n", "p", "InstallDir", 0, "/opt/x"},
        LookupCase{"crlf", "[p]\r\nInterval=5\r\nCheckUrl=u\r\n", "p", "Interval", 0, "5"},
        LookupCase{"blank before equals", "[p]\nInterval =5\n", "p", "Interval", 0, "=5"},
        LookupCase{"blanks kept", "[p]\nInterval= 5 # c\n", "p", "Interval", 0, " 5 # c"},
        LookupCase{"commented line first", "[p]\n#Interval=9\nInterval=5\n", "p", "Interval", 0, "9"},
        LookupCase{"longer key first", "[p]\nMaxInterval=77\nInterval=5\n", "p", "Interval", 0, "77"},
        LookupCase{"key only in later group", "[p]\na=1\n[q]\nInterval=5\n", "p", "Interval", -2, ""},
        LookupCase{"group missing", "[q]\nInterval=5\n", "p", "Interval", -1, ""},
        LookupCase{"group name first inside a comment",
                   "# see [p] below Interval=3\n[p]\nInterval=5\n", "p", "Interval", 0, "3"},
        LookupCase{"group name first inside a value", "[q]\nx=[p]\nInterval=4\n[p]\nInterval=5\n", "p",
                   "Interval", 0, "4"},
        LookupCase{"key last in text", "[p]\nInterval", "p", "Interval", 0, ""},
        LookupCase{"value runs to end of text", "[p]\nInterval=5", "p", "Interval", 0, "5"},
        LookupCase{"empty value", "[p]\nCheckUrl=\nInterval=5\n", "p", "CheckUrl", 0, ""},
        LookupCase{"section ends at next header", "[p]\nx=1\n[q]\nInterval=5\n", "p", "Interval", -2, ""},
        LookupCase{"empty text", "", "p", "Interval", -1, ""}),
    caseName);

TEST(PlainLookupArgs, NullArgumentsAreRefused)
{
    std::string s;
    // A null group, key or output pointer each gives -1.
    EXPECT_EQ(readStrConfStrFromStrNoCom("[p]\na=1\n", nullptr, "a", &s), -1);
    EXPECT_EQ(readStrConfStrFromStrNoCom("[p]\na=1\n", "p", nullptr, &s), -1);
    EXPECT_EQ(readStrConfStrFromStrNoCom("[p]\na=1\n", "p", "a", nullptr), -1);
}

TEST(PlainLookupArgs, LongGroupNameIsCutNotOverrun)
{
    std::string sGroup(3000, 'g');
    // The header "[name]" is cut to 1023 bytes, so only "[" and the name's first 1022 bytes
    // are searched: a longer group name in the text matches as a prefix.
    std::string sText = "[" + sGroup.substr(0, 1100) + "]\nk=v\n";
    std::string s;
    EXPECT_EQ(readStrConfStrFromStrNoCom(sText, sGroup.c_str(), "k", &s), 0);
    EXPECT_EQ(s, "v");
}

// ---- the comment-aware lookup --------------------------------------------------------------

class CommentAwareLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(CommentAwareLookup, ReadsTrimmedValue)
{
    const LookupCase& c = GetParam();
    std::string sRead = "untouched";
    EXPECT_EQ(readStrConfStrFromStr(c.sText, c.pchGroup, c.pchKey, &sRead), c.iExpected);
    // -3 means the key was found with an empty or blank value; unlike the other failures, the
    // output is then cleared.
    if (c.iExpected == 0)
        EXPECT_EQ(sRead, c.sValue);
    else if (c.iExpected == -3)
        EXPECT_EQ(sRead, "");
    else
        EXPECT_EQ(sRead, "untouched");
}

// Here the key must stand alone: blanks and an '=' must follow it, and it may not sit after a '#'
// or an '=' or be glued to a longer word. The value follows the line's last '=' (so the URL gives
// "b"), is cut at '#', CR or LF, and is trimmed. A header may be followed only by blanks or a
// comment, and an empty group searches from the start of text. The first duplicate wins, and a
// header inside a comment is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommentAwareLookup,
    ::testing::Values(
        LookupCase{"exact", "[p]\nInterval=5\n", "p", "Interval", 0, "5"},
        LookupCase{"blanks and comment", "[p]\nInterval \t=  5  # five\n", "p", "Interval", 0, "5"},
        LookupCase{"key on comment line", "[p]\n# Interval=9\n", "p", "Interval", -1, ""},
        LookupCase{"commented line then real", "[p]\n# Interval=9\nInterval=5\n", "p", "Interval", 0, "5"},
        LookupCase{"key after equals", "[p]\nx=Interval=9\n", "p", "Interval", -1, ""},
        LookupCase{"words before key", "[p]\nset Interval=6\n", "p", "Interval", 0, "6"},
        LookupCase{"glued to longer word", "[p]\nMaxInterval=77\n", "p", "Interval", -1, ""},
        LookupCase{"glued after", "[p]\nIntervals=77\n", "p", "Interval", -1, ""},
        LookupCase{"value with equals", "[p]\nUrl=http://h/x?a=b\n", "p", "Url", 0, "b"},
        LookupCase{"empty group: anywhere", "top=1\n[p]\n[q]\nInterval=7\n", "", "Interval", 0, "7"},
        LookupCase{"empty group: before first header", "Interval=3\n[p]\nInterval=7\n", "", "Interval", 0,
                   "3"},
        LookupCase{"key only in later group", "[p]\na=1\n[q]\nInterval=5\n", "p", "Interval", -1, ""},
        LookupCase{"first duplicate wins", "[p]\nk=1\nk=2\n", "p", "k", 0, "1"},
        LookupCase{"header with comment", "[p] # the product\nk=1\n", "p", "k", 0, "1"},
        LookupCase{"header glued to more", "[p]x\nk=1\n", "p", "k", -1, ""},
        LookupCase{"crlf", "[p]\r\nk=1\r\n[q]\r\nk=2\r\n", "q", "k", 0, "2"},
        LookupCase{"lone cr ends value", "[p]\nk=ab\rcd\n", "p", "k", 0, "ab"},
        LookupCase{"bracket inside comment is no header", "[p]\n# [q]\nk=1\n[q]\nk=2\n", "p", "k", 0, "1"},
        LookupCase{"empty value", "[p]\nk=\n", "p", "k", -3, ""},
        LookupCase{"blank value", "[p]\nk=  \t \n", "p", "k", -3, ""},
        LookupCase{"key without equals", "[p]\nk\n", "p", "k", -1, ""},
        LookupCase{"key then comment", "[p]\nk#=1\n", "p", "k", -1, ""},
        LookupCase{"key at end of text", "[p]\nk", "p", "k", -1, ""},
        LookupCase{"value at end of text", "[p]\nk=v", "p", "k", 0, "v"},
        LookupCase{"group missing", "[q]\nk=1\n", "p", "k", -1, ""},
        LookupCase{"empty text", "", "p", "k", -1, ""},
        LookupCase{"empty key", "[p]\n=1\n", "p", "", -1, ""}),
    caseName);

TEST(FindValueInternal, OffsetsPointIntoTheText)
{
    const std::string sText = "[p]\nk = ab # c\nempty=\n";
    std::string::size_type uBegin = 0, uEnd = 0;
    // The two offsets bound the raw value inclusively, from just after '=' to the byte before '#',
    // with blanks kept.
    ASSERT_EQ(findValueInternal(sText, "p", "k", &uBegin, &uEnd), 0);
    EXPECT_EQ(sText.substr(uBegin, uEnd - uBegin + 1), " ab ");
    ASSERT_EQ(findValueInternal(sText, "p", "empty", &uBegin, &uEnd), 0);
    // For an empty value the end lies one before the begin, and the begin points at the line's
    // newline.
    EXPECT_EQ(uEnd + 1, uBegin);
    EXPECT_EQ(sText[uBegin], '\n');
    // A null group or key is refused with -1.
    EXPECT_EQ(findValueInternal(sText, nullptr, "k", &uBegin, &uEnd), -1);
    EXPECT_EQ(findValueInternal(sText, "p", nullptr, &uBegin, &uEnd), -1);
}

TEST(FindUncommentString, RangeAndRejection)
{
    const std::string s = "\nab xab ab=\n";
    // In this text the matches sit at 1, 5 and 8. The one at 5 follows 'x' and is passed over,
    // while those after a newline or a space count.
    EXPECT_EQ(findUncommentString(s, "ab", 0, s.size()), 1u);
    EXPECT_EQ(findUncommentString(s, "ab", 2, s.size()), 8u);  // "xab" rejected
    // The range bounds where a match may begin: with 2..7 the match at 8 is out, yet with 8..8 it
    // is found although it ends at 9.
    EXPECT_EQ(findUncommentString(s, "ab", 2, 7), std::string::npos);
    EXPECT_EQ(findUncommentString(s, "ab", 8, 8), 8u);  // only the start must lie in range
    // A start past the end of the text finds nothing.
    EXPECT_EQ(findUncommentString(s, "ab", 20, 30), std::string::npos);
    // A match right after a CR is passed over.
    EXPECT_EQ(findUncommentString("\n\rab\n", "ab", 0, 10), std::string::npos);  // "\r" does not qualify
}

TEST(FindNextGrpPos, SkipsFalseHeaders)
{
    const std::string s = "\nk=[a]\n# [b]\n[c\nd]\n x [e] \n";
    // "[a]" follows "k=", "[b]" sits in a comment, and "[c" closes only on the next line. So the
    // first real header is "[e]", even with a word and blanks before it on its line.
    EXPECT_EQ(findNextGrpPos(s, 0), s.find("[e]"));
    // An unclosed bracket is not a header.
    EXPECT_EQ(findNextGrpPos("\n[a", 0), std::string::npos);
}

TEST(IsInclude, TerminatorNeverCounts)
{
    // The terminating NUL of the set never counts as a member, unlike in a plain strchr search.
    EXPECT_EQ(isInclude('=', " =#"), 1);
    EXPECT_EQ(isInclude('x', " =#"), 0);
    EXPECT_EQ(isInclude('\0', " =#"), 0);
}

// ---- typed readers -----------------------------------------------------------------------

TEST(TypedReaders, Bool)
{
    // T, TRUE and 1 read as true, and F, FALSE and 0 as false, in any case and with blanks
    // trimmed. Every other value, "yes" and "no" included, gives -3 and leaves the output alone.
    struct { const char* pchValue; int iRet; bool bValue; } aCases[] = {
        {"TRUE", 0, true}, {"t", 0, true}, {"1", 0, true}, {" True ", 0, true},
        {"0", 0, false}, {"F", 0, false}, {"false", 0, false},
        {"yes", -3, false}, {"no", -3, false}, {"", -3, false}, {"2", -3, false},
    };
    for (const auto& c : aCases) {
        // Starting from the opposite of the expected value catches a success that writes nothing.
        bool b = !c.bValue;
        const bool bBefore = b;
        std::string sText = std::string("[p]\nflag=") + c.pchValue + "\n";
        EXPECT_EQ(readBoolConfStrFromStr(sText, "p", "flag", &b), c.iRet) << c.pchValue;
        EXPECT_EQ(b, c.iRet == 0 ? c.bValue : bBefore) << c.pchValue;
    }
    bool b = false;
    // A missing key gives -1, and so does a null output.
    EXPECT_EQ(readBoolConfStrFromStr("[p]\n", "p", "flag", &b), -1);
    EXPECT_EQ(readBoolConfStrFromStr("[p]\nflag=1\n", "p", "flag", nullptr), -1);
}

TEST(TypedReaders, Int)
{
    // Decimal text with an optional sign and leading zeros reads across the whole int range.
    // Values outside it give -4, and any other text (a lone sign, an inner blank, a hex prefix)
    // gives -3. The output keeps 12345 on every failure.
    struct { const char* pchValue; int iRet; int iValue; } aCases[] = {
        {"+5", 0, 5}, {"-17", 0, -17}, {"007", 0, 7},
        {"-2147483648", 0, INT_MIN}, {"2147483647", 0, INT_MAX},
        {"+2147483647", 0, INT_MAX}, {"0002147483647", 0, INT_MAX},
        {"2147483648", -4, 0}, {"-2147483649", -4, 0}, {"99999999999999999999999", -4, 0},
        {"-", -3, 0}, {"+", -3, 0}, {"12a", -3, 0}, {"1 2", -3, 0}, {"", -3, 0}, {"0x10", -3, 0},
    };
    for (const auto& c : aCases) {
        int i = 12345;
        std::string sText = std::string("[p]\nn=") + c.pchValue + "\n";
        EXPECT_EQ(readIntConfStrFromStr(sText, "p", "n", &i), c.iRet) << c.pchValue;
        EXPECT_EQ(i, c.iRet == 0 ? c.iValue : 12345) << c.pchValue;
    }
}

TEST(TypedReaders, IsOverflow)
{
    // isOverflow gives 0 and the value for text inside the int range, and -1 just past either end.
    struct { const char* pchText; int iRet; int iValue; } aCases[] = {
        {"2147483647", 0, INT_MAX}, {"-2147483648", 0, INT_MIN}, {"+000", 0, 0},
        {"2147483648", -1, 0}, {"-2147483649", -1, 0},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pchText);
        int i = 12345;
        EXPECT_EQ(isOverflow(c.pchText, &i), c.iRet);
        if (c.iRet == 0) {
            EXPECT_EQ(i, c.iValue);
        }
    }
}

TEST(TypedReaders, MultiLine)
{
    // A value that is only '"' opens a multi-line value, and blanks before that quote are allowed.
    // Each following line that starts with '"' adds the rest of that line, joined by '\n', until a
    // line without the quote or the end of text. With CRLF each line keeps its CR, so the result
    // is "one\r\ntwo\r".
    struct { const char* pchName; std::string sText; std::string sValue; } aCases[] = {
        {"lines then a key", "[p]\nm=\"\n\"one\n\"two\nk=1\n", "one\ntwo"},
        {"blank before the quote, text ends", "[p]\nm= \"\n\"one\n\"two", "one\ntwo"},
        {"last line ends", "[p]\nm=\"\n\"one\n\"two\n", "one\ntwo"},
        {"crlf", "[p]\r\nm=\"\r\n\"one\r\n\"two\r\n", "one\r\ntwo\r"},
        // Not a multi-line value: returned as located, untrimmed.
        {"quoted on one line", "[p]\nm= \"quoted\" \n", " \"quoted\" "},
        // A quote that ends the text, and no lines after the opening quote.
        {"no lines after the quote", "[p]\nm=\"\n", ""},
        {"quote ends the text", "[p]\nm=\"", "\""},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pchName);
        std::string s = "untouched";
        EXPECT_EQ(readMultiStrConfStrFromStr(c.sText, "p", "m", &s), 0);
        EXPECT_EQ(s, c.sValue);
    }
    std::string s = "untouched";
    // A missing key gives -1 and leaves the output as it was; a null output gives -1 too.
    EXPECT_EQ(readMultiStrConfStrFromStr("[p]\n", "p", "m", &s), -1);
    EXPECT_EQ(s, "untouched");
    EXPECT_EQ(readMultiStrConfStrFromStr("[p]\nm=1\n", "p", "m", nullptr), -1);
}
