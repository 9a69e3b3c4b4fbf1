#include "decimal.h"

namespace {
// Reads digits from the start; *pbOver when the value would pass ullMax (reading stops there,
// the rest of the digits still counted).
size_t scanDigits(const char* pch, size_t uLen, std::uint64_t ullMax, std::uint64_t* pullValue, bool* pbOver)
{
    std::uint64_t ullValue = 0;
    *pbOver = false;
    size_t i = 0;
    for (; pch != nullptr && i < uLen && pch[i] >= '0' && pch[i] <= '9'; ++i) {
        const unsigned uDigit = static_cast<unsigned>(pch[i] - '0');
        if (*pbOver || uDigit > ullMax || ullValue > (ullMax - uDigit) / 10)
            *pbOver = true;
        else
            ullValue = ullValue * 10 + uDigit;
    }
    *pullValue = ullValue;
    return i;
}
}  // namespace

bool parseDecimal(const char* pch, size_t uLen, std::uint64_t ullMax, std::uint64_t* pullValue)
{
    std::uint64_t ullValue = 0;
    bool bOver = false;
    if (uLen == 0 || scanDigits(pch, uLen, ullMax, &ullValue, &bOver) != uLen || bOver)
        return false;
    *pullValue = ullValue;
    return true;
}

size_t readLeadingDecimal(const char* pch, size_t uLen, std::uint64_t ullMax, std::uint64_t* pullValue)
{
    bool bOver = false;
    const size_t uDigits = scanDigits(pch, uLen, ullMax, pullValue, &bOver);
    if (bOver)
        *pullValue = ullMax;
    return uDigits;
}
