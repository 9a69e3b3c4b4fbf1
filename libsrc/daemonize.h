// Turning a process into a daemon, with information lines written through the product's
// global-settings record.
#ifndef ROVOZIZI_DAEMONIZE_H
#define ROVOZIZI_DAEMONIZE_H

#include <ctime>
#include <pthread.h>

// The product's global-settings record; the members below are the ones the daemonizer and
// its log writer use. Large (2 MB of line buffer): allocate it statically or on the heap.
class cGlobalVal {
public:
    cGlobalVal();
    cGlobalVal(const cGlobalVal&) = delete;
    cGlobalVal& operator=(const cGlobalVal&) = delete;
    ~cGlobalVal();

    static constexpr char kLogInfBit = 2;  // in c_LOG_Level: information lines on

    char c_LOG_Level = 0;                // bit mask
    char szLogFileName[256] = {0};       // the log file
    int fdLogFile = -1;                  // its descriptor while one line is written
    char szLogBuff[2001024];             // the composed line
    time_t CurTimeSec = 0;               // time of the line
    char szCurTimeStr[32] = {0};         // that time as "%F %T"
    pthread_mutex_t mutex_LOG;           // held while one line is composed and written
};

// Appends "%F %T [INF]  [file:%4d:function]" + the message to glob->szLogFileName when glob
// is not null and has kLogInfBit set; does nothing otherwise. The file is created 0600 and
// opened and closed for each line. A line that cannot be written in full (the file cannot
// be opened, the disk is full) ends the process with "writen error\n" and status 1.
void runLogInf(cGlobalVal* glob, const char* pchFile, int iLine, const char* pchFunction,
               const char* pchFormat, ...) __attribute__((format(printf, 5, 6)));

// Detaches from the terminal and the process group (two forks, setsid, SIGHUP ignored),
// moves to "/", sets the umask to 0, closes every inherited descriptor (up to the hard
// open-files limit, 1024 when unlimited or unknown) and points descriptors 0-2 at /dev/null.
// Returns only in the daemon; both intermediate processes end with status 0. Each step writes
// an information line through glob (may be null: no lines, the steps run all the same).
void daemonize(cGlobalVal* glob);

#endif
