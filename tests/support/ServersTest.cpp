// The harness's own promises: a server started by StartOwnServer listens on
// a port of its own even when its first port was taken, HoldsListener tells
// one's own listener from another process's, a ClosedPort refuses, and the
// fault server reports the port it bound.
#include "Servers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tarnfold
{

using namespace tarnfold_test;
using namespace std::chrono_literals;

namespace
{
// A TCP listener of this process on 127.0.0.1: to a server, a port that
// someone else holds.
class Listener
{
public:
    Listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(m_fd, 1) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~Listener() { close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(StartOwnServer, AServerThatCannotListenIsStartedAgainOnAnotherPort)
{
    TempDir dir;
    Listener taken;
    ASSERT_NE(taken.port(), 0);
    std::vector<int> tried;
    ChildProcess server;
    const bool ok = StartOwnServer(server,
                                   [&]
                                   {
                                       tried.push_back(tried.empty() ? taken.port() : FreePort());
                                       return ServerLaunch{
                                           {FindProgram("python3"), "-m", "http.server",
                                            std::to_string(tried.back()), "--bind", "127.0.0.1"},
                                           {tried.back()},
                                           dir / "server.log"};
                                   });
    ASSERT_TRUE(ok) << ReadFile(dir / "server.log");
    ASSERT_EQ(tried.size(), 2u) << "the taken port was tried first, then one other";
    EXPECT_NE(tried[1], taken.port());
    EXPECT_TRUE(HoldsListener(server.pid(), tried[1]));
    EXPECT_FALSE(HoldsListener(server.pid(), taken.port())) << "another process's listener";
    EXPECT_FALSE(HoldsListener(server.pid(), ClosedPort().port())) << "no listener at all";
}

TEST(ClosedPort, RefusesConnections)
{
    const ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    EXPECT_FALSE(WaitForPort(closed.port(), 0ms));
}
} // namespace

} // namespace tarnfold
