// Name lookups that end in time: the system's resolver (getaddrinfo: /etc/hosts, DNS, whatever
// nsswitch.conf names) can wait far longer than the run's network time-out on a resolver that
// does not answer, so a lookup of a name runs on a thread of its own and the caller stops
// waiting at the time-out. A lookup left behind finishes on its own; its result is dropped.
#ifndef ROVOZIZI_NAMELOOKUP_H
#define ROVOZIZI_NAMELOOKUP_H

#include <netdb.h>
#include <sys/socket.h>
#include <vector>

// One address a name resolved to.
struct PeerAddress {
    struct sockaddr_storage tAddr;
    socklen_t uLen;
};

enum class eLookup {
    kFound,     // at least one address appended
    kNone,      // the resolver answered with no address (or an error)
    kTimedOut,  // no answer within the time-out; nothing appended
};

// Appends the stream-socket addresses of both families getaddrinfo gives for pchHost and
// iPort; iFlags is added to AI_NUMERICSERV (AI_NUMERICHOST: an address text only, which never
// waits). iTimeoutMs <= 0, or an address text: the lookup runs on the calling thread,
// unbounded.
eLookup lookUpAddresses(const char* pchHost, int iPort, int iFlags, int iTimeoutMs, std::vector<PeerAddress>* pvOut);

#endif
