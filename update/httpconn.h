// The HTTP client's connection: name lookup, a connect bounded by the network time-out, and
// the sends and receives on the socket. Time-outs and the fallback address table come from the
// current run settings (runsettings.h), read at the time of the call. The connection steps
// write their lines under the name "openSocket" (runlog.h).
#ifndef ROVOZIZI_HTTPCONN_H
#define ROVOZIZI_HTTPCONN_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "monoclock.h"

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

// openSocket, with the fallback table only when bFallback (a host of a URL; never a proxy).
int openSocket(const char* host, int port, bool bFallback);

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

// Sends the whole text of `request` (a partial send is continued; a peer that has closed
// never raises SIGPIPE). Returns the bytes sent, or -1 (error or send time-out).
int sendRequest(const char* request, int sock_fd);


// ---- a connection as the client reads and writes it -----------------------------------------

class cTlsSession;   // tlsconn.h

// The socket, and the TLS session over it for an https URL (null for plain HTTP). Neither is
// owned: the caller keeps both, the session ended before the socket is closed.
struct HttpStream {
    int iFd = -1;
    cTlsSession* pTls = nullptr;
};

// What receiveNow returns when nothing has arrived yet.
constexpr int kStreamNothingYet = -2;

// At most uWant bytes of what has arrived, without waiting: the count (> 0); 0 when the peer
// closed (over TLS: with close_notify); kStreamNothingYet; -1 on an error (over TLS logged as
// "[Log]: TLS: REASON.", a close without close_notify among them).
int receiveNow(const HttpStream& tStream, char* pBuf, size_t uWant);

// Waits at most iWaitMs (below 0: no limit) for the stream to have something for receiveNow.
void waitForStream(const HttpStream& tStream, int iWaitMs);

// readData over the stream: one receive that waits at most the run settings' iNetTimeout
// seconds (0: no limit), logging the time-out as readData does.
int readStream(const HttpStream& tStream, char* pBuf, int iLength);

// sendRequest over the stream: the whole text, each wait for the socket at most iNetTimeout
// seconds. The bytes sent, or -1.
int sendToStream(const HttpStream& tStream, const char* pchRequest);

#endif
