// Host facts: the IPv4 interface inventory and the root disk's serial number.
// Nothing here logs or throws; failures are result codes.
#ifndef ROVOZIZI_UTILITY_H
#define ROVOZIZI_UTILITY_H

#include <string>
#include <vector>

// One IPv4 interface.
class cIfInfo {
public:
    std::string sName;  // kernel name (at most 15 characters), aliases carry a ":" suffix
    std::string sIp;    // dotted-decimal address
    std::string sMask;  // dotted-decimal netmask; empty when down or not available
    std::string sMac;   // "%02x:%02x:%02x:%02x:%02x:%02x", lower case, 17 characters
    bool bState = false;  // IFF_UP at the time of the query
};

typedef std::vector<cIfInfo> tVecIfInfo;

// Appends one record per IPv4 interface other than loopback (an address starting "127."),
// and with bPhy, other than aliases (names holding ":"), in the REVERSE of the kernel's order;
// at most the first 32 interfaces the kernel reports are considered. The order and the texts
// are what the update host sees: the host key is the MD5 of the sMac texts in this order.
// Returns the number of examined interfaces flagged IFF_PROMISC, or -1 when the socket or a
// query fails (records appended before the failure stay in the list).
int getIfConfig(tVecIfInfo* vIfInfo, bool bPhy);

// The netmask of interface ifname (cut to 15 characters) in dotted-decimal form, "" on failure.
std::string getLocalNetMask(const char* ifname);

// The serial number of the disk that holds the root file system, from the mount table
// "/etc/mtab" and the ATA identity ioctl: 0 and the text (up to 20 bytes, untrimmed) in
// *psRet, or -1 (no table, no root line, device not openable, no ATA identity) with *psRet
// unchanged.
int getDiskId(std::string* psRet);

// getDiskId on another mount table. The first line whose second space-separated field is
// exactly "/" decides: its first field, with trailing digits stripped, is the device opened;
// later lines are never looked at. Tabs do not separate fields.
int getDiskIdFromTable(const char* pchMountTable, std::string* psRet);

// The device getDiskIdFromTable would open for a mount table, without opening it:
// 0 and the path in *psDevice, or -1 (no table, no root line).
int findRootDiskDevice(const char* pchMountTable, std::string* psDevice);

#endif
