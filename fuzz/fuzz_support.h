// What the fuzz targets share: a property check that stops the run, caller buffers with guard
// bytes behind their room, and the splitting of one input into its fields.
#ifndef ROVOZIZI_FUZZ_SUPPORT_H
#define ROVOZIZI_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A broken property ends the process like a crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "property failed: %s at %s:%d\n", #cond, __FILE__, __LINE__);     \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

// A caller's buffer of uRoom bytes followed by guard bytes, in one allocation of exactly that
// size. AddressSanitizer sees a write past the allocation; the guard sees one that stays
// inside it but passes the room the callee was given. The room starts filled with kFill, so
// that "left untouched" can be checked.
class cGuardedBuffer {
public:
    static constexpr size_t kGuardBytes = 32;
    static constexpr unsigned char kFill = 0xA5;
    static constexpr unsigned char kGuard = 0x5A;

    explicit cGuardedBuffer(size_t uRoom) : m_uRoom(uRoom), m_v(uRoom + kGuardBytes, kGuard)
    {
        memset(m_v.data(), kFill, uRoom);
    }

    char* data() { return reinterpret_cast<char*>(m_v.data()); }
    unsigned char* bytes() { return m_v.data(); }
    size_t room() const { return m_uRoom; }

    bool guardIntact() const { return allEqual(m_uRoom, m_v.size(), kGuard); }
    bool untouched() const { return allEqual(0, m_uRoom, kFill); }
    // Every byte of the room from uPos on is zero.
    bool zeroFrom(size_t uPos) const { return uPos >= m_uRoom || allEqual(uPos, m_uRoom, 0); }
    // A NUL ends a text inside the room.
    bool terminated() const { return memchr(m_v.data(), 0, m_uRoom) != nullptr; }
    // The text at the start of the room (up to its NUL, or the whole room).
    std::string text() const
    {
        const char* pch = reinterpret_cast<const char*>(m_v.data());
        return std::string(pch, strnlen(pch, m_uRoom));
    }
    std::string roomBytes() const
    {
        return std::string(reinterpret_cast<const char*>(m_v.data()), m_uRoom);
    }

private:
    bool allEqual(size_t uFrom, size_t uTo, unsigned char by) const
    {
        for (size_t u = uFrom; u < uTo; ++u)
            if (m_v[u] != by)
                return false;
        return true;
    }

    size_t m_uRoom;
    std::vector<unsigned char> m_v;
};

// Reads one fuzz input field by field: single bytes, NUL-ended texts, then the rest. A field
// past the end of the input is empty (or 0), so every input is usable.
class cFuzzInput {
public:
    cFuzzInput(const uint8_t* pData, size_t uSize)
        : m_pch(reinterpret_cast<const char*>(pData)), m_uLeft(uSize) {}

    uint8_t byte()
    {
        if (m_uLeft == 0)
            return 0;
        --m_uLeft;
        return static_cast<uint8_t>(*m_pch++);
    }
    // The bytes up to the next NUL (which is consumed) or the end.
    std::string cString()
    {
        const void* pNul = memchr(m_pch, 0, m_uLeft);
        size_t uLen = pNul ? static_cast<size_t>(static_cast<const char*>(pNul) - m_pch) : m_uLeft;
        std::string s(m_pch, uLen);
        size_t uTaken = pNul ? uLen + 1 : uLen;
        m_pch += uTaken;
        m_uLeft -= uTaken;
        return s;
    }
    std::string rest()
    {
        std::string s(m_pch, m_uLeft);
        m_pch += m_uLeft;
        m_uLeft = 0;
        return s;
    }

private:
    const char* m_pch;
    size_t m_uLeft;
};

// The value of a decimal text as far as it goes, saturated: the oracles use it where a
// callee reads a number of unbounded length.
inline int64_t leadingDecimal(const std::string& s, size_t uFrom = 0)
{
    int64_t ll = 0;
    for (size_t u = uFrom; u < s.size() && s[u] >= '0' && s[u] <= '9'; ++u) {
        int iDigit = s[u] - '0';
        if (ll > (INT64_MAX - iDigit) / 10)
            return INT64_MAX;
        ll = ll * 10 + iDigit;
    }
    return ll;
}

#endif
