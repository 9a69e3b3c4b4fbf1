// A package download that spans runs: the package directory a run leaves behind with a partial
// up.tar.gz is continued by the next run when it was fetched for the same version pair, URL
// and digests, as a record beside the directory says; and the package's digests, computed
// while its bytes arrive, so that no run reads the package again to check it.
#ifndef ROVOZIZI_PACKAGECACHE_H
#define ROVOZIZI_PACKAGECACHE_H

#include <memory>
#include <string>

#include "cmd5.h"
#include "httpdown.h"
#include "sha2.h"

// The record's text: what a partial package was fetched for. The version pair is the
// directory's name, so the record holds the rest: the manifest's URL (not a redirect's target,
// which may carry a one-time token), MD5 and SHA-256 ("" when the manifest has none), and the
// signed size in decimal when there is one (a line of its own only then).
std::string resumeRecordText(const std::string& sUrl, const std::string& sMd5, const std::string& sSha256,
                             const std::string& sSize = "");

// The record of a package directory: "<directory>.resume", beside it, where the installation
// command (which enters the directory's oldest entry) never sees it.
std::string resumeRecordPath(const std::string& sPackageDir);

// Writes the record afresh (a link at its place is replaced, never followed). No flush to
// disk: a record lost or cut by a crash only makes the next run start the package afresh.
// false (errno set) when it cannot be written whole.
bool writeResumeRecord(const std::string& sPackageDir, const std::string& sRecordText);

// true when sPackageDir can be continued: its record holds exactly sRecordText, and the
// directory holds nothing but a regular file named pchPackageName (or nothing at all). Any
// other entry (an unpacked package, a link, a directory) makes it false. Never follows links.
bool canResume(const std::string& sPackageDir, const char* pchPackageName, const std::string& sRecordText);

// MD5 (upper-case hex, as cMD5 gives it) and, when asked for, SHA-256 (lower-case hex) of a
// local file as a download writes it: feedFile() gives the bytes already there, then the
// download appends.
//
// The digests are computed on a thread of their own, beside the receive, so that a machine
// with a second core receives and digests at once: append() copies the bytes into a queue
// and returns, waiting only while kDigestQueueBytes are already waiting (memory stays
// bounded). restart(), md5() and sha256() first wait until every byte given has been
// digested, so their results are exactly those of the bytes given, in order. The thread starts
// with the first append() and ends when the object is destroyed, wherever the download
// stopped; what the download wrote to the file is the file's, untouched by this object.
// One caller thread at a time.
constexpr size_t kDigestQueueBytes = 1 << 20;
class cPackageDigests : public cDownloadObserver {
public:
    // bSha256 false: sha256() gives "" and no SHA-256 is computed.
    explicit cPackageDigests(bool bSha256 = true);
    ~cPackageDigests() override;
    cPackageDigests(const cPackageDigests&) = delete;
    cPackageDigests& operator=(const cPackageDigests&) = delete;

    void restart() override;
    void append(const char* pchData, size_t uLen) override;
    // Feeds the file's current bytes. false (the digests then start afresh) when it exists
    // but cannot be read whole; a missing file feeds nothing and is true.
    bool feedFile(const std::string& sPath);
    // The digests of everything given; each may be called once per download.
    std::string md5();
    std::string sha256();

private:
    struct Worker;
    void waitIdle();
    std::unique_ptr<Worker> m_pWorker;
    cMD5 m_tMd5;
    cSha256 m_tSha256;
    bool m_bSha256;
};

#endif
