// Name lookups as the machine's resolver answers them, set up in a private mount namespace
// (a resolv.conf or hosts file bind-mounted there): a resolver that never answers (a UDP
// socket on a loopback address that reads nothing) must not hold a download past the network
// time-out, and a name with an address of each family is reached on whichever one answers.
// Those need root and unshare(1); skipped otherwise.
#include <chrono>
#include <cstring>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "fdio.h"
#include "http_server.h"
#include "namelookup.h"
#include "process.h"
#include "tempdir.h"

namespace {
const char kSilentResolver[] = "127.0.0.77";

// A bound UDP socket on port 53 that nobody reads: queries queue there unanswered.
int silentResolverSocket()
{
    int iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(53);
    inet_pton(AF_INET, kSilentResolver, &tAddr.sin_addr);
    if (iFd >= 0 && bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
        close(iFd);
        return -1;
    }
    return iFd;
}

bool unshareWorks()
{
    return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0 &&
           runProcess({"/usr/bin/unshare", "-m", "/bin/true"}, "", {}, 10).iExitCode == 0;
}

// rovozizi-admin fetch run with sFile bind-mounted over sOver (in a mount namespace of its own).
ProcessResult fetchWith(const std::string& sFile, const std::string& sOver, const std::string& sUrl,
                        const std::string& sDir)
{
    return runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                       "mount --bind \"$0\" \"$1\" && exec \"$2\" fetch --timeout 2 \"$3\" \"$4\"", sFile, sOver,
                       ROVOZIZI_ADMIN_PATH, sUrl, sDir},
                      "", {}, 120);
}
}  // namespace

TEST(NameLookup, AddressTextsAndLocalNamesResolveOnEitherPath)
{
    for (int iTimeoutMs : {0, 5000}) {
        std::vector<PeerAddress> v;
        EXPECT_EQ(lookUpAddresses("127.0.0.1", 80, AI_NUMERICHOST, iTimeoutMs, &v), eLookup::kFound);
        EXPECT_EQ(lookUpAddresses("::1", 80, AI_NUMERICHOST, iTimeoutMs, &v), eLookup::kFound);
        EXPECT_EQ(lookUpAddresses("localhost", 8080, 0, iTimeoutMs, &v), eLookup::kFound);
        ASSERT_GE(v.size(), 3u);
        EXPECT_EQ(v[0].tAddr.ss_family, AF_INET);
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&v[0].tAddr)->sin_port), 80);
        EXPECT_EQ(v[1].tAddr.ss_family, AF_INET6);
        const size_t uBefore = v.size();
        EXPECT_EQ(lookUpAddresses("no such name", 80, AI_NUMERICHOST, iTimeoutMs, &v), eLookup::kNone);
        EXPECT_EQ(lookUpAddresses("", 80, 0, iTimeoutMs, &v), eLookup::kNone);
        EXPECT_EQ(v.size(), uBefore);
    }
}

TEST(NameLookup, ASilentResolverHoldsAFetchNoLongerThanTheTimeout)
{
    if (!unshareWorks())
        GTEST_SKIP() << "needs root and a working unshare -m";
    cFdGuard tResolver(silentResolverSocket());
    if (tResolver.get() < 0)
        GTEST_SKIP() << "cannot listen on " << kSilentResolver << ":53";
    TempDir tDir;
    writeFileBytes(tDir.file("resolv.conf"),
                   std::string("nameserver ") + kSilentResolver + "\noptions timeout:30 attempts:2\n");

    const auto tStart = std::chrono::steady_clock::now();
    ProcessResult r = fetchWith(tDir.file("resolv.conf"), "/etc/resolv.conf",
                                "http://updates.name-lookup-test.invalid:8080/up.tar.gz", tDir.path());
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    std::printf("fetch with a silent resolver ended after %.1f s\n", dSeconds);

    char aQuery[512];
    if (recv(tResolver.get(), aQuery, sizeof(aQuery), 0) <= 0)
        GTEST_SKIP() << "this machine's resolver did not ask the resolver named in resolv.conf:\n" << r.sErr;
    EXPECT_FALSE(r.bTimedOut);
    EXPECT_NE(r.iExitCode, 0);
    EXPECT_NE(r.sErr.find("No answer from the name resolver within 2 s"), std::string::npos) << r.sErr;
    EXPECT_NE(r.sErr.find("download failed"), std::string::npos) << r.sErr;
    // The resolver alone would wait 30 s a try; the fetch stops at its 2 s.
    EXPECT_LT(dSeconds, 20.0);
}

// The name has ::1 and 127.0.0.1; the server listens on one of them at a time. Whichever
// order the resolver gives, one of the two runs meets a refused address first and goes on to
// the next.
TEST(NameLookup, ANameOfBothFamiliesIsReachedOnTheAddressThatAnswers)
{
    if (!unshareWorks())
        GTEST_SKIP() << "needs root and a working unshare -m";
    if (!HttpTestServer::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 here";
    int iTriedNext = 0;
    for (const char* pchListen : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(pchListen);
        HttpTestServer tServer(HttpReply{httpResponse("200 OK", {}, "both families\n"), 0, 0, false, 0}, pchListen);
        ASSERT_TRUE(tServer.ok());
        TempDir tDir;
        writeFileBytes(tDir.file("hosts"), "127.0.0.1 localhost\n::1 dual.name-lookup-test\n"
                                           "127.0.0.1 dual.name-lookup-test\n");
        const ProcessResult r = fetchWith(tDir.file("hosts"), "/etc/hosts",
                                          "http://dual.name-lookup-test:" + std::to_string(tServer.port()) + "/f.txt",
                                          tDir.path());
        EXPECT_EQ(r.iExitCode, 0) << r.sErr;
        EXPECT_EQ(readFileBytes(tDir.file("f.txt")), "both families\n");
        const std::string sRefused = std::string(pchListen) == "::1" ? "127.0.0.1" : "::1";
        if (r.sErr.find("Cannot connect to " + sRefused + ", trying the next address") != std::string::npos)
            ++iTriedNext;
        EXPECT_EQ(tServer.requests().size(), 1u);
    }
    EXPECT_EQ(iTriedNext, 1) << "exactly one of the two runs met the refused address first";
}
