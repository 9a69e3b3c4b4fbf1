// getHostState and getField on any header text, against the contract's reading, with the
// value buffers of the download client and a small room from the input, guarded behind.
//
// Input: one byte for the small room (1 to 64), a field name, NUL, then the header text (up
// to its first NUL).
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "httpdown.h"

namespace {
typedef std::string::size_type size_type;
const size_type npos = std::string::npos;

void checkHostState(const std::string& sHeader)
{
    int iExpected = 0;
    if (sHeader.size() > 9) {
        int iRead = 0;
        if (sscanf(sHeader.substr(9, 3).c_str(), "%d", &iRead) == 1)
            iExpected = iRead;
    }
    FUZZ_CHECK(getHostState(sHeader.c_str()) == iExpected);
}

// The contract's value: behind the first occurrence of the name, the next ':', the blanks
// after it, up to the next CR. Too long for the room: refused, nothing kept. No CR before
// the end: refused, the part up to the end kept.
int expectedField(const std::string& sHeader, const std::string& sField, size_t uRoom,
                  std::string* psValue)
{
    psValue->clear();
    size_type uName = sHeader.find(sField);
    if (uName == npos)
        return -1;
    size_type uColon = sHeader.find(':', uName + sField.size());
    if (uColon == npos)
        return -1;
    size_type uValue = sHeader.find_first_not_of(' ', uColon + 1);
    if (uValue == npos)
        return -1;
    size_type uCr = sHeader.find('\r', uValue);
    const std::string sValue = sHeader.substr(uValue, uCr == npos ? npos : uCr - uValue);
    if (sValue.size() >= uRoom)
        return -1;
    *psValue = sValue;
    return uCr == npos ? -1 : 0;
}

void checkField(const std::string& sHeader, const std::string& sField, size_t uRoom)
{
    cGuardedBuffer tValue(uRoom);
    int iRet = getField(sHeader.c_str(), sField.c_str(), tValue.data(), static_cast<unsigned int>(uRoom));
    FUZZ_CHECK(tValue.guardIntact() && tValue.terminated());
    std::string sExpected;
    FUZZ_CHECK(iRet == expectedField(sHeader, sField, uRoom, &sExpected));
    FUZZ_CHECK(tValue.text() == sExpected);
    FUZZ_CHECK(tValue.zeroFrom(sExpected.size()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    const size_t uSmall = tIn.byte() % 64 + 1;
    std::string sField = tIn.cString();
    const std::string sHeader = tIn.cString();

    checkHostState(sHeader);
    // The download client's fields and rooms, and one field and room from the input.
    checkField(sHeader, "Content-Length", 32);
    checkField(sHeader, "Content-Range", 64);
    if (!sField.empty())
        checkField(sHeader, sField, uSmall);
    return 0;
}
