#include "conn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void err_sys(const char* inf)
{
    if (inf != nullptr) {
        ssize_t iIgnored = write(STDERR_FILENO, inf, strlen(inf));
        (void)iIgnored;
    }
    exit(1);
}

ssize_t writen(int fd, const void* vptr, size_t n)
{
    const char* ptr = static_cast<const char*>(vptr);
    size_t nleft = n;
    while (nleft > 0) {
        ssize_t nwritten = write(fd, ptr, nleft);
        if (nwritten < 0 && errno == EINTR)
            nwritten = 0;
        else if (nwritten <= 0)
            return -1;
        nleft -= static_cast<size_t>(nwritten);
        ptr += nwritten;
    }
    return static_cast<ssize_t>(n);
}

void Writen(int fd, void* ptr, size_t nbytes)
{
    if (writen(fd, ptr, nbytes) != static_cast<ssize_t>(nbytes))
        err_sys("writen error\n");
}

void Write(int fd, void* ptr, size_t nbytes)
{
    if (write(fd, ptr, nbytes) != static_cast<ssize_t>(nbytes))
        err_sys("write error\n");
}

ssize_t Read(int fd, void* ptr, size_t nbytes)
{
    ssize_t n = read(fd, ptr, nbytes);
    if (n == -1)
        err_sys("read error\n");
    return n;
}

void Close(int fd)
{
    if (close(fd) == -1)
        err_sys("close error\n");
}

void Connect(int fd, const struct sockaddr* sa, socklen_t salen)
{
    if (connect(fd, sa, salen) < 0)
        err_sys("connect error\n");
}

int Accept(int fd, struct sockaddr* sa, socklen_t* salenptr)
{
    for (;;) {
        int n = accept(fd, sa, salenptr);
        if (n >= 0)
            return n;
        if (errno != EPROTO && errno != ECONNABORTED)
            err_sys("accept error\n");
    }
}

void Listen(int fd, int backlog)
{
    if (const char* pchEnv = getenv("LISTENQ")) {
        // Leading decimal digits count; none gives 0. Clamped, never wrapped.
        long lValue = strtol(pchEnv, nullptr, 10);
        backlog = lValue > INT_MAX ? INT_MAX : (lValue < INT_MIN ? INT_MIN : static_cast<int>(lValue));
    }
    if (listen(fd, backlog) < 0)
        err_sys("listen error\n");
}

void Bind(int fd, const struct sockaddr* sa, socklen_t salen)
{
    if (bind(fd, sa, salen) < 0)
        err_sys("bind error\n");
}

int Socket(int family, int type, int protocol)
{
    int n = socket(family, type, protocol);
    if (n < 0)
        err_sys("socket error\n");
    return n;
}

void Inet_pton(int family, const char* strptr, void* addrptr)
{
    if (inet_pton(family, strptr, addrptr) <= 0)
        err_sys("inet_pton error \n");
}

const char* Inet_ntop(int family, const void* addrptr, char* strptr, size_t len)
{
    if (strptr == nullptr)
        err_sys("NULL 3rd argument to inet_ntop");
    const char* ptr = inet_ntop(family, addrptr, strptr, static_cast<socklen_t>(len));
    if (ptr == nullptr)
        err_sys("inet_ntop error\n");
    return ptr;
}

int Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout)
{
    return select(nfds, readfds, writefds, exceptfds, timeout);
}
