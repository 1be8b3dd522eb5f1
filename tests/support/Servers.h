// Real servers for the integration tests, each started on 127.0.0.1 on a
// port of its own in a private folder and stopped by its destructor.
#pragma once

#include "TestSupport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tarnfold
{

namespace tarnfold_test
{
// One try at starting a server: its command line, the ports it is to
// listen on and the file its output goes to.
struct ServerLaunch
{
    std::vector<std::string> argv;
    std::vector<int> ports;
    std::string logFile;
};

// Starts a server on ports of its own, for servers that cannot report a port
// the system chose. make() picks fresh ports (FreePort) and writes the
// server's configuration; when another process takes a port in between, the
// server fails to listen and ends, and it is tried again on fresh ports (up
// to five times). True once the server's process group holds a listener on
// every port (HoldsListener): a connection to them reaches this server and
// no other.
bool StartOwnServer(ChildProcess& process, const std::function<ServerLaunch()>& make,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What each of the servers below holds: its private folder, the port it
// listens on, whether it started, and its process (stopped with it).
class OwnServer
{
public:
    bool ok() const { return m_ok; }
    int port() const { return m_port; }

protected:
    TempDir m_dir;
    int m_port = 0;
    bool m_ok = false;
    ChildProcess m_process;
};

// nginx serving a folder over plain HTTP, and over HTTPS when a certificate
// and key are given.
class NginxServer : public OwnServer
{
public:
    struct Options
    {
        std::string root;        // folder served at "/"
        std::string certificate; // PEM; with key: also serve https
        std::string key;
        std::string extraServerConfig; // lines added inside each server block
        bool http2 = false;            // offer HTTP/2 on the https port (ALPN)
    };
    // fixedPorts: also served over http (the updater's compiled-in 8080).
    explicit NginxServer(const Options& options, const std::vector<int>& fixedPorts = {});
    // port(): http
    int httpsPort() const { return m_httpsPort; } // 0 without https
    std::string url(const std::string& path = "/") const;
    std::string httpsUrl(const std::string& host, const std::string& path = "/") const;
    std::string errorLog() const;
    // The requests served so far (of the server-wide access log, which a
    // server block's own access_log line replaces), in the order served.
    struct Request
    {
        int clientPort;   // the port of the connection that carried it
        std::string line; // "GET /path HTTP/1.1"
    };
    std::vector<Request> Requests() const;

private:
    int m_httpsPort = 0;
};

// tinyproxy as an HTTP CONNECT proxy, optionally with Basic credentials.
class TinyProxy : public OwnServer
{
public:
    TinyProxy(const std::string& user = "", const std::string& password = "");
};

// microsocks as a SOCKS5 proxy, optionally with credentials.
class MicroSocks : public OwnServer
{
public:
    MicroSocks(const std::string& user = "", const std::string& password = "");
};

// Dante's danted as a SOCKS4 and SOCKS5 proxy without authentication (a
// SOCKS4 user id is accepted and ignored), for clients on 127.0.0.1 only.
class DanteServer : public OwnServer
{
public:
    DanteServer();
    // Connections it has passed on so far (its "pass" log lines).
    int Passed() const;
    // The local ports of the connections it opened to targets so far.
    std::set<int> OutgoingPorts() const;
    std::string log() const;
};

// A test CA and a certificate for "localhost" and 127.0.0.1 signed by it,
// made with openssl in a private folder.
class TestCertificates
{
public:
    TestCertificates();
    bool ok() const { return m_ok; }
    std::string caFile() const { return m_dir / "ca.pem"; }
    std::string certificate() const { return m_dir / "server.pem"; }
    std::string key() const { return m_dir / "server.key"; }
    // A second CA that signed nothing we serve.
    std::string otherCaFile() const { return m_dir / "other-ca.pem"; }

private:
    TempDir m_dir;
    bool m_ok = false;
};
} // namespace tarnfold_test

} // namespace tarnfold
