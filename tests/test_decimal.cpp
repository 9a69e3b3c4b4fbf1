// parseDecimal: digits only, and never a value past the caller's maximum, however long the text.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "decimal.h"

// Each case passes the whole text as a std::string with a maximum, then checks both the returned
// flag and what the output holds.
TEST(Decimal, DigitsUpToTheMaximum)
{
    struct Case {
        const char* pchText;
        std::uint64_t ullMax;
        bool bOk;
        std::uint64_t ullValue;
    };
    // The maximum is inclusive and leading zeros are accepted. Signs, spaces, hex prefixes, empty
    // text and anything past the maximum, even UINT64_MAX + 1, are refused rather than wrapped.
    const Case aCases[] = {
        {"0", 0, true, 0},
        {"1", 0, false, 0},
        {"7", 5, false, 0},
        {"100", 100, true, 100},
        {"0100", 100, true, 100},
        {"101", 100, false, 0},
        {"1000", 100, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"", 100, false, 0},
        {"+1", 100, false, 0},
        {"-1", 100, false, 0},
        {" 1", 100, false, 0},
        {"1 ", 100, false, 0},
        {"1a", 100, false, 0},
        {"0x1", 100, false, 0},
    };
    for (const Case& c : aCases) {
        // The parser must leave this sentinel alone whenever it refuses, so a failed parse never
        // writes a partial value.
        std::uint64_t ullValue = 424242;
        EXPECT_EQ(parseDecimal(std::string(c.pchText), c.ullMax, &ullValue), c.bOk) << '"' << c.pchText << '"';
        EXPECT_EQ(ullValue, c.bOk ? c.ullValue : 424242u) << '"' << c.pchText << '"';
    }
    std::uint64_t ullValue = 7;
    // The pointer-and-length form refuses a null pointer even when a length of 3 is given.
    EXPECT_FALSE(parseDecimal(nullptr, 3, 100, &ullValue));
    EXPECT_TRUE(parseDecimal("12x", 2, 100, &ullValue));  // only the uLen characters count
    EXPECT_EQ(ullValue, 12u);
}

// Leading digits: a length or port within a longer text, held at the maximum rather than
// wrapped or refused.
TEST(Decimal, LeadingDigitsHeldAtTheMaximum)
{
    struct Case {
        const char* pchText;
        std::uint64_t ullMax;
        size_t uDigits;
        std::uint64_t ullValue;
    };
    // Overlong values are clamped here, not refused. With maximum 100, "101" reads 3 digits and
    // stores 100; 26 nines read 26 digits and store INT64_MAX. Counting stops at the first
    // non-digit.
    const Case aCases[] = {
        {"", 100, 0, 0},
        {"x12", 100, 0, 0},
        {"-5", 100, 0, 0},
        {"42", 100, 2, 42},
        {"42/path", 100, 2, 42},
        {"0042 ", 100, 4, 42},
        {"101", 100, 3, 100},
        {"9223372036854775807", INT64_MAX, 19, INT64_MAX},
        {"9223372036854775806", INT64_MAX, 19, INT64_MAX - 1},
        {"9223372036854775808", INT64_MAX, 19, INT64_MAX},
        {"99999999999999999999999999;x", INT64_MAX, 26, INT64_MAX},
        {"18446744073709551616", UINT64_MAX, 20, UINT64_MAX},
    };
    for (const Case& c : aCases) {
        // Each case expects the sentinel to be overwritten: text with no leading digit gives a
        // count of 0 and a value of 0.
        std::uint64_t ullValue = 424242;
        EXPECT_EQ(readLeadingDecimal(c.pchText, strlen(c.pchText), c.ullMax, &ullValue), c.uDigits)
            << '"' << c.pchText << '"';
        EXPECT_EQ(ullValue, c.ullValue) << '"' << c.pchText << '"';
    }
    std::uint64_t ullValue = 7;
    EXPECT_EQ(readLeadingDecimal("123", 2, 1000, &ullValue), 2u);  // only the uLen characters count
    EXPECT_EQ(ullValue, 12u);
    // A null pointer reads no digits and still resets the value to 0.
    EXPECT_EQ(readLeadingDecimal(nullptr, 3, 1000, &ullValue), 0u);
    EXPECT_EQ(ullValue, 0u);
}
