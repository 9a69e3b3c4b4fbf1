// URLs as the HTTP client reads them: the host, port, request path and file name of a URL, a
// redirect's reference resolved against the URL it came from, and the Host line's value.
// No logging, no settings, no state: every function depends on its arguments alone.
//
// A URL is http://host[:port][/path][?query] or host[:port][/path][?query]; host may be an
// IPv6 address in brackets ([::1]). Its "host start" is the character two places behind the
// first "//" anywhere in it, or its first character when it has none; its authority ends at
// the first '/' or '?' behind that. No decoding is done: no percent-decoding, no scheme
// check, no user part, no fragment.
#ifndef ROVOZIZI_HTTPURL_H
#define ROVOZIZI_HTTPURL_H

#include <string>

// The port of a URL that names none: http, and https.
constexpr int kHttpDefaultPort = 80;
constexpr int kHttpsDefaultPort = 443;

// True when the URL starts with "https://" in any case.
bool isHttpsUrl(const char* url);

// getPort, but 443 for an https URL that names no port it can read.
int urlPort(const char* url);

// pHost = the characters from the host start up to the first '/', '?' or ':' behind it, or
// the end; for a host start '[', the characters between it and the next ']' (without the
// brackets), which must come before any '/' or '?' and be followed by ':', '/', '?' or the
// end.
// pHost is cleared (iBuffLen zero bytes) first. Returns 0; -1 when the host is empty, its
// bracket is not closed as said, or it does not fit into iBuffLen - 1 characters (pHost is
// then left empty).
int getHost(const char* url, char* pHost, unsigned int iBuffLen);

// The port written behind the host (host:8080/x, http://host:8080/x and http://[::1]:8080/x
// give 8080), read like "%d" (leading blanks, sign, digits) from the text between that ':'
// and the next '/' or '?'. 80 when there is no such ':', when no number can be read, or when the
// port text is longer than 5 characters. Never fails. A value outside 0..65535 is cut by
// openSocket.
int getPort(const char* url);

// pFilePath = everything from the first '/' behind the host start to the end, query
// included; "/" when there is none, and "/" followed by the query when a '?' comes first
// (http://host:8080?x=1 gives "/?x=1": RFC 3986 makes that path empty). Returns 0; -1 when the path needs iBuffLen bytes or more
// (pFilePath is then left untouched).
int getFilePath(const char* url, char* pFilePath, unsigned int iBuffLen);

// pFile = everything behind the last '/' that stands behind the host start, cut to
// iBuffLen - 1 characters; empty when the URL ends in '/', holds no such '/', or has a '?'
// before the first one (no path).
// Always returns 0.
int getFileName(const char* url, char* pFile, unsigned int iBuffLen);

// *psOut = the reference pchRef (a Location value) resolved against the URL pchBase as RFC 3986
// section 5.2 says: an absolute reference is taken with its dot segments removed, any other
// is merged with the base. The base is read as "http://" followed by the text from its host
// start. The fragment is dropped. The scheme is not checked: the caller decides what it
// follows. The base is read with "https://" instead when it is an https URL. Returns 0; -1
// when an argument is null.
int resolveReference(const char* pchBase, const char* pchRef, std::string* psOut);

// The Host line's value for a host (as getHost gives it) and port: an IPv6 address in
// brackets, the port (its low 16 bits) behind a ':' unless it is iDefaultPort (the scheme's;
// -1 to keep every port, as a CONNECT request needs).
std::string hostLine(const char* pchHost, int iPort, int iDefaultPort = kHttpDefaultPort);

#endif
