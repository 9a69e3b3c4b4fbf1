// The body of an answer: received from the socket into the local file, as its framing
// (httpmessage.h) says, under the download limit and the stall rule, with a failed body that
// cannot be resumed cut back. Its lines carry the name "performDownload" (runlog.h).
#ifndef ROVOZIZI_HTTPBODY_H
#define ROVOZIZI_HTTPBODY_H

#include <cstdint>

#include "downloadobserver.h"
#include "httpmessage.h"

// Appends the body on sock_fd to pFileFullPath (created when absent; opened without following
// a symbolic link). With pLength, the body is the decimal number at its start in bytes (none:
// 0); without, it runs to the close of the connection. Receives at most 102400 bytes at a
// time into one fixed buffer.
//
// Stall rule (on when the run settings' iNetTimeout W and iMinRate are both above 0; see
// ratewatch.h): receives wait only up to the next whole second, so the check is on time
// whatever the host does. A body that falls short logs "[Log]: Stalled: fewer than %d bytes
// per second over %d s, after %" PRId64 " bytes.\n" (iMinRate, W, the bytes received). With
// the rule off, each receive waits at most iNetTimeout seconds (readData's time-out).
//
// Returns 0 when the whole body was written; kDownloadTooLarge when the file would grow past
// the run settings' ullMaxDownload (a body announced too long is refused before any byte is
// written, "[Log]: Refused: ..."; one of unknown length is written up to the limit,
// "[Log]: Stopped at the limit of ..."); -1 when the file cannot be opened, the body ends
// early, a receive fails or times out, the body stalls, or a write fails. Bytes written stay in
// the file, so that a later call can resume them.
int performDownload(int sock_fd, const char* pLength, const char* pFileFullPath);

// performDownload for the download task, over its stream (plain or TLS): the body framed as
// tFraming (chunked bodies too, with the chunk faults "[Log]: Bad chunked body: REASON, after N
// bytes."), the file limited to ullLimit bytes in all (bytes already there count), cut to 0
// bytes first when bStartAfresh, cut back to its size at the start when the body fails and
// tFraming.bCutBack ("[Log]: Local file cut back to N bytes."). pObserver (may be null) sees the
// bytes written, and restart() when the file is cut to 0 first.
int performDownload(const HttpStream& tStream, const BodyFraming& tFraming, const char* pFileFullPath,
                    std::uint64_t ullLimit, bool bStartAfresh, cDownloadObserver* pObserver);

#endif
