/*
 * Builds the identity a check request carries. The MAC texts of the interfaces are joined into the
 * hardware text and their IP texts joined with "_", and the MD5 text of the hardware text becomes
 * the host key. The banner's first line, cleaned, becomes the system version.
 */
#include "hostident.h"

#include "cmd5.h"
#include "confrw.h"
#include "hexcode.h"
#include "versioncheck.h"

void identityFromInterfaces(const tVecIfInfo& vIfInfo, std::string* psHardInfo, std::string* psIp)
{
    // Only the address list is reset here; the hardware text is appended to, so callers clear it
    // first, as gatherHostIdentity does.
    psIp->clear();
    for (size_t i = 0; i < vIfInfo.size(); ++i) {
        if (i > 0)
            *psIp += "_";
        *psIp += vIfInfo[i].sIp;
        *psHardInfo += vIfInfo[i].sMac;
    }
}

std::string osVersionFromBanner(const char* pchIssueFile)
{
    std::string sRes;
    if (readFileToStr(pchIssueFile, &sRes) < 0)
        return "unknown";
    // For example, "Linux 5 \n \l" is cut before the "\\" and becomes "Linux_5_".
    std::string::size_type uCut = sRes.find_first_of("\r\n\\");
    if (uCut != std::string::npos)
        sRes.resize(uCut);
    for (char& c : sRes)
        if (c == ' ')
            c = '_';
    return sRes;
}

namespace {
bool isPrintableOrHigh(unsigned char c) { return !isControlByte(c); }
}  // namespace

std::string escapeQueryValue(const std::string& sValue)
{
    return percentEncode(sValue, isPrintableOrHigh);
}

void gatherHostIdentity(const char* pchIssueFile, HostIdentity* pIdent)
{
    pIdent->sHardInfo.clear();
    pIdent->iDiskRet = getDiskId(&pIdent->sDiskId);
    pIdent->vIfInfo.clear();
    getIfConfig(&pIdent->vIfInfo, true);
    identityFromInterfaces(pIdent->vIfInfo, &pIdent->sHardInfo, &pIdent->sIp);
    cMD5 tMd5;
    // The host key depends on the MAC texts alone, so the disk identifier never changes it.
    pIdent->sOrgKey = tMd5.CalcMD5FromString(pIdent->sHardInfo.c_str());
    pIdent->sOsVersion = osVersionFromBanner(pchIssueFile);
}

void setHostHardInfo(const std::string& sHardInfo, HostIdentity* pIdent)
{
    pIdent->sHardInfo = sHardInfo;
    cMD5 tMd5;
    pIdent->sOrgKey = tMd5.CalcMD5FromString(pIdent->sHardInfo.c_str());
}
