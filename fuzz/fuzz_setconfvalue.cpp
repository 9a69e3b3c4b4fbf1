// The write-back's value replacement on any text: it changes exactly the located value, and
// a value written is the value read back.
//
// Input: group name, NUL, key name, NUL, new value, NUL, configuration text (any bytes).
#include <string>

#include "confrw.h"
#include "fuzz_support.h"

namespace {
typedef std::string::size_type size_type;
const size_type npos = std::string::npos;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    const std::string sGroup = tIn.cString();
    const std::string sKey = tIn.cString();
    const std::string sValue = tIn.cString();
    const std::string sText = tIn.rest();
    const char* pchGroup = sGroup.c_str();
    const char* pchKey = sKey.c_str();

    size_type uBegin = 0, uEnd = 0;
    bool bFound = findValueInternal(sText, pchGroup, pchKey, &uBegin, &uEnd) == 0;
    std::string sOut = "\x01untouched";
    int iRet = setConfValue(sText, pchGroup, pchKey, sValue, &sOut);
    if (!bFound) {
        FUZZ_CHECK(iRet == -1 && sOut == "\x01untouched");
        return 0;
    }
    FUZZ_CHECK(iRet == 0);
    // Everything but the located value (blanks around it included) stays byte for byte.
    FUZZ_CHECK(sOut == sText.substr(0, uBegin) + sValue + sText.substr(uEnd + 1));

    // A value without the characters that end or split a value is located whole again, and
    // the string reader returns it trimmed: exactly as written when it has no blank at
    // either end. The format, read as it is on purpose, asks two more things:
    // - no "]" in the value: on a line that starts with an unclosed "[" before the key
    //   ("[x Key=1"), it closes a group header that ends the group before the key;
    // - no "=" in the group name: "[a Key=x]" holds its own key, so the value written is
    //   inside the header, which then no longer matches.
    // Versions, the one value the run writes back, never hold a "]".
    if (sValue.find_first_of("#=\r\n]") != npos || sGroup.find('=') != npos)
        return 0;
    size_type uNewBegin = 0, uNewEnd = 0;
    FUZZ_CHECK(findValueInternal(sOut, pchGroup, pchKey, &uNewBegin, &uNewEnd) == 0);
    FUZZ_CHECK(uNewBegin == uBegin && uNewEnd + 1 == uBegin + sValue.size());
    std::string sRead;
    int iRead = readStrConfStrFromStr(sOut, pchGroup, pchKey, &sRead);
    size_type uFirst = sValue.find_first_not_of(" \t");
    if (uFirst == npos) {
        FUZZ_CHECK(iRead == -3);
    } else {
        FUZZ_CHECK(iRead == 0);
        FUZZ_CHECK(sRead == sValue.substr(uFirst, sValue.find_last_not_of(" \t") - uFirst + 1));
    }
    return 0;
}
