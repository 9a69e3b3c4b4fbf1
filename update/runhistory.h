// Runs read back from the run log: for each group, its last run (start, end, exit status,
// reason) and the end of its last installation. rovozizi-admin status reads the rotated log
// and then the current one through one cRunHistory, so a run may start in one and end in
// the other.
//
// Pairing. A run writes its start line before it tries the lock, and its closing line last.
// Real runs of a group never overlap (they hold the lock), so a closing line belongs to the
// newest start of its group still open; a start left open below a run that closed is a run
// that was killed. A lock-busy run starts while the real one runs and closes at once: its
// closing line also takes the newest open start, which is its own. Lock-busy runs are not
// runs of their own here: they did nothing. A start still open after the last line is the
// group's last run when no closed run came after it: killed, or still running.
#ifndef ROVOZIZI_RUNHISTORY_H
#define ROVOZIZI_RUNHISTORY_H

#include <map>
#include <string>
#include <vector>

struct RunRecord {
    std::string sStarted;  // "YYYY-MM-DD hh:mm:ss" local time; "" when no start line was found
    std::string sEnded;    // "" when the run has no closing line
    int iStatus = -1;      // the exit status; -1 when the run has no closing line
    std::string sReason;   // "" when the run has no closing line
    bool ended() const { return !sEnded.empty(); }
};

struct GroupRuns {
    RunRecord tLast;             // the group's last run other than a lock-busy one
    std::string sLastInstalled;  // closing time of the last run that installed; "" for none
};

class cRunHistory {
public:
    enum eRead : int {
        kRead = 0,
        kAbsent = 1,       // no such file: nothing to read
        kUnreadable = -1,  // the file is there but cannot be read (errno)
    };
    // Reads a log's lines after those read before. Lines without a log head (continuations of
    // outside text) and messages other than a run's first and closing ones are passed over.
    eRead readLog(const std::string& sPath);
    // One line, without its line end.
    void addLine(const std::string& sLine);

    // Every group named by a start or a closing line that had a run other than a lock-busy
    // one (a run without a group, "-", included), by name.
    std::map<std::string, GroupRuns> groups() const;

private:
    struct GroupState {
        std::vector<std::string> vsOpen;  // times of the starts not closed yet, oldest first
        bool bClosedRun = false;
        RunRecord tClosed;                // the last run that closed, not lock-busy
        std::string sLastInstalled;
    };
    void noteStart(const std::string& sGroup, const std::string& sTime);
    void noteEnd(const std::string& sTime, const std::string& sMessage);

    std::map<std::string, GroupState> m_mGroups;
};

#endif
