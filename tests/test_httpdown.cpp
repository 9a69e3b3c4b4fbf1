#include <algorithm>
#include <chrono>
#include <cstring>
#include <ftw.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "envguard.h"
#include "http_server.h"
#include "runlog_records.h"
#include "httpdown.h"
#include "runlog.h"
#include "runsettings.h"
#include "tempdir.h"

namespace {

// ---- helpers --------------------------------------------------------------------------------

// Bytes 0..255 in a pattern that repeats only every 251 bytes, so a shifted copy never matches.
std::string pattern(size_t uSize, unsigned int uSeed = 0)
{
    std::string s(uSize, '\0');
    for (size_t i = 0; i < uSize; ++i)
        s[i] = static_cast<char>((i % 251) * 7 + uSeed);
    return s;
}

const char kUserAgent[] = "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Ubuntu )\r\n";

// The request for sPath; $PORT stands for the server's port, which the Host line carries.
std::string request(const std::string& sPath, long long llRange = 0, const std::string& sHost = "127.0.0.1:$PORT")
{
    std::string s = "GET " + sPath + " HTTP/1.1\r\n";
    if (llRange > 0)
        s += "Range: bytes=" + std::to_string(llRange) + "-\r\n";
    return s + "Host: " + sHost + "\r\nAccept:*/*\r\n" + kUserAgent + "Connection:Keep-Alive\r\n\r\n";
}

// The run log as "function]message" records; every line must come from this module.
std::vector<std::string> logRecords(const std::string& sLogFile)
{
    std::vector<std::string> vsOut;
    for (const RunLogRecord& r : readRunLog(sLogFile)) {
        EXPECT_EQ(r.sFile, "httpdown.cpp");
        vsOut.push_back(r.sFunction + "]" + r.sMessage);
    }
    return vsOut;
}

// What every task logs before it connects.
std::vector<std::string> taskHead(const std::string& sUrl, const std::string& sDir,
                                  const std::string& sName, const std::string& sHostPort,
                                  const std::string& sObject, const std::string& sOriName)
{
    return {
        "downloadFile]" + std::string(66, '+') + "\n",
        "downloadFile]+++Task Description...\n",
        "downloadFile]Download:          " + sUrl + "\n\n",
        "downloadFile]Local Location:    " + sDir + "\n\n",
        "downloadFile]Local Name:        " + sName + "\n\n",
        "downloadFile]\nAnalyse the url...\n",
        "downloadFile]Host:   " + sHostPort + "\n\n",
        "downloadFile]Object: " + sObject + "\n\n",
        "downloadFile]OriFileName:   " + sOriName + "\n\n",
    };
}

const std::vector<std::string> kConnect = {
    "downloadFile]\nBegin download...\n",
    "downloadFile][Log]: openSocket connection.\n",
    "openSocket]succ get the protocol and create the socket\n",
    "openSocket]start to connect\n",
    "downloadFile][Log]: Generate http request header.\n",
    "genHttpHeader]pFileFullPath=$FULL\n\n",
};
const std::vector<std::string> kExchange = {
    "downloadFile][Log]: Send request.\n",
    "downloadFile][Log]: Get response header.\n",
    "downloadFile][Log]: Check server state.\n",
};
const std::vector<std::string> kReceive = {
    "performDownload]pFileFullPath=$FULL\n\n",
    "performDownload][Log]: Receiving data...\n",
};
const char kEndReceive[] = "performDownload]\n[Log]: End receive data.\n";
const char kEndTask[] = "downloadFile]End Task.\n\n";
const char kTimeout[] = "readData]Time-out after 1 s when try to receive data\n";
const std::vector<std::string> kServerError = {
    "downloadFile][Log]: state = 0\n\n", "downloadFile][Log]: Server error.\n", kEndTask};
const std::vector<std::string> kRemoved = {
    "downloadFile]request error!\n", "downloadFile]remove the exist file, then download it again!\n"};

std::string state(int iState)
{
    return "downloadFile][Log]: state = " + std::to_string(iState) + "\n\n";
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> l)
{
    std::vector<std::string> v;
    for (const auto& part : l)
        v.insert(v.end(), part.begin(), part.end());
    return v;
}

// A 2xx answer received in full: the lines from the state line to the end.
std::vector<std::string> bodyTail(int iState, std::vector<std::string> vsInside = {},
                                  std::vector<std::string> vsBeforeReceive = {})
{
    return join({{state(iState), "downloadFile]RESPONSE:\n$HEADER\n\n"}, vsBeforeReceive, kReceive,
                 vsInside, {kEndReceive, kEndTask}});
}

// A TCP socket bound to 127.0.0.1 on an ephemeral port (*piPort), or -1.
int boundLoopbackSocket(int* piPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(tAddr);
    if (iFd < 0 || bind(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0 ||
        getsockname(iFd, reinterpret_cast<struct sockaddr*>(&tAddr), &uLen) != 0) {
        if (iFd >= 0)
            close(iFd);
        return -1;
    }
    *piPort = ntohs(tAddr.sin_port);
    return iFd;
}

void replaceAll(std::string& s, const std::string& sFrom, const std::string& sTo)
{
    for (size_t u = s.find(sFrom); u != std::string::npos; u = s.find(sFrom, u + sTo.size()))
        s.replace(u, sFrom.size(), sTo);
}

// A server header as its line shows it: a TAB behind every LF, a CR not followed by an LF as
// \x0D (headers without other control bytes).
std::string tabbed(const std::string& sIn)
{
    std::string s;
    for (size_t u = 0; u < sIn.size(); ++u) {
        if (sIn[u] == '\r' && (u + 1 >= sIn.size() || sIn[u + 1] != '\n'))
            s += "\\x0D";
        else
            s += sIn[u];
        if (sIn[u] == '\n')
            s += '\t';
    }
    return s;
}

// The length of the header at the start of sBytes (through the empty line that ends it, CR LF
// or bare LF line ends), or npos.
size_t headerLength(const std::string& sBytes)
{
    for (size_t u = sBytes.find('\n'); u != std::string::npos; u = sBytes.find('\n', u + 1)) {
        if (u + 1 < sBytes.size() && sBytes[u + 1] == '\n')
            return u + 2;
        if (u + 2 < sBytes.size() && sBytes[u + 1] == '\r' && sBytes[u + 2] == '\n')
            return u + 3;
    }
    return std::string::npos;
}

// The header the client acts on: the first one of sBytes that is not an interim 1xx answer.
std::string finalHeader(const std::string& sBytes, size_t* puBodyStart)
{
    size_t uStart = 0;
    for (;;) {
        size_t uLen = headerLength(sBytes.substr(uStart));
        if (uLen == std::string::npos) {
            *puBodyStart = sBytes.size();
            return sBytes.substr(uStart);
        }
        const std::string sHeader = sBytes.substr(uStart, uLen);
        if (sHeader.compare(0, 10, "HTTP/1.1 1") != 0 || sHeader.compare(0, 12, "HTTP/1.1 101") == 0) {
            *puBodyStart = uStart + uLen;
            return sHeader;
        }
        uStart += uLen;
    }
}

double secondsSince(std::chrono::steady_clock::time_point tStart)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

// Every entry under a directory (links not followed): relative path -> type and content.
std::map<std::string, std::string> g_mapTree;
size_t g_uTreeRoot = 0;
int addTreeEntry(const char* pchPath, const struct stat* pSt, int, struct FTW*)
{
    std::string sWhat;
    if (S_ISREG(pSt->st_mode)) {
        sWhat = "file:" + readFileBytes(pchPath);
    } else if (S_ISLNK(pSt->st_mode)) {
        char szTarget[4096];
        ssize_t iLen = readlink(pchPath, szTarget, sizeof(szTarget));
        sWhat = "link:" + std::string(szTarget, iLen > 0 ? static_cast<size_t>(iLen) : 0);
    } else {
        sWhat = "mode:" + std::to_string(pSt->st_mode);
    }
    g_mapTree[std::string(pchPath).substr(g_uTreeRoot)] = sWhat;
    return 0;
}
std::map<std::string, std::string> tree(const std::string& sRoot)
{
    g_mapTree.clear();
    g_uTreeRoot = sRoot.size();
    EXPECT_EQ(nftw(sRoot.c_str(), addTreeEntry, 16, FTW_PHYS), 0);
    return g_mapTree;
}

class HttpDown : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunSettings tSettings = defaultRunSettings();
        tSettings.sLogFile = m_tDir.file("run.log");
        tSettings.iNetTimeout = 1;
        // The shipped rate, whatever this build was configured with.
        tSettings.iMinRate = 1000;
        setRunSettings(tSettings);
    }
    void TearDown() override { setRunSettings(defaultRunSettings()); }
    void setLimit(unsigned long long ullLimit)
    {
        RunSettings tSettings = currentRunSettings();
        tSettings.ullMaxDownload = ullLimit;
        setRunSettings(tSettings);
    }
    void setTimes(int iNetTimeout, int iMinRate)
    {
        RunSettings tSettings = currentRunSettings();
        tSettings.iNetTimeout = iNetTimeout;
        tSettings.iMinRate = iMinRate;
        setRunSettings(tSettings);
    }
    std::vector<std::string> log() const { return logRecords(m_tDir.file("run.log")); }

    TempDir m_tDir;
};

// ---- URL parsing ----------------------------------------------------------------------------

TEST(HttpUrl, Table)
{
    struct Row {
        const char* pchUrl;
        int iHostResult;
        const char* pchHost;
        int iPort;
        const char* pchPath;
        const char* pchFile;
    };
    const Row aRows[] = {
        {"http://host/dir/up.tar.gz", 0, "host", 80, "/dir/up.tar.gz", "up.tar.gz"},
        {"http://host", 0, "host", 80, "/", ""},
        {"http://host/", 0, "host", 80, "/", ""},
        {"http://host:8080/x", 0, "host", 8080, "/x", "x"},
        {"host:8080/x", 0, "host", 8080, "/x", "x"},
        {"host", 0, "host", 80, "/", ""},
        {"host:", 0, "host", 80, "/", ""},
        {"http://host/get?a=1&b=2", 0, "host", 80, "/get?a=1&b=2", "get?a=1&b=2"},
        {"http://host/q?u=a/b", 0, "host", 80, "/q?u=a/b", "b"},
        {"http:///x", -1, "", 80, "/x", ""},
        {"host/a//b", 0, "b", 80, "/", ""},
        {"", -1, "", 80, "/", ""},
        {"http://host:65535/x", 0, "host", 65535, "/x", "x"},
        {"http://host:123456/x", 0, "host", 80, "/x", "x"},
        {"http://host:abc/x", 0, "host", 80, "/x", "x"},
        {"http://host/a:81/x", 0, "host", 80, "/a:81/x", "x"},
        {"http://[::1]:8080/dir/f", 0, "::1", 8080, "/dir/f", "f"},
        {"http://[::1]/f", 0, "::1", 80, "/f", "f"},
        {"http://[2001:db8::7]", 0, "2001:db8::7", 80, "/", ""},
        {"[::1]:81/x", 0, "::1", 81, "/x", "x"},
        {"http://[::1/x", -1, "", 80, "/x", "x"},
        {"http://[::1]x/y", -1, "", 80, "/y", "y"},
        {"http://[]:80/y", -1, "", 80, "/y", "y"},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchUrl);
        char szHost[2048], szPath[2048], szFile[2048];
        memset(szPath, 'Z', sizeof(szPath));
        EXPECT_EQ(getHost(r.pchUrl, szHost, sizeof(szHost)), r.iHostResult);
        EXPECT_STREQ(szHost, r.pchHost);
        EXPECT_EQ(getPort(r.pchUrl), r.iPort);
        EXPECT_EQ(getFilePath(r.pchUrl, szPath, sizeof(szPath)), 0);
        EXPECT_STREQ(szPath, r.pchPath);
        EXPECT_EQ(getFileName(r.pchUrl, szFile, sizeof(szFile)), 0);
        EXPECT_STREQ(szFile, r.pchFile);
    }
}

TEST(HttpUrl, BufferLimits)
{
    char szBuf[2048];
    std::string sPath(2047, 'p');
    sPath[0] = '/';
    EXPECT_EQ(getFilePath(("http://h" + sPath).c_str(), szBuf, sizeof(szBuf)), 0);
    EXPECT_EQ(std::string(szBuf), sPath);
    memset(szBuf, 'Z', sizeof(szBuf));
    EXPECT_EQ(getFilePath(("http://h" + sPath + "p").c_str(), szBuf, sizeof(szBuf)), -1);
    EXPECT_EQ(szBuf[0], 'Z') << "a refused path leaves the buffer untouched";

    // A guard byte behind each small buffer shows that nothing is written past its room.
    char aGuarded[9];
    memset(aGuarded, '#', sizeof(aGuarded));
    EXPECT_EQ(getHost("http://abcdefgh/x", aGuarded, 8), -1);
    EXPECT_EQ(aGuarded[0], '\0');
    EXPECT_EQ(aGuarded[8], '#');
    EXPECT_EQ(getHost("http://abcdefg/x", aGuarded, 8), 0);
    EXPECT_STREQ(aGuarded, "abcdefg");
    EXPECT_EQ(getFileName("http://h/abcdefghij", aGuarded, 8), 0);
    EXPECT_STREQ(aGuarded, "abcdefg");
    EXPECT_EQ(aGuarded[8], '#');
}

// RFC 3986 section 5.4: every normal and abnormal example, then the client's own bases.
TEST(HttpUrl, ResolveReference)
{
    const char* aRows[][3] = {
        {"http://a/b/c/d;p?q", "g:h", "g:h"},
        {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
        {"http://a/b/c/d;p?q", "/g", "http://a/g"},
        {"http://a/b/c/d;p?q", "//g", "http://g"},
        {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
        {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
        {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q"},
        {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y"},
        {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
        {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
        {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y"},
        {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
        {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
        {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
        {"http://a/b/c/d;p?q", "..", "http://a/b/"},
        {"http://a/b/c/d;p?q", "../", "http://a/b/"},
        {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
        {"http://a/b/c/d;p?q", "../..", "http://a/"},
        {"http://a/b/c/d;p?q", "../../", "http://a/"},
        {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
        {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
        {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
        {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
        {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
        {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
        {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
        {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
        {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
        {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
        {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
        {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
        {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g"},
        {"http://a/b/c/d;p?q", "http:g", "http:g"},
        // The client's own forms of a base: a port, a v6 literal, no scheme, no path.
        {"http://127.0.0.1:8080/pkg/up.tar.gz", "new/up.tar.gz", "http://127.0.0.1:8080/pkg/new/up.tar.gz"},
        {"http://[::1]:8080/pkg/up.tar.gz", "/x", "http://[::1]:8080/x"},
        {"127.0.0.1:8080/pkg/a", "b", "http://127.0.0.1:8080/pkg/b"},
        {"http://host", "x", "http://host/x"},
        {"http://host/a", "HTTPS://other/x", "HTTPS://other/x"},
        {"http://host/a", "//other:81/x/../y", "http://other:81/y"},
    };
    for (const auto& r : aRows) {
        std::string sOut = "unset";
        EXPECT_EQ(resolveReference(r[0], r[1], &sOut), 0);
        EXPECT_EQ(sOut, r[2]) << r[0] << " + " << r[1];
    }
    std::string sOut;
    EXPECT_EQ(resolveReference(nullptr, "x", &sOut), -1);
    EXPECT_EQ(resolveReference("http://h/", nullptr, &sOut), -1);
}

// ---- request and response header ------------------------------------------------------------

TEST_F(HttpDown, RequestBytes)
{
    char szReq[4096];
    std::string sLocal = m_tDir.file("up.tar.gz");
    ASSERT_EQ(genHttpHeader("host", "/dir/up.tar.gz", sLocal.c_str(), szReq, sizeof(szReq)), 0);
    EXPECT_EQ(std::string(szReq),
              "GET /dir/up.tar.gz HTTP/1.1\r\nHost: host\r\nAccept:*/*\r\n"
              "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Ubuntu )\r\nConnection:Keep-Alive\r\n\r\n");
    writeFileBytes(sLocal, "");
    ASSERT_EQ(genHttpHeader("host", "/dir/up.tar.gz", sLocal.c_str(), szReq, sizeof(szReq)), 0);
    EXPECT_EQ(std::string(szReq).find("Range"), std::string::npos);
    writeFileBytes(sLocal, pattern(1000));
    ASSERT_EQ(genHttpHeader("host", "/dir/up.tar.gz", sLocal.c_str(), szReq, sizeof(szReq)), 0);
    EXPECT_EQ(std::string(szReq),
              "GET /dir/up.tar.gz HTTP/1.1\r\nRange: bytes=1000-\r\nHost: host\r\nAccept:*/*\r\n"
              "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Ubuntu )\r\nConnection:Keep-Alive\r\n\r\n");
    EXPECT_EQ(log(), std::vector<std::string>(3, "genHttpHeader]pFileFullPath=" + sLocal + "\n\n"));
}

TEST_F(HttpDown, RequestLimitsAndControlCharacters)
{
    std::string sNone = m_tDir.file("none");
    size_t uFixed = request("/", 0, "127.0.0.1").size() - 1;   // everything but the path's one character
    char szReq[4096];
    EXPECT_EQ(genHttpHeader("127.0.0.1", ("/" + std::string(4094 - uFixed - 1, 'a')).c_str(),
                            sNone.c_str(), szReq, sizeof(szReq)), 0);
    EXPECT_EQ(strlen(szReq), 4094u);
    EXPECT_EQ(genHttpHeader("127.0.0.1", ("/" + std::string(4095 - uFixed - 1, 'a')).c_str(),
                            sNone.c_str(), szReq, sizeof(szReq)), -1);
    EXPECT_EQ(genHttpHeader("127.0.0.1", ("/" + std::string(9000, 'a')).c_str(), sNone.c_str(),
                            szReq, sizeof(szReq)), -1);
    for (const char* pchBad : {"/a\r\nX-Injected: 1", "/a\nb", "/a\tb", "/a\x7f"}) {
        EXPECT_EQ(genHttpHeader("host", pchBad, sNone.c_str(), szReq, sizeof(szReq)), -1) << pchBad;
        EXPECT_EQ(genHttpHeader(pchBad + 1, "/x", sNone.c_str(), szReq, sizeof(szReq)), -1) << pchBad;
    }
    EXPECT_EQ(genHttpHeader("host", "/a b&c", sNone.c_str(), szReq, sizeof(szReq)), 0);
}

TEST(HttpHeader, StateAndFields)
{
    struct StateRow {
        const char* pchHeader;
        int iState;
    };
    const StateRow aStates[] = {
        {"HTTP/1.1 206 Partial Content\r\n\r\n", 206},
        {"HTTP/1.0 404 Not Found\r\n\r\n", 404},
        {"HTTP/1.1", 0},
        {"HTTP/1.1 200\r\n\r\n", 200},
        {"HTTP/1.1 200", 200},
        {"HTTP/1.0 302\n\n", 302},
        // Only "HTTP/1.x NNN": no other protocol, version or number of digits.
        {"HTTP/1.1 2", 0}, {"HTTP/1.1 2000 OK\r\n", 0}, {"HTTP/2.0 200 OK\r\n", 0}, {"HTTP/1.10 200 OK\r\n", 0},
        {"http/1.1 200 OK\r\n", 0}, {"ICY 200 OK\r\n\r\n", 0}, {"HTTP/1.1 +20 OK\r\n", 0},
        {"HTTP/1.1  200 OK\r\n", 0}, {"XTTP/1.1 200 OK\r\n", 0}, {"garbage line\r\n\r\n", 0}, {"", 0},
    };
    for (const StateRow& r : aStates)
        EXPECT_EQ(getHostState(r.pchHeader), r.iState) << r.pchHeader;

    struct Row {
        const char* pchHeader;
        const char* pchField;
        unsigned int uRoom;
        int iResult;
        const char* pchValue;
    };
    const Row aRows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length:1234\r\n\r\n", "Content-Length", 32, 0, "1234"},
        {"HTTP/1.1 200 OK\r\nContent-Length:   1234\r\n\r\n", "Content-Length", 32, 0, "1234"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12 \r\n\r\n", "Content-Length", 32, 0, "12 "},
        {"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n", "Content-Length", 32, 0, "1234"},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:\t1234\r\n\r\n", "Content-Length", 32, 0, "1234"},
        {"HTTP/1.1 200 OK\r\nX-Content-Length-Old: 7\r\nContent-Length: 9\r\n\r\n", "Content-Length", 32, 0, "9"},
        {"HTTP/1.1 200 OK\r\nX-Note: Content-Length: 7\r\n\r\n", "Content-Length", 32, -1, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length : 7\r\n\r\n", "Content-Length", 32, -1, ""},
        {"Content-Length: 7\r\n\r\n", "Content-Length", 32, -1, ""},
        {"HTTP/1.1 200 OK\nContent-Length: 12\n\n", "Content-Length", 32, 0, "12"},
        {"HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 5\r\n\r\n", "Content-Length", 32, -1, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\rX: 1\r\n\r\n", "Content-Length", 32, -1, "5"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "Content-Length", 32, 0, "1"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1234", "Content-Length", 32, -1, "1234"},
        {"HTTP/1.1 200 OK\r\nContent-Length", "Content-Length", 32, -1, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1234567\r\n\r\n", "Content-Length", 8, 0, "1234567"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12345678\r\n\r\n", "Content-Length", 8, -1, ""},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchHeader);
        char aBuf[33];
        memset(aBuf, '#', sizeof(aBuf));
        EXPECT_EQ(getField(r.pchHeader, r.pchField, aBuf, r.uRoom), r.iResult);
        EXPECT_STREQ(aBuf, r.pchValue);
        EXPECT_EQ(aBuf[r.uRoom], '#');
    }
}

// ---- the download task against the scripted server ------------------------------------------

// kDirectory: a directory holding a file and a symbolic link to m_tDir/outside.
// kLink: a symbolic link to m_tDir/outside, 17 bytes that must not change.
// kDiskFull: the local name is "dev/full", and m_tDir/dev a link to /dev: only the last
// component of a local path is kept from being a link.
enum class Local { kNone, kBytes, kDiskFull, kDirectory, kLink };
const char kOutside[] = "not to be touched";

struct Scenario {
    const char* pchName;
    HttpReply tReply;
    Local eLocal;
    std::string sLocalBefore;           // with Local::kBytes
    std::string sPath;                  // URL path
    std::string sReName;                // pReName
    std::string sLocalName;             // the local file the task uses
    std::string sExpectRequest;         // "" when no request is sent
    int iExpectResult;
    bool bExpectFile;
    std::string sExpectFile;
    std::vector<std::string> vsExpectTail;   // log records after the connection lines
    unsigned long long ullLimit = 0;         // download limit; 0: the default
    std::string sLoggedPath = "";            // the path as logged, when it differs
    // Timed cases (timed()): the settings, and the bounds of the call's duration in seconds
    // (dMaxSeconds 0: not timed). bFileGrows: the file holds sExpectFile and then as much of
    // the rest of the body as arrived ($GOT in a log line: the body bytes received).
    int iNetTimeout = 1;
    int iMinRate = 1000;
    double dMinSeconds = 0;
    double dMaxSeconds = 0;
    bool bFileGrows = false;
    // Redirects: the replies to the later connections and the requests they must get.
    std::vector<HttpReply> vtMore = {};
    std::vector<std::string> vsMoreRequests = {};
    std::string sBindAddr = "127.0.0.1";
};

Scenario hops(Scenario s, std::vector<HttpReply> vtMore, std::vector<std::string> vsMoreRequests)
{
    s.vtMore = std::move(vtMore);
    s.vsMoreRequests = std::move(vsMoreRequests);
    return s;
}

Scenario boundTo(Scenario s, const std::string& sAddr)
{
    s.sBindAddr = sAddr;
    return s;
}

Scenario timed(Scenario s, int iNetTimeout, int iMinRate, double dMinSeconds, double dMaxSeconds,
               bool bFileGrows = false)
{
    s.iNetTimeout = iNetTimeout;
    s.iMinRate = iMinRate;
    s.dMinSeconds = dMinSeconds;
    s.dMaxSeconds = dMaxSeconds;
    s.bFileGrows = bFileGrows;
    return s;
}


HttpReply whole(std::string sBytes, size_t uPiece = 0)
{
    return HttpReply{std::move(sBytes), uPiece, 0, false};
}

// "<hex size>[ext]\r\n<data>\r\n" for each piece, then "0\r\n", the trailers and "\r\n".
std::string chunked(const std::vector<std::string>& vsPieces, const std::string& sExt = "",
                    const std::string& sTrailers = "", const char* pchEol = "\r\n")
{
    std::string s;
    char szSize[32];
    for (const std::string& sPiece : vsPieces) {
        snprintf(szSize, sizeof(szSize), "%zX", sPiece.size());
        s += szSize + sExt + pchEol + sPiece + pchEol;
    }
    return s + "0" + pchEol + sTrailers + pchEol;
}

const char kChunkedHeader[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// A body that cannot be resumed and failed: the lines from the state line to the end, the
// file cut back to uTo bytes.
std::vector<std::string> cutBackTail(int iState, std::vector<std::string> vsInside, size_t uTo)
{
    return join({{state(iState), "downloadFile]RESPONSE:\n$HEADER\n\n"}, kReceive, vsInside,
                 {kEndReceive, "performDownload][Log]: Local file cut back to " + std::to_string(uTo) + " bytes.\n",
                  kEndTask}});
}

std::string badChunk(const std::string& sWhy, size_t uAfter)
{
    return "performDownload][Log]: Bad chunked body: " + sWhy + ", after " + std::to_string(uAfter) + " bytes.\n";
}

std::string badFraming(const std::string& sWhat)
{
    return "downloadFile][Log]: Bad framing: " + sWhat + "\n";
}

// Chunked and close-delimited bodies, field names in any case, bare LF, conflicting lengths,
// codings the client does not decode, interim answers.
std::vector<Scenario> framingScenarios()
{
    const std::string sBody = pattern(5000);
    const std::string sPath = "/dir/up.tar.gz";
    const std::string sName = "up.tar.gz";
    const std::string sReq = request(sPath);
    auto failed = [](std::vector<std::string> vsInside) {
        return join({kExchange, cutBackTail(200, std::move(vsInside), 0)});
    };
    auto refusedFraming = [](const std::string& sLine) {
        return join({kExchange, {state(200), "downloadFile]RESPONSE:\n$HEADER\n\n", badFraming(sLine), kEndTask}});
    };
    const std::vector<std::string> vsPieces = {sBody.substr(0, 1), sBody.substr(1, 999), sBody.substr(1000)};
    return {
        {"ChunkedOne", whole(kChunkedHeader + chunked({sBody})), Local::kNone, "", sPath, "", sName, sReq, 0, true,
         sBody, join({kExchange, bodyTail(200)})},
        // Extensions and trailers are read and dropped; 7-byte pieces split every line.
        {"ChunkedManyExtensionsTrailers",
         whole(kChunkedHeader + chunked(vsPieces, ";name=\"v;1\" ; x", "X-Sum: 1\r\nX-More: a b\r\n"), 7),
         Local::kNone, "", sPath, "", sName, sReq, 0, true, sBody, join({kExchange, bodyTail(200)})},
        {"ChunkedBareLf", whole("HTTP/1.1 200 OK\ntransfer-encoding: Chunked\n\n" + chunked(vsPieces, "", "T: 1\n", "\n")),
         Local::kNone, "", sPath, "", sName, sReq, 0, true, sBody, join({kExchange, bodyTail(200)})},
        {"ChunkedLowerHexAndBlanks", whole(kChunkedHeader + std::string("a \t;x\r\n") + sBody.substr(0, 10) + "\r\n0\r\n\r\n"),
         Local::kNone, "", sPath, "", sName, sReq, 0, true, sBody.substr(0, 10), join({kExchange, bodyTail(200)})},
        {"ChunkedBadSize", whole(kChunkedHeader + std::string("5\r\nabcde\r\nzz\r\nxx\r\n0\r\n\r\n")), Local::kNone,
         "", sPath, "", sName, sReq, -1, true, "", failed({badChunk("a chunk size that is not hexadecimal", 5)})},
        {"ChunkedNoSize", whole(kChunkedHeader + std::string(";x\r\n")), Local::kNone, "", sPath, "", sName, sReq,
         -1, true, "", failed({badChunk("a chunk size that is not hexadecimal", 0)})},
        {"ChunkedSizeLineTooLong", whole(kChunkedHeader + std::string("5;") + std::string(1023, 'e') + "\r\nabcde\r\n0\r\n\r\n"),
         Local::kNone, "", sPath, "", sName, sReq, -1, true, "",
         failed({badChunk("a chunk-size line over 1024 bytes", 0)})},
        // 1024 bytes (the CR LF not counted) is still a size line.
        {"ChunkedSizeLineAtLimit", whole(kChunkedHeader + std::string("5;") + std::string(1022, 'e') + "\r\nabcde\r\n0\r\n\r\n"),
         Local::kNone, "", sPath, "", sName, sReq, 0, true, "abcde", join({kExchange, bodyTail(200)})},
        {"ChunkedTrailersTooLong", whole(kChunkedHeader + chunked({"abc"}, "", "X-Pad: " + std::string(4090, 'p') + "\r\n")),
         Local::kNone, "", sPath, "", sName, sReq, -1, true, "",
         failed({badChunk("trailers over 4096 bytes", 3)})},
        {"ChunkedSizeOverflows", whole(kChunkedHeader + std::string("10000000000000000\r\nabc")), Local::kNone, "",
         sPath, "", sName, sReq, -1, true, "", failed({badChunk("a chunk size beyond 64 bits", 0)})},
        {"ChunkedNoLineEndAfterData", whole(kChunkedHeader + std::string("3\r\nabcX\r\n0\r\n\r\n")), Local::kNone, "",
         sPath, "", sName, sReq, -1, true, "",
         failed({badChunk("no line end behind the chunk data", 3)})},
        {"ChunkedBareCrInSizeLine", whole(kChunkedHeader + std::string("3;a\rb\r\nabc\r\n0\r\n\r\n")), Local::kNone,
         "", sPath, "", sName, sReq, -1, true, "",
         failed({badChunk("a bare CR in a chunk-size line", 0)})},
        // Cut inside the data, and before the last chunk: never taken for a whole body.
        {"ChunkedCutInData", whole(kChunkedHeader + std::string("1388\r\n") + sBody.substr(0, 3000)), Local::kNone,
         "", sPath, "", sName, sReq, -1, true, "",
         failed({"performDownload][Log]: Connection closed inside the chunked body after 3000 bytes.\n"})},
        {"ChunkedCutBeforeLastChunk", whole(kChunkedHeader + std::string("5\r\nabcde\r\n")), Local::kNone, "", sPath,
         "", sName, sReq, -1, true, "",
         failed({"performDownload][Log]: Connection closed inside the chunked body after 5 bytes.\n"})},
        {"ChunkedPastLimit", whole(kChunkedHeader + chunked({sBody.substr(0, 4000), sBody.substr(4000)})),
         Local::kNone, "", sPath, "", sName, sReq, kDownloadTooLarge, true, "",
         failed({"performDownload][Log]: Refused: 1000 more bytes would take the file past the limit of 4999 bytes.\n"}), 4999},
        {"ChunkedHugeChunkPastLimit", whole(kChunkedHeader + std::string("FFFFFFFFFFFFFFFF\r\nabc")), Local::kNone, "",
         sPath, "", sName, sReq, kDownloadTooLarge, true, "",
         failed({"performDownload][Log]: Refused: 18446744073709551615 more bytes would take the file past the limit "
                 "of 4294967296 bytes.\n"})},
        {"ChunkedStall", HttpReply{kChunkedHeader + std::string("1388\r\n") + sBody.substr(0, 100), 0, 0, true},
         Local::kNone, "", sPath, "", sName, sReq, -1, true, "",
         failed({"performDownload][Log]: Stalled: fewer than 1000 bytes per second over 1 s, after 100 bytes.\n"})},
        {"CloseDelimitedHttp10", whole("HTTP/1.0 200 OK\r\nServer: t\r\n\r\n" + sBody), Local::kNone, "", sPath, "",
         sName, sReq, 0, true, sBody, join({kExchange, bodyTail(200)})},
        {"CloseDelimitedStall", HttpReply{"HTTP/1.0 200 OK\r\n\r\n" + sBody.substr(0, 100), 0, 0, true}, Local::kNone,
         "", sPath, "", sName, sReq, -1, true, "",
         failed({"performDownload][Log]: Stalled: fewer than 1000 bytes per second over 1 s, after 100 bytes.\n"})},
        // The length is honoured in any case: the bytes behind the body are not taken.
        {"LowerCaseLength", whole("HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\n" + sBody + "EXTRA"), Local::kNone,
         "", sPath, "", sName, sReq, 0, true, sBody, join({kExchange, bodyTail(200)})},
        {"LengthAfterLookalike", whole("HTTP/1.1 200 OK\r\nX-Content-Length-Old: 7\r\nContent-Length: 5000\r\n\r\n" + sBody),
         Local::kNone, "", sPath, "", sName, sReq, 0, true, sBody, join({kExchange, bodyTail(200)})},
        {"SameLengthTwice", whole("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nCONTENT-LENGTH: 5000 \r\n\r\n" + sBody),
         Local::kNone, "", sPath, "", sName, sReq, 0, true, sBody, join({kExchange, bodyTail(200)})},
        {"TwoDifferentLengths", whole("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\ncontent-length: 4000\r\n\r\n" + sBody),
         Local::kNone, "", sPath, "", sName, sReq, -1, false, "", refusedFraming("two different Content-Length values.")},
        {"LengthNotANumber", whole("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n" + sBody), Local::kNone, "", sPath,
         "", sName, sReq, -1, false, "", refusedFraming("Content-Length is not a number: \"12abc\".")},
        {"LengthList", whole("HTTP/1.1 200 OK\r\nContent-Length: 5000, 5000\r\n\r\n" + sBody), Local::kNone, "", sPath,
         "", sName, sReq, -1, false, "", refusedFraming("Content-Length is not a number: \"5000, 5000\".")},
        {"LengthSigned", whole("HTTP/1.1 200 OK\r\nContent-Length: +5000\r\n\r\n" + sBody), Local::kNone, "", sPath,
         "", sName, sReq, -1, false, "", refusedFraming("Content-Length is not a number: \"+5000\".")},
        {"LengthWithChunked", whole("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"abc"})),
         Local::kNone, "", sPath, "", sName, sReq, -1, false, "",
         refusedFraming("Content-Length together with Transfer-Encoding.")},
        {"TransferCodingGzip", whole("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked({"abc"})),
         Local::kNone, "", sPath, "", sName, sReq, -1, false, "",
         refusedFraming("Transfer-Encoding \"gzip, chunked\" is not supported.")},
        {"ContentEncodingGzip", whole("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"),
         Local::kNone, "", sPath, "", sName, sReq, -1, false, "",
         refusedFraming("Content-Encoding \"gzip\" is not supported.")},
        {"ContentEncodingIdentity", whole("HTTP/1.1 200 OK\r\nContent-Encoding: Identity\r\nContent-Length: 3\r\n\r\nabc"),
         Local::kNone, "", sPath, "", sName, sReq, 0, true, "abc", join({kExchange, bodyTail(200)})},
        {"BareLfHeader", whole("HTTP/1.1 200 OK\nServer: t\ncontent-length: 5000\n\n" + sBody), Local::kNone, "",
         sPath, "", sName, sReq, 0, true, sBody, join({kExchange, bodyTail(200)})},
        {"MixedLineEnds", whole("HTTP/1.1 200 OK\r\nServer: t\nContent-Length: 5000\n\r\n" + sBody), Local::kNone, "",
         sPath, "", sName, sReq, 0, true, sBody, join({kExchange, bodyTail(200)})},
        // A bare CR ends no line: the length stands inside another line, so the body runs to
        // the close.
        {"BareCrNoLineEnd", whole("HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 3\r\n\r\nabcdef"), Local::kNone, "",
         sPath, "", sName, sReq, 0, true, "abcdef", join({kExchange, bodyTail(200)})},
        {"Continue100Then200", whole("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: 1\r\n\r\n" +
                                     httpResponse("200 OK", {}, sBody)),
         Local::kNone, "", sPath, "", sName, sReq, 0, true, sBody,
         join({{kExchange[0], kExchange[1], "downloadFile][Log]: Interim answer 100 skipped.\n",
                "downloadFile][Log]: Interim answer 102 skipped.\n", kExchange[2]}, bodyTail(200)})},
        {"StatusNotHttp1x", whole("HTTP/1.1 2000 OK\r\nContent-Length: 3\r\n\r\nabc"), Local::kNone, "", sPath, "",
         sName, sReq, -1, false, "", join({kExchange, kServerError})},
        {"NoContent204", whole("HTTP/1.1 204 No Content\r\n\r\n"), Local::kNone, "", sPath, "", sName, sReq, 0, true,
         "", join({kExchange, bodyTail(204)})},
        boundTo({"Ipv6Literal", whole(httpResponse("200 OK", {}, sBody)), Local::kNone, "", sPath, "", sName,
                 request(sPath, 0, "[::1]:$PORT"), 0, true, sBody, join({kExchange, bodyTail(200)})},
                "::1"),
    };
}

// A 206 only after a Range request and only from the local size on; anything else leaves the
// local file as it was.
std::vector<Scenario> rangeScenarios()
{
    const std::string sBody = pattern(5000);
    const std::string sPath = "/dir/up.tar.gz";
    const std::string sName = "up.tar.gz";
    const std::string sOld = sBody.substr(0, 1000);
    auto refused = [](const std::string& sWhy) {
        return join({kExchange, {state(206), "downloadFile]RESPONSE:\n$HEADER\n\n",
                                 "downloadFile][Log]: Partial answer refused: " + sWhy + "\n", kEndTask}});
    };
    return {
        {"Partial206WrongStart", whole(httpResponse("206 Partial Content", {"Content-Range: bytes 0-4999/5000"}, sBody)),
         Local::kBytes, sOld, sPath, "", sName, request(sPath, 1000), -1, true, sOld,
         refused("Content-Range \"bytes 0-4999/5000\" does not start at 1000.")},
        // "1000" must be the whole start, not a prefix of it.
        {"Partial206StartPrefix", whole(httpResponse("206 Partial Content", {"Content-Range: bytes 10000-10004/20000"}, "abcde")),
         Local::kBytes, sOld, sPath, "", sName, request(sPath, 1000), -1, true, sOld,
         refused("Content-Range \"bytes 10000-10004/20000\" does not start at 1000.")},
        {"Partial206WithoutContentRange", whole(httpResponse("206 Partial Content", {}, sBody.substr(1000))),
         Local::kBytes, sOld, sPath, "", sName, request(sPath, 1000), -1, true, sOld, refused("no Content-Range.")},
        {"Partial206WithoutRange", whole(httpResponse("206 Partial Content", {"Content-Range: bytes 0-4999/5000"}, sBody)),
         Local::kNone, "", sPath, "", sName, request(sPath), -1, false, "", refused("no range was asked for.")},
        {"Partial206LowerCase", whole(httpResponse("206 Partial Content", {"content-range: BYTES 1000-4999/5000"},
                                                   sBody.substr(1000))),
         Local::kBytes, sOld, sPath, "", sName, request(sPath, 1000), 0, true, sBody, join({kExchange, bodyTail(206)})},
        {"Partial206Chunked", whole("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" + chunked({sBody.substr(1000, 2000), sBody.substr(3000)})),
         Local::kBytes, sOld, sPath, "", sName, request(sPath, 1000), 0, true, sBody, join({kExchange, bodyTail(206)})},
        // Cut short, a chunked remainder cannot be resumed: the file goes back to its 1000 bytes.
        {"Partial206ChunkedCut", whole("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\nFA0\r\n" + sBody.substr(1000, 2500)),
         Local::kBytes, sOld, sPath, "", sName, request(sPath, 1000), -1, true, sOld,
         join({kExchange, cutBackTail(206, {"performDownload][Log]: Connection closed inside the chunked body after 2500 bytes.\n"}, 1000)})},
        {"Partial206CloseDelimitedStall", HttpReply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n\r\n" +
                                                    sBody.substr(1000, 100), 0, 0, true},
         Local::kBytes, sOld, sPath, "", sName, request(sPath, 1000), -1, true, sOld,
         join({kExchange, cutBackTail(206, {"performDownload][Log]: Stalled: fewer than 1000 bytes per second over 1 s, after 100 bytes.\n"}, 1000)})},
    };
}

std::vector<Scenario> redirectScenarios();

std::vector<Scenario> scenarios()
{
    const std::string sBody = pattern(5000);
    const std::string sOld = pattern(1000, 99);
    const std::string sPath = "/dir/up.tar.gz";
    const std::string sLong(5000, 'x');
    auto reply = [](std::string sBytes, size_t uPiece = 0, int iDelay = 0, bool bStall = false) {
        return HttpReply{std::move(sBytes), uPiece, iDelay, bStall};
    };
    // The header (and sAtOnce of the body) at once, then the rest of the body in pieces.
    auto drip = [](const std::string& sHeader, const std::string& sAtOnce, const std::string& sRest,
                   size_t uPiece, int iDelay) {
        return HttpReply{sHeader + sAtOnce + sRest, uPiece, iDelay, true, sHeader.size() + sAtOnce.size()};
    };
    // The header in pieces, the body at once.
    auto piecedHeader = [](const std::string& sBytes, size_t uPiece, int iDelay) {
        return HttpReply{sBytes, uPiece, iDelay, false, 0, headerLength(sBytes)};
    };
    const std::string sDripHeader = "HTTP/1.1 200 OK\r\nX-Drip: " + std::string(12, 'd') + "\r\n\r\n";
    auto lengthHeader = [](size_t uLength) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(uLength) + "\r\n\r\n";
    };
    const std::vector<std::string> kLocalRefusedOpen = {
        state(200), "downloadFile]RESPONSE:\n$HEADER\n\n", kReceive[0],
        "performDownload][Log]:Unable to create new file for download task.\n", kEndTask};
    std::vector<Scenario> vRows = {
        {"Ok200", reply(httpResponse("200 OK", {"Server: t"}, sBody)), Local::kNone, "", sPath, "",
         "up.tar.gz", request(sPath), 0, true, sBody, join({kExchange, bodyTail(200)})},
        // No Content-Length, not chunked: the body runs to the close (RFC 9112 section 6.3).
        {"Ok200WithoutLength", reply(httpResponse("200 OK", {}, sBody, false)), Local::kNone, "",
         sPath, "", "up.tar.gz", request(sPath), 0, true, sBody, join({kExchange, bodyTail(200)})},
        {"Resume206", reply(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-1499/1500"},
                                         sBody.substr(1000, 500))),
         Local::kBytes, sBody.substr(0, 1000), sPath, "", "up.tar.gz", request(sPath, 1000), 0, true,
         sBody.substr(0, 1500), join({kExchange, bodyTail(206)})},
        {"Complete416", reply(httpResponse("416 Requested Range Not Satisfiable",
                                           {"Content-Range: bytes */5000"}, "")),
         Local::kBytes, sBody, sPath, "", "up.tar.gz", request(sPath, 5000), 0, true, sBody,
         join({kExchange, {"downloadFile]download completed!\n"}})},
        {"Incomplete416", reply(httpResponse("416 Requested Range Not Satisfiable",
                                             {"Content-Range: bytes */5000"}, "")),
         Local::kBytes, sBody.substr(0, 4000), sPath, "", "up.tar.gz", request(sPath, 4000), -1,
         false, "", join({kExchange, kRemoved})},
        // "*/500" stands inside "*/5000": a prefix of the total is not the total.
        {"PrefixOfTotal416", reply(httpResponse("416 Range Not Satisfiable",
                                                {"Content-Range: bytes */5000"}, "")),
         Local::kBytes, sBody.substr(0, 500), sPath, "", "up.tar.gz", request(sPath, 500), -1,
         false, "", join({kExchange, kRemoved})},
        // A redirect without a Location, and a 300 (not a redirect the client follows).
        {"Redirect300NotFollowed", reply(httpResponse("300 Multiple Choices", {"Location: http://127.0.0.1:$PORT/other"}, "moved")),
         Local::kNone, "", sPath, "", "up.tar.gz", request(sPath), -1, false, "",
         join({kExchange, {state(300), "downloadFile][Log]: Redirect, more actions are needed.\n", kEndTask}})},
        {"Redirect302WithoutLocation", reply(httpResponse("302 Found", {}, "moved")),
         Local::kNone, "", sPath, "", "up.tar.gz", request(sPath), -1, false, "",
         join({kExchange, {state(302), "downloadFile][Log]: Redirect, more actions are needed.\n", kEndTask}})},
        {"NotFound404", reply(httpResponse("404 Not Found", {}, "no such file")), Local::kBytes, sOld,
         sPath, "", "up.tar.gz", request(sPath, 1000), -1, true, sOld,
         join({kExchange, {state(404), "downloadFile][Log]: Action is incompleted.\n", kEndTask}})},
        // An interim answer and then the close: no final answer.
        {"Info100ThenClose", reply("HTTP/1.1 100 Continue\r\n\r\n"), Local::kNone, "", sPath, "", "up.tar.gz",
         request(sPath), -1, false, "",
         join({{kExchange[0], kExchange[1], "downloadFile][Log]: Interim answer 100 skipped.\n", kExchange[2]},
               kServerError})},
        // 101 is final: nothing asked to switch protocols.
        {"Info101", reply("HTTP/1.1 101 Switching Protocols\r\n\r\n"), Local::kNone, "", sPath, "", "up.tar.gz",
         request(sPath), -1, false, "",
         join({kExchange, {state(101), "downloadFile][Log]: Information received.\n",
                           "downloadFile]\n+++End Task.\n\n"}})},
        {"ServerError500", reply(httpResponse("500 Internal Server Error", {}, "oops")), Local::kNone,
         "", sPath, "", "up.tar.gz", request(sPath), -1, false, "",
         join({kExchange, {state(500), "downloadFile][Log]: Server error.\n", kEndTask}})},
        {"StatusUnreadable", reply("SSH-2.0-OpenSSH_9.2\r\n\r\n"), Local::kNone, "", sPath, "",
         "up.tar.gz", request(sPath), -1, false, "", join({kExchange, kServerError})},
        {"EarlyCloseInBody", reply(httpResponse("200 OK", {"Content-Length: 10000"}, sBody.substr(0, 4000) + sBody, false)),
         Local::kNone, "", sPath, "", "up.tar.gz", request(sPath), -1, true, sBody.substr(0, 4000) + sBody,
         join({kExchange, bodyTail(200, {"performDownload][Log]: Connection closed after 9000 of 10000 bytes.\n"})})},
        {"EarlyCloseInHeader", reply("HTTP/1.1 200 OK\r\nContent-Len"), Local::kNone, "", sPath, "",
         "up.tar.gz", request(sPath), -1, false, "", join({kExchange, kServerError})},
        {"IgnoresRange", reply(httpResponse("200 OK", {}, sBody)), Local::kBytes, sOld, sPath, "",
         "up.tar.gz", request(sPath, 1000), 0, true, sBody,
         join({kExchange, bodyTail(200, {}, {"downloadFile][Log]: Range ignored by the server, the local file starts afresh.\n"})})},
        // The stall rule (1000 bytes per second over 1 s) ends it at the first whole second.
        {"StallInBody", reply(httpResponse("200 OK", {"Content-Length: 5000"}, sBody.substr(0, 100), false), 0, 0, true),
         Local::kNone, "", sPath, "", "up.tar.gz", request(sPath), -1, true, sBody.substr(0, 100),
         join({kExchange, bodyTail(200, {"performDownload][Log]: Stalled: fewer than 1000 bytes per second over 1 s, after 100 bytes.\n"})})},
        // Without the rule, the receive's own time-out ends it.
        timed({"StallInBodyRateOff", reply(httpResponse("200 OK", {"Content-Length: 5000"}, sBody.substr(0, 100), false), 0, 0, true),
               Local::kNone, "", sPath, "", "up.tar.gz", request(sPath), -1, true, sBody.substr(0, 100),
               join({kExchange, bodyTail(200, {kTimeout, "performDownload][Log]: Receive failed after 100 bytes.\n"})})},
              1, 0, 0.9, 6),
        {"StallInHeader", reply("HTTP/1.1 200 OK\r\n", 0, 0, true), Local::kNone, "", sPath, "",
         "up.tar.gz", request(sPath), -1, false, "",
         join({{kExchange[0], kExchange[1], "getResponseHeader][Log]: No whole response header within 1 s.\n",
                kExchange[2]}, kServerError})},
        // One byte a second never trips a receive's time-out of 2 s; the header's own limit
        // ends it 2 s after the request.
        timed({"HeaderDrip", reply(sDripHeader, 1, 1000, true), Local::kNone, "", sPath, "", "up.tar.gz",
               request(sPath), -1, false, "",
               join({{kExchange[0], kExchange[1], "getResponseHeader][Log]: No whole response header within 2 s.\n",
                      kExchange[2]}, kServerError})},
              2, 100, 1.9, 6),
        // 50 bytes at once, then one every 1.5 s: at second 2 the window holds far fewer than
        // 2 * 100 bytes (the whole body would take 15 s). What arrived stays for a resume.
        timed({"BodyDrip", drip(lengthHeader(60), sBody.substr(0, 50), sBody.substr(50, 10), 1, 1500),
               Local::kNone, "", sPath, "", "up.tar.gz", request(sPath), -1, true, sBody.substr(0, 50),
               join({kExchange, bodyTail(200, {"performDownload][Log]: Stalled: fewer than 100 bytes per second over 2 s, after $GOT bytes.\n"})})},
              2, 100, 1.9, 6, true),
        // 25 bytes every 0.1 s for 3 s: 500 bytes in every 2 s window, above 2 * 100.
        timed({"BodySlowAboveRate", drip(lengthHeader(750), "", sBody.substr(0, 750), 25, 100),
               Local::kNone, "", sPath, "", "up.tar.gz", request(sPath), 0, true, sBody.substr(0, 750),
               join({kExchange, bodyTail(200)})},
              2, 100, 2.5, 9),
        // 10 bytes every 0.5 s: 40 bytes in a 2 s window would stall at 100 a second, but the
        // rule is off and every receive comes within its time-out.
        timed({"BodySlowRateOff", drip(lengthHeader(60), "", sBody.substr(0, 60), 10, 500),
               Local::kNone, "", sPath, "", "up.tar.gz", request(sPath), 0, true, sBody.substr(0, 60),
               join({kExchange, bodyTail(200)})},
              2, 0, 2.5, 9),
        {"EndlessHeader", reply("HTTP/1.1 200 OK\r\nX-Fill: " + sLong + "\r\n\r\nbody"), Local::kNone,
         "", sPath, "", "up.tar.gz", request(sPath), -1, false, "", join({kExchange, kServerError})},
        // Every header line split: 3-byte pieces 1 ms apart, then the body at once. Busy, this
        // machine stretches each pause, so the header's limit is 5 s (the 30 pieces would have
        // to take 170 ms each); they take at least their 29 pauses, so they did come apart.
        timed({"HeaderInSmallPieces", piecedHeader(httpResponse("206 Partial Content",
                                                                {"Content-Range: bytes 1000-1499/1500"},
                                                                sBody.substr(1000, 500)), 3, 1),
               Local::kBytes, sBody.substr(0, 1000), sPath, "", "up.tar.gz", request(sPath, 1000), 0, true,
               sBody.substr(0, 1500), join({kExchange, bodyTail(206)})},
              5, 1000, 0.029, 10),
        {"UrlNamesNoFile", reply(httpResponse("200 OK", {}, sBody)), Local::kBytes, sOld, "/dir/", "",
         "content.log", request("/dir/"), 0, true, sBody, join({kExchange, bodyTail(200)})},
        // Only a regular file is removed: the directory stays, and the open refuses it.
        {"UrlNamesNoFileLocalIsDirectory", reply(httpResponse("200 OK", {}, sBody)), Local::kDirectory,
         "", "/", "", "content.log", request("/"), -1, true, "", join({kExchange, kLocalRefusedOpen})},
        {"UrlNamesNoFileLocalIsLink", reply(httpResponse("200 OK", {}, sBody)), Local::kLink,
         "", "/", "", "content.log", request("/"), -1, true, "", join({kExchange, kLocalRefusedOpen})},
        // Neither the size probe (no Range) nor the body's open follows the link.
        {"LocalLinkNotFollowed200", reply(httpResponse("200 OK", {}, sBody)), Local::kLink, "", sPath,
         "", "up.tar.gz", request(sPath), -1, true, "", join({kExchange, kLocalRefusedOpen})},
        // Followed, the link's 17 bytes would pass for the complete file.
        {"LocalLinkNotFollowed416", reply(httpResponse("416 Requested Range Not Satisfiable",
                                                       {"Content-Range: bytes */17"}, "")),
         Local::kLink, "", sPath, "", "up.tar.gz", request(sPath), -1, true, "", join({kExchange, kRemoved})},
        {"LimitRefusesLongBody", reply(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-4999/5000"}, sBody.substr(1000, 4000))),
         Local::kBytes, sBody.substr(0, 1000), sPath, "", "up.tar.gz", request(sPath, 1000), kDownloadTooLarge, true,
         sBody.substr(0, 1000),
         join({kExchange, bodyTail(206, {"performDownload][Log]: Refused: 4000 more bytes would take the file past the limit of 4999 bytes.\n"})}),
         4999},
        {"LimitAllowsExactSize", reply(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-4999/5000"}, sBody.substr(1000, 4000))),
         Local::kBytes, sBody.substr(0, 1000), sPath, "", "up.tar.gz", request(sPath, 1000), 0, true,
         sBody, join({kExchange, bodyTail(206)}), 5000},
        {"DiskFull", reply(httpResponse("200 OK", {}, sBody)), Local::kDiskFull, "", sPath, "dev/full",
         "dev/full", request(sPath), -1, false, "",
         join({kExchange, bodyTail(200, {"performDownload][Log]: Unable to write to the local file: No space left on device\n"})})},
        {"LicenseKeyMasked", reply(httpResponse("200 OK", {}, "Version0=2\n")), Local::kNone, "",
         "/pages/check/updateini.aspx?licensekey=SECRET-KEY&orgkey=AB", "answer.txt", "answer.txt",
         request("/pages/check/updateini.aspx?licensekey=SECRET-KEY&orgkey=AB"), 0, true, "Version0=2\n",
         join({kExchange, bodyTail(200)}), 0, "/pages/check/updateini.aspx?licensekey=***&orgkey=AB"},
        {"ControlCharInPath", reply(httpResponse("200 OK", {}, sBody)), Local::kNone, "",
         "/dir/up.tar.gz\r\nX-Injected: 1", "up.tar.gz", "up.tar.gz", "", -1, false, "",
         {"downloadFile]genHttpHeader error"}},
    };
    for (std::vector<Scenario> vMore : {framingScenarios(), rangeScenarios(), redirectScenarios()})
        vRows.insert(vRows.end(), vMore.begin(), vMore.end());
    return vRows;
}

// The lines of one followed redirect, up to the next hop's answer.
std::vector<std::string> hopLines(int iState, int iHop, const std::string& sTo)
{
    const std::string sPath = sTo.substr(sTo.find('/', 7));
    return join({{state(iState), "downloadFile][Log]: Redirect " + std::to_string(iHop) + " to " + sTo + "\n",
                  "downloadFile]Host:   127.0.0.1   Port: $PORT\n\n", "downloadFile]Object: " + sPath + "\n\n"},
                 std::vector<std::string>(kConnect.begin() + 1, kConnect.end()), kExchange});
}

HttpReply redirectTo(int iState, const std::string& sLocation)
{
    return whole("HTTP/1.1 " + std::to_string(iState) + " Moved\r\nLocation: " + sLocation +
                 "\r\nContent-Length: 5\r\n\r\nmoved");
}

// Redirects followed (each code, relative and absolute Location, resumed), and refused
// (another scheme, a sixth hop, a loop).
std::vector<Scenario> redirectScenarios()
{
    const std::string sBody = pattern(5000);
    const std::string sPath = "/dir/up.tar.gz";
    const std::string sName = "up.tar.gz";
    const std::string sHere = "http://127.0.0.1:$PORT";
    std::vector<Scenario> v;
    const std::pair<int, const char*> aCodes[] = {
        {301, "Redirect301"}, {302, "Redirect302"}, {303, "Redirect303"}, {307, "Redirect307"}, {308, "Redirect308"}};
    for (const auto& [iState, pchName] : aCodes) {
        v.push_back(hops({pchName, redirectTo(iState, sHere + "/real/up.tar.gz"), Local::kNone, "",
                          sPath, "", sName, request(sPath), 0, true, sBody,
                          join({kExchange, hopLines(iState, 1, sHere + "/real/up.tar.gz"), bodyTail(200)})},
                         {whole(httpResponse("200 OK", {}, sBody))}, {request("/real/up.tar.gz")}));
    }
    v.push_back(hops({"RedirectRelative", redirectTo(302, "../other/file.bin?x=1#frag"), Local::kNone, "", sPath, "",
                      sName, request(sPath), 0, true, sBody,
                      join({kExchange, hopLines(302, 1, sHere + "/other/file.bin?x=1"), bodyTail(200)})},
                     {whole(httpResponse("200 OK", {}, sBody))}, {request("/other/file.bin?x=1")}));
    v.push_back(hops({"RedirectAbsolutePathLowerCase", whole("HTTP/1.1 301 Moved\r\nlocation: /abs/./y\r\n\r\n"),
                      Local::kNone, "", sPath, "", sName, request(sPath), 0, true, sBody,
                      join({kExchange, hopLines(301, 1, sHere + "/abs/y"), bodyTail(200)})},
                     {whole(httpResponse("200 OK", {}, sBody))}, {request("/abs/y")}));
    // Every hop asks for the rest of the local file; the 206 rule applies to the last answer.
    v.push_back(hops({"RedirectResumed", redirectTo(307, "/real"), Local::kBytes, sBody.substr(0, 1000), sPath, "",
                      sName, request(sPath, 1000), 0, true, sBody.substr(0, 1500),
                      join({kExchange, hopLines(307, 1, sHere + "/real"), bodyTail(206)})},
                     {whole(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-1499/1500"}, sBody.substr(1000, 500)))},
                     {request("/real", 1000)}));
    auto refusedTail = [](int iState, const std::string& sTo, const std::string& sWhy) {
        return std::vector<std::string>{state(iState), "downloadFile][Log]: Redirect to " + sTo + " refused: " + sWhy + ".\n",
                                        kEndTask};
    };
    v.push_back({"RedirectHttps", redirectTo(302, "https://127.0.0.1:$PORT/x"), Local::kNone, "", sPath, "", sName,
                 request(sPath), -1, false, "",
                 join({kExchange, refusedTail(302, "https://127.0.0.1:$PORT/x", "HTTPS is not supported")})});
    v.push_back({"RedirectFtp", redirectTo(302, "ftp://127.0.0.1/x"), Local::kNone, "", sPath, "", sName,
                 request(sPath), -1, false, "",
                 join({kExchange, refusedTail(302, "ftp://127.0.0.1/x", "only http:// is followed")})});

    // Five hops are followed; a sixth is refused; so is a loop.
    std::vector<HttpReply> vtHops;
    std::vector<std::string> vsHopRequests;
    std::vector<std::string> vsHopLines = kExchange;
    for (int i = 1; i <= 5; ++i) {
        vtHops.push_back(redirectTo(308, "/hop" + std::to_string(i + 1)));
        vsHopRequests.push_back(request("/hop" + std::to_string(i)));
        vsHopLines = join({vsHopLines, hopLines(308, i, sHere + "/hop" + std::to_string(i))});
    }
    std::vector<HttpReply> vtFiveThenOk = vtHops;
    vtFiveThenOk.back() = whole(httpResponse("200 OK", {}, sBody));
    v.push_back(hops({"FiveRedirectsFollowed", redirectTo(308, "/hop1"), Local::kNone, "", sPath, "", sName,
                      request(sPath), 0, true, sBody, join({vsHopLines, bodyTail(200)})},
                     vtFiveThenOk, vsHopRequests));
    v.push_back(hops({"SixthRedirectRefused", redirectTo(308, "/hop1"), Local::kNone, "", sPath, "", sName,
                      request(sPath), -1, false, "",
                      join({vsHopLines, refusedTail(308, sHere + "/hop6", "more than 5 redirects")})},
                     vtHops, vsHopRequests));
    std::vector<std::string> vsLoopLines = kExchange;
    for (int i = 1; i <= 5; ++i)
        vsLoopLines = join({vsLoopLines, hopLines(302, i, sHere + sPath)});
    v.push_back(hops({"RedirectLoop", redirectTo(302, sPath), Local::kNone, "", sPath, "", sName, request(sPath), -1,
                      false, "", join({vsLoopLines, refusedTail(302, sHere + sPath, "more than 5 redirects")})},
                     {}, std::vector<std::string>(5, request(sPath))));
    return v;
}

void PrintTo(const Scenario& s, std::ostream* pOut)
{
    *pOut << s.pchName;
}

class HttpScenario : public HttpDown, public ::testing::WithParamInterface<Scenario> {};

TEST_P(HttpScenario, Download)
{
    const Scenario& s = GetParam();
    if (s.sBindAddr.find(':') != std::string::npos && !HttpTestServer::ipv6LoopbackAvailable())
        GTEST_SKIP() << "this machine has no ::1 to listen on";
    if (s.ullLimit)
        setLimit(s.ullLimit);
    setTimes(s.iNetTimeout, s.iMinRate);
    std::vector<HttpReply> vtReplies = {s.tReply};
    vtReplies.insert(vtReplies.end(), s.vtMore.begin(), s.vtMore.end());
    HttpTestServer tServer(vtReplies, s.sBindAddr);
    ASSERT_TRUE(tServer.ok());
    const std::string sPort = std::to_string(tServer.port());
    std::string sLocal = m_tDir.file(s.sLocalName);
    if (s.eLocal == Local::kBytes)
        writeFileBytes(sLocal, s.sLocalBefore);
    if (s.eLocal == Local::kDiskFull) {
        ASSERT_EQ(symlink("/dev", m_tDir.file("dev").c_str()), 0);
    }
    const std::string sOutside = m_tDir.file("outside");
    writeFileBytes(sOutside, kOutside);
    if (s.eLocal == Local::kDirectory) {
        ASSERT_EQ(mkdir(sLocal.c_str(), 0755), 0);
        writeFileBytes(sLocal + "/a", "a");
        ASSERT_EQ(symlink(sOutside.c_str(), (sLocal + "/link").c_str()), 0);
    }
    if (s.eLocal == Local::kLink) {
        ASSERT_EQ(symlink(sOutside.c_str(), sLocal.c_str()), 0);
    }
    writeFileBytes(m_tDir.file("run.log"), "");
    const std::map<std::string, std::string> mapBefore = tree(m_tDir.path());

    std::string sUrl = tServer.url(s.sPath);
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(downloadFile(sUrl.c_str(), s.sReName.c_str(), m_tDir.path().c_str()), s.iExpectResult);
    const double dSeconds = secondsSince(tStart);
    if (s.dMaxSeconds > 0) {
        EXPECT_GE(dSeconds, s.dMinSeconds);
        EXPECT_LT(dSeconds, s.dMaxSeconds);
    }

    std::vector<std::string> vsExpectRequests = {s.sExpectRequest};
    vsExpectRequests.insert(vsExpectRequests.end(), s.vsMoreRequests.begin(), s.vsMoreRequests.end());
    for (auto& sRequest : vsExpectRequests)
        replaceAll(sRequest, "$PORT", sPort);
    EXPECT_EQ(tServer.waitRequests(vsExpectRequests.size(), 3000), vsExpectRequests);
    // The answer acted on: the last connection's, behind any interim answers.
    std::string sBytes = vtReplies[std::min(vsExpectRequests.size(), vtReplies.size()) - 1].sBytes;
    replaceAll(sBytes, "$PORT", sPort);
    size_t uBodyStart = 0;
    const std::string sHeader = finalHeader(sBytes, &uBodyStart);
    std::string sGot;
    if (s.eLocal == Local::kDirectory || s.eLocal == Local::kLink) {
        // Nothing the download does not own has changed: the directory with its file and
        // link, the link, the link's target.
        std::map<std::string, std::string> mapAfter = tree(m_tDir.path());
        mapAfter["/run.log"] = mapBefore.at("/run.log");
        EXPECT_EQ(mapAfter, mapBefore);
        EXPECT_EQ(readFileBytes(sOutside), kOutside);
    } else if (s.eLocal != Local::kDiskFull) {
        EXPECT_EQ(fileExists(sLocal), s.bExpectFile);
        if (s.bExpectFile && !s.bFileGrows) {
            EXPECT_EQ(readFileBytes(sLocal), s.sExpectFile);
        }
        if (s.bExpectFile && s.bFileGrows) {
            const std::string sFile = readFileBytes(sLocal);
            const std::string sAll = s.sLocalBefore + sBytes.substr(uBodyStart);
            EXPECT_EQ(sFile.compare(0, s.sExpectFile.size(), s.sExpectFile), 0);
            EXPECT_EQ(sAll.compare(0, sFile.size(), sFile), 0) << "not a prefix of the body";
            EXPECT_LT(sFile.size(), sAll.size());
            sGot = std::to_string(sFile.size() - s.sLocalBefore.size());
        }
    }

    const std::string& sLogged = s.sLoggedPath.empty() ? s.sPath : s.sLoggedPath;
    std::string sOriName = sLogged.substr(sLogged.rfind('/') + 1);
    std::vector<std::string> vsExpect =
        join({taskHead(tServer.url(sLogged), m_tDir.path(), s.sReName, s.sBindAddr + "   Port: " + sPort, sLogged,
                       sOriName),
              kConnect, s.vsExpectTail});
    for (auto& sLine : vsExpect) {
        replaceAll(sLine, "$PORT", sPort);
        replaceAll(sLine, "$FULL", sLocal);
        replaceAll(sLine, "$HEADER", tabbed(sHeader));
        replaceAll(sLine, "$GOT", sGot);
    }
    EXPECT_EQ(log(), vsExpect);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.pchName); });


// Through a proxy: the absolute URL as the target with the origin's Host line, the
// credentials to the proxy and into no line, the decision made again for every hop.
TEST_F(HttpDown, ThroughProxy)
{
    const std::string sBody = pattern(5000);
    HttpTestServer tProxy(std::vector<HttpReply>{redirectTo(302, "http://other.invalid/y/file.bin"),
                                                 whole(httpResponse("200 OK", {}, sBody))});
    ASSERT_TRUE(tProxy.ok());
    EnvGuard tEnv;
    tEnv.set("http_proxy", "http://us%20er:p%40ss@127.0.0.1:" + std::to_string(tProxy.port()));
    tEnv.set("no_proxy", "example.org, 10.1.2.3");
    const std::string sUrl = "http://origin.invalid:8080/pkg/up.tar.gz?licensekey=K9";
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", m_tDir.path().c_str()), 0);
    EXPECT_EQ(readFileBytes(m_tDir.file("up.tar.gz?licensekey=K9")), sBody);

    const std::string sAuth = "Proxy-Authorization: Basic dXMgZXI6cEBzcw==\r\n";
    const std::string sTail = std::string("Accept:*/*\r\n") + kUserAgent + "Connection:Keep-Alive\r\n\r\n";
    EXPECT_EQ(tProxy.requests(),
              (std::vector<std::string>{
                  "GET " + sUrl + " HTTP/1.1\r\nHost: origin.invalid:8080\r\n" + sAuth + sTail,
                  "GET http://other.invalid/y/file.bin HTTP/1.1\r\nHost: other.invalid\r\n" + sAuth + sTail}));
    const std::string sLog = readFileBytes(m_tDir.file("run.log"));
    for (const char* pchSecret : {"us er", "us%20er", "p@ss", "p%40ss", "dXMgZXI6cEBzcw", "Proxy-Authorization", "K9"})
        EXPECT_EQ(sLog.find(pchSecret), std::string::npos) << pchSecret;
    const std::string sThrough = "downloadFile][Log]: Through the proxy 127.0.0.1 port " + std::to_string(tProxy.port()) + ".\n";
    const std::vector<std::string> vsLog = log();
    EXPECT_EQ(std::count(vsLog.begin(), vsLog.end(), sThrough), 2);
    EXPECT_EQ(std::count(vsLog.begin(), vsLog.end(), "downloadFile][Log]: Redirect 1 to http://other.invalid/y/file.bin\n"), 1);
}

// no_proxy, and the upper-case names, send the request straight to the origin; an unusable
// proxy URL fails the download before any connection.
TEST_F(HttpDown, ProxyBypassedOrRefused)
{
    const std::string sBody = pattern(300);
    HttpTestServer tProxy(HttpReply{httpResponse("502 Bad Gateway", {}, "")});
    HttpTestServer tOrigin(HttpReply{httpResponse("200 OK", {}, sBody)});
    ASSERT_TRUE(tProxy.ok() && tOrigin.ok());
    const std::string sProxy = "http://127.0.0.1:" + std::to_string(tProxy.port());
    const std::string sUrl = tOrigin.url("/f");
    const std::string sDirect = "GET /f HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(tOrigin.port()) +
                                "\r\nAccept:*/*\r\n" + kUserAgent + "Connection:Keep-Alive\r\n\r\n";
    struct Row {
        const char* pchProxyVar;
        std::string sProxy;
        const char* pchNoProxyVar;
        const char* pchNoProxy;
        int iResult;
    };
    const Row aRows[] = {
        {"http_proxy", sProxy, "no_proxy", "127.0.0.1", 0},
        {"http_proxy", sProxy, "no_proxy", "*", 0},
        {"http_proxy", sProxy, "no_proxy", "example.org,127.0.0.1", 0},
        {"HTTP_PROXY", sProxy, "no_proxy", "", 0},
        {"http_proxy", sProxy, "NO_PROXY", "127.0.0.1", -1},   // through the proxy: its 502
        {"http_proxy", "https://127.0.0.1:1", "no_proxy", "", -1},
    };
    size_t uOriginSeen = 0;
    size_t uProxySeen = 0;
    for (const Row& r : aRows) {
        SCOPED_TRACE(std::string(r.pchProxyVar) + "=" + r.sProxy + " " + r.pchNoProxyVar + "=" + r.pchNoProxy);
        EnvGuard tEnv;
        for (const char* pch : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            tEnv.unset(pch);
        tEnv.set(r.pchProxyVar, r.sProxy);
        tEnv.set(r.pchNoProxyVar, r.pchNoProxy);
        unlink(m_tDir.file("f").c_str());
        EXPECT_EQ(downloadFile(sUrl.c_str(), "", m_tDir.path().c_str()), r.iResult);
        const bool bDirect = r.iResult == 0;
        EXPECT_EQ(tOrigin.requests().size(), uOriginSeen + (bDirect ? 1 : 0));
        if (bDirect) {
            EXPECT_EQ(tOrigin.requests().back(), sDirect);
            EXPECT_EQ(readFileBytes(m_tDir.file("f")), sBody);
        }
        const bool bProxied = r.iResult != 0 && r.sProxy == sProxy;
        EXPECT_EQ(tProxy.requests().size(), uProxySeen + (bProxied ? 1 : 0));
        if (bProxied) {
            EXPECT_EQ(tProxy.requests().back().rfind("GET " + sUrl + " HTTP/1.1\r\n", 0), 0u);
        }
        uOriginSeen = tOrigin.requests().size();
        uProxySeen = tProxy.requests().size();
    }
    const std::vector<std::string> vsLog = log();
    EXPECT_EQ(std::count(vsLog.begin(), vsLog.end(), "downloadFile][Log]: http_proxy is not an http:// proxy URL.\n"), 1);
}

// An incomplete copy that a 416 removed is fetched whole by the next call.
TEST_F(HttpDown, NextCallAfterRemovalFetchesAll)
{
    const std::string sBody = pattern(5000);
    HttpTestServer tServer([&](const std::string& sRequest) {
        if (sRequest.find("Range:") != std::string::npos)
            return HttpReply{httpResponse("416 Requested Range Not Satisfiable", {"Content-Range: bytes */5000"}, "")};
        return HttpReply{httpResponse("200 OK", {}, sBody)};
    });
    std::string sLocal = m_tDir.file("up.tar.gz");
    writeFileBytes(sLocal, sBody.substr(0, 4000));
    std::string sUrl = tServer.url("/up.tar.gz");
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", m_tDir.path().c_str()), -1);
    EXPECT_FALSE(fileExists(sLocal));
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", (m_tDir.path() + "/").c_str()), 0);
    EXPECT_EQ(readFileBytes(sLocal), sBody);
    std::vector<std::string> vsExpect = {request("/up.tar.gz", 4000), request("/up.tar.gz")};
    for (auto& sRequest : vsExpect)
        replaceAll(sRequest, "$PORT", std::to_string(tServer.port()));
    EXPECT_EQ(tServer.requests(), vsExpect);
}

// A local name of "." or ".." (from the URL or given) would make the local path a directory
// the download does not own; it is refused before connecting, whatever the host would answer.
TEST_F(HttpDown, LocalNameRefused)
{
    const std::string sParent = m_tDir.file("parent");
    const std::string sDir = sParent + "/work";
    ASSERT_EQ(mkdir(sParent.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sDir.c_str(), 0755), 0);
    writeFileBytes(sDir + "/sibling", "sibling bytes");
    writeFileBytes(sParent + "/aunt", "aunt bytes");
    const std::map<std::string, std::string> mapBefore = tree(sParent);

    struct Row {
        const char* pchPath;
        const char* pchReName;
        const char* pchName;   // the local name as refused
    };
    const Row aRows[] = {
        {"/pkg/..", "", ".."},
        {"/pkg/.", "", "."},
        {"/pkg/up.tar.gz", "..", ".."},
        {"/pkg/up.tar.gz", ".", "."},
    };
    // A 416 whose total no directory size matches, and a plain 200.
    for (const HttpReply& tReply :
         {HttpReply{httpResponse("416 Requested Range Not Satisfiable", {"Content-Range: bytes */1"}, "")},
          HttpReply{httpResponse("200 OK", {}, "body")}}) {
        HttpTestServer tServer(tReply);
        ASSERT_TRUE(tServer.ok());
        std::vector<std::string> vsExpect;
        for (const Row& r : aRows) {
            SCOPED_TRACE(std::string(r.pchPath) + " " + r.pchReName);
            const std::string sUrl = tServer.url(r.pchPath);
            EXPECT_EQ(downloadFile(sUrl.c_str(), r.pchReName, sDir.c_str()), -1);
            EXPECT_EQ(tree(sParent), mapBefore);
            const std::string sPath = r.pchPath;
            const std::string sOri = sPath.substr(sPath.rfind('/') + 1);
            std::vector<std::string> v = taskHead(sUrl, sDir, r.pchReName,
                                                  "127.0.0.1   Port: " + std::to_string(tServer.port()), sPath, sOri);
            v.push_back("downloadFile][Log]: Local name refused: \"" + std::string(r.pchName) + "\".\n");
            vsExpect.insert(vsExpect.end(), v.begin(), v.end());
        }
        EXPECT_EQ(tServer.requests().size(), 0u);
        EXPECT_EQ(log(), vsExpect);
        writeFileBytes(m_tDir.file("run.log"), "");
    }
}

// The installation key and a licensekey= value never reach a line, in any form, from the URL
// or the local path; the server's header cannot forge a line.
TEST_F(HttpDown, SecretAndServerTextInLines)
{
    struct SecretReset {
        ~SecretReset() { setLogSecret(""); }
    } tReset;
    setLogSecret("k&y=1");
    const std::string sHeader =
        "HTTP/1.1 200 OK\r\nX-Echo: k&y=1\r\nX-Esc: \x1b[31mred\rbare\nX-Fake: 1\n"
        "2026-01-01 00:00:00 [x:   1:y]forged\r\nContent-Length: 4\r\n\r\n";
    HttpTestServer tServer(HttpReply{sHeader + "body"});
    ASSERT_TRUE(tServer.ok());
    const std::string sDir = m_tDir.file("k&y=1");
    ASSERT_EQ(mkdir(sDir.c_str(), 0755), 0);
    const std::string sUrl = tServer.url("/pkg/k%26y%3D1/get?licensekey=k&y=1&v=2");
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", sDir.c_str()), 0);
    EXPECT_EQ(readFileBytes(sDir + "/get?licensekey=k&y=1&v=2"), "body");

    const std::string sLog = readFileBytes(m_tDir.file("run.log"));
    for (const char* pchForm : {"k&y=1", "k%26y%3D1", "k%26y%3d1"})
        EXPECT_EQ(sLog.find(pchForm), std::string::npos) << pchForm << " in\n" << sLog;
    const std::string sMaskedDir = m_tDir.file("***");
    const std::string sMaskedUrl = tServer.url("/pkg/***/get?licensekey=***&v=2");
    for (const std::string& sShown :
         {std::string("]Download:          ") + sMaskedUrl + "\n\n", "]Local Location:    " + sMaskedDir + "\n\n",
          std::string("]Object: /pkg/***/get?licensekey=***&v=2\n\n"),
          std::string("]OriFileName:   get?licensekey=***&v=2\n\n"),
          "]pFileFullPath=" + sMaskedDir + "/get?licensekey=***&v=2\n\n",
          std::string("]RESPONSE:\nHTTP/1.1 200 OK\r\n\tX-Echo: ***\r\n\tX-Esc: \\x1B[31mred\\x0Dbare\n\tX-Fake: 1\n\t"
                      "2026-01-01 00:00:00 [x:   1:y]forged\r\n\tContent-Length: 4\r\n\t\r\n\t\n\n")})
        EXPECT_NE(sLog.find(sShown), std::string::npos) << sShown << " not in\n" << sLog;

    // Every line that starts like a log line is one of this module's; no ESC, no bare CR.
    EXPECT_EQ(sLog.find('\x1b'), std::string::npos);
    for (size_t u = sLog.find('\r'); u != std::string::npos; u = sLog.find('\r', u + 1))
        EXPECT_EQ(sLog[u + 1], '\n') << "bare CR at " << u;
    size_t uLines = 0;
    for (size_t uStart = 0; uStart < sLog.size(); uStart = sLog.find('\n', uStart) + 1) {
        const std::string sHead = sLog.substr(uStart, 21);
        bool bLooksLikeRecord = sHead.size() == 21 && sHead[4] == '-' && sHead[7] == '-' &&
                                sHead[13] == ':' && sHead[16] == ':' && sHead.substr(19) == " [";
        if (bLooksLikeRecord) {
            ++uLines;
            EXPECT_EQ(sLog.compare(uStart + 21, 13, "httpdown.cpp:"), 0) << sLog.substr(uStart, 60);
        }
        if (sLog.find('\n', uStart) == std::string::npos)
            break;
    }
    EXPECT_GT(uLines, 20u);
}

// The limit is the caller's for downloadFileWithin, the settings' for downloadFile; a body
// over it is a result of its own.
TEST_F(HttpDown, LimitPerCall)
{
    const std::string sBody = pattern(5000);
    HttpTestServer tServer(HttpReply{httpResponse("200 OK", {}, sBody)});
    ASSERT_TRUE(tServer.ok());
    const std::string sUrl = tServer.url("/up.tar.gz");
    const std::string sLocal = m_tDir.file("up.tar.gz");
    setLimit(100);
    EXPECT_EQ(downloadFileWithin(sUrl.c_str(), "", m_tDir.path().c_str(), 5000), 0);
    EXPECT_EQ(readFileBytes(sLocal), sBody);
    ASSERT_EQ(unlink(sLocal.c_str()), 0);
    EXPECT_EQ(downloadFileWithin(sUrl.c_str(), "", m_tDir.path().c_str(), 4999), kDownloadTooLarge);
    EXPECT_EQ(readFileBytes(sLocal), "");
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", m_tDir.path().c_str()), kDownloadTooLarge);
    EXPECT_EQ(readFileBytes(sLocal), "");
    setLimit(5000);
    EXPECT_EQ(downloadFile(sUrl.c_str(), "", m_tDir.path().c_str()), 0);
    EXPECT_EQ(readFileBytes(sLocal), sBody);

    std::vector<std::string> vsRefused;
    for (const std::string& sLine : log())
        if (sLine.find("Refused:") != std::string::npos)
            vsRefused.push_back(sLine);
    EXPECT_EQ(vsRefused, (std::vector<std::string>{
        "performDownload][Log]: Refused: 5000 more bytes would take the file past the limit of 4999 bytes.\n",
        "performDownload][Log]: Refused: 5000 more bytes would take the file past the limit of 100 bytes.\n"}));
}

// A body of unknown length is written up to the limit, and the result says so.
TEST_F(HttpDown, UnknownLengthStopsAtLimit)
{
    int aPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aPair), 0);
    const std::string sBody = pattern(5000);
    ASSERT_EQ(write(aPair[1], sBody.data(), sBody.size()), static_cast<ssize_t>(sBody.size()));
    close(aPair[1]);
    const std::string sLocal = m_tDir.file("body");
    writeFileBytes(sLocal, "12");
    setLimit(3000);
    EXPECT_EQ(performDownload(aPair[0], nullptr, sLocal.c_str()), kDownloadTooLarge);
    close(aPair[0]);
    EXPECT_EQ(readFileBytes(sLocal), "12" + sBody.substr(0, 2998));
    EXPECT_EQ(log(), join({{"performDownload]pFileFullPath=" + sLocal + "\n\n"}, {kReceive[1]},
                           {"performDownload][Log]: Stopped at the limit of 3000 bytes.\n", kEndReceive}}));
}

// Tasks that end before a request: no host, a path that does not fit, a local path that does
// not fit, no listener.
TEST_F(HttpDown, EndsBeforeRequest)
{
    // A port nobody listens on: bound, never listening.
    int iPort = 0;
    int iFd = boundLoopbackSocket(&iPort);
    ASSERT_GE(iFd, 0);
    std::string sPort = std::to_string(iPort);

    const std::string sDir = m_tDir.path();
    const std::string sLongPath = "/" + std::string(2047, 'a');       // 2048 bytes: refused
    const std::string sLongName = std::string(2046, 'a');             // fits the URL, not the dir
    const std::string sRefused = "http://127.0.0.1:" + sPort + "/f";
    EXPECT_EQ(downloadFile("http:///x", "", nullptr), -1);
    EXPECT_EQ(downloadFile(("http://h" + sLongPath).c_str(), "", sDir.c_str()), -1);
    EXPECT_EQ(downloadFile(("http://h/" + sLongName).c_str(), "", sDir.c_str()), -1);
    EXPECT_EQ(downloadFile(sRefused.c_str(), "", sDir.c_str()), -1);
    close(iFd);

    auto analysed = [](std::vector<std::string> v) {
        v.resize(6);
        return v;
    };
    std::vector<std::string> vsExpect = join({
        analysed(taskHead("http:///x", "(null)", "", "", "", "")),
        {"downloadFile]getHost error!"},
        analysed(taskHead("http://h" + sLongPath, sDir, "", "", "", "")),
        {"downloadFile]getFilePath error!"},
        taskHead("http://h/" + sLongName, sDir, "", "h   Port: 80", "/" + sLongName, sLongName),
        {"downloadFile][Log]: Local path too long.\n"},
        taskHead(sRefused, sDir, "", "127.0.0.1   Port: " + sPort, "/f", "f"),
        {kConnect[0], kConnect[1], kConnect[2], kConnect[3],
         "openSocket]Error when try to begin to connect\n",
         "downloadFile][Log]: Error Occurs when open a connection\n", "downloadFile]End Task\n"},
    });
    EXPECT_EQ(log(), vsExpect);
}

// A listener whose queue is full drops the connection attempt: the connect waits for the
// settings' time-out, not for the system's minutes of retries.
TEST_F(HttpDown, ConnectTimeOut)
{
    int iPort = 0;
    int iListen = boundLoopbackSocket(&iPort);
    ASSERT_GE(iListen, 0);
    ASSERT_EQ(listen(iListen, 0), 0);
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    int iFiller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(iFiller, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)), 0);

    EXPECT_EQ(openSocket("127.0.0.1", iPort), -1);
    close(iFiller);
    close(iListen);
    EXPECT_EQ(log(), (std::vector<std::string>{kConnect[2], kConnect[3],
                                               "openSocket]Time-out after 1 s when try to connect\n",
                                               "openSocket]Error when try to begin to connect\n"}));
}

// A name that does not resolve is served from the fallback table of the run settings:
// row 1 (second host) before row 2 (update host), the second host's address otherwise.
TEST_F(HttpDown, FallbackAddressTable)
{
    HttpTestServer tServer(HttpReply{}, "127.0.0.2");
    ASSERT_TRUE(tServer.ok());
    RunSettings tSettings = currentRunSettings();
    tSettings.sUpdateHost2 = "two.rovozizi.invalid";
    tSettings.sUpdateAddr2 = "127.0.0.2";   // the server
    tSettings.sUpdateHost = "one.rovozizi.invalid";
    tSettings.sUpdateAddr = "127.0.0.3";    // nobody
    setRunSettings(tSettings);

    struct Row {
        const char* pchHost;
        bool bConnects;
        bool bLookupFails;
    };
    const Row aRows[] = {
        {"127.0.0.2", true, false},
        {"127.0.0.3", false, false},
        {"x.two.rovozizi.invalid", true, true},
        {"one.rovozizi.invalid", false, true},
        {"one.rovozizi.invalid.two.rovozizi.invalid", true, true},
        {"elsewhere.invalid", true, true},
    };
    std::vector<std::string> vsExpect;
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.pchHost);
        int iSock = openSocket(r.pchHost, tServer.port());
        EXPECT_EQ(iSock >= 0, r.bConnects);
        if (iSock >= 0) {
            EXPECT_EQ(closeSocket(iSock), 0);
        }
        if (r.bLookupFails)
            vsExpect.push_back("openSocket]Error when try to get the host by name\n");
        vsExpect.push_back(kConnect[2]);
        vsExpect.push_back(kConnect[3]);
        if (!r.bConnects)
            vsExpect.push_back("openSocket]Error when try to begin to connect\n");
    }
    // The port is cut to its low 16 bits.
    int iSock = openSocket("127.0.0.2", tServer.port() + 65536);
    EXPECT_GE(iSock, 0);
    if (iSock >= 0) {
        EXPECT_EQ(closeSocket(iSock), 0);
    }
    vsExpect.push_back(kConnect[2]);
    vsExpect.push_back(kConnect[3]);
    EXPECT_EQ(log(), vsExpect);
}

// An empty table (the build's default): a name that does not resolve is no connection, and
// nothing is tried in its place.
TEST_F(HttpDown, NoFallbackByDefault)
{
    HttpTestServer tServer(HttpReply{});
    ASSERT_TRUE(tServer.ok());
    RunSettings tSettings = currentRunSettings();
    tSettings.sUpdateAddr = "";
    tSettings.sUpdateAddr2 = "";
    setRunSettings(tSettings);
    EXPECT_EQ(openSocket((tSettings.sUpdateHost + ".nowhere.invalid").c_str(), tServer.port()), -1);
    EXPECT_EQ(tServer.requests().size(), 0u);
    EXPECT_EQ(log(), (std::vector<std::string>{"openSocket]Error when try to get the host by name\n",
                                               "openSocket]No fallback address for this name\n",
                                               "openSocket]Error when try to begin to connect\n"}));
}

// An IPv6 address is connected directly, like an IPv4 one.
TEST_F(HttpDown, Ipv6AddressConnects)
{
    if (!HttpTestServer::ipv6LoopbackAvailable())
        GTEST_SKIP() << "this machine has no ::1 to listen on";
    HttpTestServer tServer(HttpReply{}, "::1");
    ASSERT_TRUE(tServer.ok());
    int iSock = openSocket("::1", tServer.port());
    EXPECT_GE(iSock, 0);
    if (iSock >= 0) {
        EXPECT_EQ(closeSocket(iSock), 0);
    }
    EXPECT_EQ(log(), (std::vector<std::string>{kConnect[2], kConnect[3]}));
}

TEST(HttpSocket, ReadnAndSetTimeout)
{
    int aPipe[2];
    ASSERT_EQ(pipe(aPipe), 0);
    ASSERT_EQ(write(aPipe[1], "0123456789", 10), 10);
    char aBuf[32] = {0};
    EXPECT_EQ(readn(aPipe[0], aBuf, 4), 4);
    close(aPipe[1]);
    EXPECT_EQ(readn(aPipe[0], aBuf + 4, 20), 6);   // the stream ends first
    EXPECT_STREQ(aBuf, "0123456789");
    close(aPipe[0]);
    EXPECT_EQ(readn(aPipe[0], aBuf, 1), -1);

    int iSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(iSock, 0);
    EXPECT_EQ(setTimeout(iSock, 7, SO_RCVTIMEO), 0);
    struct timeval tv = {0, 0};
    socklen_t uLen = sizeof(tv);
    ASSERT_EQ(getsockopt(iSock, SOL_SOCKET, SO_RCVTIMEO, &tv, &uLen), 0);
    EXPECT_EQ(tv.tv_sec, 7);
    EXPECT_EQ(setTimeout(iSock, 1, SO_KEEPALIVE), 0);
    int iValue = 0;
    uLen = sizeof(iValue);
    ASSERT_EQ(getsockopt(iSock, SOL_SOCKET, SO_KEEPALIVE, &iValue, &uLen), 0);
    EXPECT_EQ(iValue, 1);
    close(iSock);
    EXPECT_EQ(setTimeout(iSock, 1, SO_RCVTIMEO), -1);
}

}  // namespace
