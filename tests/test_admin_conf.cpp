#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "confrw.h"
#include "process.h"
#include "runlock.h"
#include "tea.h"
#include "tempdir.h"

namespace {
class AdminConf : public ::testing::Test {
protected:
    ProcessResult admin(std::vector<std::string> vsArgs, const std::string& sStdin = "")
    {
        std::vector<std::string> vsAll = {ROVOZIZI_ADMIN_PATH, "conf", "-f", m_sConf, "-l", m_sLock};
        vsAll.insert(vsAll.end(), vsArgs.begin(), vsArgs.end());
        return runProcess(vsAll, sStdin);
    }
    TempDir m_tDir;
    std::string m_sConf = m_tDir.file("rovozizi.conf");
    std::string m_sLock = m_tDir.file("run.lock");
};

const char kPlain[] =
    "[demo]\n"
    "CheckUrl=http://127.0.0.1:8080/pages/check/updateini.aspx\n"
    "InstallVersion=1.0\n"
    "DefaultCDKey=KEY-1234\n"
    "InstallDir=/opt/demo\n"
    "Interval=60\n";
}  // namespace

TEST_F(AdminConf, EncryptShowGetSetRoundTrip)
{
    ProcessResult r = admin({"encrypt", "-"}, kPlain);
    ASSERT_EQ(r.iExitCode, 0) << r.sErr;
    struct stat st;
    ASSERT_EQ(stat(m_sConf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is the cipher's output, independent of the tool.
    std::string sText;
    ASSERT_EQ(readTeaConfFile(m_sConf.c_str(), &sText), 0);
    EXPECT_EQ(sText, kPlain);

    r = admin({"show"});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.sOut, kPlain);

    r = admin({"get", "demo", "InstallDir"});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.sOut, "/opt/demo\n");

    r = admin({"set", "demo", "InstallVersion", "1.1"});
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
    EXPECT_EQ(r.sErr, "");
    r = admin({"get", "demo", "InstallVersion"});
    EXPECT_EQ(r.sOut, "1.1\n");

    // Encrypting from a file over an existing configuration keeps its mode.
    ASSERT_EQ(chmod(m_sConf.c_str(), 0640), 0);
    writeFileBytes(m_tDir.file("plain.txt"), "[x]\nk=v\n");
    r = admin({"encrypt", m_tDir.file("plain.txt")});
    EXPECT_EQ(r.iExitCode, 0) << r.sErr;
    ASSERT_EQ(stat(m_sConf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(admin({"show"}).sOut, "[x]\nk=v\n");
}

TEST_F(AdminConf, ErrorsNameFileAndCause)
{
    // The file's bytes before the command ("" no file at all).
    struct { const char* pchName; std::string sFile; std::vector<std::string> vsArgs; int iExit; const char* pchErr; }
    aFileCases[] = {
        {"missing file", "", {"show"}, 1, "rovozizi.conf: does not exist"},
        {"usage: no subcommand", "", {}, 2, "conf needs a subcommand"},
        {"usage: unknown", "", {"frob"}, 2, "unknown conf subcommand: frob"},
        {"usage: get arity", "", {"get", "demo"}, 2, "conf get takes GROUP KEY"},
        {"over the size limit", std::string(128001, 'x'), {"show"}, 1, "128001 bytes, over the 128000"},
        // Bytes enciphered with another key do not decipher into text.
        {"another key", std::string("\x13\x57\x9b\xdf\x24\x68\xac\xe0\x11\x22\x33\x44\x55\x66\x77\x88", 16),
         {"show"}, 1, "does not decipher into text"},
    };
    for (const auto& c : aFileCases) {
        SCOPED_TRACE(c.pchName);
        if (c.sFile.empty())
            unlink(m_sConf.c_str());
        else
            writeFileBytes(m_sConf, c.sFile);
        ProcessResult r = admin(c.vsArgs);
        EXPECT_EQ(r.iExitCode, c.iExit);
        EXPECT_NE(r.sErr.find(c.pchErr), std::string::npos) << r.sErr;
    }

    // Lookups that find nothing and values a run would refuse, against kPlain: each fails.
    ASSERT_EQ(admin({"encrypt", "-"}, kPlain).iExitCode, 0);
    const std::string sBefore = readFileBytes(m_sConf);
    struct { const char* pchName; std::vector<std::string> vsArgs; const char* pchErr; } aValueCases[] = {
        {"get: no group", {"get", "nogroup", "InstallDir"}, "group [nogroup] not found"},
        {"get: no key", {"get", "demo", "Nokey"}, "key Nokey not found in group [demo]"},
        {"set: no key", {"set", "demo", "NewKey", "1"}, "no key NewKey in group [demo]"},
        {"set: unsafe version", {"set", "demo", "InstallVersion", "../x"}, nullptr},
        {"set: a header in the value", {"set", "demo", "Interval", "1\n[evil]"}, nullptr},
    };
    for (const auto& c : aValueCases) {
        SCOPED_TRACE(c.pchName);
        ProcessResult r = admin(c.vsArgs);
        EXPECT_EQ(r.iExitCode, 1);
        if (c.pchErr != nullptr) {
            EXPECT_NE(r.sErr.find(c.pchErr), std::string::npos) << r.sErr;
        }
    }
    // One message whole: the program's name, the key, the value and why.
    ProcessResult r = admin({"set", "demo", "InstallDir", ""});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_EQ(r.sErr, "rovozizi-admin: InstallDir \"\" is empty: an update run would refuse it\n");
    // A "]" that would close a "[" opening the key's line turns the line into a header.
    ASSERT_EQ(admin({"encrypt", "-"}, "[demo]\n[x Interval=1\n").iExitCode, 0);
    const std::string sBracket = readFileBytes(m_sConf);
    r = admin({"set", "demo", "Interval", "a]"});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sErr.find("would not read back as written"), std::string::npos) << r.sErr;
    EXPECT_EQ(readFileBytes(m_sConf), sBracket);
    ASSERT_EQ(admin({"encrypt", "-"}, kPlain).iExitCode, 0);
    EXPECT_EQ(readFileBytes(m_sConf), sBefore);

    r = admin({"encrypt", "-"}, std::string("a\0b", 3));
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sErr.find("NUL"), std::string::npos);
    EXPECT_EQ(readFileBytes(m_sConf), sBefore);
}

TEST_F(AdminConf, WritesWaitForNoRunButRefuseWhileLocked)
{
    ASSERT_EQ(admin({"encrypt", "-"}, kPlain).iExitCode, 0);
    const std::string sBefore = readFileBytes(m_sConf);
    cRunLock tRun;
    ASSERT_EQ(tRun.tryLock(m_sLock.c_str()), cRunLock::kLocked);
    ProcessResult r = admin({"set", "demo", "InstallVersion", "2.0"});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sErr.find("holds the lock"), std::string::npos) << r.sErr;
    r = admin({"encrypt", "-"}, "[x]\n");
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_EQ(readFileBytes(m_sConf), sBefore);
    // Reading needs no lock.
    EXPECT_EQ(admin({"show"}).iExitCode, 0);
}

TEST_F(AdminConf, CheckExplainsWhatTheRunReads)
{
    const std::string sTraps =
        "# [demo] is described below\n"
        "[demo]\n"
        "CheckUrl=http://127.0.0.1/x\n"
        "#InstallVersion=0.9\n"
        "InstallVersion=1.0\n"
        "DefaultCDKey=TOPSECRET\n"
        "InstallDir =/opt/demo\n"
        "MaxInterval=3\n"
        "Interval=60\n";
    // The header inside the comment makes the run's group start there and end at the real
    // header: the run finds no key at all.
    ASSERT_EQ(admin({"encrypt", "-"}, sTraps).iExitCode, 0);
    ProcessResult r = admin({"check", "demo"});
    EXPECT_EQ(r.iExitCode, 1) << r.sOut;
    EXPECT_NE(r.sOut.find("CheckUrl: the run fails: key not found in group [demo]"), std::string::npos);
    EXPECT_NE(r.sOut.find("cause: the first \"[demo]\" in the text stands inside a comment"), std::string::npos)
        << r.sOut;

    ASSERT_EQ(admin({"encrypt", "-"}, sTraps.substr(sTraps.find('\n') + 1)).iExitCode, 0);
    r = admin({"check", "demo"});
    EXPECT_EQ(r.iExitCode, 0) << r.sOut;
    for (const char* pchSaid : {"InstallVersion: the run reads \"0.9\"", "commented-out line",
                                "InstallDir: the run reads \"=/opt/demo\"",
                                "a blank stands between the key and \"=\"", "Interval: the run reads \"3\"",
                                "part of a longer key"})
        EXPECT_NE(r.sOut.find(pchSaid), std::string::npos) << pchSaid << " not in\n" << r.sOut;
    EXPECT_EQ(r.sOut.find("TOPSECRET"), std::string::npos);

    // A missing key and an unsafe version make the run fail.
    ASSERT_EQ(admin({"encrypt", "-"}, "[demo]\nCheckUrl=u\nInstallVersion=a/b\nInstallDir=/x\nInterval=1\n").iExitCode, 0);
    r = admin({"check", "demo"});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sOut.find("DefaultCDKey: the run fails: key not found"), std::string::npos) << r.sOut;
    EXPECT_NE(r.sOut.find("the run fails: the version contains '/'"), std::string::npos) << r.sOut;
    r = admin({"check", "other"});
    EXPECT_EQ(r.iExitCode, 1);
    EXPECT_NE(r.sOut.find("group [other] not found"), std::string::npos);
}
