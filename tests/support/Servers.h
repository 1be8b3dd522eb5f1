// Real servers for the integration tests, each started on 127.0.0.1 on a
// free port in a private folder and stopped by its destructor.
#pragma once

#include "TestSupport.h"

#include <memory>
#include <string>

namespace tarnfold_test
{
// nginx serving a folder over plain HTTP, and over HTTPS when a certificate
// and key are given.
class NginxServer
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
    explicit NginxServer(const Options& options);
    bool ok() const { return m_ok; }
    int port() const { return m_port; }           // http
    int httpsPort() const { return m_httpsPort; } // 0 without https
    std::string url(const std::string& path = "/") const;
    std::string httpsUrl(const std::string& host, const std::string& path = "/") const;
    std::string errorLog() const;

private:
    TempDir m_dir;
    int m_port = 0;
    int m_httpsPort = 0;
    bool m_ok = false;
    ChildProcess m_process;
};

// tinyproxy as an HTTP CONNECT proxy, optionally with Basic credentials.
class TinyProxy
{
public:
    TinyProxy(const std::string& user = "", const std::string& password = "");
    bool ok() const { return m_ok; }
    int port() const { return m_port; }

private:
    TempDir m_dir;
    int m_port = 0;
    bool m_ok = false;
    ChildProcess m_process;
};

// microsocks as a SOCKS5 proxy, optionally with credentials.
class MicroSocks
{
public:
    MicroSocks(const std::string& user = "", const std::string& password = "");
    bool ok() const { return m_ok; }
    int port() const { return m_port; }

private:
    int m_port = 0;
    bool m_ok = false;
    ChildProcess m_process;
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
