// The host identity a check request carries: host key, address list and system banner.
// The update run and `rovozizi-admin identity` both build it here, so that what an
// administrator sees is what the update host gets.
#ifndef ROVOZIZI_HOSTIDENT_H
#define ROVOZIZI_HOSTIDENT_H

#include <string>

#include "utility.h"

struct HostIdentity {
    tVecIfInfo vIfInfo;      // getIfConfig(.., true): no loopback, no aliases, reverse kernel order
    int iDiskRet = -1;       // getDiskId's result
    std::string sDiskId;     // its text when iDiskRet is 0
    std::string sHardInfo;   // the sMac texts one after the other
    std::string sOrgKey;     // MD5 text of sHardInfo: the host key
    std::string sIp;         // the sIp texts joined with "_"
    std::string sOsVersion;  // the banner's text, see osVersionFromBanner
};

// The hardware text and the address list of an interface list, in list order. The disk
// identifier is deliberately not part of the hardware text: update hosts know hosts by the
// digest of their MAC texts alone.
void identityFromInterfaces(const tVecIfInfo& vIfInfo, std::string* psHardInfo, std::string* psIp);

// The banner's first line, cut before its first "\r", "\n" or "\\", every space turned into
// "_" (nothing trimmed). "unknown" when the file cannot be read; "" for an empty file.
std::string osVersionFromBanner(const char* pchIssueFile);

// A check-request query value as it is sent: every control byte (below 0x20, and 0x7F)
// written as "%XX" in upper-case hex, so that no banner quirk can break the request line;
// every other byte, space and "&" included, stays as it is.
std::string escapeQueryValue(const std::string& sValue);

// Gathers everything: disk identifier, interfaces, host key, address list, banner.
void gatherHostIdentity(const char* pchIssueFile, HostIdentity* pIdent);

// Replaces the hardware text and the host key derived from it (see sHardInfoOverride in
// runsettings.h); the interfaces, addresses, disk and banner stay as gathered.
void setHostHardInfo(const std::string& sHardInfo, HostIdentity* pIdent);

#endif
