/*
 * Checks unsafeVersionReason, where nullptr means accepted. Shell metacharacters, quotes,
 * non-ASCII bytes and the empty string pass. Dot names, '/', '=', '#', brackets, leading or
 * trailing blanks and control bytes are refused. 128 bytes is the longest length accepted.
 */
#include <string>

#include <gtest/gtest.h>

#include "versioncheck.h"

TEST(VersionCheck, SafeAndUnsafe)
{
    for (const char* pch : {"", "1.1", "2024.10-rc1", "a b", "$(touch p)", "`touch p`", "a;touch p",
                            "a'b", "a\"b", "..a", "\xC3\xA9"})
        EXPECT_EQ(unsafeVersionReason(pch), nullptr) << pch;
    for (const char* pch : {".", "..", "../x", "a/b", "a=b", "a#b", "[x", "x]", " 1", "1 ", "\t1",
                            "1\n", "1\r", "a\x7f", "a\x01"})
        EXPECT_NE(unsafeVersionReason(pch), nullptr) << pch;
    EXPECT_EQ(unsafeVersionReason(std::string(128, 'v')), nullptr);
    EXPECT_NE(unsafeVersionReason(std::string(129, 'v')), nullptr);
}
