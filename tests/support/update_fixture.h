// Whole update runs in tests: a scripted update host on loopback that offers version 1.1 of a
// package, and a run of its own (configuration, log, lock, banner, installation directory)
// below a temporary directory.
#ifndef ROVOZIZI_TEST_UPDATE_FIXTURE_H
#define ROVOZIZI_TEST_UPDATE_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.h"
#include "process.h"
#include "runsettings.h"
#include "tempdir.h"

// A package archive: one top-level directory "app" holding an executable up.sh, and, when
// sFiller is not empty, a file "app/filler" with those bytes (to give the archive a size).
std::string makePackage(const std::string& sUpSh, const std::string& sFiller = "");

// The messages of a run log, in order, without their time and position prefixes.
std::vector<std::string> logMessages(const std::string& sLogFile);

// The settings of a run whose files (configuration, log, banner, lock) lie below sBase and
// whose update host is 127.0.0.1:iPort, with a network time-out of 5 s.
RunSettings runSettingsBelow(const std::string& sBase, int iPort);

// One whole run of sGroup in this process, as the program makes it; the run settings are
// the defaults again after it. The exit status.
int runGroup(const RunSettings& tSettings, const std::string& sGroup);

// Makes sBase/pkg with an executable up.sh holding sUpSh and publishes it as version 2.0 into
// the site directory sBase/site (which must exist), its URLs below sBaseUrl, with the admin tool
// at sAdminPath. The tool's result.
ProcessResult publishUpSh(const std::string& sAdminPath, const std::string& sBase, const std::string& sUpSh,
                          const std::string& sBaseUrl);

// Writes tSettings' configuration, enciphered: group "p" at version 1.0 with the installation
// key sKey, installing below sBase/inst. 0, or writeTeaConfFile's failure.
int writeGroupConf(const RunSettings& tSettings, const std::string& sBase, const std::string& sKey);

// How a run chose its answer file name ("content.txt" + local time as YYYYMMDDhhmmss), read
// from its log: the stamps of its last message before it probed the names and of the name it
// took; empty when the log does not show them.
struct AnswerProbe {
    std::string sBefore;
    std::string sTaken;
};

class UpdateRunFixture : public ::testing::Test {
public:  // table rows prepare the fixture through a reference
    void SetUp() override { useBase(m_tDir.path()); }
    void TearDown() override;
    // Puts every file of a run below sBase, so that one test can make several fresh runs:
    // a configuration at version 1.0 (confText()) and a host offering 1.1 of a package whose
    // up.sh writes $LANGUAGE to the content directory's installed.txt.
    void useBase(const std::string& sBase);
    std::string file(const std::string& sName) const { return m_sBase + "/" + sName; }

    // The host offers sPackage as version 1.1, with its digest.
    void offerPackage(const std::string& sPackage);

    // The group "demo" with every key a run reads, installed version sVersion.
    std::string confText(const std::string& sVersion = "1.0") const;
    void writeConf(const std::string& sText);
    // The value of a key of the group "demo" in the stored configuration ("" when absent).
    std::string confValue(const char* pchKey) const;
    // One whole run in this process with m_tSettings; what it wrote to standard error is
    // kept in m_sStderr.
    int run(const char* pchGroup = "demo");

    std::string log() const;
    // The last message before the run's closing "run ended: ..." line (the last message at
    // all when there is no such line), and the closing line itself ("" when absent).
    std::string lastMessage() const;
    std::string closingLine() const;
    // Requests for the package received by the host so far.
    size_t packageRequests() const;
    // A run with the answer names of this second and the next two already there, each made
    // by fTake(path); their stamps in *pvsTaken. A run that came to its probe when only the
    // last of them was ahead might have met none, so it is made again on a fresh base, at
    // most three times in all; an assertion fails when every run came that late. Gives the
    // last run's status and how it probed.
    int runWithAnswerNamesTaken(const std::function<void(const std::string& sPath)>& fTake,
                                std::vector<std::string>* pvsTaken, AnswerProbe* pProbe);
    std::string contentDir() const { return file("inst/update"); }

    // The host's answer: m_sAnswer for the check request when set (else the enciphered
    // m_sManifestPlain), in pieces of m_uAnswerPiece bytes m_iAnswerPieceMs apart when
    // m_uAnswerPiece is set; for any path below /packages/, m_fPackageReply's reply when set, else
    // m_sPackage, sent in pieces of m_uPackagePiece bytes m_iPackagePieceMs apart when
    // m_uPackagePiece is set.
    HttpReply reply(const std::string& sRequest);

    TempDir m_tDir;
    std::string m_sBase;
    std::string m_sPackage, m_sManifestPlain, m_sAnswer;
    std::string m_sStderr;
    std::function<HttpReply(const std::string& sRequest)> m_fPackageReply;
    size_t m_uAnswerPiece = 0;
    int m_iAnswerPieceMs = 0;
    size_t m_uPackagePiece = 0;
    int m_iPackagePieceMs = 0;
    HttpTestServer m_tServer{[this](const std::string& s) { return reply(s); }};
    RunSettings m_tSettings;
};

#endif
