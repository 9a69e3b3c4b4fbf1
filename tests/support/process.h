// Runs a program in a child process (no shell) with a bounded wait, for tests of whole
// executables.
#ifndef ROVOZIZI_TEST_PROCESS_H
#define ROVOZIZI_TEST_PROCESS_H

#include <string>
#include <vector>

struct ProcessResult {
    int iExitCode = -1;     // exit status, or -1 when the child did not exit normally
    int iSignal = 0;        // the signal that ended it, or 0
    bool bTimedOut = false; // killed after the time limit
    std::string sOut;       // standard output
    std::string sErr;       // standard error
};

// vsArgs[0] is the program path. sStdin is written to the child's standard input.
// vsEnv holds extra "NAME=value" entries added to (or replacing in) the inherited environment.
ProcessResult runProcess(const std::vector<std::string>& vsArgs, const std::string& sStdin = "",
                         const std::vector<std::string>& vsEnv = {}, int iTimeoutSec = 60);

#endif
