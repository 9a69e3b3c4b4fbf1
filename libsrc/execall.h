// The command runner: runs a command to its end and keeps the beginning of what it printed,
// standard output and standard error together.
//
// Output beyond the caller's buffer (its size less one, for the NUL) is read and thrown
// away until the command ends, so a talkative command never dies of a broken pipe; every
// call returns only after the command has ended.
#ifndef ROVOZIZI_EXECALL_H
#define ROVOZIZI_EXECALL_H

#include <string>
#include <vector>

// Longest command line exeopen2 and exeopen accept, without their " 2>&1" suffix.
constexpr int kExeCmdMaxChars = 511 - 5;

// Runs pchCmd through the system shell as "pchCmd 2>&1". The buffer (iLenResBuff bytes) is
// zeroed first; with bRead it then receives the first iLenResBuff - 1 bytes of the output.
// Returns 0 once the command has ended, whatever its exit status. Returns -1 and runs
// nothing (buffer zeroed) when the command is longer than kExeCmdMaxChars: a cut command
// could act on another file than the one meant. Also -1 for a null command.
int exeopen2(const char* pchCmd, char* pchResBuff, int iLenResBuff, bool bRead);

// exeopen2 with a buffer of 100000 bytes.
constexpr int kExeOpenBufBytes = 100000;
int exeopen(const char* Cmd, char* pchExeCallResBuff, bool bRead);

// Runs vsArgv[0] (looked up in PATH) with the arguments vsArgv, no shell: no argument is
// ever parsed, split or expanded. Standard input is /dev/null; standard output and error go
// to one pipe, of which the first iLenResBuff - 1 bytes are kept in pchResBuff (zeroed
// first, NUL-terminated; may be null with iLenResBuff 0 to keep nothing).
// Returns the exit status (0..255), 128 + the signal number when a signal ended it, or -1
// when it could not be started.
int exeArgv(const std::vector<std::string>& vsArgv, char* pchResBuff, int iLenResBuff);

#endif
