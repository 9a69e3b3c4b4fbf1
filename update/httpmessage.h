// The HTTP/1.1 messages of the client: the GET request's text, the response header as it
// arrives on the socket, its status code and fields, and how its body is delimited.
// Everything here works on NUL-terminated byte strings and caller-owned buffers passed with
// their size; nothing is ever written past a buffer, whatever the server sends.
#ifndef ROVOZIZI_HTTPMESSAGE_H
#define ROVOZIZI_HTTPMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "httpconn.h"

// ---- the request ------------------------------------------------------------------------

// Builds the GET request for `file` (the request target: a path, or an absolute URL for a
// proxy) with the Host line value `host` (the caller adds ":port" and IPv6 brackets) into
// pHeader (cleared first): the lines "GET <file> HTTP/1.1", "Range: bytes=<size>-" (only
// when pFileFullPath is a file longer than 0 bytes), "Host: <host>", "Accept:*/*",
// "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Ubuntu )", "Connection:Keep-Alive", each
// ending in CR LF, and one more CR LF. Logs "pFileFullPath=..." first.
// Returns 0; -1 when the request needs iBuffLen - 1 characters or more, or when host or file
// holds a control character (a byte below 0x20, or 0x7F).
int genHttpHeader(const char* host, const char* file, const char* pFileFullPath, char* pHeader,
                  unsigned int iBuffLen);

// genHttpHeader with the Range start given (0: no Range line) instead of read from the local
// file, and a Proxy-Authorization value ("" for none; a control character in it is refused
// too). pFileFullPath is only logged.
int genHttpHeader(const char* host, const char* file, const char* pFileFullPath, std::int64_t llRange,
                  const std::string& sProxyAuth, char* pHeader, unsigned int iBuffLen);

// ---- the response header ------------------------------------------------------------------

// Receives the response header one byte per receive, so that the body stays unread on the
// socket, into pHeader (cleared first, iBuffLen - 1 bytes of room), up to and including the
// empty line that ends it: CR LF CR LF, or with bare LF line ends (RFC 9112 section 2.2) LF LF
// or LF CR LF; a bare CR ends no line. The whole header must arrive within the run settings'
// iNetTimeout seconds of this call (made right after the request is sent; 0: no limit),
// however the host spreads its bytes; when that time runs out it logs
// "[Log]: No whole response header within %d s.\n" (the time-out).
// Returns 0 when the blank line arrived; -1 when the room filled first, the connection
// ended, a receive failed or the time ran out (pHeader then holds the bytes that did arrive).
int getResponseHeader(int sock_fd, char* pHeader, unsigned int iBuffLen);

// getResponseHeader over a stream (plain or TLS) against a deadline on the monotonic clock
// (deadlineAfter in monoclock.h) shared by every header of one answer (llDeadlineMs 0: none);
// iLimit is the time-out the line names.
int getResponseHeader(const HttpStream& tStream, char* pHeader, unsigned int iBuffLen, std::int64_t llDeadlineMs,
                      int iLimit);

// The status code of a status line "HTTP/1.x NNN" (x one digit, NNN three digits, followed by
// a blank, CR, LF or the end); 0 for a header that does not start that way. The reason
// phrase is not examined.
int getHostState(const char* pHeader);

// The value of the first header line named `field`, in any case, at the start of a line
// behind the status line (a line starts behind an LF) with its ':' right behind the name:
// blanks and tabs after the ':' skipped, up to the next CR or LF; blanks at its end kept.
// pRet is cleared first. Returns 0; -1 when there is no such line, when the value needs
// iBuffLen bytes or more (pRet stays empty: a value is never cut), or when the value is not
// ended by CR LF or LF (the header ends, or a bare CR; pRet holds the value up to there).
int getField(const char* pHeader, const char* field, char* pRet, unsigned int iBuffLen);

// Every value of the fields named pchName (found as getField finds them), blanks and tabs at
// their end dropped.
std::vector<std::string> fieldValues(const char* pchHeader, const char* pchName);

// True when the Content-Range value names the total pchCheck ("*/<size>") followed by the end
// or a non-digit, so that a local size of 500 does not pass for a total of 5000.
bool rangeNamesTotal(const char* pchRange, const char* pchCheck);

// True when pchText starts with the uLen characters of pchPrefix, in any case. Stops at the
// text's NUL, so it never reads past the text.
bool startsWithNoCase(const char* pchText, const char* pchPrefix, size_t uLen);

// ---- the body's framing -------------------------------------------------------------------

enum class eBodyKind { kLength, kChunked, kClose };

// How a body is delimited (RFC 9112 section 6.3), and whether a failed body is cut back:
// only a Content-Length body can be resumed with a Range request.
struct BodyFraming {
    eBodyKind eKind = eBodyKind::kClose;
    std::int64_t llLength = 0;
    bool bCutBack = false;
};

// The framing of the body of an answer with status iState and header pchHeader: none for a
// 204 or 304 whatever its fields say, else chunked (Transfer-Encoding: chunked, the only
// coding taken), Content-Length (every such line the same plain number), or the close of
// the connection. False, with a line
// "[Log]: Bad framing: ..." under the download task's name, for Content-Length with
// Transfer-Encoding, two lengths, a length that is not a number, another transfer coding, or
// a Content-Encoding other than identity.
bool bodyFraming(const char* pchHeader, int iState, BodyFraming* pFraming);

// The leading decimal number of a Content-Length text given to performDownload; a sign or no
// digit gives 0 (a body of no bytes); a number beyond the 64-bit range saturates.
std::int64_t readContentLength(const char* pchText);

#endif
