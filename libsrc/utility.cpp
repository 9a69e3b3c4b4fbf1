#include "utility.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fdio.h"

namespace {
constexpr int kMaxInterfaces = 32;

class FileGuard {
public:
    explicit FileGuard(FILE* pFile) : m_pFile(pFile) {}
    ~FileGuard() { if (m_pFile) fclose(m_pFile); }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    FILE* get() const { return m_pFile; }
private:
    FILE* m_pFile;
};

std::string addrText(const struct sockaddr& sa)
{
    struct sockaddr_in sin;
    memcpy(&sin, &sa, sizeof(sin));
    char szText[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &sin.sin_addr, szText, sizeof(szText));
    return szText;
}

void setIfName(struct ifreq* pReq, const char* pchName)
{
    memset(pReq, 0, sizeof(*pReq));
    memcpy(pReq->ifr_name, pchName, strnlen(pchName, IFNAMSIZ - 1));
}
}  // namespace

std::string getLocalNetMask(const char* ifname)
{
    if (ifname == nullptr)
        return "";
    cFdGuard tSock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (tSock.get() < 0)
        return "";
    struct ifreq tReq;
    setIfName(&tReq, ifname);
    if (ioctl(tSock.get(), SIOCGIFNETMASK, &tReq) < 0)
        return "";
    return addrText(tReq.ifr_netmask);
}

namespace {
// Reads one interface's flags, address and hardware address into *pInfo; *pbPromisc when it is
// in promiscuous mode (loopback ones included). 1 to list it, 0 for a loopback address, -1
// when a query fails.
int readInterface(int iSock, const char* szName, cIfInfo* pInfo, bool* pbPromisc)
{
    struct ifreq tReq;
    setIfName(&tReq, szName);
    if (ioctl(iSock, SIOCGIFFLAGS, &tReq) < 0)
        return -1;
    *pbPromisc = (tReq.ifr_flags & IFF_PROMISC) != 0;
    pInfo->bState = (tReq.ifr_flags & IFF_UP) != 0;
    if (pInfo->bState)
        pInfo->sMask = getLocalNetMask(szName);

    setIfName(&tReq, szName);
    if (ioctl(iSock, SIOCGIFADDR, &tReq) < 0)
        return -1;
    std::string sIp = addrText(tReq.ifr_addr);
    if (sIp.compare(0, 4, "127.") == 0)
        return 0;
    pInfo->sIp = sIp;

    setIfName(&tReq, szName);
    if (ioctl(iSock, SIOCGIFHWADDR, &tReq) < 0)
        return -1;
    const unsigned char* pbyMac = reinterpret_cast<const unsigned char*>(tReq.ifr_hwaddr.sa_data);
    char szMac[20] = {0};
    snprintf(szMac, sizeof(szMac), "%02x:%02x:%02x:%02x:%02x:%02x", pbyMac[0], pbyMac[1], pbyMac[2],
             pbyMac[3], pbyMac[4], pbyMac[5]);
    pInfo->sMac = szMac;
    return 1;
}
}  // namespace

int getIfConfig(tVecIfInfo* vIfInfo, bool bPhy)
{
    if (vIfInfo == nullptr)
        return -1;
    cFdGuard tSock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (tSock.get() < 0)
        return -1;
    struct ifreq aReqs[kMaxInterfaces];
    memset(aReqs, 0, sizeof(aReqs));
    struct ifconf tConf;
    tConf.ifc_len = sizeof(aReqs);
    tConf.ifc_req = aReqs;
    if (ioctl(tSock.get(), SIOCGIFCONF, &tConf) < 0)
        return -1;
    int iCount = tConf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    if (iCount > kMaxInterfaces)
        iCount = kMaxInterfaces;

    int iPromisc = 0;
    for (int i = iCount - 1; i >= 0; --i) {
        cIfInfo tInfo;
        char szName[IFNAMSIZ + 1] = {0};
        memcpy(szName, aReqs[i].ifr_name, IFNAMSIZ);
        tInfo.sName = szName;
        if (bPhy && tInfo.sName.find(':') != std::string::npos)
            continue;
        bool bPromisc = false;
        const int iTake = readInterface(tSock.get(), szName, &tInfo, &bPromisc);
        if (iTake < 0)
            return -1;
        if (bPromisc)
            ++iPromisc;
        if (iTake > 0)
            vIfInfo->push_back(tInfo);
    }
    return iPromisc;
}

int findRootDiskDevice(const char* pchMountTable, std::string* psDevice)
{
    if (pchMountTable == nullptr || psDevice == nullptr)
        return -1;
    FileGuard tTable(fopen(pchMountTable, "re"));
    if (tTable.get() == nullptr)
        return -1;
    // fgets pieces of at most 255 characters, each handled as a line of its own.
    char szLine[256];
    while (fgets(szLine, sizeof(szLine), tTable.get()) != nullptr) {
        char* pchSave = nullptr;
        char* pchDevice = strtok_r(szLine, " ", &pchSave);
        char* pchMount = pchDevice ? strtok_r(nullptr, " ", &pchSave) : nullptr;
        if (pchMount == nullptr || strcmp(pchMount, "/") != 0)
            continue;
        size_t uLen = strlen(pchDevice);
        while (uLen > 1 && pchDevice[uLen - 1] >= '0' && pchDevice[uLen - 1] <= '9')
            --uLen;
        psDevice->assign(pchDevice, uLen);
        return 0;
    }
    return -1;
}

int getDiskIdFromTable(const char* pchMountTable, std::string* psRet)
{
    std::string sDevice;
    if (psRet == nullptr || findRootDiskDevice(pchMountTable, &sDevice) != 0)
        return -1;
    cFdGuard tDisk(open(sDevice.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (tDisk.get() < 0)
        return -1;
    struct hd_driveid tId;
    memset(&tId, 0, sizeof(tId));
    if (ioctl(tDisk.get(), HDIO_GET_IDENTITY, &tId) < 0)
        return -1;
    psRet->assign(reinterpret_cast<const char*>(tId.serial_no),
                  strnlen(reinterpret_cast<const char*>(tId.serial_no), sizeof(tId.serial_no)));
    return 0;
}

int getDiskId(std::string* psRet)
{
    return getDiskIdFromTable("/etc/mtab", psRet);
}
