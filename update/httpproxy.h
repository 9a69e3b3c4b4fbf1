// Which HTTP proxy a download goes through, decided the way curl decides it, so that a host
// set up for curl (a cron line "http_proxy=... rovozizi-update GROUP") works unchanged.
//
// Only the lower-case variables are read: `http_proxy` names the proxy for http URLs,
// `https_proxy` the one for https URLs, `no_proxy` the hosts reached directly. Upper-case HTTP_PROXY is ignored on purpose: a CGI program gets the
// client's "Proxy:" request header as HTTP_PROXY ("httpoxy"). NO_PROXY is ignored too, so that
// one spelling rules both. Nothing here logs, and nothing keeps state.
#ifndef ROVOZIZI_HTTPPROXY_H
#define ROVOZIZI_HTTPPROXY_H

#include <string>

// The variables as found ("" when unset). A download reads them once, at its start:
// http_proxy for http URLs, https_proxy (asked for a CONNECT tunnel) for https URLs.
struct ProxyEnv {
    std::string sHttpProxy;
    std::string sHttpsProxy;
    std::string sNoProxy;
};
ProxyEnv proxyEnvFromEnvironment();

// A proxy to connect to. sHost is a name or an address (an IPv6 address without its
// brackets). sAuthorization is the value of the Proxy-Authorization line ("Basic " and the
// base64 of "user:password", both percent-decoded from the URL), or "" without a user part.
// It is a secret: it goes to the proxy and nowhere else, never into a log line.
struct ProxyTarget {
    std::string sHost;
    int iPort = 0;
    std::string sAuthorization;
};

// Reads a proxy URL: [http://][user[:password]@]host[:port][/...]. The scheme is optional and
// "http" in any case; any other scheme is refused. host is a name, an IPv4 address or a
// bracketed IPv6 address; port is 1 to 65535, 1080 when absent (curl's default). Anything
// behind the authority is ignored. Returns 0; -1 (pProxy unchanged) when the text is empty,
// has another scheme, an empty host, a bad port, a control character, or a percent sign not
// followed by two hexadecimal digits in the user part.
int parseProxyUrl(const std::string& sUrl, ProxyTarget* pProxy);

// True when sHost (a name, or an address: IPv6 with or without brackets) is to be reached
// directly. sNoProxy is a comma-separated list; blanks around an entry are dropped. "*" as an
// entry matches every host. An IP address entry matches the same address only, and an
// address host is matched by such an entry only. A name entry
// (a leading and a trailing dot dropped) matches that name and every name ending in
// "." + entry, in any case: "example.com" and ".example.com" both match "example.com" and
// "a.example.com", not "badexample.com".
bool proxyBypassed(const std::string& sNoProxy, const std::string& sHost);

#endif
