#include "rijndael.h"

#include <array>
#include <cstring>

#include "wrap32.h"

// Columns of the state and of the round keys are held as little-endian 32-bit words (row 0
// in the low byte), so loads and stores are plain moves on the x86-64 build. The round tables
// are laid out for that order.

namespace {
typedef std::array<UINT8, 256> ByteTable;
typedef std::array<UINT32, 256> WordTable;

constexpr UINT8 xtime(UINT8 x)
{
    return static_cast<UINT8>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

constexpr UINT8 gmul(UINT8 x, UINT8 y)
{
    UINT8 r = 0;
    while (y != 0) {
        if (y & 1)
            r ^= x;
        x = xtime(x);
        y = static_cast<UINT8>(y >> 1);
    }
    return r;
}

constexpr UINT8 rotl8(UINT8 x, unsigned n)
{
    return static_cast<UINT8>((x << n) | (x >> (8 - n)));
}

// The S-box walks the multiplicative group with generator 3 (p) and its inverse (q), so that
// q = 1 / p at every step, then applies the affine map.
constexpr ByteTable makeS()
{
    ByteTable s{};
    UINT8 p = 1, q = 1;
    do {
        p = static_cast<UINT8>(p ^ xtime(p));
        q = static_cast<UINT8>(q ^ (q << 1));
        q = static_cast<UINT8>(q ^ (q << 2));
        q = static_cast<UINT8>(q ^ (q << 4));
        if (q & 0x80)
            q ^= 0x09;
        s[p] = static_cast<UINT8>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    s[0] = 0x63;
    return s;
}

constexpr ByteTable invert(const ByteTable& s)
{
    ByteTable inv{};
    for (unsigned i = 0; i < 256; ++i)
        inv[s[i]] = static_cast<UINT8>(i);
    return inv;
}

constexpr UINT32 column(UINT8 r0, UINT8 r1, UINT8 r2, UINT8 r3)
{
    return static_cast<UINT32>(r0) | (static_cast<UINT32>(r1) << 8) |
           (static_cast<UINT32>(r2) << 16) | (static_cast<UINT32>(r3) << 24);
}

constexpr UINT32 rotl32c(UINT32 u, unsigned n)
{
    return (u << n) | (u >> (32 - n));
}

// Table k (0..3) is the contribution of a byte in row k to the four rows of a mixed column.
// Forward: MixColumns column (2, 1, 1, 3) after SubBytes. Inverse: InvMixColumns column
// (14, 9, 13, 11) after InvSubBytes. bSub false gives the inverse column without the S-box,
// which converts round keys.
constexpr WordTable makeRoundTable(const ByteTable& sub, bool bSub, bool bForward, unsigned k)
{
    WordTable t{};
    for (unsigned i = 0; i < 256; ++i) {
        UINT8 x = bSub ? sub[i] : static_cast<UINT8>(i);
        UINT32 w = bForward ? column(gmul(x, 2), x, x, gmul(x, 3))
                            : column(gmul(x, 14), gmul(x, 9), gmul(x, 13), gmul(x, 11));
        t[i] = k == 0 ? w : rotl32c(w, 8 * k);
    }
    return t;
}

constexpr ByteTable S = makeS();
constexpr ByteTable S5 = invert(S);
constexpr WordTable T1 = makeRoundTable(S, true, true, 0);
constexpr WordTable T2 = makeRoundTable(S, true, true, 1);
constexpr WordTable T3 = makeRoundTable(S, true, true, 2);
constexpr WordTable T4 = makeRoundTable(S, true, true, 3);
constexpr WordTable T5 = makeRoundTable(S5, true, false, 0);
constexpr WordTable T6 = makeRoundTable(S5, true, false, 1);
constexpr WordTable T7 = makeRoundTable(S5, true, false, 2);
constexpr WordTable T8 = makeRoundTable(S5, true, false, 3);
constexpr WordTable U1 = makeRoundTable(S, false, false, 0);
constexpr WordTable U2 = makeRoundTable(S, false, false, 1);
constexpr WordTable U3 = makeRoundTable(S, false, false, 2);
constexpr WordTable U4 = makeRoundTable(S, false, false, 3);
constexpr UINT8 rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

constexpr int kBlock = Rijndael::kBlockBytes;

inline UINT32 subWord(UINT32 w)
{
    return column(S[w & 0xFF], S[(w >> 8) & 0xFF], S[(w >> 16) & 0xFF], S[w >> 24]);
}

inline void xorBlock(UINT8* pDst, const UINT8* pA, const UINT8* pB)
{
    for (int i = 0; i < kBlock; i += 4)
        store32le(pDst + i, load32le(pA + i) ^ load32le(pB + i));
}

enum Result : int {
    kNothing = 0,
    kBadMode = -1,
    kBadDirection = -2,
    kBadKeyLength = -3,
    kBadKey = -4,
    kNotInitialised = -5,
    kWrongDirection = -6,
    kCorruptData = -7,
};
}  // namespace

int Rijndael::init(Mode mode, Direction dir, const UINT8* key, KeyLength keyLen,
                   const UINT8* initVector)
{
    m_state = Invalid;
    if (mode != ECB && mode != CBC && mode != CFB1)
        return kBadMode;
    m_mode = mode;
    if (dir != Encrypt && dir != Decrypt)
        return kBadDirection;
    m_direction = dir;
    if (initVector != nullptr)
        memcpy(m_initVector, initVector, kBlockBytes);
    else
        memset(m_initVector, 0, kBlockBytes);

    UINT32 uKeyBytes;
    switch (keyLen) {
    case Key16Bytes: uKeyBytes = 16; m_uRounds = 10; break;
    case Key24Bytes: uKeyBytes = 24; m_uRounds = 12; break;
    case Key32Bytes: uKeyBytes = 32; m_uRounds = 14; break;
    default: return kBadKeyLength;
    }
    if (key == nullptr)
        return kBadKey;

    UINT8 aKey[8][4];
    memcpy(aKey, key, uKeyBytes);
    keySched(aKey);
    memset(aKey, 0, sizeof(aKey));
    if (m_direction == Decrypt && m_mode != CFB1)
        keyEncToDec();
    m_state = Valid;
    return 0;
}

void Rijndael::keySched(const UINT8 key[][4])
{
    const UINT32 uNk = m_uRounds - 6;
    const UINT32 uWords = 4 * (m_uRounds + 1);
    UINT32 aW[4 * (kMaxRounds + 1)];
    for (UINT32 i = 0; i < uNk; ++i)
        aW[i] = load32le(key[i]);
    for (UINT32 i = uNk; i < uWords; ++i) {
        UINT32 uTemp = aW[i - 1];
        if (i % uNk == 0)
            uTemp = subWord(rotl32(uTemp, 24)) ^ rcon[i / uNk - 1];
        else if (uNk > 6 && i % uNk == 4)
            uTemp = subWord(uTemp);
        aW[i] = aW[i - uNk] ^ uTemp;
    }
    for (UINT32 i = 0; i < uWords; ++i)
        store32le(m_expandedKey[i / 4][i % 4], aW[i]);
}

void Rijndael::keyEncToDec()
{
    for (UINT32 r = 1; r < m_uRounds; ++r) {
        for (int j = 0; j < 4; ++j) {
            UINT8* p = m_expandedKey[r][j];
            store32le(p, U1[p[0]] ^ U2[p[1]] ^ U3[p[2]] ^ U4[p[3]]);
        }
    }
}

void Rijndael::encrypt(const UINT8* a, UINT8* b) const
{
    const UINT8(*rk)[4][4] = m_expandedKey;
    UINT32 s0 = load32le(a) ^ load32le(rk[0][0]);
    UINT32 s1 = load32le(a + 4) ^ load32le(rk[0][1]);
    UINT32 s2 = load32le(a + 8) ^ load32le(rk[0][2]);
    UINT32 s3 = load32le(a + 12) ^ load32le(rk[0][3]);
    for (UINT32 r = 1; r < m_uRounds; ++r) {
        UINT32 t0 = T1[s0 & 0xFF] ^ T2[(s1 >> 8) & 0xFF] ^ T3[(s2 >> 16) & 0xFF] ^ T4[s3 >> 24] ^
                    load32le(rk[r][0]);
        UINT32 t1 = T1[s1 & 0xFF] ^ T2[(s2 >> 8) & 0xFF] ^ T3[(s3 >> 16) & 0xFF] ^ T4[s0 >> 24] ^
                    load32le(rk[r][1]);
        UINT32 t2 = T1[s2 & 0xFF] ^ T2[(s3 >> 8) & 0xFF] ^ T3[(s0 >> 16) & 0xFF] ^ T4[s1 >> 24] ^
                    load32le(rk[r][2]);
        UINT32 t3 = T1[s3 & 0xFF] ^ T2[(s0 >> 8) & 0xFF] ^ T3[(s1 >> 16) & 0xFF] ^ T4[s2 >> 24] ^
                    load32le(rk[r][3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const UINT32 n = m_uRounds;
    store32le(b, column(S[s0 & 0xFF], S[(s1 >> 8) & 0xFF], S[(s2 >> 16) & 0xFF], S[s3 >> 24]) ^
                     load32le(rk[n][0]));
    store32le(b + 4, column(S[s1 & 0xFF], S[(s2 >> 8) & 0xFF], S[(s3 >> 16) & 0xFF], S[s0 >> 24]) ^
                         load32le(rk[n][1]));
    store32le(b + 8, column(S[s2 & 0xFF], S[(s3 >> 8) & 0xFF], S[(s0 >> 16) & 0xFF], S[s1 >> 24]) ^
                         load32le(rk[n][2]));
    store32le(b + 12, column(S[s3 & 0xFF], S[(s0 >> 8) & 0xFF], S[(s1 >> 16) & 0xFF], S[s2 >> 24]) ^
                          load32le(rk[n][3]));
}

void Rijndael::decrypt(const UINT8* a, UINT8* b) const
{
    const UINT8(*rk)[4][4] = m_expandedKey;
    const UINT32 n = m_uRounds;
    UINT32 s0 = load32le(a) ^ load32le(rk[n][0]);
    UINT32 s1 = load32le(a + 4) ^ load32le(rk[n][1]);
    UINT32 s2 = load32le(a + 8) ^ load32le(rk[n][2]);
    UINT32 s3 = load32le(a + 12) ^ load32le(rk[n][3]);
    for (UINT32 r = n - 1; r > 0; --r) {
        UINT32 t0 = T5[s0 & 0xFF] ^ T6[(s3 >> 8) & 0xFF] ^ T7[(s2 >> 16) & 0xFF] ^ T8[s1 >> 24] ^
                    load32le(rk[r][0]);
        UINT32 t1 = T5[s1 & 0xFF] ^ T6[(s0 >> 8) & 0xFF] ^ T7[(s3 >> 16) & 0xFF] ^ T8[s2 >> 24] ^
                    load32le(rk[r][1]);
        UINT32 t2 = T5[s2 & 0xFF] ^ T6[(s1 >> 8) & 0xFF] ^ T7[(s0 >> 16) & 0xFF] ^ T8[s3 >> 24] ^
                    load32le(rk[r][2]);
        UINT32 t3 = T5[s3 & 0xFF] ^ T6[(s2 >> 8) & 0xFF] ^ T7[(s1 >> 16) & 0xFF] ^ T8[s0 >> 24] ^
                    load32le(rk[r][3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    store32le(b, column(S5[s0 & 0xFF], S5[(s3 >> 8) & 0xFF], S5[(s2 >> 16) & 0xFF], S5[s1 >> 24]) ^
                     load32le(rk[0][0]));
    store32le(b + 4, column(S5[s1 & 0xFF], S5[(s0 >> 8) & 0xFF], S5[(s3 >> 16) & 0xFF], S5[s2 >> 24]) ^
                         load32le(rk[0][1]));
    store32le(b + 8, column(S5[s2 & 0xFF], S5[(s1 >> 8) & 0xFF], S5[(s0 >> 16) & 0xFF], S5[s3 >> 24]) ^
                         load32le(rk[0][2]));
    store32le(b + 12, column(S5[s3 & 0xFF], S5[(s2 >> 8) & 0xFF], S5[(s1 >> 16) & 0xFF], S5[s0 >> 24]) ^
                          load32le(rk[0][3]));
}

void Rijndael::encryptBlocks(const UINT8* input, int iBlocks, UINT8* outBuffer,
                             UINT8 aChain[kBlockBytes]) const
{
    if (m_mode != CBC) {
        for (int i = 0; i < iBlocks; ++i, input += kBlock, outBuffer += kBlock)
            encrypt(input, outBuffer);
        return;
    }
    const UINT8* pPrev = aChain;
    for (int i = 0; i < iBlocks; ++i, input += kBlock, outBuffer += kBlock) {
        UINT8 aBlock[kBlock];
        xorBlock(aBlock, pPrev, input);
        encrypt(aBlock, outBuffer);
        pPrev = outBuffer;
    }
    if (pPrev != aChain)
        memcpy(aChain, pPrev, kBlock);
}

void Rijndael::decryptBlocks(const UINT8* input, int iBlocks, UINT8* outBuffer,
                             UINT8 aChain[kBlockBytes]) const
{
    for (int i = 0; i < iBlocks; ++i, input += kBlock, outBuffer += kBlock) {
        if (m_mode == CBC) {
            // Kept aside before the output may overwrite it (input == outBuffer).
            UINT8 aCipher[kBlock];
            memcpy(aCipher, input, kBlock);
            decrypt(aCipher, outBuffer);
            xorBlock(outBuffer, outBuffer, aChain);
            memcpy(aChain, aCipher, kBlock);
        } else {
            decrypt(input, outBuffer);
        }
    }
}

void Rijndael::cfb1(const UINT8* input, int iBlocks, UINT8* outBuffer, bool bDecrypt) const
{
    UINT8 aReg[kBlock];
    memcpy(aReg, m_initVector, kBlock);
    const long lBytes = static_cast<long>(iBlocks) * kBlock;
    for (long k = 0; k < lBytes; ++k) {
        const unsigned uIn = input[k];
        unsigned uOut = 0;
        for (int iBit = 7; iBit >= 0; --iBit) {
            UINT8 aKs[kBlock];
            encrypt(aReg, aKs);
            const unsigned uInBit = (uIn >> iBit) & 1u;
            const unsigned uOutBit = uInBit ^ (aKs[0] >> 7);
            uOut |= uOutBit << iBit;
            const unsigned uCipherBit = bDecrypt ? uInBit : uOutBit;
            for (int j = 0; j < kBlock - 1; ++j)
                aReg[j] = static_cast<UINT8>((aReg[j] << 1) | (aReg[j + 1] >> 7));
            aReg[kBlock - 1] = static_cast<UINT8>((aReg[kBlock - 1] << 1) | uCipherBit);
        }
        outBuffer[k] = static_cast<UINT8>(uOut);
    }
}

int Rijndael::blockEncrypt(const UINT8* input, int inputLen, UINT8* outBuffer)
{
    if (m_state != Valid)
        return kNotInitialised;
    if (m_direction == Decrypt)
        return kWrongDirection;
    return wholeBlocks(input, inputLen, outBuffer, false);
}

int Rijndael::blockDecrypt(const UINT8* input, int inputLen, UINT8* outBuffer)
{
    if (m_state != Valid)
        return kNotInitialised;
    if (m_mode != CFB1 && m_direction == Encrypt)
        return kWrongDirection;
    return wholeBlocks(input, inputLen, outBuffer, true);
}

int Rijndael::wholeBlocks(const UINT8* input, int inputLen, UINT8* outBuffer, bool bDecrypt) const
{
    if (input == nullptr || inputLen <= 0)
        return kNothing;
    const int iBlocks = inputLen / 128;
    if (m_mode == CFB1) {
        cfb1(input, iBlocks, outBuffer, bDecrypt);
    } else {
        UINT8 aChain[kBlock];
        memcpy(aChain, m_initVector, kBlock);
        if (bDecrypt)
            decryptBlocks(input, iBlocks, outBuffer, aChain);
        else
            encryptBlocks(input, iBlocks, outBuffer, aChain);
    }
    return 128 * iBlocks;
}

int Rijndael::padEncrypt(const UINT8* input, int inputOctets, UINT8* outBuffer)
{
    if (m_state != Valid || m_direction == Decrypt)
        return kNotInitialised;
    if (input == nullptr || inputOctets <= 0)
        return kNothing;
    if ((m_mode != ECB && m_mode != CBC) || inputOctets > kMaxPadInputOctets)
        return kBadMode;
    const int iBlocks = inputOctets / kBlock;
    UINT8 aChain[kBlock];
    memcpy(aChain, m_initVector, kBlock);
    encryptBlocks(input, iBlocks, outBuffer, aChain);

    const int iRest = inputOctets - kBlock * iBlocks;
    const UINT8 uPad = static_cast<UINT8>(kBlock - iRest);
    UINT8 aLast[kBlock];
    memcpy(aLast, input + kBlock * iBlocks, iRest);
    memset(aLast + iRest, uPad, uPad);
    encryptBlocks(aLast, 1, outBuffer + kBlock * iBlocks, aChain);
    return kBlock * (iBlocks + 1);
}

int Rijndael::padDecrypt(const UINT8* input, int inputOctets, UINT8* outBuffer)
{
    if (m_state != Valid)
        return kNotInitialised;
    if (m_direction == Encrypt)
        return kWrongDirection;
    if (input == nullptr || inputOctets <= 0)
        return kNothing;
    if (inputOctets % kBlock != 0)
        return kCorruptData;
    if (m_mode != ECB && m_mode != CBC)
        return kBadMode;
    const int iBlocks = inputOctets / kBlock;
    UINT8 aChain[kBlock];
    memcpy(aChain, m_initVector, kBlock);
    decryptBlocks(input, iBlocks - 1, outBuffer, aChain);

    UINT8 aLast[kBlock];
    decryptBlocks(input + kBlock * (iBlocks - 1), 1, aLast, aChain);
    const UINT8 uPad = aLast[kBlock - 1];
    if (uPad < 1 || uPad > kBlock)
        return kCorruptData;
    for (int i = kBlock - uPad; i < kBlock; ++i)
        if (aLast[i] != uPad)
            return kCorruptData;
    memcpy(outBuffer + kBlock * (iBlocks - 1), aLast, kBlock - uPad);
    return inputOctets - uPad;
}
