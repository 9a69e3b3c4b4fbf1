#include "cmd5.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "fdio.h"
#include "hexcode.h"
#include "wrap32.h"

namespace {
const char s_szFailed[] = "";

inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return F1(z, x, y); }
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& w, uint32_t x, uint32_t y, uint32_t z, uint32_t data, unsigned s)
{
    w = rotl32(w + F(x, y, z) + data, s) + x;
}

// Round 2's selection (x & z) | (y & ~z) has disjoint halves, so it may be added in two
// parts; the part that does not depend on x starts before x is ready.
template <>
inline void step<F2>(uint32_t& w, uint32_t x, uint32_t y, uint32_t z, uint32_t data, unsigned s)
{
    w = rotl32(w + data + (y & ~z) + (x & z), s) + x;
}
}  // namespace

cMD5::cMD5() : mp_s8ReadBuffer(nullptr), ctx(), ms8_MD5() {}

cMD5::~cMD5()
{
    FreeBuffer();
}

void cMD5::FreeBuffer()
{
    delete[] mp_s8ReadBuffer;
    mp_s8ReadBuffer = nullptr;
}

void cMD5::MD5Init()
{
    ctx.buf[0] = 0x67452301u;
    ctx.buf[1] = 0xefcdab89u;
    ctx.buf[2] = 0x98badcfeu;
    ctx.buf[3] = 0x10325476u;
    ctx.bits[0] = 0;
    ctx.bits[1] = 0;
}

void cMD5::MD5Update(const unsigned char* buf, unsigned int len)
{
    uint32_t t = ctx.bits[0];
    ctx.bits[0] = t + (static_cast<uint32_t>(len) << 3);
    if (ctx.bits[0] < t)
        ctx.bits[1]++;
    ctx.bits[1] += static_cast<uint32_t>(len) >> 29;

    t = (t >> 3) & 0x3f;
    if (t != 0) {
        unsigned char* p = ctx.in + t;
        t = 64 - t;
        if (len < t) {
            memcpy(p, buf, len);
            return;
        }
        memcpy(p, buf, t);
        MD5Transform(ctx.buf, ctx.in);
        buf += t;
        len -= t;
    }
    // Whole blocks are compressed straight from the caller's bytes: copying them into ctx.in
    // first would cost a pass over every file we hash.
    while (len >= 64) {
        MD5Transform(ctx.buf, buf);
        buf += 64;
        len -= 64;
    }
    memcpy(ctx.in, buf, len);
}

void cMD5::MD5Final(unsigned char digest[16])
{
    unsigned int uCount = (ctx.bits[0] >> 3) & 0x3f;
    unsigned char* p = ctx.in + uCount;
    *p++ = 0x80;
    uCount = 64 - 1 - uCount;
    if (uCount < 8) {
        memset(p, 0, uCount);
        MD5Transform(ctx.buf, ctx.in);
        memset(ctx.in, 0, 56);
    } else {
        memset(p, 0, uCount - 8);
    }
    store32le(ctx.in + 56, ctx.bits[0]);
    store32le(ctx.in + 60, ctx.bits[1]);
    MD5Transform(ctx.buf, ctx.in);
    for (int i = 0; i < 4; ++i)
        store32le(digest + 4 * i, ctx.buf[i]);
    // The chaining state is as good as the digest; leave none of it behind.
    memset(&ctx, 0, sizeof(ctx));
}

void cMD5::MD5Transform(uint32_t buf[4], const unsigned char in[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load32le(in + 4 * i);
    uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    step<F1>(a, b, c, d, x[0] + 0xd76aa478u, 7);
    step<F1>(d, a, b, c, x[1] + 0xe8c7b756u, 12);
    step<F1>(c, d, a, b, x[2] + 0x242070dbu, 17);
    step<F1>(b, c, d, a, x[3] + 0xc1bdceeeu, 22);
    step<F1>(a, b, c, d, x[4] + 0xf57c0fafu, 7);
    step<F1>(d, a, b, c, x[5] + 0x4787c62au, 12);
    step<F1>(c, d, a, b, x[6] + 0xa8304613u, 17);
    step<F1>(b, c, d, a, x[7] + 0xfd469501u, 22);
    step<F1>(a, b, c, d, x[8] + 0x698098d8u, 7);
    step<F1>(d, a, b, c, x[9] + 0x8b44f7afu, 12);
    step<F1>(c, d, a, b, x[10] + 0xffff5bb1u, 17);
    step<F1>(b, c, d, a, x[11] + 0x895cd7beu, 22);
    step<F1>(a, b, c, d, x[12] + 0x6b901122u, 7);
    step<F1>(d, a, b, c, x[13] + 0xfd987193u, 12);
    step<F1>(c, d, a, b, x[14] + 0xa679438eu, 17);
    step<F1>(b, c, d, a, x[15] + 0x49b40821u, 22);

    step<F2>(a, b, c, d, x[1] + 0xf61e2562u, 5);
    step<F2>(d, a, b, c, x[6] + 0xc040b340u, 9);
    step<F2>(c, d, a, b, x[11] + 0x265e5a51u, 14);
    step<F2>(b, c, d, a, x[0] + 0xe9b6c7aau, 20);
    step<F2>(a, b, c, d, x[5] + 0xd62f105du, 5);
    step<F2>(d, a, b, c, x[10] + 0x02441453u, 9);
    step<F2>(c, d, a, b, x[15] + 0xd8a1e681u, 14);
    step<F2>(b, c, d, a, x[4] + 0xe7d3fbc8u, 20);
    step<F2>(a, b, c, d, x[9] + 0x21e1cde6u, 5);
    step<F2>(d, a, b, c, x[14] + 0xc33707d6u, 9);
    step<F2>(c, d, a, b, x[3] + 0xf4d50d87u, 14);
    step<F2>(b, c, d, a, x[8] + 0x455a14edu, 20);
    step<F2>(a, b, c, d, x[13] + 0xa9e3e905u, 5);
    step<F2>(d, a, b, c, x[2] + 0xfcefa3f8u, 9);
    step<F2>(c, d, a, b, x[7] + 0x676f02d9u, 14);
    step<F2>(b, c, d, a, x[12] + 0x8d2a4c8au, 20);

    step<F3>(a, b, c, d, x[5] + 0xfffa3942u, 4);
    step<F3>(d, a, b, c, x[8] + 0x8771f681u, 11);
    step<F3>(c, d, a, b, x[11] + 0x6d9d6122u, 16);
    step<F3>(b, c, d, a, x[14] + 0xfde5380cu, 23);
    step<F3>(a, b, c, d, x[1] + 0xa4beea44u, 4);
    step<F3>(d, a, b, c, x[4] + 0x4bdecfa9u, 11);
    step<F3>(c, d, a, b, x[7] + 0xf6bb4b60u, 16);
    step<F3>(b, c, d, a, x[10] + 0xbebfbc70u, 23);
    step<F3>(a, b, c, d, x[13] + 0x289b7ec6u, 4);
    step<F3>(d, a, b, c, x[0] + 0xeaa127fau, 11);
    step<F3>(c, d, a, b, x[3] + 0xd4ef3085u, 16);
    step<F3>(b, c, d, a, x[6] + 0x04881d05u, 23);
    step<F3>(a, b, c, d, x[9] + 0xd9d4d039u, 4);
    step<F3>(d, a, b, c, x[12] + 0xe6db99e5u, 11);
    step<F3>(c, d, a, b, x[15] + 0x1fa27cf8u, 16);
    step<F3>(b, c, d, a, x[2] + 0xc4ac5665u, 23);

    step<F4>(a, b, c, d, x[0] + 0xf4292244u, 6);
    step<F4>(d, a, b, c, x[7] + 0x432aff97u, 10);
    step<F4>(c, d, a, b, x[14] + 0xab9423a7u, 15);
    step<F4>(b, c, d, a, x[5] + 0xfc93a039u, 21);
    step<F4>(a, b, c, d, x[12] + 0x655b59c3u, 6);
    step<F4>(d, a, b, c, x[3] + 0x8f0ccc92u, 10);
    step<F4>(c, d, a, b, x[10] + 0xffeff47du, 15);
    step<F4>(b, c, d, a, x[1] + 0x85845dd1u, 21);
    step<F4>(a, b, c, d, x[8] + 0x6fa87e4fu, 6);
    step<F4>(d, a, b, c, x[15] + 0xfe2ce6e0u, 10);
    step<F4>(c, d, a, b, x[6] + 0xa3014314u, 15);
    step<F4>(b, c, d, a, x[13] + 0x4e0811a1u, 21);
    step<F4>(a, b, c, d, x[4] + 0xf7537e82u, 6);
    step<F4>(d, a, b, c, x[11] + 0xbd3af235u, 10);
    step<F4>(c, d, a, b, x[2] + 0x2ad7d2bbu, 15);
    step<F4>(b, c, d, a, x[9] + 0xeb86d391u, 21);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

const char* cMD5::MD5FinalToString()
{
    unsigned char aDigest[16];
    MD5Final(aDigest);
    return hexEncodeInto(aDigest, sizeof(aDigest), eHexCase::kUpper, ms8_MD5);
}

void cMD5::begin()
{
    MD5Init();
}

void cMD5::append(const void* pData, size_t uLen)
{
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    while (uLen > 0) {
        unsigned int uPart = uLen > UINT_MAX ? UINT_MAX - 63 : static_cast<unsigned int>(uLen);
        MD5Update(p, uPart);
        p += uPart;
        uLen -= uPart;
    }
}

const char* cMD5::finish()
{
    return MD5FinalToString();
}

const char* cMD5::CalcMD5FromString(const char* s8_Input)
{
    if (s8_Input == nullptr)
        return s_szFailed;
    MD5Init();
    append(s8_Input, strlen(s8_Input));
    return MD5FinalToString();
}

const char* cMD5::CalcMD5FromFile(const char* s8_Path)
{
    if (s8_Path == nullptr)
        return s_szFailed;
    if (mp_s8ReadBuffer == nullptr) {
        mp_s8ReadBuffer = new (std::nothrow) char[kReadBufferBytes];
        if (mp_s8ReadBuffer == nullptr)
            return s_szFailed;
    }
    cFdGuard tFd(open(s8_Path, O_RDONLY | O_CLOEXEC));
    if (tFd.get() < 0)
        return s_szFailed;
    MD5Init();
    for (;;) {
        ssize_t iRead = read(tFd.get(), mp_s8ReadBuffer, kReadBufferBytes);
        if (iRead < 0 && errno == EINTR)
            continue;
        if (iRead < 0)
            return s_szFailed;
        if (iRead == 0)
            break;
        MD5Update(reinterpret_cast<const unsigned char*>(mp_s8ReadBuffer),
                  static_cast<unsigned int>(iRead));
    }
    tFd.reset();
    return MD5FinalToString();
}
