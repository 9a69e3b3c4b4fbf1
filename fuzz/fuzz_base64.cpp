// The Base64 codec: every byte string comes back from its encoding through all four decoder
// forms, and any text decodes, in every form alike, to the length its accepted prefix
// allows. The buffer forms get exactly the room the header asks for, guarded behind, and
// must write nothing beyond the decoded bytes.
//
// Input: one byte choosing a length limit for the pointer forms, then any bytes (used both
// as bytes to encode and as text to decode).
#include <string>

#include "base64.h"
#include "fuzz_support.h"

namespace {
bool inAlphabet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

size_t decodedSize(size_t uChars)
{
    return uChars / 4 * 3 + (uChars % 4 >= 2 ? uChars % 4 - 1 : 0);
}

// The room the buffer forms require for in_len characters.
size_t requiredRoom(size_t uInLen)
{
    return 3 * (uInLen / 4) + 2;
}

const unsigned char* bytesOf(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string decodeIntoBuffer(const std::string& sText, unsigned int uInLen, bool bStringForm)
{
    cGuardedBuffer tOut(requiredRoom(uInLen));
    int iOutLen = -1;
    if (bStringForm)
        CBase64().base64_decode(sText, tOut.bytes(), iOutLen);
    else
        CBase64().base64_decode(bytesOf(sText), uInLen, tOut.bytes(), iOutLen);
    FUZZ_CHECK(tOut.guardIntact());
    FUZZ_CHECK(iOutLen >= 0 && static_cast<size_t>(iOutLen) <= tOut.room());
    // Nothing behind the decoded bytes is touched (no terminator either).
    const std::string sRoom = tOut.roomBytes();
    FUZZ_CHECK(sRoom.find_first_not_of(static_cast<char>(cGuardedBuffer::kFill), iOutLen) ==
               std::string::npos);
    return sRoom.substr(0, static_cast<size_t>(iOutLen));
}

void checkRoundTrip(const std::string& sBytes)
{
    CBase64 b64;
    const std::string sText = b64.base64_encode(sBytes);
    FUZZ_CHECK(sText == b64.base64_encode(bytesOf(sBytes), static_cast<unsigned int>(sBytes.size())));
    FUZZ_CHECK(sText.size() == (sBytes.size() + 2) / 3 * 4);
    const size_t uPad = (3 - sBytes.size() % 3) % 3;
    for (size_t u = 0; u < sText.size(); ++u)
        FUZZ_CHECK(u + uPad >= sText.size() ? sText[u] == '='
                                            : inAlphabet(static_cast<unsigned char>(sText[u])));

    const unsigned int uLen = static_cast<unsigned int>(sText.size());
    FUZZ_CHECK(b64.base64_decode(sText) == sBytes);
    FUZZ_CHECK(b64.base64_decode(bytesOf(sText), uLen) == sBytes);
    FUZZ_CHECK(decodeIntoBuffer(sText, uLen, false) == sBytes);
    FUZZ_CHECK(decodeIntoBuffer(sText, uLen, true) == sBytes);
}

void checkAnyText(const std::string& sText, unsigned int uLimit)
{
    CBase64 b64;
    size_t uAccepted = 0;
    while (uAccepted < sText.size() && inAlphabet(static_cast<unsigned char>(sText[uAccepted])))
        ++uAccepted;
    for (char c : sText)
        FUZZ_CHECK(CBase64::is_base64(static_cast<unsigned char>(c)) == inAlphabet(static_cast<unsigned char>(c)));

    const std::string sBytes = b64.base64_decode(sText);
    FUZZ_CHECK(sBytes.size() == decodedSize(uAccepted));
    // Whole groups decode one to one: encoding them again gives the same characters.
    const size_t uWhole = uAccepted / 4 * 4;
    FUZZ_CHECK(b64.base64_encode(sBytes.substr(0, uWhole / 4 * 3)) == sText.substr(0, uWhole));
    FUZZ_CHECK(b64.base64_decode(sText.substr(0, uAccepted)) == sBytes);
    FUZZ_CHECK(decodeIntoBuffer(sText, static_cast<unsigned int>(sText.size()), true) == sBytes);
    FUZZ_CHECK(decodeIntoBuffer(sText, static_cast<unsigned int>(sText.size()), false) == sBytes);

    // The pointer forms read at most in_len characters.
    const std::string sPrefix = sText.substr(0, uLimit);
    const std::string sPrefixBytes = b64.base64_decode(sPrefix);
    FUZZ_CHECK(b64.base64_decode(bytesOf(sText), uLimit) == sPrefixBytes);
    FUZZ_CHECK(decodeIntoBuffer(sText, uLimit, false) == sPrefixBytes);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    const unsigned int uPick = tIn.byte();
    const std::string sInput = tIn.rest();
    const unsigned int uLimit = static_cast<unsigned int>(sInput.size() * uPick / 255);

    checkRoundTrip(sInput);
    checkAnyText(sInput, uLimit);
    return 0;
}
