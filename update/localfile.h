// The rules for the HTTP client's one local file: how it is opened, measured and removed,
// and which local names are refused. The client owns one regular file and nothing else.
#ifndef ROVOZIZI_LOCALFILE_H
#define ROVOZIZI_LOCALFILE_H

#include <cstdint>
#include <fcntl.h>

// Every open of the local file: a symbolic link planted in its place is not followed, and a
// FIFO planted there does not hold the open (or the download) for ever.
constexpr int kLocalOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Size of a regular file, 0 for anything else or when it cannot be opened.
std::int64_t localFileSize(const char* pchPath);

// Removes the path when it is a regular file: a directory or a link in its place is left
// alone (the open that follows then refuses it).
void removeLocalFile(const char* pchPath);

// "" , "." and ".." would make the local path name a directory, and a removal of "the local
// file" would then reach the directory itself or its parent.
bool isRefusedLocalName(const char* pchName);

#endif
