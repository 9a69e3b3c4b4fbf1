// One update run of one simulated host of bench/fleet.sh: its own configuration, log, lock,
// banner and hardware text, so that many hosts on one machine have distinct host keys.
//
//   fleet_host CONF LOG LOCK ISSUE HOST PORT HARDINFO GROUP
//
// HARDINFO stands for the interfaces' MAC texts (RunSettings::sHardInfoOverride); the real
// client never takes it from anywhere. Exits with the run's status.
#include <cstdio>
#include <string>

#include "runsettings.h"
#include "udpro.h"

int main(int argc, char** argv)
{
    RunSettings tSettings = defaultRunSettings();
    char chAfter = 0;
    if (argc != 9 || sscanf(argv[6], "%d%c", &tSettings.iUpdatePort, &chAfter) != 1 || tSettings.iUpdatePort < 1 ||
        tSettings.iUpdatePort > 65535 || argv[7][0] == '\0') {
        fputs("usage: fleet_host CONF LOG LOCK ISSUE HOST PORT HARDINFO GROUP\n", stderr);
        return 2;
    }
    tSettings.sConfFile = argv[1];
    tSettings.sLogFile = argv[2];
    tSettings.sLockFile = argv[3];
    tSettings.sIssueFile = argv[4];
    tSettings.sUpdateHost = argv[5];
    tSettings.sHardInfoOverride = argv[7];
    char* apchRunArgs[] = {argv[0], argv[8], nullptr};
    return runUpdate(2, apchRunArgs, tSettings);
}
