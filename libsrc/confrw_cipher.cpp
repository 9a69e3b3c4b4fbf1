// The manifest cipher of confrw.h. Its format is shared with the update host and with every
// installed client, so each detail below (hex text as key, zero vector, padding) is fixed.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "build_settings.h"
#include "cmd5.h"
#include "confrw.h"
#include "rijndael.h"

namespace {
constexpr unsigned int kMinPlainBuffer = 512;
constexpr int kFailed = -1;

// The key is the 32 characters of the upper-case hex digest, not the 16 digest bytes: the
// update host derives it the same way.
bool initManifestCipher(Rijndael* pCipher, Rijndael::Direction eDir)
{
    cMD5 md5;
    const std::string sKeyText = md5.CalcMD5FromString(ROVOZIZI_MANIFEST_PASSPHRASE);
    if (sKeyText.size() != 32)
        return false;
    return pCipher->init(Rijndael::CBC, eDir, reinterpret_cast<const UINT8*>(sKeyText.data()),
                         Rijndael::Key32Bytes, nullptr) == 0;
}
}  // namespace

int decryptCipher(const char* pchCipher, char* pchPlain, const unsigned int uResBuffSize)
{
    if (pchCipher == nullptr || pchPlain == nullptr)
        return kFailed;
    const std::string sCipher = CBase64().base64_decode(std::string(pchCipher));
    if (uResBuffSize < kMinPlainBuffer || uResBuffSize < sCipher.size() ||
        sCipher.size() > static_cast<size_t>(INT_MAX))
        return kFailed;
    memset(pchPlain, 0, uResBuffSize);
    Rijndael aes;
    if (!initManifestCipher(&aes, Rijndael::Decrypt))
        return kFailed;
    return aes.padDecrypt(reinterpret_cast<const UINT8*>(sCipher.data()),
                          static_cast<int>(sCipher.size()), reinterpret_cast<UINT8*>(pchPlain));
}

int encryptPlain(const char* pchPlain, char* pchCipher, const unsigned int uResBuffSize)
{
    if (pchPlain == nullptr || pchCipher == nullptr)
        return kFailed;
    const size_t uPlain = strlen(pchPlain);
    if (uPlain == 0 || uPlain > static_cast<size_t>(Rijndael::kMaxPadInputOctets))
        return kFailed;
    Rijndael aes;
    if (!initManifestCipher(&aes, Rijndael::Encrypt))
        return kFailed;
    std::vector<UINT8> vCipher((uPlain / Rijndael::kBlockBytes + 1) * Rijndael::kBlockBytes);
    const int iCipher = aes.padEncrypt(reinterpret_cast<const UINT8*>(pchPlain),
                                       static_cast<int>(uPlain), vCipher.data());
    if (iCipher <= 0)
        return kFailed;
    const std::string sText = CBase64().base64_encode(vCipher.data(), static_cast<unsigned int>(iCipher));
    if (sText.size() > uResBuffSize || sText.size() > static_cast<size_t>(INT_MAX))
        return kFailed;
    memcpy(pchCipher, sText.data(), sText.size());
    return static_cast<int>(sText.size());
}
