// The one reader of decimal numbers from outside text (command-line values, manifest fields,
// URL ports, HTTP lengths): ASCII digits only and a maximum the value may not pass, so that no
// text can wrap into a small number. Two ways to meet a value past the maximum: refuse it
// (parseDecimal) or hold it at the maximum (readLeadingDecimal, for a length a later limit
// refuses anyway).
#ifndef ROVOZIZI_DECIMAL_H
#define ROVOZIZI_DECIMAL_H

#include <cstddef>
#include <cstdint>
#include <string>

// true, with the value in *pullValue, when the uLen characters at pch are one or more digits
// and their value is at most ullMax; false otherwise, *pullValue unchanged.
bool parseDecimal(const char* pch, size_t uLen, std::uint64_t ullMax, std::uint64_t* pullValue);

inline bool parseDecimal(const std::string& sText, std::uint64_t ullMax, std::uint64_t* pullValue)
{
    return parseDecimal(sText.data(), sText.size(), ullMax, pullValue);
}

// The digits at the start of the uLen characters at pch, up to the first other character:
// returns how many there are (0: none, *pullValue 0); *pullValue is their value, or ullMax
// when that value would pass ullMax.
size_t readLeadingDecimal(const char* pch, size_t uLen, std::uint64_t ullMax, std::uint64_t* pullValue);

#endif
