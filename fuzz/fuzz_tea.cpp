// The configuration cipher on any length: Decrypt touches only the whole blocks of the
// length it is given, and Encrypt, Encrypt2 and Decrypt undo one another.
//
// Input: any bytes.
#include <string>

#include "fuzz_support.h"
#include "tea.h"

namespace {
size_t padded(size_t uLen)
{
    return (uLen + 7) / 8 * 8;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    const std::string sInput(reinterpret_cast<const char*>(pData), uSize);
    const int iLen = static_cast<int>(uSize);
    const size_t uWhole = uSize / 8 * 8;

    // Decrypt in place: the trailing partial block and everything behind the length stay.
    cGuardedBuffer tText(uSize);
    memcpy(tText.data(), pData, uSize);
    CTea::Decrypt(tText.bytes(), iLen);
    FUZZ_CHECK(tText.guardIntact());
    const std::string sDeciphered = tText.roomBytes();
    FUZZ_CHECK(sDeciphered.compare(uWhole, std::string::npos, sInput, uWhole, std::string::npos) == 0);

    // Each block is a permutation: enciphering the deciphered blocks gives the input back.
    unsigned char* pbyCipher = nullptr;
    int iCipherLen = static_cast<int>(uWhole);
    CTea::Encrypt(reinterpret_cast<const unsigned char*>(sDeciphered.data()), pbyCipher, iCipherLen);
    FUZZ_CHECK(iCipherLen == static_cast<int>(uWhole) && pbyCipher != nullptr);
    FUZZ_CHECK(memcmp(pbyCipher, pData, uWhole) == 0);
    delete[] pbyCipher;

    // Encrypt pads with zeros to whole blocks; Decrypt gives the input and the zeros back.
    const size_t uPadded = padded(uSize);
    iCipherLen = iLen;
    pbyCipher = nullptr;
    CTea::Encrypt(pData, pbyCipher, iCipherLen);
    FUZZ_CHECK(iCipherLen == static_cast<int>(uPadded) && pbyCipher != nullptr);
    const std::string sCipher(reinterpret_cast<const char*>(pbyCipher), uPadded);
    delete[] pbyCipher;
    cGuardedBuffer tRound(uPadded);
    memcpy(tRound.data(), sCipher.data(), uPadded);
    CTea::Decrypt(tRound.bytes(), static_cast<int>(uPadded));
    FUZZ_CHECK(tRound.guardIntact());
    FUZZ_CHECK(tRound.roomBytes() == sInput + std::string(uPadded - uSize, '\0'));

    // Encrypt2 into a buffer of exactly the padded size gives the same blocks; one byte less
    // is refused with the buffer and the length untouched.
    cGuardedBuffer tExact(uPadded);
    int iOut = static_cast<int>(uPadded);
    FUZZ_CHECK(CTea::Encrypt2(pData, iLen, tExact.bytes(), &iOut) == 0);
    FUZZ_CHECK(iOut == static_cast<int>(uPadded) && tExact.guardIntact());
    FUZZ_CHECK(tExact.roomBytes() == sCipher);
    if (uPadded > 0) {
        cGuardedBuffer tShort(uPadded - 1);
        iOut = static_cast<int>(uPadded - 1);
        FUZZ_CHECK(CTea::Encrypt2(pData, iLen, tShort.bytes(), &iOut) == -1);
        FUZZ_CHECK(iOut == static_cast<int>(uPadded - 1) && tShort.untouched() && tShort.guardIntact());
    }
    return 0;
}
