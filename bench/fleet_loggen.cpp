// Writes a synthetic nginx "combined" access log of a fleet to standard output, for
// bench/fleet_report.sh: every host makes one check request an hour, at its own second of the
// hour, so the lines come in time order and a second's time text repeats as it does in a
// real log. Host u moves from 1.0 to 2.0 at an hour of its own; about 1 % report a failed
// installation, 0.5 % a refused signature, 5 % no last run; one line in 50 is a package download.
// Only loopback addresses appear.
//
//   fleet_loggen HOSTS FIRST_HOUR END_HOUR     (hours counted from 2026-12-13 00:00 UTC)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {
std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    return x ^ (x >> 33);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: fleet_loggen HOSTS FIRST_HOUR END_HOUR\n");
        return 2;
    }
    const std::uint64_t ullHosts = strtoull(argv[1], nullptr, 10);
    const long lFirst = strtol(argv[2], nullptr, 10), lEnd = strtol(argv[3], nullptr, 10);
    const std::time_t tBase = 1797120000;  // 2026-12-13T00:00:00Z
    // Hosts in the order of their second within the hour.
    std::vector<std::uint32_t> vOrder(ullHosts);
    for (std::uint32_t u = 0; u < ullHosts; ++u)
        vOrder[u] = u;
    std::sort(vOrder.begin(), vOrder.end(), [](std::uint32_t a, std::uint32_t b) {
        return mix(a) % 3600 < mix(b) % 3600 || (mix(a) % 3600 == mix(b) % 3600 && a < b);
    });
    static char achOut[1 << 20];
    setvbuf(stdout, achOut, _IOFBF, sizeof(achOut));
    char szTime[32] = "";
    long lLastSecond = -1;
    for (long lHour = lFirst; lHour < lEnd; ++lHour) {
        for (std::uint32_t u : vOrder) {
            const std::uint64_t ullH = mix(u);
            const long lSecond = lHour * 3600 + static_cast<long>(ullH % 3600);
            if (lSecond != lLastSecond) {
                const std::time_t t = tBase + lSecond;
                struct tm tmUtc;
                gmtime_r(&t, &tmUtc);
                strftime(szTime, sizeof(szTime), "%d/%b/%Y:%H:%M:%S +0000", &tmUtc);
                lLastSecond = lSecond;
            }
            const long lUpgrade = static_cast<long>((ullH >> 12) % 30);  // the hour this host takes 2.0
            const std::uint64_t ullDraw = mix(ullH ^ static_cast<std::uint64_t>(lHour)) % 1000;
            const char* pchVersion = lHour > lUpgrade ? "2.0" : "1.0";
            char szReport[48];
            if (lHour == 0 || ullDraw < 50)
                szReport[0] = '\0';
            else if (ullDraw < 60 && lHour <= lUpgrade)
                snprintf(szReport, sizeof(szReport), "&lastoffer=2.0&laststatus=6");
            else if (ullDraw < 65 && lHour <= lUpgrade)
                snprintf(szReport, sizeof(szReport), "&lastoffer=&laststatus=8");
            else
                snprintf(szReport, sizeof(szReport), "&lastoffer=2.0&laststatus=0");
            printf("127.%u.%u.%u - - [%s] \"GET /pages/check/updateini.aspx?licensekey=BENCH-KEY-0001&orgkey="
                   "%016llX%016llX&version=%s&ip=127_0_0_1&osversion=Debian_GNU/Linux_12%s HTTP/1.1\" 200 %u \"-\" "
                   "\"rovozizi-update/1.0\"\n",
                   (u >> 16) & 0xFF, (u >> 8) & 0xFF, u & 0xFF, szTime, static_cast<unsigned long long>(mix(u + 1)),
                   static_cast<unsigned long long>(ullH), pchVersion, szReport, 180 + static_cast<unsigned>(ullH % 40));
            if (ullDraw % 50 == 7)
                printf("127.%u.%u.%u - - [%s] \"GET /pkg/2.0/up.tar.gz HTTP/1.1\" 200 1048576 \"-\" "
                       "\"rovozizi-update/1.0\"\n",
                       (u >> 16) & 0xFF, (u >> 8) & 0xFF, u & 0xFF, szTime);
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
