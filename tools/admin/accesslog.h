// A web server's access log, read as the update host writes it: nginx's and Apache's
// "combined" and "common" formats,
//   IP - USER [13/Dec/2026:09:14:19 +0000] "GET /path?query HTTP/1.1" 200 123 "referer" "agent"
// plain or gzip-compressed (as logrotate leaves it), or standard input.
//
// Two parts: parseAccessLine takes one line apart into its time, request path and query
// (views into the line, nothing copied); AccessLogReader hands out the lines of one file
// from large blocks, so a log of any size is read in fixed memory. Query values are found
// with findQueryValues and decoded with decodeQueryValue.
#ifndef ROVOZIZI_ACCESSLOG_H
#define ROVOZIZI_ACCESSLOG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A line longer than this (without its LF) is unreadable and is never kept whole.
constexpr size_t kAccessLineMax = 65535;

// The parts of one line; the views point into the line given to parseAccessLine.
struct AccessLine {
    std::int64_t llTime = 0;     // the logged time in UTC, seconds since the epoch
    std::string_view svPath;     // the request target up to its first '?'
    std::string_view svQuery;    // after that '?' (empty when there is none)
};

// The last time text read and its value: a log's lines share their second, so most lines
// skip the date arithmetic.
struct AccessTimeCache {
    char achText[26] = {};
    std::int64_t llTime = 0;
    bool bValid = false;
};

// Takes one line (without its LF) apart. The line is: anything up to the first '[', a time
// "dd/Mon/yyyy:hh:mm:ss +hhmm" (a real date, year 1970 to 9999, offset at most 23:59 either
// way) and ']', then a blank and the request in double quotes. Inside the quotes a backslash
// escapes the next byte (Apache writes \" and \\; nginx writes \x22). The request is
// "METHOD TARGET PROTOCOL"; when what follows the last blank does not start with "HTTP/",
// the target runs to the closing quote (a request without a protocol). What follows the
// closing quote is not read. false for anything else (no time, a bad time, no quotes, no
// target); *pt is then unspecified. ptCache may be shared by every line of a run.
bool parseAccessLine(std::string_view svLine, AccessTimeCache* ptCache, AccessLine* pt);

// One key to look for in a query and what was found.
struct QueryField {
    std::string_view svKey;    // the key, compared byte for byte (not decoded)
    std::string_view svValue;  // its raw value, up to the next '&' (empty when absent)
    bool bFound = false;
};

// Splits svQuery at '&' and fills, for each of the uCount fields, the value of the key's
// first occurrence ("key=value"; a bare "key" counts as an empty value). Later occurrences
// are ignored, so a repeated key cannot override the first.
void findQueryValues(std::string_view svQuery, QueryField* aFields, size_t uCount);

// The value with each "%XX" (two hex digits of either case) replaced by its byte, into
// *psOut (its memory is reused from call to call). A '%' without two hex digits after it
// stays as it is; '+' stays a '+' (it is not a blank in these requests).
void decodeQueryValue(std::string_view svValue, std::string* psOut);

// What AccessLogReader::next found.
enum class eLogRead {
    kLine,        // a line, in *psvLine
    kUnreadable,  // a line longer than kAccessLineMax (skipped up to its LF), or the unfinished
                  // last line of a compressed file that ended early
    kEnd,         // no more lines
    kError,       // the file could not be read further; error() says why
};

// The lines of one log file. A file that starts with the gzip magic bytes (1F 8B) is
// inflated, whatever its name; several gzip members one after another are read as one
// stream. A compressed file that ends early or holds damaged data gives its lines up to
// that point and then ends, with cut() true. The last line of a plain file may lack its LF.
class AccessLogReader {
public:
    AccessLogReader();
    ~AccessLogReader();
    AccessLogReader(const AccessLogReader&) = delete;
    AccessLogReader& operator=(const AccessLogReader&) = delete;

    // Opens sPath ("-": standard input, which is not closed). false with error() set when it
    // cannot be opened or its first bytes cannot be read.
    bool open(const std::string& sPath);
    // The next line, without its LF; the view stays valid until the next call.
    eLogRead next(std::string_view* psvLine);

    bool compressed() const { return m_bGzip; }
    bool cut() const { return m_bCut; }
    const std::string& error() const { return m_sError; }

private:
    bool fill();
    bool readRaw(char* pch, size_t uRoom, size_t* puGot);
    bool inflateMore();
    void close();

    int m_iFd = -1;
    bool m_bOwnFd = false;
    bool m_bGzip = false;
    bool m_bCut = false;
    bool m_bEof = false;       // no more bytes will come into m_vBuf
    bool m_bInEof = false;     // the compressed input is exhausted
    bool m_bSkipping = false;  // inside an over-long line, discarding up to its LF
    std::vector<char> m_vBuf;  // the text; lines are handed out of [m_uStart, m_uEnd)
    size_t m_uStart = 0, m_uEnd = 0;
    std::vector<char> m_vIn;   // compressed input
    void* m_pZ = nullptr;      // the zlib stream (z_stream), only for a compressed file
    std::string m_sError;
};

#endif
