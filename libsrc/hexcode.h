// The one hex encoder (and digit reader) and the one percent encoder: digests, key numbers, query values, URL
// segments and file names all go through here, so that the digit case and the set of bytes
// left alone are chosen by the caller, never by a copy of the loop.
#ifndef ROVOZIZI_HEXCODE_H
#define ROVOZIZI_HEXCODE_H

#include <cstddef>
#include <string>

enum class eHexCase { kLower, kUpper };

// The value of one hex digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c)
{
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// Two hex digits for each of the uLen bytes at pData, in the case asked for.
std::string hexEncode(const void* pData, size_t uLen, eHexCase eCase);

// The same into pchOut, which has room for 2 * uLen characters and a NUL; returns pchOut.
char* hexEncodeInto(const void* pData, size_t uLen, eHexCase eCase, char* pchOut);

// Which bytes percentEncode leaves as they are.
using KeepByteFn = bool (*)(unsigned char c);

// RFC 3986's unreserved bytes: A-Z a-z 0-9 - . _ ~
bool isUnreservedByte(unsigned char c);

// sText with every byte for which pfnKeep is false written as "%" and two hex digits.
std::string percentEncode(const std::string& sText, KeepByteFn pfnKeep, eHexCase eCase = eHexCase::kUpper);

#endif
