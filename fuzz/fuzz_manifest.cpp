// The manifest's field extraction on any text, against the reading its contract gives, and
// the version rule that stands between an offered version and a directory name.
//
// Input: the deciphered manifest text (any bytes).
#include <string>

#include "fuzz_support.h"
#include "udpro.h"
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    const std::string sText(reinterpret_cast<const char*>(pData), uSize);
    const ManifestFields m = parseManifest(sText);
    checkField(sText, "Version0=", m.iIdxVer, m.sNewVer);
    checkField(sText, "UpdateURL0=", m.iIdxURL, m.sURL);
    checkField(sText, "MD0=", m.iIdxMD5, m.sMD5);

    FUZZ_CHECK((unsafeVersionReason(m.sNewVer) == nullptr) == safeVersion(m.sNewVer));
    return 0;
}
