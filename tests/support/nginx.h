// A real web server for interoperability tests: nginx serving a directory on a loopback port.
//
// The object starts nginx as a child of this process (in the foreground, one process, no
// master) with a configuration, pid file, error log, access log and temporary directories of
// its own in a fresh temporary directory, waits (at most 5 s) until the port accepts
// connections, and stops that child by its pid in its destructor (SIGTERM, then SIGKILL after
// 5 s). Only loopback addresses are accepted (127.0.0.0/8 and ::1). nginx is /usr/sbin/nginx unless the environment
// variable ROVOZIZI_NGINX names another binary.
#ifndef ROVOZIZI_TEST_NGINX_H
#define ROVOZIZI_TEST_NGINX_H

#include <string>
#include <sys/types.h>

#include "tempdir.h"

// A certificate and its key (PEM files) for a server that speaks only TLS.
struct NginxTls {
    std::string sCertFile;
    std::string sKeyFile;
};

class NginxServer {
public:
    // Serves the files below sRoot (an absolute path) at "/" on sBindAddr and a free port;
    // sServerExtra (nginx directives, such as location blocks) goes into the server block.
    // With pTls, the port speaks TLS (1.2 and 1.3) with that certificate, and url() is https.
    explicit NginxServer(const std::string& sRoot, const std::string& sBindAddr = "127.0.0.1",
                         const std::string& sServerExtra = "", const NginxTls* pTls = nullptr);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // True when the binary exists, so that a test can skip on a machine without it.
    static bool installed();

    bool ok() const { return m_pid > 0; }       // running and accepting connections
    int port() const { return m_iPort; }
    // "http://" (or "https://") + address (an IPv6 one in brackets) + ":" + port + sPath
    std::string url(const std::string& sPath) const;
    // The access log nginx writes, in its default "combined" format.
    std::string accessLog() const { return m_tDir.file("access.log"); }
    // The server's error log and console output so far, for failure messages.
    std::string diagnostics() const;

private:
    bool start(int iPort);
    void stop();

    TempDir m_tDir;
    std::string m_sRoot;
    std::string m_sAddr;
    std::string m_sServerExtra;
    NginxTls m_tTls;   // empty: plain HTTP
    int m_iPort = 0;
    pid_t m_pid = -1;
};

#endif
