#include "sha2.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

#include "fdio.h"
#include "hexcode.h"
#include "wrap32.h"

#if defined(__x86_64__) || defined(__i386__)
#define ROVOZIZI_SHA2_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {
inline uint64_t load64be(const uint8_t* p)
{
    return (static_cast<uint64_t>(load32be(p)) << 32) | load32be(p + 4);
}

inline void store64be(uint8_t* p, uint64_t u)
{
    store32be(p, static_cast<uint32_t>(u >> 32));
    store32be(p + 4, static_cast<uint32_t>(u));
}

inline uint32_t rotr32(uint32_t u, unsigned n)
{
    return (u >> n) | (u << (32 - n));
}

inline uint64_t rotr64(uint64_t u, unsigned n)
{
    return (u >> n) | (u << (64 - n));
}

// Cleared through a volatile pointer so that the store is not dropped as dead.
void wipe(void* p, size_t uLen)
{
    volatile uint8_t* pv = static_cast<volatile uint8_t*>(p);
    while (uLen--)
        *pv++ = 0;
}

// First 32 bits of the fractional parts of the cube roots of the first 64 primes. The SHA
// extension code loads four at a time, hence the alignment.
alignas(16) const uint32_t kK256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u,
    0x923f82a4u, 0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u,
    0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u,
    0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u,
    0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u,
    0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au,
    0x5b9cca4fu, 0x682e6ff3u, 0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u,
    0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// First 32 bits of the fractional parts of the square roots of the first 8 primes.
const uint32_t kIv256[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

// As above, 64 bits each, cube roots of the first 80 primes and square roots of the first 8.
const uint64_t kK512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

const uint64_t kIv512[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};

void compress256Portable(uint32_t aState[8], const uint8_t* p, size_t uBlocks)
{
    uint32_t aW[64];
    for (; uBlocks > 0; --uBlocks, p += 64) {
        for (int i = 0; i < 16; ++i)
            aW[i] = load32be(p + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr32(aW[i - 15], 7) ^ rotr32(aW[i - 15], 18) ^ (aW[i - 15] >> 3);
            const uint32_t s1 = rotr32(aW[i - 2], 17) ^ rotr32(aW[i - 2], 19) ^ (aW[i - 2] >> 10);
            aW[i] = aW[i - 16] + s0 + aW[i - 7] + s1;
        }
        uint32_t a = aState[0], b = aState[1], c = aState[2], d = aState[3];
        uint32_t e = aState[4], f = aState[5], g = aState[6], h = aState[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t S1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
            const uint32_t ch = g ^ (e & (f ^ g));
            const uint32_t t1 = h + S1 + ch + kK256[i] + aW[i];
            const uint32_t S0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
            const uint32_t maj = (a & b) | (c & (a | b));
            const uint32_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        aState[0] += a;
        aState[1] += b;
        aState[2] += c;
        aState[3] += d;
        aState[4] += e;
        aState[5] += f;
        aState[6] += g;
        aState[7] += h;
    }
    wipe(aW, sizeof(aW));
}

#ifdef ROVOZIZI_SHA2_X86
bool detectCpuExtensions()
{
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool bSsse3 = (c & (1u << 9)) != 0;
    const bool bSse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return bSsse3 && bSse41 && (b & (1u << 29)) != 0;
}

// The SHA extensions keep the state as two registers, {A,B,E,F} and {C,D,G,H} from the
// highest lane down, and run two rounds per instruction; the message schedule takes two
// more instructions per four words.
__attribute__((target("sha,sse4.1,ssse3"))) void compress256Cpu(uint32_t aState[8],
                                                                 const uint8_t* p,
                                                                 size_t uBlocks)
{
    // Turns each big-endian word of the block into a lane.
    const __m128i vByteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m128i vLo = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(aState)),
                                          0xB1);  // B A D C, lowest lane first
    const __m128i vHi = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(aState + 4)), 0xB1);  // F E H G
    __m128i vAbef = _mm_unpacklo_epi64(vHi, vLo);
    __m128i vCdgh = _mm_unpackhi_epi64(vHi, vLo);

    for (; uBlocks > 0; --uBlocks, p += 64) {
        const __m128i vAbefIn = vAbef;
        const __m128i vCdghIn = vCdgh;
        __m128i aW[4];  // words 4j-16 .. 4j-1, four to a register, indexed by group mod 4
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
            __m128i vW;
            if (j < 4) {
                vW = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)), vByteSwap);
            } else {
                // W[t-16] + s0(W[t-15]) + W[t-7], then + s1(W[t-2]) with the lanes chained.
                __m128i vT = _mm_sha256msg1_epu32(aW[j & 3], aW[(j + 1) & 3]);
                vT = _mm_add_epi32(vT, _mm_alignr_epi8(aW[(j + 3) & 3], aW[(j + 2) & 3], 4));
                vW = _mm_sha256msg2_epu32(vT, aW[(j + 3) & 3]);
            }
            aW[j & 3] = vW;
            __m128i vWk = _mm_add_epi32(vW, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                kK256 + 4 * j)));
            // After two rounds the old {A,B,E,F} is the new {C,D,G,H}, so the registers trade
            // roles instead of being moved.
            vCdgh = _mm_sha256rnds2_epu32(vCdgh, vAbef, vWk);
            vWk = _mm_shuffle_epi32(vWk, 0x0E);
            vAbef = _mm_sha256rnds2_epu32(vAbef, vCdgh, vWk);
        }
        vAbef = _mm_add_epi32(vAbef, vAbefIn);
        vCdgh = _mm_add_epi32(vCdgh, vCdghIn);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(aState),
                     _mm_shuffle_epi32(_mm_unpackhi_epi64(vAbef, vCdgh), 0xB1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(aState + 4),
                     _mm_shuffle_epi32(_mm_unpacklo_epi64(vAbef, vCdgh), 0xB1));
}
#else
bool detectCpuExtensions()
{
    return false;
}

void compress256Cpu(uint32_t aState[8], const uint8_t* p, size_t uBlocks)
{
    compress256Portable(aState, p, uBlocks);
}
#endif

std::atomic<bool> s_bForcePortable{false};

bool cpuExtensionsPresent()
{
    static const bool s_bPresent = detectCpuExtensions();
    return s_bPresent;
}

void compress256(uint32_t aState[8], const uint8_t* p, size_t uBlocks)
{
    if (cpuExtensionsPresent() && !s_bForcePortable.load(std::memory_order_relaxed))
        compress256Cpu(aState, p, uBlocks);
    else
        compress256Portable(aState, p, uBlocks);
}

void compress512(uint64_t aState[8], const uint8_t* p, size_t uBlocks)
{
    uint64_t aW[80];
    for (; uBlocks > 0; --uBlocks, p += 128) {
        for (int i = 0; i < 16; ++i)
            aW[i] = load64be(p + 8 * i);
        for (int i = 16; i < 80; ++i) {
            const uint64_t s0 = rotr64(aW[i - 15], 1) ^ rotr64(aW[i - 15], 8) ^ (aW[i - 15] >> 7);
            const uint64_t s1 = rotr64(aW[i - 2], 19) ^ rotr64(aW[i - 2], 61) ^ (aW[i - 2] >> 6);
            aW[i] = aW[i - 16] + s0 + aW[i - 7] + s1;
        }
        uint64_t a = aState[0], b = aState[1], c = aState[2], d = aState[3];
        uint64_t e = aState[4], f = aState[5], g = aState[6], h = aState[7];
        for (int i = 0; i < 80; ++i) {
            const uint64_t S1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
            const uint64_t ch = g ^ (e & (f ^ g));
            const uint64_t t1 = h + S1 + ch + kK512[i] + aW[i];
            const uint64_t S0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
            const uint64_t maj = (a & b) | (c & (a | b));
            const uint64_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        aState[0] += a;
        aState[1] += b;
        aState[2] += c;
        aState[3] += d;
        aState[4] += e;
        aState[5] += f;
        aState[6] += g;
        aState[7] += h;
    }
    wipe(aW, sizeof(aW));
}

template <class T>
std::string digestFile(const char* szPath)
{
    if (szPath == nullptr)
        return "";
    cFdGuard fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return "";
    std::unique_ptr<uint8_t[]> pBuf(new (std::nothrow) uint8_t[kSha2ReadBufferBytes]);
    if (!pBuf)
        return "";
    T hash;
    for (;;) {
        const ssize_t r = readFull(fd.get(), pBuf.get(), kSha2ReadBufferBytes);
        if (r < 0)
            return "";
        if (r == 0)
            break;
        hash.update(pBuf.get(), static_cast<size_t>(r));
    }
    uint8_t aDigest[T::kDigestBytes];
    hash.final(aDigest);
    return hexEncode(aDigest, sizeof(aDigest), eHexCase::kLower);
}
}  // namespace

void cSha256::init()
{
    memcpy(m_aState, kIv256, sizeof(m_aState));
    m_ullBytes = 0;
    memset(m_aBlock, 0, sizeof(m_aBlock));
}

void cSha256::update(const void* pData, size_t uLen)
{
    if (uLen == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const size_t uFill = static_cast<size_t>(m_ullBytes % kBlockBytes);
    m_ullBytes += uLen;
    if (uFill != 0) {
        const size_t uTake = uLen < kBlockBytes - uFill ? uLen : kBlockBytes - uFill;
        memcpy(m_aBlock + uFill, p, uTake);
        p += uTake;
        uLen -= uTake;
        if (uFill + uTake < kBlockBytes)
            return;
        compress256(m_aState, m_aBlock, 1);
    }
    // Whole blocks straight from the caller's bytes: a copy would cost a pass over the file.
    const size_t uBlocks = uLen / kBlockBytes;
    if (uBlocks > 0) {
        compress256(m_aState, p, uBlocks);
        p += uBlocks * kBlockBytes;
        uLen -= uBlocks * kBlockBytes;
    }
    if (uLen > 0)
        memcpy(m_aBlock, p, uLen);
}

void cSha256::final(uint8_t aDigest[32])
{
    size_t uFill = static_cast<size_t>(m_ullBytes % kBlockBytes);
    m_aBlock[uFill++] = 0x80;
    if (uFill > kBlockBytes - 8) {
        memset(m_aBlock + uFill, 0, kBlockBytes - uFill);
        compress256(m_aState, m_aBlock, 1);
        uFill = 0;
    }
    memset(m_aBlock + uFill, 0, kBlockBytes - 8 - uFill);
    store64be(m_aBlock + kBlockBytes - 8, m_ullBytes << 3);
    compress256(m_aState, m_aBlock, 1);
    for (int i = 0; i < 8; ++i)
        store32be(aDigest + 4 * i, m_aState[i]);
    // The chaining state and the last block may be secret (Ed25519 hashes its key).
    wipe(m_aState, sizeof(m_aState));
    wipe(m_aBlock, sizeof(m_aBlock));
    init();
}

void cSha512::init()
{
    memcpy(m_aState, kIv512, sizeof(m_aState));
    m_ullBytesLo = 0;
    m_ullBytesHi = 0;
    memset(m_aBlock, 0, sizeof(m_aBlock));
}

void cSha512::update(const void* pData, size_t uLen)
{
    if (uLen == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const size_t uFill = static_cast<size_t>(m_ullBytesLo % kBlockBytes);
    const uint64_t ullOld = m_ullBytesLo;
    m_ullBytesLo += uLen;
    if (m_ullBytesLo < ullOld)
        ++m_ullBytesHi;
    if (uFill != 0) {
        const size_t uTake = uLen < kBlockBytes - uFill ? uLen : kBlockBytes - uFill;
        memcpy(m_aBlock + uFill, p, uTake);
        p += uTake;
        uLen -= uTake;
        if (uFill + uTake < kBlockBytes)
            return;
        compress512(m_aState, m_aBlock, 1);
    }
    const size_t uBlocks = uLen / kBlockBytes;
    if (uBlocks > 0) {
        compress512(m_aState, p, uBlocks);
        p += uBlocks * kBlockBytes;
        uLen -= uBlocks * kBlockBytes;
    }
    if (uLen > 0)
        memcpy(m_aBlock, p, uLen);
}

void cSha512::final(uint8_t aDigest[64])
{
    size_t uFill = static_cast<size_t>(m_ullBytesLo % kBlockBytes);
    m_aBlock[uFill++] = 0x80;
    if (uFill > kBlockBytes - 16) {
        memset(m_aBlock + uFill, 0, kBlockBytes - uFill);
        compress512(m_aState, m_aBlock, 1);
        uFill = 0;
    }
    memset(m_aBlock + uFill, 0, kBlockBytes - 16 - uFill);
    store64be(m_aBlock + kBlockBytes - 16, (m_ullBytesHi << 3) | (m_ullBytesLo >> 61));
    store64be(m_aBlock + kBlockBytes - 8, m_ullBytesLo << 3);
    compress512(m_aState, m_aBlock, 1);
    for (int i = 0; i < 8; ++i)
        store64be(aDigest + 8 * i, m_aState[i]);
    wipe(m_aState, sizeof(m_aState));
    wipe(m_aBlock, sizeof(m_aBlock));
    init();
}

void sha256(const void* pData, size_t uLen, uint8_t aDigest[32])
{
    cSha256 hash;
    hash.update(pData, uLen);
    hash.final(aDigest);
}

void sha512(const void* pData, size_t uLen, uint8_t aDigest[64])
{
    cSha512 hash;
    hash.update(pData, uLen);
    hash.final(aDigest);
}

std::string sha256File(const char* szPath)
{
    return digestFile<cSha256>(szPath);
}

std::string sha512File(const char* szPath)
{
    return digestFile<cSha512>(szPath);
}

bool sha256HasCpuExtensions()
{
    return cpuExtensionsPresent();
}

void sha256ForcePortable(bool bForce)
{
    s_bForcePortable.store(bForce, std::memory_order_relaxed);
}

bool sha256UsesCpuExtensions()
{
    return cpuExtensionsPresent() && !s_bForcePortable.load(std::memory_order_relaxed);
}
