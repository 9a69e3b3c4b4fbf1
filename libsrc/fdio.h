// Descriptor ownership and whole reads and writes, shared by the modules that do file I/O.
#ifndef ROVOZIZI_FDIO_H
#define ROVOZIZI_FDIO_H

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

// Owns one descriptor and closes it when it goes out of scope.
class cFdGuard {
public:
    explicit cFdGuard(int iFd) : m_iFd(iFd) {}
    ~cFdGuard() { reset(); }
    cFdGuard(const cFdGuard&) = delete;
    cFdGuard& operator=(const cFdGuard&) = delete;

    int get() const { return m_iFd; }
    // Gives the descriptor up without closing it.
    int release()
    {
        int iFd = m_iFd;
        m_iFd = -1;
        return iFd;
    }
    // Closes now; close's result (0 when nothing was open). A failed close can mean lost data.
    int reset()
    {
        int iRet = m_iFd >= 0 ? close(m_iFd) : 0;
        m_iFd = -1;
        return iRet;
    }

private:
    int m_iFd;
};

// read() until uWant bytes or end of file, going on after EINTR. The count read, or -1.
inline ssize_t readFull(int iFd, void* pBuf, size_t uWant)
{
    char* pch = static_cast<char*>(pBuf);
    size_t uGot = 0;
    while (uGot < uWant) {
        ssize_t r = read(iFd, pch + uGot, uWant - uGot);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        uGot += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(uGot);
}

// write() until all uLen bytes are written, going on after EINTR and partial writes.
inline bool writeFull(int iFd, const void* pBuf, size_t uLen)
{
    const char* pch = static_cast<const char*>(pBuf);
    size_t uDone = 0;
    while (uDone < uLen) {
        ssize_t w = write(iFd, pch + uDone, uLen - uDone);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        uDone += static_cast<size_t>(w);
    }
    return true;
}

#endif
