#include "Servers.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tarnfold
{

namespace tarnfold_test
{
bool StartOwnServer(ChildProcess& process, const std::function<ServerLaunch()>& make,
                    std::chrono::milliseconds timeout)
{
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        const ServerLaunch launch = make();
        process = ChildProcess(launch.argv, launch.logFile);
        const pid_t group = process.pid();
        auto holdsAll = [&]
        {
            for (int port : launch.ports)
                if (!HoldsListener(group, port))
                    return false;
            return true;
        };
        // A server that ends without listening lost a port to someone else.
        WaitUntil([&] { return !process.running() || holdsAll(); }, timeout);
        if (process.running() && holdsAll())
            return true;
        if (process.running())
            return false; // neither listening nor ended: no use trying again
    }
    return false;
}

NginxServer::NginxServer(const Options& options, const std::vector<int>& fixedPorts)
{
    const std::string nginx = FindProgram("nginx");
    if (nginx.empty())
        return;
    const auto launch = [&]
    {
        m_port = FreePort();
        m_httpsPort = options.certificate.empty() ? 0 : FreePort();
        std::ostringstream conf;
        if (getuid() == 0)
            conf << "user root;\n"; // the served folders are private to the test user
        conf << "worker_processes 1;\n"
             << "daemon off;\n"
             << "pid " << (m_dir / "nginx.pid") << ";\n"
             << "error_log " << (m_dir / "error.log") << " info;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             // The client's port tells which connection (and so which
             // proxy hop) carried each request.
             << "  log_format ports '$remote_port \"$request\" $status';\n"
             << "  access_log " << (m_dir / "access.log") << " ports;\n"
             << "  client_body_temp_path " << (m_dir / "body") << ";\n"
             << "  proxy_temp_path " << (m_dir / "proxy") << ";\n"
             << "  fastcgi_temp_path " << (m_dir / "fastcgi") << ";\n"
             << "  uwsgi_temp_path " << (m_dir / "uwsgi") << ";\n"
             << "  scgi_temp_path " << (m_dir / "scgi") << ";\n"
             << "  default_type application/octet-stream;\n"
             << "  sendfile on;\n"
             << "  keepalive_requests 100000;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << m_port << ";\n";
        for (int port : fixedPorts)
            conf << "    listen 127.0.0.1:" << port << ";\n";
        conf << "    root " << options.root << ";\n"
             << options.extraServerConfig << "\n"
             << "  }\n";
        if (m_httpsPort != 0)
        {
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
        ServerLaunch launch{{nginx, "-p", m_dir.path(), "-c", m_dir / "nginx.conf"},
                            {m_port},
                            m_dir / "stderr.log"};
        if (m_httpsPort != 0)
            launch.ports.push_back(m_httpsPort);
        launch.ports.insert(launch.ports.end(), fixedPorts.begin(), fixedPorts.end());
        return launch;
    };
    m_ok = StartOwnServer(m_process, launch);
}

std::string NginxServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string NginxServer::httpsUrl(const std::string& host, const std::string& path) const
{
    return "https://" + host + ":" + std::to_string(m_httpsPort) + path;
}

std::vector<NginxServer::Request> NginxServer::Requests() const
{
    // "<client port> \"<request line>\" <status>"
    std::vector<Request> requests;
    std::istringstream lines(ReadFile(m_dir / "access.log"));
    for (std::string line; std::getline(lines, line);)
    {
        const size_t open = line.find(" \""), close = line.rfind("\" ");
        if (open == std::string::npos || close == std::string::npos || close <= open)
            continue;
        requests.push_back({std::atoi(line.c_str()), line.substr(open + 2, close - open - 2)});
    }
    return requests;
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
    const auto launch = [&]
    {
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
        return ServerLaunch{
            {tinyproxy, "-d", "-c", m_dir / "tinyproxy.conf"}, {m_port}, m_dir / "tinyproxy.log"};
    };
    m_ok = StartOwnServer(m_process, launch);
}

MicroSocks::MicroSocks(const std::string& user, const std::string& password)
{
    const std::string microsocks = FindProgram("microsocks");
    if (microsocks.empty())
        return;
    const auto launch = [&]
    {
        m_port = FreePort();
        ServerLaunch server{{microsocks, "-i", "127.0.0.1", "-p", std::to_string(m_port)},
                            {m_port},
                            m_dir / "microsocks.log"};
        if (!user.empty())
            server.argv.insert(server.argv.end(), {"-u", user, "-P", password});
        return server;
    };
    m_ok = StartOwnServer(m_process, launch);
}

DanteServer::DanteServer()
{
    const std::string danted = FindProgram("danted");
    if (danted.empty())
        return;
    // danted starts as the privileged user and does its work as the
    // unprivileged one; without root both are the user running the test.
    std::string privileged = "root", unprivileged = "nobody";
    if (getuid() != 0)
    {
        const passwd* self = getpwuid(getuid());
        privileged = unprivileged = self ? self->pw_name : "";
    }
    const auto launch = [&]
    {
        m_port = FreePort();
        std::ostringstream conf;
        conf << "logoutput: " << (m_dir / "danted.log") << "\n"
             << "internal: 127.0.0.1 port = " << m_port << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: none\n"
             << "user.privileged: " << privileged << "\n"
             << "user.unprivileged: " << unprivileged << "\n"
             << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
             << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
             << "  log: connect\n}\n";
        WriteFile(m_dir / "danted.conf", conf.str());
        // -N 1: one process set; -p: a private pid file, not the system's.
        return ServerLaunch{
            {danted, "-f", m_dir / "danted.conf", "-N", "1", "-p", m_dir / "danted.pid"},
            {m_port},
            m_dir / "danted.out"};
    };
    m_ok = StartOwnServer(m_process, launch);
}

int DanteServer::Passed() const
{
    // "... info: pass(1): tcp/connect [: client proxy -> proxy target"
    std::istringstream lines(ReadFile(m_dir / "danted.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(": pass(") != std::string::npos &&
            line.find("tcp/connect [") != std::string::npos)
            ++count;
    return count;
}

std::set<int> DanteServer::OutgoingPorts() const
{
    // "... pass(1): tcp/connect [: client proxy -> outgoing target", each
    // address as a.b.c.d.port.
    std::set<int> ports;
    std::istringstream lines(ReadFile(m_dir / "danted.log"));
    for (std::string line; std::getline(lines, line);)
    {
        const size_t arrow = line.find(" -> ");
        if (line.find(": pass(") == std::string::npos || arrow == std::string::npos)
            continue;
        const std::string outgoing = line.substr(arrow + 4, line.find(' ', arrow + 4) - arrow - 4);
        const size_t dot = outgoing.rfind('.');
        if (dot != std::string::npos)
            ports.insert(std::atoi(outgoing.c_str() + dot + 1));
    }
    return ports;
}

std::string DanteServer::log() const
{
    return ReadFile(m_dir / "danted.log") + ReadFile(m_dir / "danted.out");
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

} // namespace tarnfold
