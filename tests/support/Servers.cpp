#include "Servers.h"

#include <unistd.h>

#include <sstream>

namespace tarnfold_test
{
namespace
{
constexpr auto START_TIMEOUT = std::chrono::seconds(10);
}

NginxServer::NginxServer(const Options& options)
{
    const std::string nginx = FindProgram("nginx");
    if (nginx.empty())
        return;
    m_port = FreePort();
    std::ostringstream conf;
    if (getuid() == 0)
        conf << "user root;\n"; // the served folders are private to the test user
    conf << "worker_processes 1;\n"
         << "daemon off;\n"
         << "pid " << (m_dir / "nginx.pid") << ";\n"
         << "error_log " << (m_dir / "error.log") << " info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log " << (m_dir / "access.log") << ";\n"
         << "  client_body_temp_path " << (m_dir / "body") << ";\n"
         << "  proxy_temp_path " << (m_dir / "proxy") << ";\n"
         << "  fastcgi_temp_path " << (m_dir / "fastcgi") << ";\n"
         << "  uwsgi_temp_path " << (m_dir / "uwsgi") << ";\n"
         << "  scgi_temp_path " << (m_dir / "scgi") << ";\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << m_port << ";\n"
         << "    root " << options.root << ";\n"
         << options.extraServerConfig << "\n"
         << "  }\n";
    if (!options.certificate.empty())
    {
        m_httpsPort = FreePort();
        conf << "  server {\n"
             << "    listen 127.0.0.1:" << m_httpsPort
             << (options.http2 ? " ssl http2;\n" : " ssl;\n") << "    server_name localhost;\n"
             << "    ssl_certificate " << options.certificate << ";\n"
             << "    ssl_certificate_key " << options.key << ";\n"
             << "    root " << options.root << ";\n"
             << options.extraServerConfig << "\n"
             << "  }\n";
    }
    conf << "}\n";
    WriteFile(m_dir / "nginx.conf", conf.str());
    m_process =
        ChildProcess({nginx, "-p", m_dir.path(), "-c", m_dir / "nginx.conf"}, m_dir / "stderr.log");
    m_ok = WaitForPort(m_port, START_TIMEOUT) &&
           (m_httpsPort == 0 || WaitForPort(m_httpsPort, START_TIMEOUT));
}

std::string NginxServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string NginxServer::httpsUrl(const std::string& host, const std::string& path) const
{
    return "https://" + host + ":" + std::to_string(m_httpsPort) + path;
}

std::string NginxServer::errorLog() const
{
    return ReadFile(m_dir / "error.log") + ReadFile(m_dir / "stderr.log");
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password)
{
    const std::string tinyproxy = FindProgram("tinyproxy");
    if (tinyproxy.empty())
        return;
    m_port = FreePort();
    std::ostringstream conf;
    conf << "Port " << m_port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "MaxClients 50\n"
         << "Allow 127.0.0.1\n"
         << "LogLevel Info\n"
         << "DisableViaHeader Yes\n";
    if (getuid() == 0)
        conf << "User root\nGroup root\n";
    if (!user.empty())
        conf << "BasicAuth " << user << " " << password << "\n";
    // No ConnectPort line: CONNECT is allowed to every port, the test
    // servers' free ports included.
    WriteFile(m_dir / "tinyproxy.conf", conf.str());
    m_process =
        ChildProcess({tinyproxy, "-d", "-c", m_dir / "tinyproxy.conf"}, m_dir / "tinyproxy.log");
    m_ok = WaitForPort(m_port, START_TIMEOUT);
}

MicroSocks::MicroSocks(const std::string& user, const std::string& password)
{
    const std::string microsocks = FindProgram("microsocks");
    if (microsocks.empty())
        return;
    m_port = FreePort();
    std::vector<std::string> argv = {microsocks, "-i", "127.0.0.1", "-p", std::to_string(m_port)};
    if (!user.empty())
    {
        argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    m_process = ChildProcess(argv, "/dev/null");
    m_ok = WaitForPort(m_port, START_TIMEOUT);
}

TestCertificates::TestCertificates()
{
    const std::string d = m_dir.path();
    const std::string script =
        "set -e; cd '" + d +
        "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "  -subj '/CN=Tarnfold Test CA' >/dev/null 2>&1;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
        "  -subj '/CN=Other Test CA' >/dev/null 2>&1;"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "  -subj '/CN=localhost' >/dev/null 2>&1;"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "  -days 2 -extfile ext.cnf >/dev/null 2>&1";
    m_ok = Shell(script) == 0;
}
} // namespace tarnfold_test
