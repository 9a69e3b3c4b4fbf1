// Byte order and 32-bit wrapping arithmetic, said once for every cipher and digest here.
// All arithmetic is on uint32_t, so additions wrap modulo 2^32 without undefined behaviour.
#ifndef ROVOZIZI_WRAP32_H
#define ROVOZIZI_WRAP32_H

#include <cstdint>

inline uint32_t load32le(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void store32le(unsigned char* p, uint32_t u)
{
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

inline uint32_t load32be(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void store32be(unsigned char* p, uint32_t u)
{
    p[0] = static_cast<unsigned char>(u >> 24);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[2] = static_cast<unsigned char>(u >> 8);
    p[3] = static_cast<unsigned char>(u);
}

inline uint32_t rotl32(uint32_t u, unsigned n)
{
    return (u << (n & 31)) | (u >> ((32 - n) & 31));
}

// Arithmetic right shift of a 32-bit word taken as signed: the sign bit fills the vacated bits.
inline uint32_t sar32(uint32_t u, unsigned n)
{
    return (u >> n) | ((u & 0x80000000u) ? ~(0xFFFFFFFFu >> n) : 0u);
}

#endif
