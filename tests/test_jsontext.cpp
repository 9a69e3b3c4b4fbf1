// jsonQuoted on a table of byte strings: the exact output, and what Python's json module, an
// independent parser, reads back from it (each byte that is not UTF-8 as its Latin-1 letter).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hexcode.h"
#include "jsontext.h"
#include "process.h"

namespace {
struct JsonCase {
    const char* pszName;
    std::string sIn;
    const char* pszQuoted;
};

const std::vector<JsonCase>& jsonCases()
{
    static const std::vector<JsonCase> vCases = {
        {"empty", "", R"("")"},
        {"plain", "1.0-rc2 build/7", R"("1.0-rc2 build/7")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"control bytes", std::string("\x00\x01\t\n\r\x1F\x7F ~", 9), R"("\u0000\u0001\u0009\u000a\u000d\u001f\u007f ~")"},
        {"two to four bytes", "\xC2\x80 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\"\xC2\x80 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
        {"last before the surrogates", "\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
        {"overlong", "\xC0\xAF \xC1\xBF \xE0\x80\xAF \xF0\x80\x80\xAF",
         R"("\u00c0\u00af \u00c1\u00bf \u00e0\u0080\u00af \u00f0\u0080\u0080\u00af")"},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", R"("\u00ed\u00a0\u0080\u00ed\u00bf\u00bf")"},
        {"past U+10FFFF", "\xF4\x90\x80\x80 \xF5\xFF", R"("\u00f4\u0090\u0080\u0080 \u00f5\u00ff")"},
        {"truncated at the end", "v\xE2\x82", R"("v\u00e2\u0082")"},
        {"truncated before text", "\xF0\x9F\x98" "A\xC3\"", R"("\u00f0\u009f\u0098A\u00c3\"")"},
        {"stray continuation", "\x80\xBF" "caf\xE9", R"("\u0080\u00bfcaf\u00e9")"},
    };
    return vCases;
}

TEST(JsonText, QuotesEveryCaseExactly)
{
    for (const JsonCase& t : jsonCases())
        EXPECT_EQ(jsonQuoted(t.sIn), t.pszQuoted) << t.pszName;
}

TEST(JsonText, PythonReadsBackTheTextOrItsLatin1Bytes)
{
    // Each line: the input in hex, a blank, its JSON. The whole input must be UTF-8 and each
    // JSON a string equal to the input decoded with every stray byte as its Latin-1 letter.
    const char kScript[] =
        "import json,sys\n"
        "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
        "  h,_,q=line.partition(' ')\n"
        "  want=''.join(chr(ord(c)-0xDC00) if 0xDC80<=ord(c)<=0xDCFF else c\n"
        "               for c in bytes.fromhex(h).decode('utf-8','surrogateescape'))\n"
        "  got=json.loads(q)\n"
        "  print('ok' if got==want else 'differs: '+ascii(got)+' '+ascii(want))\n";
    std::string sInput, sWant;
    for (const JsonCase& t : jsonCases()) {
        sInput += hexEncode(t.sIn.data(), t.sIn.size(), eHexCase::kLower) + " " + jsonQuoted(t.sIn) + "\n";
        sWant += "ok\n";
    }
    const ProcessResult tRun = runProcess({"/usr/bin/python3", "-c", kScript}, sInput, {}, 30);
    EXPECT_EQ(tRun.iExitCode, 0) << tRun.sErr;
    EXPECT_EQ(tRun.sOut, sWant) << sInput;
}
}  // namespace
