// The manifest cipher: decryptCipher on any text with any buffer size keeps to its result
// table and its buffer, a text it accepts is enciphered back to the same ciphertext, and
// encryptPlain followed by decryptCipher gives the plaintext back.
//
// Input: two bytes of buffer size, then the text (up to its first NUL), used both as the
// Base64 text to decipher and as the plaintext to encipher.
#include <string>

#include "base64.h"
#include "confrw.h"
#include "fuzz_support.h"

namespace {
const unsigned int kMinPlainRoom = 512;
const unsigned int kBlock = 16;

void checkDecrypt(const std::string& sText, unsigned int uRoom)
{
    const std::string sCipher = CBase64().base64_decode(sText);
    cGuardedBuffer tPlain(uRoom);
    int iRet = decryptCipher(sText.c_str(), tPlain.data(), uRoom);
    FUZZ_CHECK(tPlain.guardIntact());
    if (uRoom < kMinPlainRoom || uRoom < sCipher.size()) {
        FUZZ_CHECK(iRet == -1 && tPlain.untouched());
        return;
    }
    if (sCipher.empty()) {
        FUZZ_CHECK(iRet == 0 && tPlain.zeroFrom(0));
        return;
    }
    if (sCipher.size() % kBlock != 0) {
        FUZZ_CHECK(iRet == -7 && tPlain.zeroFrom(0));
        return;
    }
    if (iRet == -7) {
        // Bad padding: the last block is never written out.
        FUZZ_CHECK(tPlain.zeroFrom(sCipher.size() - kBlock));
        return;
    }
    // 1 to 16 pad bytes come off; the rest of the buffer stays zero, so the text is ended.
    FUZZ_CHECK(iRet >= 0 && static_cast<size_t>(iRet) < sCipher.size() &&
               static_cast<size_t>(iRet) + kBlock >= sCipher.size());
    FUZZ_CHECK(tPlain.zeroFrom(static_cast<size_t>(iRet)));

    // Sound padding means the ciphertext is what encryptPlain makes of this plaintext (it
    // takes a C string, so only a plaintext without NUL bytes can be fed back).
    const std::string sPlain = tPlain.roomBytes().substr(0, static_cast<size_t>(iRet));
    if (iRet == 0 || sPlain.find('\0') != std::string::npos)
        return;
    cGuardedBuffer tAgain(sText.size() + 4);
    int iAgain = encryptPlain(sPlain.c_str(), tAgain.data(), static_cast<unsigned int>(tAgain.room()));
    FUZZ_CHECK(iAgain > 0 && tAgain.guardIntact());
    FUZZ_CHECK(CBase64().base64_decode(tAgain.roomBytes().substr(0, static_cast<size_t>(iAgain))) == sCipher);
}

void checkRoundTrip(const std::string& sPlain, unsigned int uRoom)
{
    cGuardedBuffer tCipher(uRoom);
    int iRet = encryptPlain(sPlain.c_str(), tCipher.data(), uRoom);
    FUZZ_CHECK(tCipher.guardIntact());
    const size_t uCipherBytes = (sPlain.size() / kBlock + 1) * kBlock;
    const size_t uTextLen = (uCipherBytes + 2) / 3 * 4;
    if (sPlain.empty() || uTextLen > uRoom) {
        FUZZ_CHECK(iRet == -1);
        return;
    }
    FUZZ_CHECK(iRet == static_cast<int>(uTextLen));
    // No terminator is written behind the text.
    FUZZ_CHECK(tCipher.roomBytes().find_first_not_of(static_cast<char>(cGuardedBuffer::kFill), uTextLen) ==
               std::string::npos);

    const std::string sText = tCipher.roomBytes().substr(0, uTextLen);
    cGuardedBuffer tPlain(std::max<size_t>(kMinPlainRoom, uCipherBytes));
    int iPlain = decryptCipher(sText.c_str(), tPlain.data(), static_cast<unsigned int>(tPlain.room()));
    FUZZ_CHECK(iPlain == static_cast<int>(sPlain.size()) && tPlain.guardIntact());
    FUZZ_CHECK(tPlain.roomBytes().substr(0, sPlain.size()) == sPlain && tPlain.zeroFrom(sPlain.size()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    unsigned int uRoom = tIn.byte();
    uRoom = (uRoom << 8 | tIn.byte()) % 2049;
    const std::string sText = tIn.cString();

    checkDecrypt(sText, uRoom);
    // The client's buffer: 1024 bytes, so at most 64 blocks.
    checkDecrypt(sText, 1024);
    checkRoundTrip(sText, uRoom);
    return 0;
}
