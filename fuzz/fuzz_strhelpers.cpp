// strSplit against the fields its header comment defines, and Buff2Hex against the whole dump cut
// to the room it is given, with a guard behind that room.
//
// Input: separator count n (one byte, n % 8), n separator bytes, two bytes of output room,
// then the bytes to split and to dump.
#include <algorithm>
#include <string>

#include "confrw.h"
#include "fuzz_support.h"

namespace {
// Maximal runs of characters outside the set; with an empty set, the whole input.
tVecStr expectedFields(const std::string& sInput, const std::string& sSeparators)
{
    if (sSeparators.empty())
        return tVecStr{sInput};
    tVecStr vs;
    std::string sField;
    for (char c : sInput) {
        if (sSeparators.find(c) == std::string::npos) {
            sField += c;
        } else if (!sField.empty()) {
            vs.push_back(sField);
            sField.clear();
        }
    }
    if (!sField.empty())
        vs.push_back(sField);
    return vs;
}

// The whole dump: per 16 bytes the hex line, the character line and an empty line; a last
// partial row ends its two lines with the blank that follows each byte.
std::string expectedDump(const std::string& sBytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string sOut;
    for (size_t uRow = 0; uRow < sBytes.size(); uRow += 16) {
        std::string sHex, sChars;
        size_t uEnd = std::min(sBytes.size(), uRow + 16);
        for (size_t u = uRow; u < uEnd; ++u) {
            unsigned char by = static_cast<unsigned char>(sBytes[u]);
            sHex += kHex[by >> 4];
            sHex += kHex[by & 15];
            if (by >= 0x20 && by <= 0x7E)
                sChars += std::string(1, static_cast<char>(by)) + " ";
            else
                sChars += "..";
            bool bRowEnd = u - uRow == 15;
            if (!bRowEnd) {
                sHex += ' ';
                sChars += ' ';
            }
        }
        sOut += sHex + "\n" + sChars + "\n\n";
    }
    return sOut;
}

void checkDump(const std::string& sBytes, size_t uRoom)
{
    cGuardedBuffer tOut(uRoom);
    int iRet = Buff2Hex(sBytes.data(), static_cast<int>(sBytes.size()), tOut.data(),
                        static_cast<int>(uRoom));
    FUZZ_CHECK(tOut.guardIntact());
    if (sBytes.size() * 6 > uRoom || uRoom < 1) {
        FUZZ_CHECK(iRet == -1 && tOut.untouched());
        return;
    }
    FUZZ_CHECK(iRet == 0 && tOut.terminated());
    FUZZ_CHECK(tOut.text() == expectedDump(sBytes).substr(0, uRoom - 1));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    cFuzzInput tIn(pData, uSize);
    std::string sSeparators;
    for (int i = tIn.byte() % 8; i > 0; --i)
        sSeparators += static_cast<char>(tIn.byte());
    size_t uRoom = tIn.byte();
    uRoom = uRoom << 8 | tIn.byte();
    const std::string sInput = tIn.rest();

    tVecStr vs{"stale"};
    FUZZ_CHECK(strSplit(sInput, sSeparators, &vs) == 0);
    FUZZ_CHECK(vs == expectedFields(sInput, sSeparators));

    // The room from the input, the exact rule's edge (six per byte, which cuts the dump's
    // end, and one less, which is refused) and room for the whole dump.
    const size_t uSix = sInput.size() * 6;
    checkDump(sInput, uRoom);
    checkDump(sInput, uSix);
    if (uSix > 0)
        checkDump(sInput, uSix - 1);
    checkDump(sInput, expectedDump(sInput).size() + 1);
    return 0;
}
