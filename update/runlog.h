// The run log: one line per event, appended to the log file of the current run settings.
//
// Line layout: "%F %T" local time, " [", source file base name, ":", line as "%4d", ":",
// function name, "]" and the message. The message format carries its own line ends; the
// log adds none. A line is formatted whole (at most 99999 bytes, longer lines are cut),
// then the file is opened (created 0600 before the umask), appended with one write, and
// closed. A line that cannot be written is lost and the caller goes on; after
// runLogBeginRun, the first such loss of a run is also said once on standard error.
#ifndef ROVOZIZI_RUNLOG_H
#define ROVOZIZI_RUNLOG_H

#include <string>

void runLog(const char* pchFile, int iLine, const char* pchFunction, const char* pchFormat, ...)
    __attribute__((format(printf, 4, 5)));

// Writes one run-log line carrying the position of the statement that writes it.
#define RUNLOG(...) runLog(__FILE__, __LINE__, __func__, __VA_ARGS__)

// Starts a run's account of the log: the first line of the run that cannot be written (the
// file cannot be opened, or the write fails) writes one line to standard error,
// "rovozizi-update: cannot write the log FILE: REASON; the run goes on without it".
// Without this call (tools that log on the side) losses stay silent.
void runLogBeginRun();

// ---- reading lines back ------------------------------------------------------------------

// Splits one log line (without its line end) at its head: *psTime gets the "YYYY-MM-DD hh:mm:ss"
// local time and *psMessage everything after the "]" that closes "[file:line:function]".
// false for a line that does not begin with such a head (a continuation of outside text, which
// starts with a TAB, or a cut line); the outputs are then unchanged.
bool splitRunLogLine(const std::string& sLine, std::string* psTime, std::string* psMessage);

// The seconds since the epoch of a line's time, read in the local time zone as the log writes
// it (mktime, the zone deciding whether daylight saving time holds). false for a text that is
// not "YYYY-MM-DD hh:mm:ss" with a month 1-12, a day 1-31, hours 0-23, minutes and seconds 0-59.
bool runLogTimeToEpoch(const std::string& sTime, long long* pllEpoch);

// ---- what a line may show ---------------------------------------------------------------

// The configuration text as the run logs it: on every line (lines end in LF, CR LF or a lone
// CR) that holds a "=", whatever follows the first "=" becomes "***", whether the line is an
// item, a comment or a group header; an empty value stays empty. Lines without "=" and the
// line ends stay as they are.
std::string maskConfValues(const std::string& sConf);

// The secret (the installation key) that maskSecret hides; "" hides nothing. Kept until
// replaced.
void setLogSecret(const std::string& sSecret);

// sText with the secret, when one is set, replaced by "***" wherever it stands in any spelling
// that percent-decodes to it: each of its bytes raw or as "%XX" in upper- or lower-case hex,
// mixed as a peer likes (the raw form, the check request's control bytes as "%XX", RFC 3986
// encoding, a redirect that encodes some bytes only). For every value substituted into a line
// that may carry the secret.
std::string maskSecret(const std::string& sText);

// Text from outside (an answer, server header lines, manifest fields, command output) as a
// line may show it: the secret masked, every control byte (below 0x20, and 0x7F) other
// than LF, TAB and a CR right before an LF written as "\xHH", and every LF followed by a
// TAB, so that no outside text can start a line that looks like one of the run's own.
std::string outsideText(const std::string& sText);

// A copy of sText with the run's secret masked (maskSecret) and then the value of every
// "licensekey=" parameter (any case; up to the next '&' or the end) replaced by "***".
// For every log line that carries a URL or a part of one.
std::string maskLicenseKey(const std::string& sText);

#endif
