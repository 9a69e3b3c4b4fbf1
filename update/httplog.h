// How the HTTP client's modules write their lines: under the name of the call a caller made,
// whichever helper carries the step, so that the lines read as the download task's, the
// body's or the connection's; and what a line may show of a URL or of the server's text.
// For the client's own files only.
#ifndef ROVOZIZI_HTTPLOG_H
#define ROVOZIZI_HTTPLOG_H

#include <string>

#include "runlog.h"

#define TASKLOG(...) runLog(__FILE__, __LINE__, "downloadFile", __VA_ARGS__)
#define BODYLOG(...) runLog(__FILE__, __LINE__, "performDownload", __VA_ARGS__)
#define SOCKLOG(...) runLog(__FILE__, __LINE__, "openSocket", __VA_ARGS__)

// A URL, a part of one, or a local path as a line may show it.
inline std::string shown(const char* pchText)
{
    return maskSecret(maskLicenseKey(pchText ? pchText : ""));
}

// The same for a text the server sent (a Location, a field value).
inline std::string shownOutside(const std::string& sText)
{
    return outsideText(maskLicenseKey(sText));
}

#endif
