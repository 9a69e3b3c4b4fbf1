// Hex text of bytes, for comparing binary results with published values and outside tools.
#ifndef ROVOZIZI_TEST_TESTHEX_H
#define ROVOZIZI_TEST_TESTHEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lower-case hex of the uLen bytes at p, two digits a byte.
std::string toHex(const void* p, size_t uLen);
// Lower-case hex of the bytes of s.
std::string toHex(const std::string& s);
// Lower-case hex of the bytes of v.
std::string toHex(const std::vector<std::uint8_t>& v);

// The bytes that sHex spells (digits of either case); an odd length or a character that is no
// hex digit fails the current test.
std::string fromHex(const std::string& sHex);

#endif
