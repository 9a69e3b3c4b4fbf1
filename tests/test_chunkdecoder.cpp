// The chunk decoder on its own: every way a body can be split into pieces, its faults, and the
// room the data may take.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunkdecoder.h"

namespace {

using eState = cChunkDecoder::eState;
using eFault = cChunkDecoder::eFault;

// The outcome of one decode run: the data bytes gathered from every returned span, how many input
// bytes were handed over, and the decoder's final state and fault.
struct Decoded {
    std::string sData;
    size_t uConsumed = 0;
    eState eEnd = eState::kSizeLine;
    eFault eWhy = eFault::kNone;
};

// Feeds sBody in pieces of the given sizes (the rest in one piece), stopping once finished.
Decoded decode(const std::string& sBody, std::uint64_t ullRoom, const std::vector<size_t>& vuPieces = {})
{
    cChunkDecoder tDecoder(ullRoom);
    Decoded t;
    size_t uPos = 0;
    // Each outer pass hands over one piece: the i-th listed size clamped to what is left, or the
    // whole rest once the list runs out. With {3} and a 10-byte body, the pieces are 3 and 7.
    for (size_t i = 0; uPos < sBody.size() && !tDecoder.finished(); ++i) {
        size_t uPiece = i < vuPieces.size() ? std::min(vuPieces[i], sBody.size() - uPos) : sBody.size() - uPos;
        size_t uUsed = 0;
        // A step may take less than it is offered, so the rest of the piece is offered again until
        // it is used up or the decoder finishes. Stopping at finished leaves any bytes behind the
        // body unfed.
        while (uUsed < uPiece && !tDecoder.finished()) {
            const char* pchData = nullptr;
            size_t uData = 0;
            const size_t uStep = tDecoder.step(sBody.data() + uPos + uUsed, uPiece - uUsed, &pchData, &uData);
            // A step that took nothing would make this loop spin forever.
            EXPECT_GT(uStep, 0u);
            if (uData > 0) {
                // The span lies inside what this step consumed.
                EXPECT_GE(pchData, sBody.data() + uPos + uUsed);
                EXPECT_LE(pchData + uData, sBody.data() + uPos + uUsed + uStep);
                t.sData.append(pchData, uData);
            }
            uUsed += uStep;
        }
        // Only what was really used counts, so uConsumed stops at the body's end even when the
        // last piece ran past it.
        uPos += uUsed;
    }
    t.uConsumed = uPos;
    t.eEnd = tDecoder.state();
    t.eWhy = tDecoder.fault();
    return t;
}

}  // namespace

TEST(ChunkDecoder, EverySplitGivesTheSameData)
{
    // Extensions, a bare-LF line end, a chunk split across pieces, trailers, then bytes
    // behind the body that are not the decoder's.
    const std::string sBody = "5;name=\"v\"\r\nhello\r\n1\n \n0a \t;x\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string sAfter = "NEXT";
    for (size_t uSplit = 0; uSplit <= sBody.size(); ++uSplit) {
        SCOPED_TRACE(uSplit);
        // A split of 0 makes the first piece empty, so the whole input arrives in the second.
        const Decoded t = decode(sBody + sAfter, 100, {uSplit});
        EXPECT_EQ(t.eEnd, eState::kDone);
        EXPECT_EQ(t.sData, "hello 0123456789");
        EXPECT_EQ(t.uConsumed, sBody.size()) << "nothing behind the body is consumed";
    }
    // One byte per piece makes every boundary between states fall between two calls.
    std::vector<size_t> vuOnes(sBody.size(), 1);
    const Decoded tByBytes = decode(sBody, 100, vuOnes);
    EXPECT_EQ(tByBytes.eEnd, eState::kDone);
    EXPECT_EQ(tByBytes.sData, "hello 0123456789");
}

TEST(ChunkDecoder, FaultsAndRoom)
{
    struct Row {
        const char* pchWhat;
        std::string sBody;
        std::uint64_t ullRoom;
        eState eEnd;
        eFault eWhy;
        const char* pchData;
    };
    // "3;" and this run make a size line of exactly kMaxSizeLine bytes before its CRLF; the next
    // row adds one more byte.
    const std::string sLongExt(cChunkDecoder::kMaxSizeLine - 2, 'e');
    // Each row is fed in one piece. Data that comes before a fault, such as "abc", is still
    // delivered, and kTooLarge carries no fault.
    const Row aRows[] = {
        {"size line at its limit", "3;" + sLongExt + "\r\nabc\r\n0\r\n\r\n", 10, eState::kDone, eFault::kNone, "abc"},
        {"size line one over", "3;" + sLongExt + "e\r\nabc\r\n0\r\n\r\n", 10, eState::kBad, eFault::kSizeLineTooLong, ""},
        {"no digits", ";x\r\n", 10, eState::kBad, eFault::kSizeNotHex, ""},
        {"junk behind digits", "3x\r\nabc\r\n", 10, eState::kBad, eFault::kSizeNotHex, ""},
        {"sign", "+3\r\nabc\r\n", 10, eState::kBad, eFault::kSizeNotHex, ""},
        {"bare CR in size line", "3;a\rb\r\nabc\r\n", 10, eState::kBad, eFault::kBareCr, ""},
        {"16 hex digits fit", "0000000000000003\r\nabc\r\n0\r\n\r\n", 10, eState::kDone, eFault::kNone, "abc"},
        {"17 digits overflow", "10000000000000000\r\n", UINT64_MAX, eState::kBad, eFault::kSizeBeyond64Bits, ""},
        {"no line end behind data", "3\r\nabcd\r\n", 10, eState::kBad, eFault::kNoLineEndAfterData, "abc"},
        {"CR without LF behind data", "3\r\nabc\rX", 10, eState::kBad, eFault::kNoLineEndAfterData, "abc"},
        {"trailers over the limit", "0\r\nX: " + std::string(cChunkDecoder::kMaxTrailers, 't') + "\r\n\r\n", 10,
         eState::kBad, eFault::kTrailersTooLong, ""},
        {"data exactly the room", "4\r\nabcd\r\n0\r\n\r\n", 4, eState::kDone, eFault::kNone, "abcd"},
        {"second chunk past the room", "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", 4, eState::kTooLarge, eFault::kNone, "ab"},
        {"cut inside the data", "5\r\nab", 10, eState::kData, eFault::kNone, "ab"},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchWhat);
        const Decoded t = decode(r.sBody, r.ullRoom);
        EXPECT_EQ(t.eEnd, r.eEnd);
        EXPECT_EQ(t.eWhy, r.eWhy);
        EXPECT_EQ(t.sData, r.pchData);
        // chunkFaultText must give an empty text for kNone and a non-empty one for every fault
        // listed here.
        EXPECT_EQ(std::string(chunkFaultText(t.eWhy)).empty(), r.eWhy == eFault::kNone);
    }
    // Sixteen F digits still fit in 64 bits, so there is no size fault. The size is far over the
    // room of 100, so the decoder stops as kTooLarge and keeps the refused size.
    cChunkDecoder tHuge(100);
    const char* pchData = nullptr;
    size_t uData = 0;
    const std::string sHuge = "FFFFFFFFFFFFFFFF\r\n";
    tHuge.step(sHuge.data(), sHuge.size(), &pchData, &uData);
    EXPECT_EQ(tHuge.state(), eState::kTooLarge);
    EXPECT_EQ(tHuge.refusedSize(), UINT64_MAX);
}
