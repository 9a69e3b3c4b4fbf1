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
#include "httpbody.h"
#include "httpconn.h"
#include "httpdown.h"
#include "httpmessage.h"
#include "httpurl.h"
#include "tlsconn.h"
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

// The files of the client that write log lines.
bool isClientFile(const std::string& sFile)
{
    static const char* const kClientFiles[] = {"httpdown.cpp", "httpbody.cpp", "httpconn.cpp", "httpmessage.cpp"};
    return std::find(std::begin(kClientFiles), std::end(kClientFiles), sFile) != std::end(kClientFiles);
}

// The run log as "function]message" records; every line must come from the client's files.
std::vector<std::string> logRecords(const std::string& sLogFile)
{
    std::vector<std::string> vsOut;
    for (const RunLogRecord& r : readRunLog(sLogFile)) {
        EXPECT_TRUE(isClientFile(r.sFile)) << r.sFile;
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
const std::vector<std::string> kReceive = {
    "performDownload]pFileFullPath=$FULL\n\n",
    "performDownload][Log]: Receiving data...\n",
};
const char kEndReceive[] = "performDownload]\n[Log]: End receive data.\n";

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> l)
{
    std::vector<std::string> v;
    for (const auto& part : l)
        v.insert(v.end(), part.begin(), part.end());
    return v;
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
        // A query right behind the authority: the path is empty and requested as "/".
        {"http://host:8080?x=1", 0, "host", 8080, "/?x=1", ""},
        {"http://host?x=1/y", 0, "host", 80, "/?x=1/y", ""},
        {"host?", 0, "host", 80, "/?", ""},
        {"http://[::1]:81?x=a:b", 0, "::1", 81, "/?x=a:b", ""},
        {"http://[::1]?x", 0, "::1", 80, "/?x", ""},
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
    // The "/" put before a query counts against the room too.
    const std::string sQuery = "?" + std::string(2045, 'q');
    EXPECT_EQ(getFilePath(("http://h" + sQuery).c_str(), szBuf, sizeof(szBuf)), 0);
    EXPECT_EQ(std::string(szBuf), "/" + sQuery);
    memset(szBuf, 'Z', sizeof(szBuf));
    EXPECT_EQ(getFilePath(("http://h" + sQuery + "q").c_str(), szBuf, sizeof(szBuf)), -1);
    EXPECT_EQ(szBuf[0], 'Z');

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

// How a body is delimited, from the status and the fields alone.
TEST(HttpHeader, BodyFraming)
{
    TempDir tDir;
    RunSettings tSettings = defaultRunSettings();
    tSettings.sLogFile = tDir.file("run.log");
    setRunSettings(tSettings);
    struct Row {
        int iState;
        const char* pchFields;
        bool bOk;
        eBodyKind eKind;
        int64_t llLength;
        bool bCutBack;
    };
    const Row aRows[] = {
        // No body whatever the fields say.
        {204, "Transfer-Encoding: chunked\r\n", true, eBodyKind::kLength, 0, false},
        {204, "Content-Length: 12\r\nContent-Encoding: gzip\r\n", true, eBodyKind::kLength, 0, false},
        {304, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", true, eBodyKind::kLength, 0, false},
        {200, "Transfer-Encoding: Chunked\r\n", true, eBodyKind::kChunked, 0, true},
        {206, "Content-Length: 10\r\ncontent-length: 10 \r\n", true, eBodyKind::kLength, 10, false},
        {200, "Content-Encoding: identity\r\n", true, eBodyKind::kClose, 0, true},
        {200, "Transfer-Encoding: gzip, chunked\r\n", false, eBodyKind::kClose, 0, false},
        {200, "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", false, eBodyKind::kClose, 0, false},
        {200, "Content-Length: 10\r\nContent-Length: 11\r\n", false, eBodyKind::kClose, 0, false},
        {200, "Content-Length: +10\r\n", false, eBodyKind::kClose, 0, false},
        {200, "Content-Encoding: gzip\r\nContent-Length: 10\r\n", false, eBodyKind::kClose, 0, false},
    };
    for (const Row& r : aRows) {
        const std::string sHeader = "HTTP/1.1 " + std::to_string(r.iState) + " X\r\n" + r.pchFields + "\r\n";
        SCOPED_TRACE(sHeader);
        BodyFraming tFraming;
        ASSERT_EQ(bodyFraming(sHeader.c_str(), r.iState, &tFraming), r.bOk);
        if (!r.bOk)
            continue;
        EXPECT_EQ(tFraming.eKind, r.eKind);
        EXPECT_EQ(tFraming.llLength, r.llLength);
        EXPECT_EQ(tFraming.bCutBack, r.bCutBack);
    }
    const std::string sLog = readFileBytes(tDir.file("run.log"));
    EXPECT_NE(sLog.find("[Log]: Bad framing: two different Content-Length values.\n"), std::string::npos) << sLog;
    setRunSettings(defaultRunSettings());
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

// One download task against the scripted server. A row is built by name: get(name, reply) is
// a GET of /dir/up.tar.gz into an empty directory under the shipped limits (1 s, 1000 bytes a
// second), and the setters say what differs and what must come of it: the result, the local
// file, and the lines of the manual's table of download client lines that the log shows.
struct Scenario {
    std::string sName;
    HttpReply tReply;
    std::vector<HttpReply> vtMore;            // replies to the later connections (redirects)
    std::vector<std::string> vsMoreRequests;  // and the requests they must get
    std::string sBindAddr = "127.0.0.1";
    std::string sPath = "/dir/up.tar.gz";     // URL path
    std::string sReName;                      // pReName
    std::string sLocalName = "up.tar.gz";     // the local file the task uses
    Local eLocal = Local::kNone;
    std::string sLocalBefore;                 // with Local::kBytes
    bool bPlainRequest = true;                // else sRequest is the first request
    std::string sRequest;
    unsigned long long ullLimit = 0;          // download limit; 0: the default
    int iNetTimeout = 1;
    int iMinRate = 1000;
    double dMinSeconds = 0;                   // bounds of the call's duration (0: none)
    double dMaxSeconds = 0;
    int iResult = 0;
    bool bFile = false;                       // the local file afterwards holds sFile
    std::string sFile;
    bool bFileGrows = false;                  // sFile, then as much of the body as arrived ($GOT in a line: its size)
    std::vector<std::string> vsLines;         // documented lines the log shows, in order
    std::string sNeverLogged;

    Scenario& at(std::string s) { sPath = std::move(s); return *this; }
    // The name the caller gives, which is also the local file's.
    Scenario& named(const std::string& s) { sReName = sLocalName = s; return *this; }
    Scenario& savedAs(std::string s) { sLocalName = std::move(s); return *this; }
    Scenario& boundTo(std::string s) { sBindAddr = std::move(s); return *this; }
    // A local file with these bytes before the call: a resume, asked for with a Range.
    Scenario& holding(std::string s) { eLocal = Local::kBytes; sLocalBefore = std::move(s); return *this; }
    Scenario& localIs(Local e) { eLocal = e; return *this; }
    Scenario& onFullDisk() { named("dev/full"); return localIs(Local::kDiskFull); }
    Scenario& asks(std::string s) { bPlainRequest = false; sRequest = std::move(s); return *this; }
    Scenario& then(std::vector<HttpReply> vt, std::vector<std::string> vs)
    {
        vtMore = std::move(vt);
        vsMoreRequests = std::move(vs);
        return *this;
    }
    Scenario& limit(unsigned long long ull) { ullLimit = ull; return *this; }
    Scenario& limits(int iTimeout, int iRate) { iNetTimeout = iTimeout; iMinRate = iRate; return *this; }
    Scenario& takes(double dMin, double dMax) { dMinSeconds = dMin; dMaxSeconds = dMax; return *this; }
    Scenario& gives(std::string s) { iResult = 0; return leaves(std::move(s)); }
    // A failed task; no local file is left unless leaves() says what it holds.
    Scenario& fails(int i = -1) { iResult = i; return *this; }
    Scenario& leaves(std::string s) { bFile = true; sFile = std::move(s); return *this; }
    Scenario& keepsWhatArrived(std::string s) { bFileGrows = true; return leaves(std::move(s)); }
    Scenario& logs(std::vector<std::string> vs) { vsLines = std::move(vs); return *this; }
    Scenario& neverLogs(std::string s) { sNeverLogged = std::move(s); return *this; }

    // The first request, with $PORT for the server's port.
    std::string firstRequest() const
    {
        if (!bPlainRequest)
            return sRequest;
        const std::string sHost = sBindAddr.find(':') != std::string::npos ? "[" + sBindAddr + "]" : sBindAddr;
        return request(sPath, eLocal == Local::kBytes ? static_cast<long long>(sLocalBefore.size()) : 0,
                       sHost + ":$PORT");
    }
};

Scenario get(const char* pchName, HttpReply tReply)
{
    Scenario s;
    s.sName = pchName;
    s.tReply = std::move(tReply);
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

// ---- the manual's download client lines

bool isWordChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first column of the manual's table of download client lines: each line in backquotes is
// a pattern in which "..." and a word in capitals that names a value stand for any text.
std::vector<std::string> documentedPatterns()
{
    static const char* const kValueWords[] = {"N", "M", "R", "T", "URL", "HOST", "NAME", "ADDRESS", "REASON"};
    const std::string sManual = readFileBytes(std::string(ROVOZIZI_SOURCE_DIR) + "/docs/manual.md");
    std::vector<std::string> vs;
    const size_t uTable = sManual.find("### Download client lines\n");
    if (uTable == std::string::npos)
        return vs;
    for (size_t uLine = sManual.find("\n|", uTable) + 1; uLine > 0 && sManual.compare(uLine, 1, "|") == 0;
         uLine = sManual.find('\n', uLine) + 1) {
        const std::string sRow = sManual.substr(uLine, sManual.find('\n', uLine) - uLine);
        const std::string sCell = sRow.substr(0, sRow.find(" | "));
        for (size_t uOpen = sCell.find('`'); uOpen != std::string::npos; uOpen = sCell.find('`', uOpen + 1)) {
            const size_t uClose = sCell.find('`', uOpen + 1);
            if (uClose == std::string::npos)
                break;
            std::string sPattern = sCell.substr(uOpen + 1, uClose - uOpen - 1);
            replaceAll(sPattern, "...", "\x01");
            for (const char* pchWord : kValueWords) {
                const std::string sWord = pchWord;
                for (size_t u = sPattern.find(sWord); u != std::string::npos; u = sPattern.find(sWord, u + 1)) {
                    const size_t uEnd = u + sWord.size();
                    if ((u == 0 || !isWordChar(sPattern[u - 1])) && (uEnd == sPattern.size() || !isWordChar(sPattern[uEnd])))
                        sPattern.replace(u, sWord.size(), "\x01");
                }
            }
            vs.push_back(sPattern);
            uOpen = uClose;
        }
    }
    return vs;
}

// s matches sPattern, in which \x01 stands for any text.
bool matches(const std::string& s, const std::string& sPattern)
{
    size_t uText = 0, uPat = 0, uStar = std::string::npos, uStarText = 0;
    while (uText < s.size()) {
        if (uPat < sPattern.size() && sPattern[uPat] == '\x01') {
            uStar = uPat++;
            uStarText = uText;
        } else if (uPat < sPattern.size() && sPattern[uPat] == s[uText]) {
            ++uPat;
            ++uText;
        } else if (uStar != std::string::npos) {
            uPat = uStar + 1;
            uText = ++uStarText;
        } else {
            return false;
        }
    }
    while (uPat < sPattern.size() && sPattern[uPat] == '\x01')
        ++uPat;
    return uPat == sPattern.size();
}

// The messages of a run log that the manual's table lists, without their line ends, in order:
// what an operator reads, whichever function of the client wrote them.
std::vector<std::string> documentedLines(const std::string& sLogFile)
{
    static const std::vector<std::string> vsPatterns = documentedPatterns();
    if (vsPatterns.size() < 30)
        ADD_FAILURE() << "the manual's table of download client lines was not found whole";
    std::vector<std::string> vsOut;
    for (const RunLogRecord& r : readRunLog(sLogFile)) {
        const size_t uFirst = r.sMessage.find_first_not_of('\n');
        const size_t uLast = r.sMessage.find_last_not_of('\n');
        const std::string sMessage = uFirst == std::string::npos ? "" : r.sMessage.substr(uFirst, uLast + 1 - uFirst);
        if (std::any_of(vsPatterns.begin(), vsPatterns.end(),
                        [&](const std::string& sPattern) { return matches(sMessage, sPattern); }))
            vsOut.push_back(sMessage);
    }
    return vsOut;
}

std::string state(int iState)
{
    return "[Log]: state = " + std::to_string(iState);
}

const std::vector<std::string> kServerError = {state(0), "[Log]: Server error."};
const std::vector<std::string> kRemoved = {"request error!", "remove the exist file, then download it again!"};

std::string badChunk(const std::string& sWhy, size_t uAfter)
{
    return "[Log]: Bad chunked body: " + sWhy + ", after " + std::to_string(uAfter) + " bytes.";
}

std::string cutBack(size_t uTo)
{
    return "[Log]: Local file cut back to " + std::to_string(uTo) + " bytes.";
}

std::string stalled(int iRate, int iSeconds, const std::string& sAfter)
{
    return "[Log]: Stalled: fewer than " + std::to_string(iRate) + " bytes per second over " +
           std::to_string(iSeconds) + " s, after " + sAfter + " bytes.";
}

std::string pastLimit(const std::string& sMore, unsigned long long ullLimit)
{
    return "[Log]: Refused: " + sMore + " more bytes would take the file past the limit of " +
           std::to_string(ullLimit) + " bytes.";
}

// ---- the rows

// Chunked and close-delimited bodies, field names in any case, bare LF, conflicting lengths,
// codings the client does not decode, interim answers.
std::vector<Scenario> framingScenarios()
{
    const std::string sBody = pattern(5000);
    // A body that failed and cannot be resumed: the file goes back to its size before it.
    auto failed = [](Scenario s, const std::string& sWhy) {
        return s.fails().leaves("").logs({state(200), sWhy, cutBack(0)});
    };
    auto refusedFraming = [](Scenario s, const std::string& sWhat) {
        return s.fails().logs({state(200), "[Log]: Bad framing: " + sWhat});
    };
    const std::vector<std::string> vsPieces = {sBody.substr(0, 1), sBody.substr(1, 999), sBody.substr(1000)};
    const std::vector<std::string> vsOk = {state(200)};
    return {
        get("ChunkedOne", whole(kChunkedHeader + chunked({sBody}))).gives(sBody).logs(vsOk),
        // Extensions and trailers are read and dropped; 7-byte pieces split every line.
        get("ChunkedManyExtensionsTrailers",
            whole(kChunkedHeader + chunked(vsPieces, ";name=\"v;1\" ; x", "X-Sum: 1\r\nX-More: a b\r\n"), 7))
            .gives(sBody).logs(vsOk),
        get("ChunkedBareLf", whole("HTTP/1.1 200 OK\ntransfer-encoding: Chunked\n\n" + chunked(vsPieces, "", "T: 1\n", "\n")))
            .gives(sBody).logs(vsOk),
        get("ChunkedLowerHexAndBlanks", whole(kChunkedHeader + std::string("a \t;x\r\n") + sBody.substr(0, 10) + "\r\n0\r\n\r\n"))
            .gives(sBody.substr(0, 10)).logs(vsOk),
        failed(get("ChunkedBadSize", whole(kChunkedHeader + std::string("5\r\nabcde\r\nzz\r\nxx\r\n0\r\n\r\n"))),
               badChunk("a chunk size that is not hexadecimal", 5)),
        failed(get("ChunkedNoSize", whole(kChunkedHeader + std::string(";x\r\n"))),
               badChunk("a chunk size that is not hexadecimal", 0)),
        failed(get("ChunkedSizeLineTooLong",
                   whole(kChunkedHeader + std::string("5;") + std::string(1023, 'e') + "\r\nabcde\r\n0\r\n\r\n")),
               badChunk("a chunk-size line over 1024 bytes", 0)),
        // 1024 bytes (the CR LF not counted) is still a size line.
        get("ChunkedSizeLineAtLimit", whole(kChunkedHeader + std::string("5;") + std::string(1022, 'e') + "\r\nabcde\r\n0\r\n\r\n"))
            .gives("abcde").logs(vsOk),
        failed(get("ChunkedTrailersTooLong", whole(kChunkedHeader + chunked({"abc"}, "", "X-Pad: " + std::string(4090, 'p') + "\r\n"))),
               badChunk("trailers over 4096 bytes", 3)),
        failed(get("ChunkedSizeOverflows", whole(kChunkedHeader + std::string("10000000000000000\r\nabc"))),
               badChunk("a chunk size beyond 64 bits", 0)),
        failed(get("ChunkedNoLineEndAfterData", whole(kChunkedHeader + std::string("3\r\nabcX\r\n0\r\n\r\n"))),
               badChunk("no line end behind the chunk data", 3)),
        failed(get("ChunkedBareCrInSizeLine", whole(kChunkedHeader + std::string("3;a\rb\r\nabc\r\n0\r\n\r\n"))),
               badChunk("a bare CR in a chunk-size line", 0)),
        // Cut inside the data, and before the last chunk: never taken for a whole body.
        failed(get("ChunkedCutInData", whole(kChunkedHeader + std::string("1388\r\n") + sBody.substr(0, 3000))),
               "[Log]: Connection closed inside the chunked body after 3000 bytes."),
        failed(get("ChunkedCutBeforeLastChunk", whole(kChunkedHeader + std::string("5\r\nabcde\r\n"))),
               "[Log]: Connection closed inside the chunked body after 5 bytes."),
        failed(get("ChunkedPastLimit", whole(kChunkedHeader + chunked({sBody.substr(0, 4000), sBody.substr(4000)})))
                   .limit(4999),
               pastLimit("1000", 4999))
            .fails(kDownloadTooLarge),
        failed(get("ChunkedHugeChunkPastLimit", whole(kChunkedHeader + std::string("FFFFFFFFFFFFFFFF\r\nabc"))),
               pastLimit("18446744073709551615", 4294967296ull))
            .fails(kDownloadTooLarge),
        failed(get("ChunkedStall", HttpReply{kChunkedHeader + std::string("1388\r\n") + sBody.substr(0, 100), 0, 0, true}),
               stalled(1000, 1, "100")),
        get("CloseDelimitedHttp10", whole("HTTP/1.0 200 OK\r\nServer: t\r\n\r\n" + sBody)).gives(sBody).logs(vsOk),
        failed(get("CloseDelimitedStall", HttpReply{"HTTP/1.0 200 OK\r\n\r\n" + sBody.substr(0, 100), 0, 0, true}),
               stalled(1000, 1, "100")),
        // The length is honoured in any case: the bytes behind the body are not taken.
        get("LowerCaseLength", whole("HTTP/1.1 200 OK\r\ncontent-length: 5000\r\n\r\n" + sBody + "EXTRA"))
            .gives(sBody).logs(vsOk),
        get("LengthAfterLookalike", whole("HTTP/1.1 200 OK\r\nX-Content-Length-Old: 7\r\nContent-Length: 5000\r\n\r\n" + sBody))
            .gives(sBody).logs(vsOk),
        get("SameLengthTwice", whole("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nCONTENT-LENGTH: 5000 \r\n\r\n" + sBody))
            .gives(sBody).logs(vsOk),
        refusedFraming(get("TwoDifferentLengths",
                           whole("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\ncontent-length: 4000\r\n\r\n" + sBody)),
                       "two different Content-Length values."),
        refusedFraming(get("LengthNotANumber", whole("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n" + sBody)),
                       "Content-Length is not a number: \"12abc\"."),
        refusedFraming(get("LengthList", whole("HTTP/1.1 200 OK\r\nContent-Length: 5000, 5000\r\n\r\n" + sBody)),
                       "Content-Length is not a number: \"5000, 5000\"."),
        refusedFraming(get("LengthSigned", whole("HTTP/1.1 200 OK\r\nContent-Length: +5000\r\n\r\n" + sBody)),
                       "Content-Length is not a number: \"+5000\"."),
        refusedFraming(get("LengthWithChunked",
                           whole("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"abc"}))),
                       "Content-Length together with Transfer-Encoding."),
        refusedFraming(get("TransferCodingGzip",
                           whole("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked({"abc"}))),
                       "Transfer-Encoding \"gzip, chunked\" is not supported."),
        refusedFraming(get("ContentEncodingGzip",
                           whole("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc")),
                       "Content-Encoding \"gzip\" is not supported."),
        get("ContentEncodingIdentity", whole("HTTP/1.1 200 OK\r\nContent-Encoding: Identity\r\nContent-Length: 3\r\n\r\nabc"))
            .gives("abc").logs(vsOk),
        get("BareLfHeader", whole("HTTP/1.1 200 OK\nServer: t\ncontent-length: 5000\n\n" + sBody)).gives(sBody).logs(vsOk),
        get("MixedLineEnds", whole("HTTP/1.1 200 OK\r\nServer: t\nContent-Length: 5000\n\r\n" + sBody))
            .gives(sBody).logs(vsOk),
        // A bare CR ends no line: the length stands inside another line, so the body runs to
        // the close.
        get("BareCrNoLineEnd", whole("HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 3\r\n\r\nabcdef")).gives("abcdef").logs(vsOk),
        get("Continue100Then200", whole("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: 1\r\n\r\n" +
                                        httpResponse("200 OK", {}, sBody)))
            .gives(sBody)
            .logs({"[Log]: Interim answer 100 skipped.", "[Log]: Interim answer 102 skipped.", state(200)}),
        get("StatusNotHttp1x", whole("HTTP/1.1 2000 OK\r\nContent-Length: 3\r\n\r\nabc")).fails().logs(kServerError),
        get("NoContent204", whole("HTTP/1.1 204 No Content\r\n\r\n")).gives("").logs({state(204)}),
        get("Ipv6Literal", whole(httpResponse("200 OK", {}, sBody))).boundTo("::1").gives(sBody).logs(vsOk),
    };
}

// A 206 only after a Range request and only from the local size on; anything else leaves the
// local file as it was.
std::vector<Scenario> rangeScenarios()
{
    const std::string sBody = pattern(5000);
    const std::string sOld = sBody.substr(0, 1000);
    auto refused = [](Scenario s, const std::string& sWhy) {
        return s.fails().logs({state(206), "[Log]: Partial answer refused: " + sWhy});
    };
    return {
        refused(get("Partial206WrongStart",
                    whole(httpResponse("206 Partial Content", {"Content-Range: bytes 0-4999/5000"}, sBody)))
                    .holding(sOld).leaves(sOld),
                "Content-Range \"bytes 0-4999/5000\" does not start at 1000."),
        // "1000" must be the whole start, not a prefix of it.
        refused(get("Partial206StartPrefix",
                    whole(httpResponse("206 Partial Content", {"Content-Range: bytes 10000-10004/20000"}, "abcde")))
                    .holding(sOld).leaves(sOld),
                "Content-Range \"bytes 10000-10004/20000\" does not start at 1000."),
        refused(get("Partial206WithoutContentRange", whole(httpResponse("206 Partial Content", {}, sBody.substr(1000))))
                    .holding(sOld).leaves(sOld),
                "no Content-Range."),
        refused(get("Partial206WithoutRange",
                    whole(httpResponse("206 Partial Content", {"Content-Range: bytes 0-4999/5000"}, sBody))),
                "no range was asked for."),
        get("Partial206LowerCase",
            whole(httpResponse("206 Partial Content", {"content-range: BYTES 1000-4999/5000"}, sBody.substr(1000))))
            .holding(sOld).gives(sBody).logs({state(206)}),
        get("Partial206Chunked", whole("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\n" + chunked({sBody.substr(1000, 2000), sBody.substr(3000)})))
            .holding(sOld).gives(sBody).logs({state(206)}),
        // Cut short, a chunked remainder cannot be resumed: the file goes back to its 1000 bytes.
        get("Partial206ChunkedCut", whole("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\nFA0\r\n" + sBody.substr(1000, 2500)))
            .holding(sOld).fails().leaves(sOld)
            .logs({state(206), "[Log]: Connection closed inside the chunked body after 2500 bytes.", cutBack(1000)}),
        get("Partial206CloseDelimitedStall",
            HttpReply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-4999/5000\r\n\r\n" + sBody.substr(1000, 100),
                      0, 0, true})
            .holding(sOld).fails().leaves(sOld).logs({state(206), stalled(1000, 1, "100"), cutBack(1000)}),
    };
}

// The documented lines of one followed redirect.
std::vector<std::string> hopLines(int iState, int iHop, const std::string& sTo)
{
    return {state(iState), "[Log]: Redirect " + std::to_string(iHop) + " to " + sTo};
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
    const std::string sHere = "http://127.0.0.1:$PORT";
    const HttpReply tOk = whole(httpResponse("200 OK", {}, sBody));
    std::vector<Scenario> v;
    const std::pair<int, const char*> aCodes[] = {
        {301, "Redirect301"}, {302, "Redirect302"}, {303, "Redirect303"}, {307, "Redirect307"}, {308, "Redirect308"}};
    for (const auto& [iState, pchName] : aCodes) {
        v.push_back(get(pchName, redirectTo(iState, sHere + "/real/up.tar.gz"))
                        .then({tOk}, {request("/real/up.tar.gz")})
                        .gives(sBody)
                        .logs(join({hopLines(iState, 1, sHere + "/real/up.tar.gz"), {state(200)}})));
    }
    v.push_back(get("RedirectRelative", redirectTo(302, "../other/file.bin?x=1#frag"))
                    .then({tOk}, {request("/other/file.bin?x=1")})
                    .gives(sBody)
                    .logs(join({hopLines(302, 1, sHere + "/other/file.bin?x=1"), {state(200)}})));
    v.push_back(get("RedirectAbsolutePathLowerCase", whole("HTTP/1.1 301 Moved\r\nlocation: /abs/./y\r\n\r\n"))
                    .then({tOk}, {request("/abs/y")})
                    .gives(sBody)
                    .logs(join({hopLines(301, 1, sHere + "/abs/y"), {state(200)}})));
    // Every hop asks for the rest of the local file; the 206 rule applies to the last answer.
    v.push_back(get("RedirectResumed", redirectTo(307, "/real"))
                    .holding(sBody.substr(0, 1000))
                    .then({whole(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-1499/1500"},
                                              sBody.substr(1000, 500)))},
                          {request("/real", 1000)})
                    .gives(sBody.substr(0, 1500))
                    .logs(join({hopLines(307, 1, sHere + "/real"), {state(206)}})));
    auto refusedLines = [](int iState, const std::string& sTo, const std::string& sWhy) {
        return std::vector<std::string>{state(iState), "[Log]: Redirect to " + sTo + " refused: " + sWhy + "."};
    };
    // A build with TLS follows https (its own suite tries that against real servers).
    if (!tlsAvailable())
        v.push_back(get("RedirectHttps", redirectTo(302, "https://127.0.0.1:$PORT/x"))
                        .fails()
                        .logs(refusedLines(302, "https://127.0.0.1:$PORT/x", "HTTPS is not supported")));
    const char* pchOnly = tlsAvailable() ? "only http:// and https:// are followed" : "only http:// is followed";
    v.push_back(get("RedirectFtp", redirectTo(302, "ftp://127.0.0.1/x")).fails().logs(refusedLines(302, "ftp://127.0.0.1/x", pchOnly)));

    // Five hops are followed; a sixth is refused; so is a loop.
    std::vector<HttpReply> vtHops;
    std::vector<std::string> vsHopRequests;
    std::vector<std::string> vsHopLines;
    for (int i = 1; i <= 5; ++i) {
        vtHops.push_back(redirectTo(308, "/hop" + std::to_string(i + 1)));
        vsHopRequests.push_back(request("/hop" + std::to_string(i)));
        vsHopLines = join({vsHopLines, hopLines(308, i, sHere + "/hop" + std::to_string(i))});
    }
    std::vector<HttpReply> vtFiveThenOk = vtHops;
    vtFiveThenOk.back() = tOk;
    v.push_back(get("FiveRedirectsFollowed", redirectTo(308, "/hop1"))
                    .then(vtFiveThenOk, vsHopRequests)
                    .gives(sBody)
                    .logs(join({vsHopLines, {state(200)}})));
    v.push_back(get("SixthRedirectRefused", redirectTo(308, "/hop1"))
                    .then(vtHops, vsHopRequests)
                    .fails()
                    .logs(join({vsHopLines, refusedLines(308, sHere + "/hop6", "more than 5 redirects")})));
    std::vector<std::string> vsLoopLines;
    for (int i = 1; i <= 5; ++i)
        vsLoopLines = join({vsLoopLines, hopLines(302, i, sHere + sPath)});
    v.push_back(get("RedirectLoop", redirectTo(302, sPath))
                    .then({}, std::vector<std::string>(5, request(sPath)))
                    .fails()
                    .logs(join({vsLoopLines, refusedLines(302, sHere + sPath, "more than 5 redirects")})));
    return v;
}

std::vector<Scenario> scenarios()
{
    const std::string sBody = pattern(5000);
    const std::string sOld = pattern(1000, 99);
    const std::string sPath = "/dir/up.tar.gz";
    const std::string sLong(70 * 1024, 'x');   // past the 64 KiB a header block may take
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
    const std::vector<std::string> vsOk = {state(200)};
    std::vector<Scenario> vRows = {
        get("Ok200", reply(httpResponse("200 OK", {"Server: t"}, sBody))).gives(sBody).logs(vsOk),
        // No Content-Length, not chunked: the body runs to the close (RFC 9112 section 6.3).
        get("Ok200WithoutLength", reply(httpResponse("200 OK", {}, sBody, false))).gives(sBody).logs(vsOk),
        get("Resume206",
            reply(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-1499/1500"}, sBody.substr(1000, 500))))
            .holding(sBody.substr(0, 1000)).gives(sBody.substr(0, 1500)).logs({state(206)}),
        get("Complete416", reply(httpResponse("416 Requested Range Not Satisfiable", {"Content-Range: bytes */5000"}, "")))
            .holding(sBody).gives(sBody).logs({"download completed!"}),
        get("Incomplete416", reply(httpResponse("416 Requested Range Not Satisfiable", {"Content-Range: bytes */5000"}, "")))
            .holding(sBody.substr(0, 4000)).fails().logs(kRemoved),
        // "*/500" stands inside "*/5000": a prefix of the total is not the total.
        get("PrefixOfTotal416", reply(httpResponse("416 Range Not Satisfiable", {"Content-Range: bytes */5000"}, "")))
            .holding(sBody.substr(0, 500)).fails().logs(kRemoved),
        // A redirect without a Location, and a 300 (not a redirect the client follows).
        get("Redirect300NotFollowed",
            reply(httpResponse("300 Multiple Choices", {"Location: http://127.0.0.1:$PORT/other"}, "moved")))
            .fails().logs({state(300), "[Log]: Redirect, more actions are needed."}),
        get("Redirect302WithoutLocation", reply(httpResponse("302 Found", {}, "moved")))
            .fails().logs({state(302), "[Log]: Redirect, more actions are needed."}),
        get("NotFound404", reply(httpResponse("404 Not Found", {}, "no such file")))
            .holding(sOld).fails().leaves(sOld).logs({state(404), "[Log]: Action is incompleted."}),
        // An interim answer and then the close: no final answer.
        get("Info100ThenClose", reply("HTTP/1.1 100 Continue\r\n\r\n"))
            .fails().logs(join({{"[Log]: Interim answer 100 skipped."}, kServerError})),
        // 101 is final: nothing asked to switch protocols.
        get("Info101", reply("HTTP/1.1 101 Switching Protocols\r\n\r\n")).fails().logs({state(101)}),
        get("ServerError500", reply(httpResponse("500 Internal Server Error", {}, "oops")))
            .fails().logs({state(500), "[Log]: Server error."}),
        get("StatusUnreadable", reply("SSH-2.0-OpenSSH_9.2\r\n\r\n")).fails().logs(kServerError),
        get("EarlyCloseInBody",
            reply(httpResponse("200 OK", {"Content-Length: 10000"}, sBody.substr(0, 4000) + sBody, false)))
            .fails().leaves(sBody.substr(0, 4000) + sBody)
            .logs({state(200), "[Log]: Connection closed after 9000 of 10000 bytes."}),
        get("EarlyCloseInHeader", reply("HTTP/1.1 200 OK\r\nContent-Len")).fails().logs(kServerError),
        get("IgnoresRange", reply(httpResponse("200 OK", {}, sBody)))
            .holding(sOld).gives(sBody)
            .logs({state(200), "[Log]: Range ignored by the server, the local file starts afresh."}),
        // The stall rule (1000 bytes per second over 1 s) ends it at the first whole second.
        get("StallInBody", reply(httpResponse("200 OK", {"Content-Length: 5000"}, sBody.substr(0, 100), false), 0, 0, true))
            .fails().leaves(sBody.substr(0, 100)).logs({state(200), stalled(1000, 1, "100")}),
        // Without the rule, the receive's own time-out ends it.
        get("StallInBodyRateOff",
            reply(httpResponse("200 OK", {"Content-Length: 5000"}, sBody.substr(0, 100), false), 0, 0, true))
            .limits(1, 0).takes(0.9, 6)
            .fails().leaves(sBody.substr(0, 100)).logs({state(200), "Time-out after 1 s when try to receive data"}),
        get("StallInHeader", reply("HTTP/1.1 200 OK\r\n", 0, 0, true))
            .fails().logs(join({{"[Log]: No whole response header within 1 s."}, kServerError})),
        // One byte a second never trips a receive's time-out of 2 s; the header's own limit
        // ends it 2 s after the request.
        get("HeaderDrip", reply(sDripHeader, 1, 1000, true))
            .limits(2, 100).takes(1.9, 6)
            .fails().logs(join({{"[Log]: No whole response header within 2 s."}, kServerError})),
        // 50 bytes at once, then one every 1.5 s: at second 2 the window holds far fewer than
        // 2 * 100 bytes (the whole body would take 15 s). What arrived stays for a resume.
        get("BodyDrip", drip(lengthHeader(60), sBody.substr(0, 50), sBody.substr(50, 10), 1, 1500))
            .limits(2, 100).takes(1.9, 6)
            .fails().keepsWhatArrived(sBody.substr(0, 50)).logs({state(200), stalled(100, 2, "$GOT")}),
        // 75 bytes every 0.1 s for 3 s: 1500 bytes in every 2 s window, above 2 * 100 even when a
        // busy machine stretches each pause to 0.7 s.
        get("BodySlowAboveRate", drip(lengthHeader(2250), "", sBody.substr(0, 2250), 75, 100))
            .limits(2, 100).takes(2.5, 9).gives(sBody.substr(0, 2250)).logs(vsOk),
        // 10 bytes every 0.5 s: 40 bytes in a 2 s window would stall at 100 a second, but the
        // rule is off and every receive comes within its time-out.
        get("BodySlowRateOff", drip(lengthHeader(60), "", sBody.substr(0, 60), 10, 500))
            .limits(2, 0).takes(2.5, 9).gives(sBody.substr(0, 60)).logs(vsOk),
        get("EndlessHeader", reply("HTTP/1.1 200 OK\r\nX-Fill: " + sLong + "\r\n\r\nbody")).fails().logs(kServerError),
        // Every header line split: 3-byte pieces 1 ms apart, then the body at once. Busy, this
        // machine stretches each pause, so the header's limit is 5 s (the 30 pieces would have
        // to take 170 ms each); they take at least their 29 pauses, so they did come apart.
        get("HeaderInSmallPieces",
            piecedHeader(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-1499/1500"}, sBody.substr(1000, 500)),
                         3, 1))
            .holding(sBody.substr(0, 1000)).limits(5, 1000).takes(0.029, 0)
            .gives(sBody.substr(0, 1500)).logs({state(206)}),
        // A URL that names no file is saved as content.log, fetched whole.
        get("UrlNamesNoFile", reply(httpResponse("200 OK", {}, sBody)))
            .at("/dir/").savedAs("content.log").holding(sOld).asks(request("/dir/")).gives(sBody).logs(vsOk),
        // Only a regular file is removed: the directory stays, and the open refuses it.
        get("UrlNamesNoFileLocalIsDirectory", reply(httpResponse("200 OK", {}, sBody)))
            .at("/").savedAs("content.log").localIs(Local::kDirectory).fails().logs(vsOk),
        get("UrlNamesNoFileLocalIsLink", reply(httpResponse("200 OK", {}, sBody)))
            .at("/").savedAs("content.log").localIs(Local::kLink).fails().logs(vsOk),
        // Neither the size probe (no Range) nor the body's open follows the link.
        get("LocalLinkNotFollowed200", reply(httpResponse("200 OK", {}, sBody))).localIs(Local::kLink).fails().logs(vsOk),
        // Followed, the link's 17 bytes would pass for the complete file.
        get("LocalLinkNotFollowed416",
            reply(httpResponse("416 Requested Range Not Satisfiable", {"Content-Range: bytes */17"}, "")))
            .localIs(Local::kLink).fails().logs(kRemoved),
        get("LimitRefusesLongBody",
            reply(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-4999/5000"}, sBody.substr(1000, 4000))))
            .holding(sBody.substr(0, 1000)).limit(4999)
            .fails(kDownloadTooLarge).leaves(sBody.substr(0, 1000)).logs({state(206), pastLimit("4000", 4999)}),
        get("LimitAllowsExactSize",
            reply(httpResponse("206 Partial Content", {"Content-Range: bytes 1000-4999/5000"}, sBody.substr(1000, 4000))))
            .holding(sBody.substr(0, 1000)).limit(5000).gives(sBody).logs({state(206)}),
        get("DiskFull", reply(httpResponse("200 OK", {}, sBody)))
            .onFullDisk().fails().logs({state(200), "[Log]: Unable to write to the local file: No space left on device"}),
        get("LicenseKeyMasked", reply(httpResponse("200 OK", {}, "Version0=2\n")))
            .at("/pages/check/updateini.aspx?licensekey=SECRET-KEY&orgkey=AB").named("answer.txt")
            .gives("Version0=2\n").logs(vsOk).neverLogs("SECRET-KEY"),
        // Refused at the request: connected, nothing sent.
        get("ControlCharInPath", reply(httpResponse("200 OK", {}, sBody)))
            .at("/dir/up.tar.gz\r\nX-Injected: 1").named("up.tar.gz").asks("").fails().logs({"genHttpHeader error"}),
    };
    for (std::vector<Scenario> vMore : {framingScenarios(), rangeScenarios(), redirectScenarios()})
        vRows.insert(vRows.end(), vMore.begin(), vMore.end());
    return vRows;
}

void PrintTo(const Scenario& s, std::ostream* pOut)
{
    *pOut << s.sName;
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
    EXPECT_EQ(downloadFile(sUrl.c_str(), s.sReName.c_str(), m_tDir.path().c_str()), s.iResult);
    const double dSeconds = secondsSince(tStart);
    EXPECT_GE(dSeconds, s.dMinSeconds);
    if (s.dMaxSeconds > 0) {
        EXPECT_LT(dSeconds, s.dMaxSeconds);
    }

    std::vector<std::string> vsExpectRequests = {s.firstRequest()};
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
        EXPECT_EQ(fileExists(sLocal), s.bFile);
        if (s.bFile && !s.bFileGrows) {
            EXPECT_EQ(readFileBytes(sLocal), s.sFile);
        }
        if (s.bFile && s.bFileGrows) {
            const std::string sFile = readFileBytes(sLocal);
            const std::string sAll = s.sLocalBefore + sBytes.substr(uBodyStart);
            EXPECT_EQ(sFile.compare(0, s.sFile.size(), s.sFile), 0);
            EXPECT_EQ(sAll.compare(0, sFile.size(), sFile), 0) << "not a prefix of the body";
            EXPECT_LT(sFile.size(), sAll.size());
            sGot = std::to_string(sFile.size() - s.sLocalBefore.size());
        }
    }

    // The log: the manual's download client lines in order, the header of a 2xx answer as
    // text from outside (a TAB after each LF, a bare CR as \x0D), nothing the row keeps out.
    std::vector<std::string> vsExpect = s.vsLines;
    for (auto& sLine : vsExpect) {
        replaceAll(sLine, "$PORT", sPort);
        replaceAll(sLine, "$GOT", sGot);
    }
    EXPECT_EQ(documentedLines(m_tDir.file("run.log")), vsExpect);
    const std::string sLog = readFileBytes(m_tDir.file("run.log"));
    if (std::any_of(vsExpect.begin(), vsExpect.end(),
                    [](const std::string& sLine) { return sLine.compare(0, 16, "[Log]: state = 2") == 0; })) {
        EXPECT_NE(sLog.find(tabbed(sHeader)), std::string::npos) << "the header as logged, in\n" << sLog;
    }
    if (!s.sNeverLogged.empty()) {
        EXPECT_EQ(sLog.find(s.sNeverLogged), std::string::npos) << s.sNeverLogged;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.sName; });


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

    // Every line that starts like a log line is one of the client's; no ESC, no bare CR.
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
            const size_t uColon = sLog.find(':', uStart + 21);
            EXPECT_TRUE(uColon != std::string::npos && isClientFile(sLog.substr(uStart + 21, uColon - uStart - 21)))
                << sLog.substr(uStart, 60);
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

// Servers send large cookies and security headers: a header block is taken up to 64 KiB in
// all, whatever its lines' lengths; one byte more is no answer.
TEST_F(HttpDown, HeaderBlocksUpTo64KiB)
{
    const std::string sHead = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nSet-Cookie: ";
    const std::string sTail = "\r\n\r\n";
    // The padded header's whole size, the field line's length, and whether it is taken.
    struct Row {
        size_t uHeaderBytes;
        bool bTaken;
    };
    for (const Row& r : {Row{18 * 1024, true}, Row{65536, true}, Row{65537, false}}) {
        SCOPED_TRACE(r.uHeaderBytes);
        const std::string sHeader = sHead + std::string(r.uHeaderBytes - sHead.size() - sTail.size(), 'c') + sTail;
        ASSERT_EQ(sHeader.size(), r.uHeaderBytes);
        HttpTestServer tServer(HttpReply{sHeader + "body"});
        ASSERT_TRUE(tServer.ok());
        const std::string sLocal = m_tDir.file("up.tar.gz");
        unlink(sLocal.c_str());
        EXPECT_EQ(downloadFile(tServer.url("/up.tar.gz").c_str(), "", m_tDir.path().c_str()), r.bTaken ? 0 : -1);
        if (r.bTaken)
            EXPECT_EQ(readFileBytes(sLocal), "body");
        else
            EXPECT_NE(access(sLocal.c_str(), F_OK), 0) << "no answer, no local file";
    }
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
