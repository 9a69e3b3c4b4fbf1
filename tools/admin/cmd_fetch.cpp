// "fetch": one download exactly as the update run makes it, so that a publisher can check
// what a host serves (status, resume, completeness) and a benchmark can time the client.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin.h"
#include "decimal.h"
#include "httpdown.h"
#include "runlog.h"
#include "runsettings.h"

const char kAdminFetchUsage[] =
    "  rovozizi-admin fetch [--log FILE] [--timeout SEC] URL [DIR [NAME]]\n"
    "                                             download URL into DIR/NAME as the client does\n"
    "                                             (a partial file is resumed); the client's log\n"
    "                                             lines go to stderr, or to FILE\n";

namespace {
bool readSeconds(const char* pch, int* piSeconds)
{
    std::uint64_t ullSeconds = 0;
    if (strlen(pch) > 6 || !parseDecimal(pch, strlen(pch), 999999, &ullSeconds))
        return false;
    *piSeconds = static_cast<int>(ullSeconds);
    return true;
}
}  // namespace

int adminFetch(int argc, char** argv)
{
    RunSettings tSettings = currentRunSettings();
    tSettings.sLogFile = "/dev/stderr";
    const char* apchArgs[3] = {nullptr, nullptr, nullptr};
    int iArgs = 0;
    for (int i = 1; i < argc; ++i) {
        if (isHelpFlag(argv[i])) {
            fputs(kAdminFetchUsage, stdout);
            return kAdminOk;
        }
        bool bOption = strcmp(argv[i], "--log") == 0 || strcmp(argv[i], "--timeout") == 0;
        if (bOption && i + 1 >= argc)
            return adminUsageError(std::string(argv[i]) + " needs a value");
        if (strcmp(argv[i], "--log") == 0) {
            tSettings.sLogFile = argv[++i];
        } else if (strcmp(argv[i], "--timeout") == 0) {
            if (!readSeconds(argv[++i], &tSettings.iNetTimeout))
                return adminUsageError(std::string("not a number of seconds: ") + argv[i]);
        } else if (iArgs < 3) {
            apchArgs[iArgs++] = argv[i];
        } else {
            return adminUsageError("fetch takes URL [DIR [NAME]]");
        }
    }
    if (iArgs == 0)
        return adminUsageError("fetch needs a URL");
    setRunSettings(tSettings);
    if (downloadFile(apchArgs[0], apchArgs[2] ? apchArgs[2] : "", apchArgs[1]) != 0)
        return adminError("download failed: " + maskLicenseKey(apchArgs[0]));
    return kAdminOk;
}
