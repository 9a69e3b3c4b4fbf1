// The files a run keeps per group in its content directory (InstallDir + "/update"): the
// signing time of the last installed signed manifest (GROUP.signed) and how the last run
// ended (GROUP.last). The update run writes them; rovozizi-admin status reads them.
#ifndef ROVOZIZI_GROUPRECORDS_H
#define ROVOZIZI_GROUPRECORDS_H

#include <string>

// InstallDir + "/update", with no second "/" when InstallDir ends in one. sInstallDir must
// not be empty.
std::string contentDirPath(const std::string& sInstallDir);

// sContentDir + "/" + the escaped group + pchSuffix (".signed", ".last"). The group's bytes
// other than letters, digits, "-", "_" and "." are written as %XX (upper case), and so is a
// leading ".", so any group name (one holding "/", or "..") stays one file in the directory.
std::string groupRecordPath(const std::string& sContentDir, const std::string& sGroup, const char* pchSuffix);

extern const char kLastRecordSuffix[];    // ".last"
extern const char kSignedRecordSuffix[];  // ".signed"

// How a group's last run ended: the version it was offered ("" when none was offered, or when
// the offer was not trusted) and its exit status (0 to 255).
struct LastOutcome {
    std::string sOffer;
    int iStatus = 0;
};

// The record's text: "lastoffer=" OFFER LF "laststatus=" N LF.
std::string lastOutcomeText(const LastOutcome& tLast);

// Parses a record's text. false for anything but the exact form above (an offer holding a
// control byte, a status that is not 1 to 3 digits of 0 to 255, more or fewer lines).
bool parseLastOutcome(const std::string& sText, LastOutcome* ptLast);

// Writes the record with replaceFile (a crash leaves the old one or the new one), mode 0644.
// true when written; errno says why not.
bool writeLastOutcome(const std::string& sPath, const LastOutcome& tLast);

enum eLastRead : int {
    kLastFound = 0,
    kLastAbsent = 1,      // no file: the group has not run yet
    kLastUnreadable = -1, // a file that cannot be read (errno) or is not a record (EINVAL)
};
// Reads a record; files over 4 KiB are not records. A link is not followed.
eLastRead readLastOutcome(const std::string& sPath, LastOutcome* ptLast);

// The check request's report of the previous run: "&lastoffer=V&laststatus=N", V escaped as
// the request's other values are (escapeQueryValue). "" when bFound is false.
std::string lastOutcomeQuery(bool bFound, const LastOutcome& tLast);

#endif
