// tinyproxy, a real forwarding proxy, for interoperability tests: a child of this process
// (-d: in the foreground; its log is its output, kept in a file of its own), listening on
// 127.0.0.1 and a free port, with Basic authentication, stopped by its pid in the destructor
// (SIGTERM, then SIGKILL after 5 s). tinyproxy is /usr/bin/tinyproxy unless the environment
// variable ROVOZIZI_TINYPROXY names another binary.
#ifndef ROVOZIZI_TEST_TINYPROXY_H
#define ROVOZIZI_TEST_TINYPROXY_H

#include <string>
#include <sys/types.h>

#include "tempdir.h"

class TinyProxy {
public:
    // iConnectPort: the one origin port CONNECT tunnels may reach (0: tinyproxy's default).
    TinyProxy(const std::string& sUser, const std::string& sPassword, int iConnectPort = 0);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    static const char* binary();
    bool ok() const { return m_pid > 0; }
    int port() const { return m_iPort; }
    std::string log() const { return readFileBytes(m_tDir.file("tinyproxy.log")); }

private:
    void start(int iPort, const std::string& sUser, const std::string& sPassword, int iConnectPort);

    TempDir m_tDir;
    pid_t m_pid = -1;
    int m_iPort = 0;
};

#endif
