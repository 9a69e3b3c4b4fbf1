// Error-checking wrappers of socket and file calls for the product's daemons. Each makes its
// call and, when the call fails, writes a fixed message to standard error and ends the whole
// process with exit status 1 (no cleanup of the caller runs). writen and Select report
// instead of ending the process.
#ifndef ROVOZIZI_CONN_H
#define ROVOZIZI_CONN_H

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

// Listen backlog the caller usually passes; the environment variable LISTENQ overrides it.
#define LISTENQ 1024

// Writes inf unchanged to standard error (nothing added) and exits with status 1.
[[noreturn]] void err_sys(const char* inf);

// Writes all n bytes, going on after EINTR. n, or -1 when a write fails or writes nothing.
ssize_t writen(int fd, const void* vptr, size_t n);

void Writen(int fd, void* ptr, size_t nbytes);        // "writen error\n" unless all were written
void Write(int fd, void* ptr, size_t nbytes);         // "write error\n", one call; short = failure
ssize_t Read(int fd, void* ptr, size_t nbytes);       // "read error\n" on -1; 0 at end of file
void Close(int fd);                                   // "close error\n"
void Connect(int fd, const struct sockaddr* sa, socklen_t salen);   // "connect error\n"
// Calls accept again after EPROTO or ECONNABORTED; "accept error\n" on other failures.
int Accept(int fd, struct sockaddr* sa, socklen_t* salenptr);
// LISTENQ, when set, replaces backlog with its decimal value (no digits: 0). "listen error\n"
void Listen(int fd, int backlog);
void Bind(int fd, const struct sockaddr* sa, socklen_t salen);      // "bind error\n"
int Socket(int family, int type, int protocol);                     // "socket error\n"
// "inet_pton error \n" for text that is not an address or an unsupported family.
void Inet_pton(int family, const char* strptr, void* addrptr);
// "NULL 3rd argument to inet_ntop" for a null strptr; "inet_ntop error\n" when the call fails.
const char* Inet_ntop(int family, const void* addrptr, char* strptr, size_t len);
// select, its result passed through, failure included.
int Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);

#endif
