// Text as a JSON string, for the admin tool's --json output: whatever bytes a log, a record or
// a configuration holds, the result is valid JSON that reads back as the same text where the
// text is valid UTF-8.
#ifndef ROVOZIZI_JSONTEXT_H
#define ROVOZIZI_JSONTEXT_H

#include <string>

// s in double quotes. '"' and '\' are escaped with a backslash; control bytes (0x00 to 0x1F
// and 0x7F) are written \u00xx; well-formed UTF-8 (shortest form, no surrogates, at most
// U+10FFFF) stays as it is; every other byte (a stray continuation byte, an overlong form, a
// surrogate, a truncated sequence, 0xF5 to 0xFF) is read as Latin-1 and written \u00xx, one
// escape per byte.
std::string jsonQuoted(const std::string& s);

#endif
