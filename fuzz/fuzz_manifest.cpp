// The manifest's field extraction on any text, against an independent model of what its
// header promises; the version rule that stands between an offered version and a directory
// name; and the Phase0 line and value of a phased update.
//
// Input: the deciphered manifest text (any bytes).
#include <string>

#include "fuzz_support.h"
#include "phasedrollout.h"
#include "runmanifest.h"
#include "versioncheck.h"

namespace {
typedef std::string::size_type size_type;
const size_type npos = std::string::npos;

void checkField(const std::string& sText, const std::string& sKey, int iIdx, const std::string& sValue)
{
    size_type uKey = sText.find(sKey);
    if (uKey == npos) {
        FUZZ_CHECK(iIdx == -1 && sValue.empty());
        return;
    }
    FUZZ_CHECK(iIdx >= 0 && static_cast<size_type>(iIdx) == uKey);
    size_type uStart = uKey + sKey.size();
    size_type uEnd = sText.find_first_of("\r\n", uStart);
    FUZZ_CHECK(sValue == sText.substr(uStart, uEnd == npos ? npos : uEnd - uStart));
}

// The version rule, spelled out on its own.
bool safeVersion(const std::string& s)
{
    if (s.empty())
        return true;
    if (s.size() > 128 || s == "." || s == "..")
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '=' || c == '#' || c == '[' || c == ']')
            return false;
    return s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t';
}
// Phase0: the lines at a line start, the value rule spelled out, and a rewritten text that
// holds exactly the new line.
void checkPhase(const std::string& sText)
{
    std::string sValue;
    const int iLines = findPhaseLines(sText, &sValue);
    FUZZ_CHECK(iLines >= 0 && iLines <= 2);
    FUZZ_CHECK(iLines > 0 || sValue.empty());
    FUZZ_CHECK(sValue.find_first_of("\r\n") == npos);
    if (iLines > 0)
        FUZZ_CHECK(sText.compare(0, 7, "Phase0=") == 0 || sText.find("\nPhase0=" + sValue) != npos);
    int iPercent = -1;
    bool bPlain = !sValue.empty() && sValue.size() <= 3;
    for (char c : sValue)
        bPlain = bPlain && c >= '0' && c <= '9';
    const bool bValid = bPlain && std::stoi(sValue) <= 100;
    FUZZ_CHECK(parsePhasePercent(sValue, &iPercent) == bValid);
    FUZZ_CHECK(bValid ? iPercent == std::stoi(sValue) : iPercent == -1);
    const std::string sRewritten = withPhaseLine(sText, 42);
    std::string sNew;
    FUZZ_CHECK(findPhaseLines(sRewritten, &sNew) == 1 && sNew == "42");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    const std::string sText(reinterpret_cast<const char*>(pData), uSize);
    const ManifestFields m = parseManifest(sText);
    checkField(sText, "Version0=", m.iIdxVer, m.sNewVer);
    checkField(sText, "UpdateURL0=", m.iIdxURL, m.sURL);
    checkField(sText, "MD0=", m.iIdxMD5, m.sMD5);

    FUZZ_CHECK((unsafeVersionReason(m.sNewVer) == nullptr) == safeVersion(m.sNewVer));
    checkPhase(sText);
    return 0;
}
