/*
 * Tests the error-checking wrappers from conn.h. When a wrapper fails it is expected to print its
 * own message and end the process with status 1, which the death tests check through one small
 * function per wrapper. On success, results pass through unchanged. Writen must keep going after a
 * partial write and after a signal interrupts it. The listen backlog may come from the LISTENQ
 * environment variable, which is read back with ss.
 */
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "conn.h"
#include "process.h"

namespace {
// Each wrapper, made to fail, ends the process with its own message and status 1.
void failWrite() { int aPipe[2]; ASSERT_EQ(pipe(aPipe), 0); close(aPipe[0]); signal(SIGPIPE, SIG_IGN); char c = 0; Write(aPipe[1], &c, 1); }
// -1 is never an open descriptor, so each call on it fails at once.
void failWriten() { char c = 0; Writen(-1, &c, 1); }
void failRead() { char c; Read(-1, &c, 1); }
void failClose() { Close(-1); }
void failConnect() { struct sockaddr_in sa{}; sa.sin_family = AF_INET; Connect(-1, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)); }
// A fresh socket that never listened cannot accept.
void failAccept() { int s = Socket(AF_INET, SOCK_STREAM, 0); Accept(s, nullptr, nullptr); }
void failListen() { Listen(-1, 5); }
void failBind() { struct sockaddr_in sa{}; Bind(-1, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)); }
void failSocket() { Socket(-1, SOCK_STREAM, 0); }
// inet_pton returns 0 for malformed text such as the octet 300, and -1 for an unknown family; the
// next case shows both end the process with the same message.
void failPtonText() { struct in_addr a; Inet_pton(AF_INET, "300.1.2.3", &a); }
void failPtonFamily() { struct in_addr a; Inet_pton(12345, "1.2.3.4", &a); }
// A null buffer has its own message, with no newline.
void failNtopNull() { struct in_addr a{}; Inet_ntop(AF_INET, &a, nullptr, 16); }
void failNtopShort() { struct in_addr a{}; char sz[4]; Inet_ntop(AF_INET, &a, sz, sizeof(sz)); }
// The '%' must come out exactly as written, and no newline is added.
void failErrSys() { err_sys("as given, 100%"); }
}  // namespace

TEST(ConnDeathTest, MessagesAndStatus)
{
    // The threadsafe style runs each death statement in a freshly started copy of the test binary
    // rather than in a plain fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(failWrite(), ::testing::ExitedWithCode(1), "^write error\n$");
    EXPECT_EXIT(failWriten(), ::testing::ExitedWithCode(1), "^writen error\n$");
    EXPECT_EXIT(failRead(), ::testing::ExitedWithCode(1), "^read error\n$");
    EXPECT_EXIT(failClose(), ::testing::ExitedWithCode(1), "^close error\n$");
    EXPECT_EXIT(failConnect(), ::testing::ExitedWithCode(1), "^connect error\n$");
    EXPECT_EXIT(failAccept(), ::testing::ExitedWithCode(1), "^accept error\n$");
    EXPECT_EXIT(failListen(), ::testing::ExitedWithCode(1), "^listen error\n$");
    EXPECT_EXIT(failBind(), ::testing::ExitedWithCode(1), "^bind error\n$");
    EXPECT_EXIT(failSocket(), ::testing::ExitedWithCode(1), "^socket error\n$");
    EXPECT_EXIT(failPtonText(), ::testing::ExitedWithCode(1), "^inet_pton error \n$");
    EXPECT_EXIT(failPtonFamily(), ::testing::ExitedWithCode(1), "^inet_pton error \n$");
    EXPECT_EXIT(failNtopNull(), ::testing::ExitedWithCode(1), "^NULL 3rd argument to inet_ntop$");
    EXPECT_EXIT(failNtopShort(), ::testing::ExitedWithCode(1), "^inet_ntop error\n$");
    EXPECT_EXIT(failErrSys(), ::testing::ExitedWithCode(1), "^as given, 100%$");
}

TEST(Conn, SuccessPassesResultsThrough)
{
    struct in_addr tAddr;
    Inet_pton(AF_INET, "127.0.0.1", &tAddr);
    char sz[INET_ADDRSTRLEN];
    EXPECT_STREQ(Inet_ntop(AF_INET, &tAddr, sz, sizeof(sz)), "127.0.0.1");
    int aPipe[2];
    ASSERT_EQ(pipe(aPipe), 0);
    char aOut[] = "hello";
    Write(aPipe[1], aOut, 5);
    char aIn[8] = {0};
    EXPECT_EQ(Read(aPipe[0], aIn, sizeof(aIn)), 5);
    EXPECT_STREQ(aIn, "hello");
    Close(aPipe[1]);
    // Once the write end is closed, Read returns 0 at end of file and does not end the process.
    EXPECT_EQ(Read(aPipe[0], aIn, sizeof(aIn)), 0);
    Close(aPipe[0]);
    struct timeval tv = {0, 1000};
    EXPECT_EQ(Select(0, nullptr, nullptr, nullptr, &tv), 0);
    // Select hands back -1 for a bad descriptor count instead of ending the process.
    EXPECT_EQ(Select(-1, nullptr, nullptr, nullptr, &tv), -1);  // passed through, not fatal
}

// A pipe that has room for 60 bytes only: Write fails on the partial write, Writen goes on.
TEST(ConnDeathTest, PartialWrites)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pipe is sized to at least 4096 bytes, since the kernel may round up, and is then filled
    // to 60 bytes short of its real size.
    auto fillPipe = [](int* aPipe) {
        ASSERT_EQ(pipe(aPipe), 0);
        int iSize = fcntl(aPipe[1], F_SETPIPE_SZ, 4096);
        ASSERT_GE(iSize, 4096);
        std::string sFill(static_cast<size_t>(iSize) - 60, 'f');
        ASSERT_EQ(write(aPipe[1], sFill.data(), sFill.size()), static_cast<ssize_t>(sFill.size()));
    };
    // The pipe is non-blocking, so the 100-byte write cannot wait for room; Write sees it fall
    // short and ends the process, and reaching _exit(0) would show it did not.
    EXPECT_EXIT(
        {
            int aPipe[2];
            fillPipe(aPipe);
            fcntl(aPipe[1], F_SETFL, O_NONBLOCK);
            char aData[100] = {0};
            Write(aPipe[1], aData, sizeof(aData));
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "^write error\n$");

    int aPipe[2];
    fillPipe(aPipe);
    std::string sData(100000, '\0');
    for (size_t i = 0; i < sData.size(); ++i)
        sData[i] = static_cast<char>('a' + i % 26);
    std::string sGot;
    // The reader drains until end of file or until the fill and the data have arrived; sGot is
    // read only after join.
    std::thread tReader([&] {
        char aBuf[1000];
        // Bounded: at most the fill plus the data.
        while (sGot.size() < sData.size() + 4036) {
            ssize_t r = read(aPipe[0], aBuf, sizeof(aBuf));
            if (r <= 0)
                break;
            sGot.append(aBuf, static_cast<size_t>(r));
        }
    });
    // Writen blocks on the full pipe and resumes as the reader drains, until all 100000 bytes are
    // written.
    Writen(aPipe[1], &sData[0], sData.size());
    // Closing the write end gives the reader its end of file.
    close(aPipe[1]);
    tReader.join();
    close(aPipe[0]);
    ASSERT_GE(sGot.size(), sData.size());
    // The fill arrives first, so only the tail is compared with the data.
    EXPECT_EQ(sGot.substr(sGot.size() - sData.size()), sData);
}

namespace {
// An empty handler makes SIGALRM interrupt the blocked write instead of ending the process.
void onAlarm(int) {}
}  // namespace

// A write interrupted by a signal before it wrote anything is taken up again.
TEST(Conn, WritenGoesOnAfterInterruption)
{
    int aPipe[2];
    ASSERT_EQ(pipe(aPipe), 0);
    int iSize = fcntl(aPipe[1], F_SETPIPE_SZ, 4096);
    std::string sFill(static_cast<size_t>(iSize), 'f');
    // The pipe is now full, so the coming write blocks.
    ASSERT_EQ(write(aPipe[1], sFill.data(), sFill.size()), iSize);  // now full

    struct sigaction tAction {}, tOld {};
    tAction.sa_handler = onAlarm;
    sigemptyset(&tAction.sa_mask);
    tAction.sa_flags = 0;  // no SA_RESTART: the blocked write fails with EINTR
    ASSERT_EQ(sigaction(SIGALRM, &tAction, &tOld), 0);
    // The reader waits for bDrain, so when the alarm fires at 30 ms the write is still blocked and
    // fails with EINTR having written nothing; at 100 ms the pipe drains and writen can finish.
    std::atomic<bool> bDrain{false};
    std::thread tReader([&] {
        while (!bDrain.load())
            usleep(10000);
        char aBuf[8192];
        ssize_t iTotal = 0;
        // Reads the fill and the 10 bytes, or stops at end of file once the write end is closed.
        while (iTotal < iSize + 10) {
            ssize_t r = read(aPipe[0], aBuf, sizeof(aBuf));
            if (r <= 0)
                break;
            iTotal += r;
        }
    });
    std::thread tTimer([&] {
        usleep(100000);
        bDrain.store(true);
    });
    struct itimerval tTimerVal {};
    // A single shot after 30 ms, because it_interval stays zero.
    tTimerVal.it_value.tv_usec = 30000;
    setitimer(ITIMER_REAL, &tTimerVal, nullptr);
    char aData[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // writen must return the full count after taking the write up again.
    EXPECT_EQ(writen(aPipe[1], aData, sizeof(aData)), 10);
    tTimer.join();
    close(aPipe[1]);
    tReader.join();
    close(aPipe[0]);
    // Puts back the SIGALRM action that was in place before the test.
    sigaction(SIGALRM, &tOld, nullptr);
}

TEST(Conn, ListenBacklogFromEnvironment)
{
    // ss lives in /usr/bin or in /bin, depending on the system.
    const char* pchSs = access("/usr/bin/ss", X_OK) == 0 ? "/usr/bin/ss" : "/bin/ss";
    if (access(pchSs, X_OK) != 0)
        GTEST_SKIP() << "ss is not installed";
    // LISTENQ "5" overrides the argument 7, "none" gives 0, and with the variable unset the
    // argument 7 is used.
    struct { const char* pchEnv; int iBacklog; } aCases[] = {{"5", 5}, {"none", 0}, {nullptr, 7}};
    for (const auto& c : aCases) {
        if (c.pchEnv)
            setenv("LISTENQ", c.pchEnv, 1);
        else
            unsetenv("LISTENQ");
        int iSock = Socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Bind(iSock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        Listen(iSock, 7);
        socklen_t uLen = sizeof(sa);
        getsockname(iSock, reinterpret_cast<sockaddr*>(&sa), &uLen);
        std::string sPort = std::to_string(ntohs(sa.sin_port));
        // ss shows a listening socket's backlog in its Send-Q column.
        ProcessResult r = runProcess({pchSs, "-Hltn", "sport = :" + sPort});
        Close(iSock);
        ASSERT_EQ(r.iExitCode, 0) << r.sErr;
        char szState[32];
        int iRecvQ = -1, iSendQ = -1;
        // The first three fields are the state, Recv-Q and Send-Q.
        ASSERT_EQ(sscanf(r.sOut.c_str(), "%31s %d %d", szState, &iRecvQ, &iSendQ), 3) << r.sOut;
        EXPECT_EQ(iSendQ, c.iBacklog) << (c.pchEnv ? c.pchEnv : "(unset)");
    }
    // Leaves no LISTENQ behind for later tests.
    unsetenv("LISTENQ");
}
