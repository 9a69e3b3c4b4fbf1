// A scripted HTTP server on loopback for tests: it answers each connection with canned raw
// bytes and records what the client sent.
//
// The server listens on an ephemeral port of a loopback address (127.0.0.1 unless given; an
// IPv4 address in 127.0.0.0/8 or the IPv6 ::1) in a thread of its own, handles one connection at a time, and is stopped and joined by its
// destructor. For each connection it reads the request up to its blank line (at most 64 KiB,
// at most 5 s), records those bytes, sends the reply (whole, or in small pieces with a pause,
// optionally after a first part sent at once), then either closes at once or stalls: keeps
// the connection open, sending nothing, until the client closes or the server is destroyed
// (at most 30 s). Every wait is bounded; the destructor cuts a pause short.
#ifndef ROVOZIZI_TEST_HTTP_SERVER_H
#define ROVOZIZI_TEST_HTTP_SERVER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpReply {
    std::string sBytes;      // status line, header and body exactly as sent; may stop early
    size_t uPiece = 0;       // send in pieces of this many bytes (0: all at once)
    int iPieceDelayMs = 0;   // pause before each piece after the first
    bool bStall = false;     // after sBytes, keep the connection open without sending
    size_t uFirstPiece = 0;  // the first piece's size when not uPiece (a header sent at once
                             // before a dripping body)
    size_t uPiecedTo = 0;    // when not 0, only the bytes before this offset go in pieces; the
                             // rest follows at once after one more pause (a header sent in
                             // pieces before its body)
};

// "HTTP/1.1 " + sStatus + "\r\n", the header lines (each given without its CR LF), a
// "Content-Length" line with the body's size unless bContentLength is false, a blank line,
// then the body.
std::string httpResponse(const std::string& sStatus, const std::vector<std::string>& vsHeaders,
                         const std::string& sBody, bool bContentLength = true);

class HttpTestServer {
public:
    // Chooses the reply from the request bytes (called on the server's thread).
    using Handler = std::function<HttpReply(const std::string& sRequest)>;

    // The same reply for every connection.
    explicit HttpTestServer(const HttpReply& tReply, const std::string& sBindAddr = "127.0.0.1");
    explicit HttpTestServer(Handler fHandler, const std::string& sBindAddr = "127.0.0.1");
    // Connection i gets vtReplies[i], the connections after the last one the last reply; in
    // every reply the text "$PORT" stands for this server's port (for Location lines).
    explicit HttpTestServer(const std::vector<HttpReply>& vtReplies, const std::string& sBindAddr = "127.0.0.1");
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    bool ok() const { return m_iListenFd >= 0; }  // listening
    int port() const { return m_iPort; }
    // True when this machine lets a test listen on ::1.
    static bool ipv6LoopbackAvailable();
    // "http://" + address (an IPv6 one in brackets) + ":" + port + sPath
    std::string url(const std::string& sPath) const;
    // The request bytes received on each connection so far, in order. A request is recorded
    // before its reply is sent, so after the client has read a reply, its request is here.
    std::vector<std::string> requests() const;
    // The same, once at least uCount connections were recorded or iWaitMs have passed.
    std::vector<std::string> waitRequests(size_t uCount, int iWaitMs) const;

private:
    void serve();
    void handle(int iConnFd);
    bool stopping() const { return m_bStop.load(); }

    Handler m_fHandler;
    std::string m_sAddr;
    std::atomic<int> m_iListenFd{-1};
    std::atomic<int> m_iPort{0};
    std::atomic<size_t> m_uServed{0};
    int m_aWake[2] = {-1, -1};   // written by the destructor to wake the thread at once
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_vsRequests;
    std::thread m_thread;
};

#endif
