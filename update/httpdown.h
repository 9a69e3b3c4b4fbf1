// The HTTP download client: one URL into one local file, over one connection and one
// HTTP/1.1 GET request, resuming a local file that already holds bytes.
//
// Everything here works on NUL-terminated byte strings and caller-owned buffers passed with
// their size; nothing is ever written past a buffer, whatever the URL or the server sends.
// Failures are integer result codes (0 success, small negatives as listed); nothing throws.
// The connection, request and download steps write run-log lines (runlog.h); the URL
// functions do not log. Time-outs, the fallback address table and the download limit come
// from the current run settings (runsettings.h), read at the time of the call; so does the
// minimum body rate (iMinRate). The proxy comes from the environment (httpproxy.h), read once
// per download call.
//
// What the lines show: every URL, part of a URL and local path substituted into a line has
// the value of each licensekey= parameter masked (maskLicenseKey) and then the run's secret
// (setLogSecret, runlog.h) replaced by "***" (maskSecret); the server's header is logged as
// outside text (outsideText: control bytes as \xHH, a TAB after every LF).
//
// A URL is http://host[:port]/path or host[:port]/path; host may be an IPv6 address in
// brackets ([::1]). Its "host start" is the character two places behind the first "//"
// anywhere in it, or its first character when it has none. No decoding is done: no
// percent-decoding, no scheme check, no user part, no fragment.
#ifndef ROVOZIZI_HTTPDOWN_H
#define ROVOZIZI_HTTPDOWN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// The result of a download whose body was refused up front or stopped at the download limit.
constexpr int kDownloadTooLarge = -2;
// The result of a download of a known size whose answer names another size, or whose body
// ended before it.
constexpr int kDownloadWrongSize = -3;

// ---- URL parsing (no logging, no state) -------------------------------------------------

// pHost = the characters from the host start up to the first '/' or ':' behind it, or the
// end; for a host start '[', the characters between it and the next ']' (without the
// brackets), which must come before any '/' and be followed by ':', '/' or the end.
// pHost is cleared (iBuffLen zero bytes) first. Returns 0; -1 when the host is empty, its
// bracket is not closed as said, or it does not fit into iBuffLen - 1 characters (pHost is
// then left empty).
int getHost(const char* url, char* pHost, unsigned int iBuffLen);

// The port written behind the host (host:8080/x, http://host:8080/x and http://[::1]:8080/x
// give 8080), read
// like "%d" (leading blanks, sign, digits) from the text between that ':' and the next '/'.
// 80 when there is no such ':', when no number can be read, or when the port text is longer
// than 5 characters. Never fails. A value outside 0..65535 is cut by openSocket.
int getPort(const char* url);

// pFilePath = everything from the first '/' behind the host start to the end, query
// included; "/" when there is none. Returns 0; -1 when the path needs iBuffLen bytes or more
// (pFilePath is then left untouched).
int getFilePath(const char* url, char* pFilePath, unsigned int iBuffLen);

// pFile = everything behind the last '/' that stands behind the host start, cut to
// iBuffLen - 1 characters; empty when the URL ends in '/' or holds no such '/'.
// Always returns 0.
int getFileName(const char* url, char* pFile, unsigned int iBuffLen);

// *psOut = the reference pchRef (a Location value) resolved against the URL pchBase as RFC 3986
// section 5.2 says: an absolute reference is taken with its dot segments removed, any other
// is merged with the base. The base is read as "http://" followed by the text from its host
// start. The fragment is dropped. The scheme is not checked: the caller decides what it
// follows. Returns 0; -1 when an argument is null.
int resolveReference(const char* pchBase, const char* pchRef, std::string* psOut);

// ---- connection --------------------------------------------------------------------------

// Opens a blocking TCP connection to host:port (port cut to its low 16 bits). host is an IPv4
// or IPv6 address text (connected directly, without a name lookup) or a name, looked up for
// both families; each address it gives is tried in turn, all within one time-out of
// iNetTimeout seconds (each attempt gets an equal share of what is left; 0: no limit), and
// "Cannot connect to ADDRESS, trying the next address" is logged before the next one. When
// the lookup fails ("Error when try to get the host by name"), the fallback table of the run
// settings gives the address: a name containing sUpdateHost2 gets sUpdateAddr2, else one
// containing sUpdateHost gets sUpdateAddr, else sUpdateAddr2; an empty address is no
// fallback ("No fallback address for this name", -1). The socket's send and receive
// time-outs are set to iNetTimeout. Logs each step.
// Returns the socket descriptor, or -1 (logged; nothing left open).
int openSocket(const char* host, int port);

// One receive of at most `length` bytes (retried only when interrupted by a signal).
// Returns the count (> 0), 0 when the peer has closed, -1 on an error, a time-out (logged)
// or a length below 1.
int readData(int sock_fd, char* buffer, int length);

// Closes the descriptor; returns the result of close (0 or -1).
int closeSocket(int sock_fd);

// Reads until n bytes arrived or the stream ended. Returns the bytes read (n, or fewer at
// the end of the stream), or -1 on an error other than an interruption.
ssize_t readn(int fd, void* vptr, size_t n);

// Sets the socket-level option `type` to `time`. SO_RCVTIMEO and SO_SNDTIMEO take `time` in
// seconds (0: no limit); any other option takes it as a plain int. Returns 0 or -1.
int setTimeout(int sock_fd, int time, int type);

// ---- request and response header ----------------------------------------------------------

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

// Sends the whole text of `request` (a partial send is continued; a peer that has closed
// never raises SIGPIPE). Returns the bytes sent, or -1 (error or send time-out).
int sendRequest(const char* request, int sock_fd);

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

// ---- the download task ----------------------------------------------------------------------

// Downloads url into the local file pSaveDir/pReName (pReName empty: the URL's file name,
// else "content.log"; pSaveDir null or empty: "./"), writing at most ullMaxBytes bytes into
// it (bytes already there count).
//
// A local name that is empty, "." or ".." is refused before connecting:
// "[Log]: Local name refused: \"%s\".\n". The download owns one regular file and never removes
// anything else: a directory or a symbolic link at the local path is left alone, and every
// open of the local file refuses to follow a link and does not wait on a FIFO (the download
// then fails, logged). Directories on the way to the local file are the caller's.
//
// A local file with bytes is continued with a Range request and the answer appended; a
// ranged request answered with 200 starts the file afresh (cut to 0 bytes through the
// descriptor the body is written with). A 206 is taken only after a Range request and only
// when its Content-Range starts at the local size ("bytes <size>-..."); otherwise
// "[Log]: Partial answer refused: ..." and the file stays as it was. A URL that names no file
// removes the local file first. 416 checks whether the local file is complete
// ("Content-Range: bytes */<local size>"); when it is not, the file is removed so that the
// next call starts from the beginning.
//
// The request's Host line carries ":port" unless the port is 80 (an IPv6 address in
// brackets). Through a proxy (http_proxy, unless no_proxy names the host: httpproxy.h) the
// request goes to the proxy with the absolute URL as its target and, when the proxy URL has
// a user part, a Proxy-Authorization line; neither the line nor the proxy URL is ever logged
// ("[Log]: Through the proxy HOST port N." is). Interim 1xx answers are skipped
// ("[Log]: Interim answer N skipped.", at most 10). Redirects 301, 302, 303, 307 and 308 with
// a Location are followed (resolveReference; "[Log]: Redirect N to URL"), at most 5, each on
// a new connection with the same local file and Range line; a Location that is not http://,
// or a sixth redirect, fails ("[Log]: Redirect to URL refused: REASON."). The last answer is
// the one acted on.
//
// A 2xx body is delimited as RFC 9112 section 6.3 says: chunked (Transfer-Encoding: chunked,
// the only coding taken), Content-Length (every such line the same plain number), or the
// close of the connection. Content-Length with Transfer-Encoding, two lengths, a length that
// is not a number, another transfer coding or a Content-Encoding other than identity fail
// before a byte is written ("[Log]: Bad framing: ..."). A chunked or close-delimited body that
// fails (cut short, stalled, bad chunk, limit, write error) has the local file cut back to the
// size it had when the body began ("[Log]: Local file cut back to N bytes."); only a
// Content-Length body keeps its bytes for a resume. Every stage is logged. The response header
// (interim answers included) has the time limit of getResponseHeader, a 2xx body the stall
// rule of performDownload.
// Returns 0 when the body was received whole, or the local file was found complete;
// kDownloadTooLarge when the body was refused or stopped at ullMaxBytes (performDownload; a
// chunk announced past it is refused); -1 otherwise (no host, path too long, local name
// refused, no connection, unusable http_proxy, time-out, header not whole in time, status
// other than 2xx and complete 416, refused 206, refused redirect, bad framing, body cut short,
// bad chunk, stalled body, local file not openable, write failure).
//
// pObserver (may be null) sees the local file's bytes as they are written, so that a caller
// can digest a download without reading the file again: restart() whenever the file is cut
// to 0 bytes or removed, then append() for every byte range written, in file order. The
// bytes the file held before the call are the caller's to give it first. After a result of 0
// the observer has seen exactly the file's bytes past those; after a failure it may be out of
// step (a body cut back), and the file is the reference.
class cDownloadObserver {
public:
    virtual ~cDownloadObserver() = default;
    virtual void restart() = 0;
    virtual void append(const char* pchData, size_t uLen) = 0;
};
int downloadFileWithin(const char* url, const char* pReName, const char* pSaveDir, std::uint64_t ullMaxBytes,
                       cDownloadObserver* pObserver = nullptr);

// downloadFileWithin for a resource known to have exactly ullSize bytes (a signed manifest's
// Size0), which is then the limit too: a 2xx answer other than 206 whose Content-Length is not
// ullSize, or a 206 whose Content-Range total is a number other than ullSize, fails at its
// header ("[Log]: Refused: ..."), and a body that ends with the file short of ullSize fails
// ("[Log]: The local file has N bytes, not the resource's M."), both with kDownloadWrongSize;
// the file keeps what it got (a prefix within ullSize, for a resume). A 416 is complete only
// when the local file has ullSize bytes.
int downloadFileExact(const char* url, const char* pReName, const char* pSaveDir, std::uint64_t ullSize,
                      cDownloadObserver* pObserver = nullptr);

// downloadFileWithin with the run settings' ullMaxDownload.
int downloadFile(const char* url, const char* pReName, const char* pSaveDir);

// Appends the body on sock_fd to pFileFullPath (created when absent; opened without following
// a symbolic link). With pLength, the body is the decimal number at its start in bytes (none:
// 0); without, it runs to the close of the connection. Receives at most 102400 bytes at a
// time into one fixed buffer. (downloadFile uses the same receiver for chunked bodies, with
// the chunk faults "[Log]: Bad chunked body: REASON, after N bytes.")
//
// Stall rule (on when the run settings' iNetTimeout W and iMinRate are both above 0): at each
// whole second t >= W after the call, the body bytes received in the last W seconds must
// reach iMinRate * W; receives wait only up to the next whole second, so the check is on time
// whatever the host does. A body that falls short logs "[Log]: Stalled: fewer than %d bytes
// per second over %d s, after %" PRId64 " bytes.\n" (iMinRate, W, the bytes received). With
// the rule off, each receive waits at most iNetTimeout seconds (readData's time-out).
//
// Returns 0 when the whole body was written; kDownloadTooLarge when the file would grow past
// the run settings' ullMaxDownload (a body announced too long is refused before any byte is
// written, "[Log]: Refused: ..."; one of unknown length is written up to the limit,
// "[Log]: Stopped at the limit of ..."); -1 when the file cannot be opened, the body ends
// early, a receive fails or times out, the body stalls, or a write fails. Bytes written stay in
// the file, so that a later call can resume them.
int performDownload(int sock_fd, const char* pLength, const char* pFileFullPath);

// A copy of sText with the run's secret masked (maskSecret in runlog.h) and then the value of
// every "licensekey=" parameter (any case; up to the next '&' or the end) replaced by "***".
// For every log line that carries a URL or a part of one.
std::string maskLicenseKey(const std::string& sText);

#endif
