#include "tea.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "build_settings.h"
#include "fdio.h"
#include "hexcode.h"
#include "wrap32.h"

namespace {
constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 32;
constexpr int kChunkBytes = 1024;

// Key word i is key bytes 4i..4i+3 taken little-endian, the host order of the x86-64 build.
constexpr int keyWord(int i)
{
    uint32_t u = 0;
    for (int b = 3; b >= 0; --b) {
        int iPos = (4 * i + b) * 2;
        u = (u << 8) | static_cast<uint32_t>(hexDigitValue(ROVOZIZI_CONF_KEY[iPos]) * 16 +
                                             hexDigitValue(ROVOZIZI_CONF_KEY[iPos + 1]));
    }
    return static_cast<int>(u);
}

// ((a << 4) ^ (a >> 5)) + (s ^ a) + kw, the right shift copying the sign bit.
inline uint32_t mix(uint32_t a, uint32_t s, uint32_t kw)
{
    return ((a << 4) ^ sar32(a, 5)) + (s ^ a) + kw;
}
}  // namespace

const int CTea::sm_key[4] = {keyWord(0), keyWord(1), keyWord(2), keyWord(3)};

void CTea::tean(int* v, int N)
{
    uint32_t y = static_cast<uint32_t>(v[0]);
    uint32_t z = static_cast<uint32_t>(v[1]);
    const uint32_t* k = reinterpret_cast<const uint32_t*>(sm_key);
    if (N > 0) {
        uint32_t sum = 0;
        const uint32_t limit = static_cast<uint32_t>(N) * kDelta;
        while (sum != limit) {
            y += mix(z, sum, k[sum & 3]);
            sum += kDelta;
            z += mix(y, sum, k[(sum >> 11) & 3]);
        }
    } else {
        // N * 0x61C88647 == -N * delta (mod 2^32)
        uint32_t sum = static_cast<uint32_t>(N) * 0x61C88647u;
        while (sum != 0) {
            z -= mix(y, sum, k[(sum >> 11) & 3]);
            sum -= kDelta;
            y -= mix(z, sum, k[sum & 3]);
        }
    }
    v[0] = static_cast<int>(y);
    v[1] = static_cast<int>(z);
}

namespace {
// Blocks are handled through a local copy: the caller's bytes need not be int-aligned.
template <typename Fn>
void forEachBlock(unsigned char* pby, int iBlocks, Fn fn)
{
    for (int i = 0; i < iBlocks; ++i) {
        int aBlock[2];
        aBlock[0] = static_cast<int>(load32le(pby + 8 * i));
        aBlock[1] = static_cast<int>(load32le(pby + 8 * i + 4));
        fn(aBlock);
        store32le(pby + 8 * i, static_cast<uint32_t>(aBlock[0]));
        store32le(pby + 8 * i + 4, static_cast<uint32_t>(aBlock[1]));
    }
}

int paddedLength(int iLen)
{
    if (iLen <= 0)
        return 0;
    return (iLen & ~7) + ((iLen & 7) ? 8 : 0);
}
}  // namespace

void CTea::Encrypt(const unsigned char* pbyPlainText, unsigned char*& pbyCipherText, int& iLen)
{
    int iPadded = paddedLength(iLen);
    unsigned char* pbyOut = new unsigned char[iPadded > 0 ? iPadded : 1]();
    if (iLen > 0 && pbyPlainText)
        memcpy(pbyOut, pbyPlainText, static_cast<size_t>(iLen));
    forEachBlock(pbyOut, iPadded / 8, [](int* v) { tean(v, kCycles); });
    pbyCipherText = pbyOut;
    iLen = iPadded;
}

int CTea::Encrypt2(const unsigned char* pbyPlainText, int iLenIn, unsigned char* pbyCipherText,
                   int* iLenOut)
{
    if (iLenOut == nullptr || pbyCipherText == nullptr)
        return -1;
    unsigned char* pbyTemp = nullptr;
    int iLen = iLenIn;
    Encrypt(pbyPlainText, pbyTemp, iLen);
    if (*iLenOut < iLen) {
        delete[] pbyTemp;
        return -1;
    }
    *iLenOut = iLen;
    if (iLen > 0)
        memcpy(pbyCipherText, pbyTemp, static_cast<size_t>(iLen));
    delete[] pbyTemp;
    return 0;
}

void CTea::Decrypt(unsigned char* pbyText, int iLen)
{
    if (pbyText == nullptr || iLen < 8)
        return;
    forEachBlock(pbyText, iLen / 8, [](int* v) { tean(v, -kCycles); });
}


bool CTea::processFile(const char* pszSrc, const char* pszDest, bool bEncrypt)
{
    if (pszSrc == nullptr || pszDest == nullptr || *pszSrc == '\0' || *pszDest == '\0')
        return false;
    cFdGuard tSrc(open(pszSrc, O_RDONLY | O_CLOEXEC));
    if (tSrc.get() < 0)
        return false;
    cFdGuard tDest(open(pszDest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (tDest.get() < 0)
        return false;

    unsigned char byBuff[kChunkBytes];
    for (;;) {
        int iCount = static_cast<int>(readFull(tSrc.get(), byBuff, kChunkBytes));
        if (iCount < 0)
            return false;
        if (iCount == 0)
            return true;
        if (bEncrypt) {
            memset(byBuff + iCount, 0, static_cast<size_t>(kChunkBytes - iCount));
            iCount = paddedLength(iCount);
            forEachBlock(byBuff, iCount / 8, [](int* v) { tean(v, kCycles); });
        } else {
            forEachBlock(byBuff, iCount / 8, [](int* v) { tean(v, -kCycles); });
        }
        if (!writeFull(tDest.get(), byBuff, static_cast<size_t>(iCount)))
            return false;
    }
}

bool CTea::EncryptTFile(const char* pszSrc, const char* pszDest)
{
    return processFile(pszSrc, pszDest, true);
}

bool CTea::DecryptTFile(const char* pszSrc, const char* pszDest)
{
    return processFile(pszSrc, pszDest, false);
}
