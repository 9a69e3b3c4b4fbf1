// What a download and its body share with their callers: the result codes beyond 0 and -1,
// and the observer that sees the local file's bytes as they are written.
#ifndef ROVOZIZI_DOWNLOADOBSERVER_H
#define ROVOZIZI_DOWNLOADOBSERVER_H

#include <cstddef>

// The result of a download whose body was refused up front or stopped at the download limit.
constexpr int kDownloadTooLarge = -2;
// The result of a download of a known size whose answer names another size, or whose body
// ended before it.
constexpr int kDownloadWrongSize = -3;

// Sees the local file's bytes as they are written, so that a caller can digest a download
// without reading the file again: restart() whenever the file is cut to 0 bytes or removed,
// then append() for every byte range written, in file order. The bytes the file held before
// the call are the caller's to give it first. After a result of 0 the observer has seen
// exactly the file's bytes past those; after a failure it may be out of step (a body cut
// back), and the file is the reference.
class cDownloadObserver {
public:
    virtual ~cDownloadObserver() = default;
    virtual void restart() = 0;
    virtual void append(const char* pchData, size_t uLen) = 0;
};

#endif
