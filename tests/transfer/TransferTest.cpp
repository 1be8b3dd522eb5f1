// CTransfer against real servers: nginx (http and https with a test CA), the
// fault-injecting server, tinyproxy, microsocks and dante.
#include "TransferFixtures.h"

#include "tarnfold/core/Proxy.h"
#include "tarnfold/transfer/Transfer.h"

#include <gtest/gtest.h>

#include <wx/thread.h>
#include <wx/utils.h>

#include <curl/curl.h>

#include <chrono>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// Passed to every Probe and Fetch here as the connect bound.
constexpr long CONNECT_TIMEOUT = 2;
// 3 × 1024³ = 3 221 225 472 bytes, above 2 147 483 647, so the size only survives if it is carried
// as a 64-bit value.
constexpr long long THREE_GIB = 3LL * 1024 * 1024 * 1024;

class TransferTest : public ServerSuite
{
protected:
    // Gtest calls this one instead of ServerSuite's. The base runs first, so s_servers exists
    // before files are written into its root.
    static void SetUpTestSuite()
    {
        ServerSuite::SetUpTestSuite();
        // 70000 bytes of the pattern, so fetched copies can be compared with PatternBytes(70000).
        WriteFile(s_servers->root / "small.bin", PatternBytes(70000));
        // truncate gives the file a 3 GiB length without writing data; on a filesystem with sparse
        // files it takes little disk.
        Shell("truncate -s " + std::to_string(THREE_GIB) + " '" + (s_servers->root / "huge.bin") +
              "'");
    }

    // A fresh output folder for each test.
    TempDir m_out;
    // A port with nothing listening, used for the refused-connection case.
    ClosedPort m_closed;
};

TEST_F(TransferTest, ProbeCountsOnlyA200WithAContentLength)
{
    // Each case pairs a URL with the size Probe must return. NO_SIZE covers a missing length, any
    // status other than 200, an unfollowed redirect, a refused connection and a refused scheme.
    struct Case
    {
        std::string url;
        long long size;
    } cases[] = {
        {m_nginx.url("/small.bin"), 70000},
        {m_nginx.url("/huge.bin"), THREE_GIB}, // 64-bit, past 2 GiB
        {m_faults.url("/file/1234"), 1234},
        // Header names in any letter case, over HTTP/1.1 too.
        {m_faults.url("/lower/1234"), 1234},
        {m_faults.url("/upper/1234"), 1234},
        {m_faults.url("/nolength/1234"), CTransfer::NO_SIZE},
        {m_faults.url("/zero"), 0},
        {m_faults.url("/redirect/file/5"), CTransfer::NO_SIZE}, // not followed
        {m_faults.url("/status/404"), CTransfer::NO_SIZE},
        {m_faults.url("/status/500"), CTransfer::NO_SIZE},
        {m_nginx.url("/missing.bin"), CTransfer::NO_SIZE},
        // Only the connect is bounded: a slow answer is still an answer.
        {m_faults.url("/slow/2500/77"), 77},
        {"http://127.0.0.1:" + std::to_string(m_closed.port()) + "/refused", CTransfer::NO_SIZE},
        {"ftp://127.0.0.1/small.bin", CTransfer::NO_SIZE},
        {"HTTP://127.0.0.1:" + std::to_string(m_nginx.port()) + "/small.bin", CTransfer::NO_SIZE},
    };
    // One transfer serves every case, so a failed probe must leave it usable for the next.
    CTransfer transfer;
    for (const Case& c : cases)
        EXPECT_EQ(c.size, transfer.Probe(c.url, CONNECT_TIMEOUT)) << c.url;
}

// Only a complete, successful body replaces the destination; an error page
// or a cut-off body never lies under its name, and no draft stays behind.
TEST_F(TransferTest, FetchSucceedsOnlyForACompleteSuccessfulAnswer)
{
    struct Case
    {
        std::string url;
        bool ok;
        std::string content; // what the file holds afterwards
    } cases[] = {
        {m_faults.url("/file/300000"), true, PatternBytes(300000)},
        {m_faults.url("/zero"), true, ""},
        {m_faults.url("/status/404"), false, "earlier"},
        {m_faults.url("/status/500"), false, "earlier"},
        {m_faults.url("/redirect/file/5"), false, "earlier"},
        {m_faults.url("/close/1000/5000"), false, "earlier"},
    };
    CTransfer transfer;
    for (const Case& c : cases)
    {
        const std::string target = m_out / "target";
        // The target is preset to "earlier", so a failed fetch is seen to leave it untouched.
        WriteFile(target, "earlier");
        EXPECT_EQ(c.ok, transfer.Fetch(c.url, target, CONNECT_TIMEOUT)) << c.url;
        // /zero is a success with an empty body, so the file ends empty rather than untouched.
        EXPECT_EQ(c.content, ReadFile(target)) << c.url;
        EXPECT_EQ(c.ok ? CTransfer::FAILURE_NONE : CTransfer::FAILURE_TRANSFER,
                  transfer.GetFailure())
            << c.url;
        // The draft sits next to the target and is named with a dot, the target's name and
        // ".tarnfold-draft".
        EXPECT_FALSE(Exists(m_out / ".target.tarnfold-draft")) << c.url;
    }
    // Nothing was there before: nothing is there after a failure.
    EXPECT_FALSE(transfer.Fetch(m_faults.url("/status/404"), m_out / "new", CONNECT_TIMEOUT));
    EXPECT_FALSE(Exists(m_out / "new"));
}

TEST_F(TransferTest, RefusedSchemesAndMissingFoldersTouchNothing)
{
    CTransfer transfer;
    const std::string target = m_out / "target";
    // ftp, file and the upper-case HTTP spelling are all refused, and no file appears under the
    // target's name.
    for (const std::string& url : std::vector<std::string>{
             "ftp://127.0.0.1/small.bin", "file:///etc/hostname",
             "HTTP://127.0.0.1:" + std::to_string(m_nginx.port()) + "/small.bin"})
    {
        EXPECT_FALSE(transfer.Fetch(url, target, CONNECT_TIMEOUT)) << url;
        EXPECT_FALSE(Exists(target)) << url;
    }
    // The fetch fails when the target's folder does not exist.
    EXPECT_FALSE(
        transfer.Fetch(m_nginx.url("/small.bin"), m_out / "no/such/dir/f", CONNECT_TIMEOUT));
}

TEST_F(TransferTest, UrlsLongerThanAnyFixedBufferWork)
{
    CTransfer transfer;
    // 5000 padding characters go in the query; nginx still serves small.bin, so the size and the
    // bytes are unchanged.
    const std::string url = m_nginx.url("/small.bin?pad=" + std::string(5000, 'a'));
    EXPECT_EQ(70000, transfer.Probe(url, CONNECT_TIMEOUT));
    EXPECT_TRUE(transfer.Fetch(url, m_out / "f", CONNECT_TIMEOUT));
    EXPECT_EQ(PatternBytes(70000), ReadFile(m_out / "f"));
}

TEST_F(TransferTest, RequestsOfOneTransferShareOneConnection)
{
    // Counted first, because the fault server is shared by the suite and earlier tests have
    // already opened connections.
    const int before = m_faults.connections();
    CTransfer transfer;
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(100, transfer.Probe(m_faults.url("/file/100"), CONNECT_TIMEOUT));
        EXPECT_TRUE(transfer.Fetch(m_faults.url("/file/100"), m_out / "f", CONNECT_TIMEOUT));
    }
    // Ten requests, five probes and five fetches, must add exactly one connection.
    EXPECT_EQ(before + 1, m_faults.connections());
}

TEST_F(TransferTest, ProgressHookSeesTheBytesAndCanAbort)
{
    CTransfer transfer;
    long long lastTotal = 0, lastNow = 0;
    // The hook receives (total, now) and returns 0 to go on.
    EXPECT_TRUE(transfer.Fetch(m_faults.url("/file/300000"), m_out / "f", CONNECT_TIMEOUT,
                               [&](long long total, long long now)
                               {
                                   lastTotal = total;
                                   lastNow = now;
                                   return 0;
                               }));
    // When the fetch ends, both values equal the body's length.
    EXPECT_EQ(300000, lastTotal);
    EXPECT_EQ(300000, lastNow);
    EXPECT_EQ(300000, transfer.GetBytesReceived());

    // Any nonzero return aborts the fetch. Here that happens at the first body byte, so the fetch
    // fails.
    EXPECT_FALSE(transfer.Fetch(m_faults.url("/file/300000"), m_out / "f", CONNECT_TIMEOUT,
                                [](long long, long long now) { return now > 0 ? 1 : 0; }));
}

// A worker that fetches a stalling body until it is asked to stop.
class StallingFetch : public wxThread
{
public:
    // Joinable, so the test can Delete it and wait for Entry to return.
    StallingFetch(std::string url, std::string target)
        : wxThread(wxTHREAD_JOINABLE), m_url(std::move(url)), m_target(std::move(target))
    {
    }
    // Atomic because the worker sets it and the test thread reads it.
    std::atomic<bool> m_started{false};
    // Starts true, so a false value shows that Fetch itself returned false. It is read only after
    // Delete has waited for the thread.
    bool m_result = true;

protected:
    ExitCode Entry() override
    {
        // The transfer is given this thread, through which the stop request from Delete reaches
        // it.
        CTransfer transfer(this);
        m_result = transfer.Fetch(m_url, m_target, CONNECT_TIMEOUT,
                                  [this](long long, long long now)
                                  {
                                      // Set once body bytes are counted, so the test times the
                                      // stop during the stall and not during the connect.
                                      if (now > 0)
                                          m_started = true;
                                      return 0;
                                  });
        return nullptr;
    }

private:
    std::string m_url;
    std::string m_target;
};

TEST_F(TransferTest, AStopRequestEndsATransferWithinAboutASecond)
{
    // /stall/1000/100000 sends part of a body and then holds the connection.
    StallingFetch worker(m_faults.url("/stall/1000/100000"), m_out / "f");
    ASSERT_EQ(wxTHREAD_NO_ERROR, worker.Run());
    // Waits up to 10 s for the first body bytes.
    const bool started =
        WaitUntil([&] { return worker.m_started.load(); }, std::chrono::seconds(10));
    // Only the stop itself is timed.
    const auto start = std::chrono::steady_clock::now();
    // Delete runs even when no bytes came, so the thread has always ended before the assertions
    // below can return from the test.
    worker.Delete(nullptr, wxTHREAD_WAIT_BLOCK);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(started) << "no body bytes arrived";
    // About a second; bound generously for a loaded machine, well below the
    // idle abort that would end the stalled transfer without the stop.
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_FALSE(worker.m_result);
    // What had arrived lay in the draft, which went with the failure.
    EXPECT_FALSE(Exists(m_out / "f"));
    EXPECT_FALSE(Exists(m_out / ".f.tarnfold-draft"));
}

TEST_F(TransferTest, ProxiesOfEveryKindCarryProbesAndTransfers)
{
    // Plain and login-protected proxies of the HTTP and socks5 kinds; dante serves both socks4 and
    // socks5.
    TinyProxy http, httpWithLogin("ann", "secret");
    MicroSocks socks, socksWithLogin("bob", "hidden");
    DanteServer dante;
    struct Case
    {
        const char* name;
        int type;
        int port;
        bool authentication;
        const char* user;
        const char* password;
        bool ok;
    } cases[] = {
        {"http", PROXY_TYPE_HTTP, http.port(), false, "", "", true},
        {"http+login", PROXY_TYPE_HTTP, httpWithLogin.port(), true, "ann", "secret", true},
        {"http, wrong login", PROXY_TYPE_HTTP, httpWithLogin.port(), true, "ann", "bad", false},
        {"socks5", PROXY_TYPE_SOCKET5, socks.port(), false, "", "", true},
        {"socks5+login", PROXY_TYPE_SOCKET5, socksWithLogin.port(), true, "bob", "hidden", true},
        {"socks5, no login", PROXY_TYPE_SOCKET5, socksWithLogin.port(), false, "", "", false},
        {"socks4", PROXY_TYPE_SOCKET4, dante.port(), false, "", "", true},
        {"socks4 with a user id", PROXY_TYPE_SOCKET4, dante.port(), true, "ann", "", true},
        {"socks5 via dante", PROXY_TYPE_SOCKET5, dante.port(), false, "", "", true},
    };
    // Checked after the cases array, which has already read every port.
    ASSERT_TRUE(http.ok() && httpWithLogin.ok() && socks.ok() && socksWithLogin.ok());
    ASSERT_TRUE(dante.ok()) << dante.log();
    for (const Case& c : cases)
    {
        CProxy proxy;
        proxy.m_strHost = "127.0.0.1";
        // User name and password are set even when authentication is off, and an empty password is
        // allowed.
        proxy.m_nPort = c.port;
        proxy.m_nType = c.type;
        proxy.m_bAuthentication = c.authentication;
        proxy.m_strUserName = c.user;
        proxy.m_strPassword = c.password;
        CTransfer transfer;
        // The proxy is passed by pointer; both proxy and transfer live for this iteration only.
        transfer.SetProxy(&proxy);
        // A proxy that rejects the login makes the probe fail like any other failed request,
        // giving NO_SIZE.
        EXPECT_EQ(c.ok ? 70000 : CTransfer::NO_SIZE,
                  transfer.Probe(m_nginx.url("/small.bin"), CONNECT_TIMEOUT))
            << c.name;
        EXPECT_EQ(c.ok, transfer.Fetch(m_nginx.url("/small.bin"), m_out / "f", CONNECT_TIMEOUT))
            << c.name;
        if (c.ok)
        {
            EXPECT_EQ(PatternBytes(70000), ReadFile(m_out / "f")) << c.name;
        }
    }
    // Each dante case went through dante (its probe and transfer on one
    // connection or two).
    EXPECT_TRUE(WaitUntil([&] { return dante.Passed() >= 3; }, std::chrono::seconds(5)))
        << dante.log();
}

// https keeps peer and host verification on: only a certificate for the
// host asked for, from a trusted CA, passes.
TEST(TransferHttpsTest, OnlyAVerifiedPeerIsTrusted)
{
    // A test CA with a certificate for the local server, plus a second CA file that did not sign
    // it.
    TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    TempDir root, other;
    WriteFile(root / "f.bin", PatternBytes(5000));
    // The same folder is served over https with the trusted certificate.
    NginxServer server({root.path(), certs.certificate(), certs.key(), ""});
    ASSERT_TRUE(server.ok()) << server.errorLog();

    // A certificate for another host name, from the same trusted CA.
    const std::string caDir = certs.caFile().substr(0, certs.caFile().rfind('/'));
    // Signs a certificate for elsewhere.example with the trusted CA's key, taken from the folder
    // holding caFile (for example, /x/ca.pem gives /x). With that certificate, only the host-name
    // check can fail.
    ASSERT_EQ(
        0, Shell("cd '" + other.path() +
                 "' && "
                 "openssl req -newkey rsa:2048 -nodes -keyout k.pem -out r.csr "
                 "-subj '/CN=elsewhere.example' >/dev/null 2>&1 && "
                 "printf 'subjectAltName=DNS:elsewhere.example\\n' > ext.cnf && "
                 "openssl x509 -req -in r.csr -CA '" +
                 caDir + "/ca.pem' -CAkey '" + caDir +
                 "/ca.key' -CAcreateserial -out c.pem -days 2 -extfile ext.cnf >/dev/null 2>&1"));
    // A second server for the same folder, presenting that certificate.
    NginxServer wrongName({root.path(), other / "c.pem", other / "k.pem", ""});
    ASSERT_TRUE(wrongName.ok()) << wrongName.errorLog();

    struct Case
    {
        const char* name;
        std::string url;
        std::string ca;
        bool ok;
    } cases[] = {
        {"trusted, right name", server.httpsUrl("localhost", "/f.bin"), certs.caFile(), true},
        {"trusted, by address", server.httpsUrl("127.0.0.1", "/f.bin"), certs.caFile(), true},
        {"untrusted CA", server.httpsUrl("localhost", "/f.bin"), certs.otherCaFile(), false},
        {"system CAs only", server.httpsUrl("localhost", "/f.bin"), "", false},
        {"wrong host name", wrongName.httpsUrl("localhost", "/f.bin"), certs.caFile(), false},
    };
    TempDir out;
    for (const Case& c : cases)
    {
        CTransfer transfer;
        // An empty CA file leaves only the system's CAs, which do not include the test CA.
        transfer.SetCaFile(c.ca);
        // A failed verification gives NO_SIZE for the probe and false for the fetch alike.
        EXPECT_EQ(c.ok ? 5000 : CTransfer::NO_SIZE, transfer.Probe(c.url, CONNECT_TIMEOUT))
            << c.name;
        EXPECT_EQ(c.ok, transfer.Fetch(c.url, out / "f", CONNECT_TIMEOUT)) << c.name;
    }
}
// libcurl speaks HTTP/2 to a server that offers it over https; every header
// name then arrives in lower case, and the size probe still finds the size.
// (Over HTTP/1.x only the exact spelling counts: the "/lower" case above.)
TEST(TransferHttpsTest, ProbesAndFetchesWorkOverHttp2)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    TempDir root, out;
    WriteFile(root / "f.bin", PatternBytes(5000));
    // A sparse 3 GiB file, so that a 64-bit length is carried in an HTTP/2 header.
    Shell("truncate -s " + std::to_string(THREE_GIB) + " '" + (root / "huge.bin") + "'");
    NginxServer::Options options{root.path(), certs.certificate(), certs.key(), ""};
    // The server offers HTTP/2 only when this option is set.
    options.http2 = true;
    NginxServer server(options);
    ASSERT_TRUE(server.ok()) << server.errorLog();

    // The server does answer in HTTP/2.
    CURL* raw = curl_easy_init();
    ASSERT_NE(raw, nullptr);
    const std::string url = server.httpsUrl("localhost", "/f.bin");
    curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
    // A HEAD request, since only the negotiated version matters here.
    curl_easy_setopt(raw, CURLOPT_NOBODY, 1L);
    // Trusts the test CA, as CTransfer does below.
    curl_easy_setopt(raw, CURLOPT_CAINFO, certs.caFile().c_str());
    EXPECT_EQ(CURLE_OK, curl_easy_perform(raw));
    long version = 0;
    curl_easy_getinfo(raw, CURLINFO_HTTP_VERSION, &version);
    // The handle is freed before the assertion below can return from the test.
    curl_easy_cleanup(raw);
    // The checks that follow only exercise lower-case header names if HTTP/2 was really used.
    ASSERT_EQ(CURL_HTTP_VERSION_2_0, version);

    CTransfer transfer;
    transfer.SetCaFile(certs.caFile());
    EXPECT_EQ(5000, transfer.Probe(url, CONNECT_TIMEOUT));
    EXPECT_EQ(THREE_GIB,
              transfer.Probe(server.httpsUrl("localhost", "/huge.bin"), CONNECT_TIMEOUT));
    EXPECT_EQ(CTransfer::NO_SIZE,
              transfer.Probe(server.httpsUrl("localhost", "/missing.bin"), CONNECT_TIMEOUT));
    // Default hook and a cap equal to the size, so a 5000-byte body fits exactly.
    EXPECT_TRUE(transfer.Fetch(url, out / "f", CONNECT_TIMEOUT, CTransfer::ProgressHook(), 5000));
    EXPECT_EQ(PatternBytes(5000), ReadFile(out / "f"));
    EXPECT_EQ(5000, transfer.Probe(url, CONNECT_TIMEOUT)) << "after a GET on the same connection";
}
} // namespace

} // namespace tarnfold
