#include "execall.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// Keeps up to uRoom bytes of a stream in pchBuf and discards the rest until end of stream.
class OutputSink {
public:
    OutputSink(char* pchBuf, size_t uRoom) : m_pchBuf(pchBuf), m_uRoom(uRoom) {}
    void take(const char* pch, size_t uLen)
    {
        size_t uCopy = uLen < m_uRoom - m_uUsed ? uLen : m_uRoom - m_uUsed;
        if (uCopy > 0) {
            memcpy(m_pchBuf + m_uUsed, pch, uCopy);
            m_uUsed += uCopy;
        }
    }
private:
    char* m_pchBuf;
    size_t m_uRoom;
    size_t m_uUsed = 0;
};

size_t roomOf(char* pchBuf, int iLen)
{
    return (pchBuf != nullptr && iLen > 1) ? static_cast<size_t>(iLen - 1) : 0;
}

void clearBuffer(char* pchBuf, int iLen)
{
    if (pchBuf != nullptr && iLen > 0)
        memset(pchBuf, 0, static_cast<size_t>(iLen));
}
}  // namespace

int exeopen2(const char* pchCmd, char* pchResBuff, int iLenResBuff, bool bRead)
{
    clearBuffer(pchResBuff, iLenResBuff);
    if (pchCmd == nullptr || strlen(pchCmd) > static_cast<size_t>(kExeCmdMaxChars))
        return -1;
    char szTmp[512];
    snprintf(szTmp, sizeof(szTmp), "%s 2>&1", pchCmd);

    FILE* pPipe = popen(szTmp, "re");
    if (pPipe == nullptr)
        return 0;
    OutputSink tSink(pchResBuff, bRead ? roomOf(pchResBuff, iLenResBuff) : 0);
    char aChunk[8192];
    size_t uGot;
    while ((uGot = fread(aChunk, 1, sizeof(aChunk), pPipe)) > 0)
        tSink.take(aChunk, uGot);
    pclose(pPipe);
    return 0;
}

int exeopen(const char* Cmd, char* pchExeCallResBuff, bool bRead)
{
    return exeopen2(Cmd, pchExeCallResBuff, kExeOpenBufBytes, bRead);
}

int exeArgv(const std::vector<std::string>& vsArgv, char* pchResBuff, int iLenResBuff)
{
    clearBuffer(pchResBuff, iLenResBuff);
    if (vsArgv.empty())
        return -1;
    std::vector<char*> vArgv;
    for (const auto& s : vsArgv)
        vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);

    int aPipe[2];
    if (pipe2(aPipe, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_addopen(&tActions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&tActions, aPipe[1], 1);
    posix_spawn_file_actions_adddup2(&tActions, aPipe[1], 2);
    pid_t pid = -1;
    int iSpawn = posix_spawnp(&pid, vArgv[0], &tActions, nullptr, vArgv.data(), environ);
    posix_spawn_file_actions_destroy(&tActions);
    close(aPipe[1]);
    if (iSpawn != 0) {
        close(aPipe[0]);
        return -1;
    }

    OutputSink tSink(pchResBuff, roomOf(pchResBuff, iLenResBuff));
    char aChunk[8192];
    for (;;) {
        ssize_t r = read(aPipe[0], aChunk, sizeof(aChunk));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        tSink.take(aChunk, static_cast<size_t>(r));
    }
    close(aPipe[0]);

    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(iStatus))
        return WEXITSTATUS(iStatus);
    if (WIFSIGNALED(iStatus))
        return 128 + WTERMSIG(iStatus);
    return -1;
}
