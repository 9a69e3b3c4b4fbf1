// SHA-256 and SHA-512 of FIPS 180-4. A signed manifest names its package by SHA-256, and
// Ed25519 hashes with SHA-512.
//
// Streaming: an object starts ready for a digest; update() any number of times with any
// lengths (0 included), then final() writes the digest and leaves the object ready for the
// next digest, as if freshly made. Nothing fails: every call succeeds for every input. The
// object holds only plain state; copying one forks the digest in progress.
//
// SHA-256 runs on the x86 SHA extensions when the processor has them (and SSSE3 and SSE4.1),
// chosen at run time, otherwise on portable code; both give the same digests.
// sha256ForcePortable(true) makes every later SHA-256 block use the portable code (tests,
// benchmarks); it is process-wide and safe to call from any thread.
//
// File digests read from the start to end of file through a read buffer of kSha2ReadBufferBytes
// (allocated per call, never more), so files of any size digest correctly; the size is not
// taken in advance. They return lower-case hexadecimal text (64 or 128 digits), or "" when the
// path is null or cannot be opened (a directory included), a read fails, or the buffer cannot
// be allocated. "" is never a digest, so a comparison with a real digest fails.
#ifndef ROVOZIZI_SHA2_H
#define ROVOZIZI_SHA2_H

#include <cstddef>
#include <cstdint>
#include <string>

class cSha256 {
public:
    static constexpr size_t kDigestBytes = 32;
    static constexpr size_t kBlockBytes = 64;

    cSha256() { init(); }
    // Drops any digest in progress and starts afresh.
    void init();
    // pData may be null when uLen is 0.
    void update(const void* pData, size_t uLen);
    // Writes the digest of everything given since the start, then starts afresh.
    void final(uint8_t aDigest[32]);

private:
    uint32_t m_aState[8];
    uint64_t m_ullBytes;        // message length so far; FIPS 180-4 limits it to 2^64 bits
    uint8_t m_aBlock[64];       // the block being filled: m_ullBytes % 64 bytes of it are used
};

class cSha512 {
public:
    static constexpr size_t kDigestBytes = 64;
    static constexpr size_t kBlockBytes = 128;

    cSha512() { init(); }
    void init();
    void update(const void* pData, size_t uLen);
    void final(uint8_t aDigest[64]);

private:
    uint64_t m_aState[8];
    uint64_t m_ullBytesLo;      // message length so far, as a 128-bit count of bytes
    uint64_t m_ullBytesHi;
    uint8_t m_aBlock[128];
};

// One-shot digests; pData may be null when uLen is 0.
void sha256(const void* pData, size_t uLen, uint8_t aDigest[32]);
void sha512(const void* pData, size_t uLen, uint8_t aDigest[64]);

// Digests of a file's contents as lower-case hexadecimal text, or "" (see above).
std::string sha256File(const char* szPath);
std::string sha512File(const char* szPath);

constexpr size_t kSha2ReadBufferBytes = 256 * 1024;

// true when this processor has the SHA extensions that SHA-256 can use.
bool sha256HasCpuExtensions();
// true: SHA-256 uses the portable code from now on; false: the extensions again when present.
void sha256ForcePortable(bool bForce);
// true when SHA-256 blocks currently run on the extensions.
bool sha256UsesCpuExtensions();

#endif
