#include "chunkdecoder.h"

#include <algorithm>

#include "hexcode.h"

size_t cChunkDecoder::step(const char* pch, size_t uLen, const char** ppchData, size_t* puData)
{
    *puData = 0;
    size_t uUsed = 0;
    while (uUsed < uLen && *puData == 0 && !finished()) {
        if (m_eState == eState::kData) {
            size_t uTake = static_cast<size_t>(std::min<std::uint64_t>(m_ullLeft, uLen - uUsed));
            *ppchData = pch + uUsed;
            *puData = uTake;
            m_ullLeft -= uTake;
            if (m_ullLeft == 0)
                m_eState = eState::kDataEnd;
            uUsed += uTake;
        } else {
            byte(pch[uUsed++]);
        }
    }
    return uUsed;
}

void cChunkDecoder::byte(char c)
{
    switch (m_eState) {
    case eState::kSizeLine:
        if (c == '\n')
            return sizeLineDone();
        if (m_sLine.size() >= kMaxSizeLine + 1)   // room for the CR before the LF
            return bad(eFault::kSizeLineTooLong);
        m_sLine += c;
        return;
    case eState::kDataEnd:
        if (c == '\r')
            m_eState = eState::kDataLf;
        else if (c == '\n')
            m_eState = eState::kSizeLine;
        else
            bad(eFault::kNoLineEndAfterData);
        return;
    case eState::kDataLf:
        if (c == '\n')
            m_eState = eState::kSizeLine;
        else
            bad(eFault::kNoLineEndAfterData);
        return;
    case eState::kTrailers:
        return trailerByte(c);
    default:
        return;
    }
}

void cChunkDecoder::sizeLineDone()
{
    if (!m_sLine.empty() && m_sLine.back() == '\r')
        m_sLine.pop_back();
    if (m_sLine.size() > kMaxSizeLine)
        return bad(eFault::kSizeLineTooLong);
    size_t uDigits = m_sLine.find_first_not_of("0123456789abcdefABCDEF");
    uDigits = std::min(uDigits, m_sLine.size());
    const char chAfter = uDigits < m_sLine.size() ? m_sLine[uDigits] : ';';
    if (uDigits == 0 || (chAfter != ';' && chAfter != ' ' && chAfter != '\t'))
        return bad(eFault::kSizeNotHex);
    if (m_sLine.find('\r') != std::string::npos)
        return bad(eFault::kBareCr);
    std::uint64_t ullSize = 0;
    for (size_t i = 0; i < uDigits; ++i) {
        if (ullSize > (UINT64_MAX >> 4))
            return bad(eFault::kSizeBeyond64Bits);
        ullSize = (ullSize << 4) | static_cast<std::uint64_t>(hexDigitValue(m_sLine[i]));
    }
    m_sLine.clear();
    if (ullSize > m_ullRoom - m_ullData) {
        m_ullLeft = ullSize;
        m_eState = eState::kTooLarge;
        return;
    }
    m_ullData += ullSize;
    m_ullLeft = ullSize;
    m_eState = ullSize == 0 ? eState::kTrailers : eState::kData;
}

void cChunkDecoder::trailerByte(char c)
{
    if (++m_uTrailerBytes > kMaxTrailers)
        return bad(eFault::kTrailersTooLong);
    if (c != '\n') {
        ++m_uLineLen;
        m_chLast = c;
        return;
    }
    const bool bEmpty = m_uLineLen == 0 || (m_uLineLen == 1 && m_chLast == '\r');
    m_uLineLen = 0;
    if (bEmpty)
        m_eState = eState::kDone;
}

void cChunkDecoder::bad(eFault eWhy)
{
    m_eFault = eWhy;
    m_eState = eState::kBad;
}

const char* chunkFaultText(cChunkDecoder::eFault eFault)
{
    using F = cChunkDecoder::eFault;
    switch (eFault) {
    case F::kSizeLineTooLong:
        return "a chunk-size line over 1024 bytes";
    case F::kSizeNotHex:
        return "a chunk size that is not hexadecimal";
    case F::kBareCr:
        return "a bare CR in a chunk-size line";
    case F::kSizeBeyond64Bits:
        return "a chunk size beyond 64 bits";
    case F::kNoLineEndAfterData:
        return "no line end behind the chunk data";
    case F::kTrailersTooLong:
        return "trailers over 4096 bytes";
    case F::kNone:
        break;
    }
    return "";
}
