#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
void setNonBlocking(int iFd)
{
    fcntl(iFd, F_SETFL, fcntl(iFd, F_GETFL) | O_NONBLOCK);
}
}  // namespace

ProcessResult runProcess(const std::vector<std::string>& vsArgs, const std::string& sStdin,
                         const std::vector<std::string>& vsEnv, int iTimeoutSec)
{
    ProcessResult tRes;
    int aIn[2], aOut[2], aErr[2];
    if (pipe2(aIn, O_CLOEXEC) || pipe2(aOut, O_CLOEXEC) || pipe2(aErr, O_CLOEXEC))
        return tRes;

    std::vector<std::string> vsEnvAll;
    for (char** pp = environ; *pp; ++pp) {
        std::string sEntry = *pp;
        std::string sName = sEntry.substr(0, sEntry.find('='));
        bool bReplaced = false;
        for (const auto& s : vsEnv)
            if (s.substr(0, s.find('=')) == sName)
                bReplaced = true;
        if (!bReplaced)
            vsEnvAll.push_back(sEntry);
    }
    vsEnvAll.insert(vsEnvAll.end(), vsEnv.begin(), vsEnv.end());
    std::vector<char*> vArgv, vEnvp;
    for (const auto& s : vsArgs)
        vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);
    for (const auto& s : vsEnvAll)
        vEnvp.push_back(const_cast<char*>(s.c_str()));
    vEnvp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return tRes;
    if (pid == 0) {
        dup2(aIn[0], 0);
        dup2(aOut[1], 1);
        dup2(aErr[1], 2);
        execve(vArgv[0], vArgv.data(), vEnvp.data());
        _exit(127);
    }
    close(aIn[0]);
    close(aOut[1]);
    close(aErr[1]);
    setNonBlocking(aIn[1]);
    setNonBlocking(aOut[0]);
    setNonBlocking(aErr[0]);

    size_t uInPos = 0;
    if (sStdin.empty()) {
        close(aIn[1]);
        aIn[1] = -1;
    }
    time_t tDeadline = time(nullptr) + iTimeoutSec;
    bool bOutOpen = true, bErrOpen = true;
    while (bOutOpen || bErrOpen) {
        if (time(nullptr) > tDeadline) {
            kill(pid, SIGKILL);
            tRes.bTimedOut = true;
            break;
        }
        struct pollfd aFds[3];
        int n = 0;
        int iOutIdx = -1, iErrIdx = -1, iInIdx = -1;
        if (bOutOpen) { aFds[n] = {aOut[0], POLLIN, 0}; iOutIdx = n++; }
        if (bErrOpen) { aFds[n] = {aErr[0], POLLIN, 0}; iErrIdx = n++; }
        if (aIn[1] >= 0) { aFds[n] = {aIn[1], POLLOUT, 0}; iInIdx = n++; }
        if (poll(aFds, n, 200) < 0 && errno != EINTR)
            break;
        char aBuf[65536];
        auto drain = [&](int iIdx, int iFd, std::string& sInto, bool& bOpen) {
            if (iIdx < 0 || !(aFds[iIdx].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t r = read(iFd, aBuf, sizeof(aBuf));
            if (r > 0)
                sInto.append(aBuf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                bOpen = false;
        };
        drain(iOutIdx, aOut[0], tRes.sOut, bOutOpen);
        drain(iErrIdx, aErr[0], tRes.sErr, bErrOpen);
        if (iInIdx >= 0 && (aFds[iInIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(aIn[1], sStdin.data() + uInPos, sStdin.size() - uInPos);
            if (w > 0)
                uInPos += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                uInPos = sStdin.size();
            if (uInPos >= sStdin.size()) {
                close(aIn[1]);
                aIn[1] = -1;
            }
        }
    }
    if (aIn[1] >= 0)
        close(aIn[1]);
    close(aOut[0]);
    close(aErr[0]);

    int iStatus = 0;
    bool bReaped = false;
    // Bounded: the pipes are closed or the child was killed, so it ends promptly.
    for (int i = 0; i < 100 && !bReaped; ++i) {
        if (waitpid(pid, &iStatus, WNOHANG) == pid) {
            bReaped = true;
            break;
        }
        if (i == 50)
            kill(pid, SIGKILL);
        usleep(100000);
    }
    if (!bReaped)
        return tRes;
    if (WIFEXITED(iStatus))
        tRes.iExitCode = WEXITSTATUS(iStatus);
    else if (WIFSIGNALED(iStatus))
        tRes.iSignal = WTERMSIG(iStatus);
    return tRes;
}
