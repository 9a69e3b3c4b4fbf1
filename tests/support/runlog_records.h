// Reading a run log back in tests: each record is one runLog call, split into its fields.
#ifndef ROVOZIZI_TEST_RUNLOG_RECORDS_H
#define ROVOZIZI_TEST_RUNLOG_RECORDS_H

#include <string>
#include <vector>

struct RunLogRecord {
    std::string sTime;       // "YYYY-MM-DD HH:MM:SS", local time
    std::string sFile;       // source file base name
    std::string sFunction;   // function name
    std::string sMessage;    // everything after "]" up to the next record, line ends included
};

// The records of the log file, in order; an absent file has none. Fails the current test
// (ADD_FAILURE) when the log does not begin with a record or a line field is not "%4d".
// A record ends where the next "YYYY-MM-DD HH:MM:SS [file:line:function]" begins, since some
// messages have no line end of their own.
std::vector<RunLogRecord> readRunLog(const std::string& sLogFile);

#endif
