#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <map>
#include <net/if.h>
#include <string>

#include <gtest/gtest.h>

#include "cmd5.h"
#include "hostident.h"
#include "tempdir.h"
#include "testdigest.h"
#include "utility.h"

namespace {
std::string ntop(const struct sockaddr* pSa)
{
    char sz[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(pSa)->sin_addr, sz, sizeof(sz));
    return sz;
}

// The same host seen through getifaddrs: IPv4 entries in the kernel's order, MACs by name.
tVecIfInfo independentView(bool bPhy)
{
    struct ifaddrs* pList = nullptr;
    EXPECT_EQ(getifaddrs(&pList), 0);
    std::map<std::string, std::string> mMac;
    for (struct ifaddrs* p = pList; p; p = p->ifa_next) {
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET) {
            auto* pLl = reinterpret_cast<struct sockaddr_ll*>(p->ifa_addr);
            char sz[20];
            unsigned char a[6] = {0};
            std::copy(pLl->sll_addr, pLl->sll_addr + std::min<int>(pLl->sll_halen, 6), a);
            snprintf(sz, sizeof(sz), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
            mMac[p->ifa_name] = sz;
        }
    }
    tVecIfInfo v;
    for (struct ifaddrs* p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET)
            continue;
        cIfInfo t;
        t.sName = p->ifa_name;
        t.sIp = ntop(p->ifa_addr);
        if (t.sIp.compare(0, 4, "127.") == 0 || (bPhy && t.sName.find(':') != std::string::npos))
            continue;
        t.bState = (p->ifa_flags & IFF_UP) != 0;
        if (t.bState && p->ifa_netmask)
            t.sMask = ntop(p->ifa_netmask);
        t.sMac = mMac[t.sName.substr(0, t.sName.find(':'))];
        v.push_back(t);
    }
    freeifaddrs(pList);
    std::reverse(v.begin(), v.end());
    return v;
}
}  // namespace

TEST(IfConfig, MatchesIndependentViewInReverseKernelOrder)
{
    for (bool bPhy : {true, false}) {
        tVecIfInfo vMine;
        ASSERT_GE(getIfConfig(&vMine, bPhy), 0);
        tVecIfInfo vRef = independentView(bPhy);
        ASSERT_EQ(vMine.size(), vRef.size());
        for (size_t i = 0; i < vRef.size(); ++i) {
            EXPECT_EQ(vMine[i].sName, vRef[i].sName);
            EXPECT_EQ(vMine[i].sIp, vRef[i].sIp);
            EXPECT_EQ(vMine[i].sMask, vRef[i].sMask);
            EXPECT_EQ(vMine[i].sMac, vRef[i].sMac);
            EXPECT_EQ(vMine[i].bState, vRef[i].bState);
            EXPECT_EQ(vMine[i].sMac.size(), 17u);
        }
    }
}

TEST(IfConfig, AppendsToAList)
{
    tVecIfInfo v(1);
    v[0].sName = "existing";
    ASSERT_GE(getIfConfig(&v, true), 0);
    EXPECT_EQ(v[0].sName, "existing");
    EXPECT_EQ(v.size(), 1 + independentView(true).size());
    EXPECT_EQ(getIfConfig(nullptr, true), -1);
}

TEST(IfConfig, NetMask)
{
    EXPECT_EQ(getLocalNetMask("lo"), "255.0.0.0");
    // Cut to 15 characters: "lo" followed by 13 more is no interface.
    EXPECT_EQ(getLocalNetMask("lo_no_such_interface_name"), "");
    EXPECT_EQ(getLocalNetMask(nullptr), "");
}

TEST(HostIdentity, JoinsInListOrder)
{
    tVecIfInfo v(3);
    const char* aIps[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    const char* aMacs[] = {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03"};
    for (int i = 0; i < 3; ++i) {
        v[i].sIp = aIps[i];
        v[i].sMac = aMacs[i];
    }
    std::string sHard, sIp;
    identityFromInterfaces(v, &sHard, &sIp);
    EXPECT_EQ(sIp, "10.0.0.1_10.0.0.2_10.0.0.3");
    EXPECT_EQ(sHard, "aa:bb:cc:dd:ee:01aa:bb:cc:dd:ee:02aa:bb:cc:dd:ee:03");
    sHard.clear();
    identityFromInterfaces(tVecIfInfo(), &sHard, &sIp);
    EXPECT_EQ(sIp, "");
    EXPECT_EQ(sHard, "");
}

TEST(HostIdentity, HostKeyIsDigestOfMacTextsAgainstMd5sum)
{
    TempDir tDir;
    HostIdentity tIdent;
    gatherHostIdentity(tDir.file("no-issue").c_str(), &tIdent);
    EXPECT_EQ(tIdent.sOsVersion, "unknown");
    writeFileBytes(tDir.file("hard"), tIdent.sHardInfo);
    const std::string sRef = md5sumOfFile(tDir.file("hard"));
    ASSERT_EQ(sRef.size(), 32u);
    EXPECT_EQ(tIdent.sOrgKey, sRef);
    EXPECT_EQ(tIdent.sHardInfo.size(), 17 * tIdent.vIfInfo.size());
}

TEST(HostIdentity, BannerAndQueryValues)
{
    TempDir tDir;
    struct { std::string sIssue, sOs; } aCases[] = {
        {"Debian GNU/Linux 12 \\n \\l\n\n", "Debian_GNU/Linux_12_"},
        {"Ubuntu 22.04 LTS\r\nmore\n", "Ubuntu_22.04_LTS"},
        {"", ""},
        {"no line end", "no_line_end"},
        {"tab\there&x=1 \n", "tab\there&x=1_"},
    };
    for (const auto& c : aCases) {
        writeFileBytes(tDir.file("issue"), c.sIssue);
        EXPECT_EQ(osVersionFromBanner(tDir.file("issue").c_str()), c.sOs) << c.sIssue;
    }
    EXPECT_EQ(osVersionFromBanner(tDir.file("missing").c_str()), "unknown");
    EXPECT_EQ(escapeQueryValue("a b&c=d\t\x1b\x7f\xc3\xa9"), "a b&c=d%09%1B%7F\xc3\xa9");
}

TEST(DiskId, MountTableWalk)
{
    TempDir tDir;
    struct { const char* pchName; std::string sTable; int iRet; std::string sDevice; } aCases[] = {
        {"partition digits stripped", "proc /proc proc rw 0 0\n/dev/sda12 / ext4 rw 0 0\n", 0, "/dev/sda"},
        {"digits inside kept", "/dev/disk1a / ext4 rw 0 0\n", 0, "/dev/disk1a"},
        {"nvme loses its digits", "/dev/nvme0n1p2 / ext4 rw 0 0\n", 0, "/dev/nvme0n1p"},
        {"first root line wins", "overlay / overlay rw 0 0\n/dev/sda1 / ext4 rw 0 0\n", 0, "overlay"},
        {"tabs do not separate", "/dev/sda1\t/\text4 rw 0 0\n", -1, ""},
        {"no root line", "/dev/sda1 /boot ext4 rw 0 0\n", -1, ""},
        {"root only as prefix", "/dev/sda1 /root ext4 rw 0 0\n", -1, ""},
        {"one token", "/\n", -1, ""},
        {"all digits keep the first", "12 / x\n", 0, "1"},
    };
    for (const auto& c : aCases) {
        writeFileBytes(tDir.file("mtab"), c.sTable);
        std::string sDevice = "unchanged";
        EXPECT_EQ(findRootDiskDevice(tDir.file("mtab").c_str(), &sDevice), c.iRet) << c.pchName;
        EXPECT_EQ(sDevice, c.iRet == 0 ? c.sDevice : "unchanged") << c.pchName;
    }
    std::string s = "unchanged";
    EXPECT_EQ(findRootDiskDevice(tDir.file("no-table").c_str(), &s), -1);

    // Devices that cannot be opened, or that have no ATA identity, give -1 and no text.
    writeFileBytes(tDir.file("plainfile"), std::string(512, 'x'));
    for (std::string sDev : {tDir.file("nonexistent9"), tDir.file("plainfile"), std::string("/dev/null")}) {
        writeFileBytes(tDir.file("mtab"), sDev + " / ext4 rw 0 0\n");
        EXPECT_EQ(getDiskIdFromTable(tDir.file("mtab").c_str(), &s), -1) << sDev;
        EXPECT_EQ(s, "unchanged");
    }
}
