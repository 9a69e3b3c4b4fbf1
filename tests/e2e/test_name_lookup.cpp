// Name lookups end at the network time-out: a resolver that never answers (a UDP socket on a
// loopback address that reads nothing, named in a resolv.conf bind-mounted in a private mount
// namespace) must not hold a download past it. Needs root and unshare(1); skipped otherwise.
#include <chrono>
#include <cstring>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "fdio.h"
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
    return runProcess({"/usr/bin/unshare", "-m", "/bin/true"}, "", {}, 10).iExitCode == 0;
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
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || !unshareWorks())
        GTEST_SKIP() << "needs root and a working unshare -m";
    cFdGuard tResolver(silentResolverSocket());
    if (tResolver.get() < 0)
        GTEST_SKIP() << "cannot listen on " << kSilentResolver << ":53";
    TempDir tDir;
    writeFileBytes(tDir.file("resolv.conf"),
                   std::string("nameserver ") + kSilentResolver + "\noptions timeout:30 attempts:2\n");

    const auto tStart = std::chrono::steady_clock::now();
    ProcessResult r = runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                  "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" fetch --timeout 2 \"$2\" \"$3\"",
                                  tDir.file("resolv.conf"), ROVOZIZI_ADMIN_PATH,
                                  "http://updates.name-lookup-test.invalid:8080/up.tar.gz", tDir.path()},
                                 "", {}, 120);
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
