// The HTTP download client: one URL into one local file, over one connection at a time and
// one HTTP/1.1 GET request per hop, resuming a local file that already holds bytes. This is
// the download task; its parts each own one job: the URL (httpurl.h), the connection
// (httpconn.h), the request and response header and the body's framing (httpmessage.h), the
// chunked coding (chunkdecoder.h), the stall rule (ratewatch.h), the local file
// (localfile.h) and the body (httpbody.h).
//
// Failures are integer result codes (0 success, small negatives as listed); nothing throws.
// Every step writes run-log lines (runlog.h) under the name "downloadFile". Time-outs, the
// fallback address table, the download limit and the minimum body rate come from the current
// run settings (runsettings.h), read at the time of the call; the proxy comes from the
// environment (httpproxy.h), read once per download call.
//
// What the lines show: every URL, part of a URL and local path substituted into a line has
// the value of each licensekey= parameter masked (maskLicenseKey) and then the run's secret
// (setLogSecret, runlog.h) replaced by "***" (maskSecret); the server's header is logged as
// outside text (outsideText: control bytes as \xHH, a TAB after every LF).
#ifndef ROVOZIZI_HTTPDOWN_H
#define ROVOZIZI_HTTPDOWN_H

#include <cstddef>
#include <cstdint>

#include "downloadobserver.h"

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
// (interim answers included) has the time limit of getResponseHeader and up to 64 KiB each
// (a longer one is no answer), a 2xx body the stall rule of performDownload.
// Returns 0 when the body was received whole, or the local file was found complete;
// kDownloadTooLarge when the body was refused or stopped at ullMaxBytes (performDownload; a
// chunk announced past it is refused); -1 otherwise (no host, path too long, local name
// refused, no connection, unusable http_proxy, time-out, header not whole in time, status
// other than 2xx and complete 416, refused 206, refused redirect, bad framing, body cut short,
// bad chunk, stalled body, local file not openable, write failure).
//
// pObserver (may be null) sees the local file's bytes as they are written (downloadobserver.h).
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

#endif
