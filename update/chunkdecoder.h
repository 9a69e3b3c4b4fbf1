// The chunked transfer coding (RFC 9112 section 7.1) as a state machine fed with the bytes as
// they arrive, in pieces of any size. No I/O: it hands out the data bytes as spans of its
// input and says when the body ended or what was wrong with it.
//
// States, in the order a body passes them:
//   kSizeLine  reading a chunk-size line (hex digits, then extensions, dropped) up to its LF
//   kData      handing out the chunk's data bytes
//   kDataEnd   expecting the CR LF (or LF) behind the data, then kSizeLine again
//   kDataLf    had the CR, expecting its LF
//   kTrailers  after the last chunk (size 0): trailer lines, dropped, up to an empty line
// and the three it ends in:
//   kDone      the body ended as the coding says
//   kBad       a fault (fault() says which; nothing after it is read)
//   kTooLarge  a chunk would take the data past the room given (refusedSize() is its size)
// A line ends with LF; a CR right before it is dropped.
#ifndef ROVOZIZI_CHUNKDECODER_H
#define ROVOZIZI_CHUNKDECODER_H

#include <cstddef>
#include <cstdint>
#include <string>

class cChunkDecoder {
public:
    enum class eState { kSizeLine, kData, kDataEnd, kDataLf, kTrailers, kDone, kBad, kTooLarge };
    enum class eFault {
        kNone,
        kSizeLineTooLong,    // a chunk-size line over kMaxSizeLine bytes (its CR not counted)
        kSizeNotHex,         // no hex digit first, or anything but ';', blank or tab behind them
        kBareCr,             // a CR inside a chunk-size line
        kSizeBeyond64Bits,
        kNoLineEndAfterData,
        kTrailersTooLong,    // the trailer section over kMaxTrailers bytes
    };
    static constexpr size_t kMaxSizeLine = 1024;
    static constexpr size_t kMaxTrailers = 4096;

    // ullRoom: the data bytes the whole body may have.
    explicit cChunkDecoder(std::uint64_t ullRoom) : m_ullRoom(ullRoom) {}

    // Consumes bytes from pch (uLen of them) until a data span is ready, the body ended, a
    // fault was found, or the input is used up. Returns the bytes consumed; *ppchData and
    // *puData give the data span, which lies inside the input (none: *puData 0).
    size_t step(const char* pch, size_t uLen, const char** ppchData, size_t* puData);

    eState state() const { return m_eState; }
    bool finished() const
    {
        return m_eState == eState::kDone || m_eState == eState::kBad || m_eState == eState::kTooLarge;
    }
    eFault fault() const { return m_eFault; }
    std::uint64_t refusedSize() const { return m_ullLeft; }

private:
    void byte(char c);
    void sizeLineDone();
    void trailerByte(char c);
    void bad(eFault eWhy);

    eState m_eState = eState::kSizeLine;
    eFault m_eFault = eFault::kNone;
    std::string m_sLine;
    std::uint64_t m_ullRoom;
    std::uint64_t m_ullData = 0;   // data bytes announced so far
    std::uint64_t m_ullLeft = 0;   // of the current chunk
    size_t m_uTrailerBytes = 0;
    size_t m_uLineLen = 0;         // of the current trailer line
    char m_chLast = '\0';
};

// The fault as a log line names it ("a chunk size that is not hexadecimal"); "" for kNone.
const char* chunkFaultText(cChunkDecoder::eFault eFault);

#endif
