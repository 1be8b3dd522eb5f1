// The command line's proxy text applied to real transfers through real
// proxies, one per type: tinyproxy (HTTP), microsocks (SOCKS5 with and
// without credentials) and dante (SOCKS4 and SOCKS5).
#include "Servers.h"
#include "TestSupport.h"

#include "tarnfold/core/Proxy.h"
#include "tarnfold/transfer/ApplyProxy.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// Lets unique_ptr free the easy handle with curl_easy_cleanup on every return path of Fetch.
struct CurlDeleter
{
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Write callback. Returning any count other than size*count makes libcurl abort the transfer with
// a write error.
size_t Append(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// GET url with the proxy applied; the body, or "" on any failure.
std::string Fetch(const std::string& url, const CProxy* proxy)
{
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    // The connect and overall limits keep a proxy that never answers from stalling the test.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
    // HTTP statuses of 400 and above become failures, so a proxy's or server's error page is never
    // returned as a body.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The proxy is applied last, over the options above; the environment test passes nullptr here.
    ApplyProxy(curl.get(), proxy);
    // A failure gives "", which is what ExpectFetches compares a failing case against.
    return curl_easy_perform(curl.get()) == CURLE_OK ? body : std::string();
}

// Must equal the text written to hello.txt in SetUpTestSuite.
const std::string BODY = "hello through the proxy";

CProxy MakeProxy(const std::string& text)
{
    CProxy proxy;
    wxString t = text;
    proxy.Set(t);
    return proxy;
}

class ProxyTransfer : public ::testing::Test
{
protected:
    // The origin and its folder are made once for the whole suite. They are torn down server
    // first, then the folder it serves.
    static void SetUpTestSuite()
    {
        s_root = std::make_unique<TempDir>();
        WriteFile(*s_root / "hello.txt", "hello through the proxy");
        s_origin = std::make_unique<NginxServer>(NginxServer::Options{s_root->path(), "", "", ""});
    }
    static void TearDownTestSuite()
    {
        s_origin.reset();
        s_root.reset();
    }
    // Each test stops early when nginx did not start, and prints nginx's error log.
    void SetUp() override { ASSERT_TRUE(s_origin->ok()) << s_origin->errorLog(); }

    struct Case
    {
        std::string text; // the proxy parameter
        bool succeeds;
    };
    // Fetches the origin's file through each proxy parameter.
    void ExpectFetches(const std::vector<Case>& cases) const
    {
        for (const auto& c : cases)
        {
            CProxy proxy = MakeProxy(c.text);
            // A succeeding case must deliver the whole file through the proxy; a failing one must
            // deliver nothing.
            EXPECT_EQ(Fetch(s_origin->url("/hello.txt"), &proxy), c.succeeds ? BODY : "") << c.text;
        }
    }
    std::string Url() const { return s_origin->url("/hello.txt"); }

    static std::unique_ptr<TempDir> s_root;
    static std::unique_ptr<NginxServer> s_origin;
};
std::unique_ptr<TempDir> ProxyTransfer::s_root;
std::unique_ptr<NginxServer> ProxyTransfer::s_origin;
} // namespace

TEST_F(ProxyTransfer, HttpTunnelThroughTinyproxy)
{
    TinyProxy open;
    // The second tinyproxy requires these credentials; the first takes anyone.
    TinyProxy guarded("ann", "s3cret");
    ASSERT_TRUE(open.ok() && guarded.ok());
    const std::string o = std::to_string(open.port()), g = std::to_string(guarded.port());
    ExpectFetches({
        {"ProxyHost=127.0.0.1,Port=" + o + ",Type=HTTP", true},
        {"ProxyHost=127.0.0.1,Port=" + g +
             ",Type=HTTP,Authentication=true,UserName=ann,Password=s3cret",
         true},
        {"ProxyHost=127.0.0.1,Port=" + g +
             ",Type=HTTP,Authentication=true,UserName=ann,Password=wrong",
         false},
        // Credentials are only handed over when authentication is on.
        {"ProxyHost=127.0.0.1,Port=" + g + ",Type=HTTP,UserName=ann,Password=s3cret", false},
        // A host without a type goes direct (and so succeeds even through a guarded proxy).
        {"ProxyHost=127.0.0.1,Port=" + g, true},
    });
}

TEST_F(ProxyTransfer, Socks5ThroughMicrosocks)
{
    MicroSocks open;
    // The guarded microsocks requires bob/pa55, so the fourth case, which sends no credentials,
    // must fail.
    MicroSocks guarded("bob", "pa55");
    ASSERT_TRUE(open.ok() && guarded.ok());
    const std::string o = std::to_string(open.port()), g = std::to_string(guarded.port());
    ExpectFetches({
        {"ProxyHost=127.0.0.1,Port=" + o + ",Type=SOCKET5", true},
        {"ProxyHost=127.0.0.1,Port=" + g +
             ",Type=SOCKET5,Authentication=true,UserName=bob,Password=pa55",
         true},
        {"ProxyHost=127.0.0.1,Port=" + g +
             ",Type=SOCKET5,Authentication=true,UserName=bob,Password=nope",
         false},
        {"ProxyHost=127.0.0.1,Port=" + g + ",Type=SOCKET5", false},
    });
}

TEST_F(ProxyTransfer, Socks4AndSocks5ThroughDante)
{
    DanteServer dante;
    ASSERT_TRUE(dante.ok()) << dante.log();
    // A port with nothing listening, standing for a proxy that refuses connections.
    const ClosedPort dead;
    const std::string d = std::to_string(dante.port()), x = std::to_string(dead.port());
    ExpectFetches({
        {"ProxyHost=127.0.0.1,Port=" + d + ",Type=SOCKET4", true},
        {"ProxyHost=127.0.0.1,Port=" + d + ",Type=socket4", true},
        // SOCKS4 carries a user id and no password; dante takes any.
        {"ProxyHost=127.0.0.1,Port=" + d +
             ",Type=SOCKET4,Authentication=true,UserName=ann,Password=s3cret",
         true},
        {"ProxyHost=127.0.0.1,Port=" + d + ",Type=SOCKET5", true},
        // Nothing goes around a proxy that refuses.
        {"ProxyHost=127.0.0.1,Port=" + x + ",Type=SOCKET4", false},
    });
    // Every fetch that arrived went through dante.
    EXPECT_TRUE(WaitUntil([&] { return dante.Passed() == 4; }, std::chrono::seconds(5)))
        << dante.log();
}

TEST_F(ProxyTransfer, TypeNoneIgnoresTheEnvironmentsProxy)
{
    const ClosedPort dead;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(dead.port());
    // libcurl reads these variables, so both fetches would go to the dead port if they were
    // honoured.
    setenv("http_proxy", proxyUrl.c_str(), 1);
    setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
    // A default CProxy, which the test's name takes to be of type none.
    CProxy none;
    const std::string direct = Fetch(Url(), &none);
    const std::string nullProxy = Fetch(Url(), nullptr);
    // The variables are removed before the checks so they cannot affect later tests.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    EXPECT_EQ(direct, BODY);
    EXPECT_EQ(nullProxy, BODY);
}

} // namespace tarnfold
