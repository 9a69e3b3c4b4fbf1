// The run log: one line per event, appended to the log file of the current run settings.
//
// Line layout: "%F %T" local time, " [", source file base name, ":", line as "%4d", ":",
// function name, "]" and the message. The message format carries its own line ends; the
// log adds none. A line is formatted whole (at most 99999 bytes, longer lines are cut),
// then the file is opened (created 0600 before the umask), appended with one write, and
// closed. Nothing is reported: a line that cannot be written is lost and the caller goes on.
#ifndef ROVOZIZI_RUNLOG_H
#define ROVOZIZI_RUNLOG_H

void runLog(const char* pchFile, int iLine, const char* pchFunction, const char* pchFormat, ...)
    __attribute__((format(printf, 4, 5)));

// Writes one run-log line carrying the position of the statement that writes it.
#define RUNLOG(...) runLog(__FILE__, __LINE__, __func__, __VA_ARGS__)

#endif
