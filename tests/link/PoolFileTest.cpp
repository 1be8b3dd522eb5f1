// The link's handshake names the pool file that the updater maps read-write
// and whose size sets its receive buffer. A peer that plays the handshake
// (here: a plain TCP acceptor in the test) and names anything but a regular
// file of the updater's user, at most 64 MiB long, is refused with a log
// line, and the named file is left as it was.
#include "LinkTest.h"

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/MEM_Addr.h>
#include <ace/MEM_IO.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

namespace tarnfold
{

namespace
{
// Accepts one connection and plays the acceptor's side of the memory
// stream's handshake, naming the given file as the pool.
class HandshakePeer
{
public:
    explicit HandshakePeer(const std::string& poolName) : m_name(poolName)
    {
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt)
        {
            const int candidate = tarnfold_test::FreePort();
            ACE_MEM_Addr address(static_cast<u_short>(candidate));
            if (m_acceptor.open(address.get_local_addr(), 1) == 0)
                m_port = candidate;
        }
        if (m_port != 0)
            m_thread = std::thread([this] { Serve(); });
    }
    ~HandshakePeer()
    {
        if (m_thread.joinable())
            m_thread.join();
        m_acceptor.close();
    }
    int port() const { return m_port; }

private:
    void Serve()
    {
        ACE_SOCK_Stream stream;
        ACE_Time_Value wait(10);
        if (m_acceptor.accept(stream, nullptr, &wait) == -1)
            return;
        ACE_INT16 strategy = ACE_MEM_IO::Reactive;
        stream.send_n(&strategy, sizeof strategy);
        stream.recv_n(&strategy, sizeof strategy, &wait);
        const ACE_INT16 length = static_cast<ACE_INT16>(m_name.size() + 1);
        stream.send_n(&length, sizeof length);
        stream.send_n(m_name.c_str(), m_name.size() + 1);
        char byte;
        stream.recv(&byte, 1, &wait); // until the updater gives up
        stream.close();
    }

    std::string m_name;
    int m_port = 0;
    ACE_SOCK_Acceptor m_acceptor;
    std::thread m_thread;
};

// Collects what ACE logs on this thread while it lives.
class AceLogCapture
{
public:
    AceLogCapture()
    {
        ACE_LOG_MSG->msg_ostream(&m_text, false);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::OSTREAM);
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    }
    ~AceLogCapture()
    {
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::OSTREAM);
        ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
        ACE_LOG_MSG->msg_ostream(nullptr, false);
    }
    std::string Text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
};

struct HostilePool
{
    const char* name;
    // Lays out the pool file in dir; returns the name the peer sends.
    std::function<std::string(const tarnfold_test::TempDir& dir)> make;
    const char* why; // the reason in the log line
};

const std::string VICTIM_TEXT = "a private file of the user\n";

// The first page of a pool as ACE's acceptor lays it out on a 64-bit
// machine: a use count of one, an empty name list (its head at offset 8),
// the free list's head (at offset 24) pointing into the pool.
std::string PoolShapedPage()
{
    std::string page(4096, '\0');
    const int uses = 1;
    const long long head[4] = {-1, 8, 0x130, 24};
    std::memcpy(&page[0], &uses, sizeof uses);
    std::memcpy(&page[8], head, sizeof head);
    return page;
}

// A pool-shaped file in a subfolder of dir made with mode, owned by owner
// (-1: this user); empty when that cannot be laid out here.
std::string PoolInFolder(const tarnfold_test::TempDir& dir, mode_t mode, uid_t owner)
{
    const std::string folder = dir / "pools";
    const std::string pool = folder + "/MEM_Acceptor_1";
    if (::mkdir(folder.c_str(), 0700) != 0)
        return std::string();
    tarnfold_test::WriteFile(pool, PoolShapedPage());
    if (::chmod(folder.c_str(), mode) != 0)
        return std::string();
    if (owner != static_cast<uid_t>(-1) &&
        (::geteuid() != 0 || ::chown(folder.c_str(), owner, owner) != 0))
        return std::string();
    return pool;
}

class PoolFileTest : public LinkTest, public ::testing::WithParamInterface<HostilePool>
{
};

TEST_P(PoolFileTest, AHostilePoolFileRefusesTheLinkAndIsLeftAlone)
{
    const HostilePool& c = GetParam();
    tarnfold_test::TempDir dir;
    tarnfold_test::WriteFile(dir / "victim", VICTIM_TEXT);
    const std::string name = c.make(dir);
    if (name.empty())
        GTEST_SKIP() << "cannot lay out this case here (needs root)";
    struct stat before = {};
    const bool existed = ::lstat(name.c_str(), &before) == 0;

    HandshakePeer peer(name);
    ASSERT_NE(peer.port(), 0);
    CUpdateClient client;
    AceLogCapture log;
    EXPECT_FALSE(client.connect(peer.port()));
    EXPECT_FALSE(client.is_connected());
    client.disconnect();

    EXPECT_NE(log.Text().find("pool file " + name + " refused: " + c.why), std::string::npos)
        << log.Text();
    EXPECT_EQ(tarnfold_test::ReadFile(dir / "victim"), VICTIM_TEXT);
    struct stat after = {};
    EXPECT_EQ(::lstat(name.c_str(), &after) == 0, existed) << "the name was created";
    if (existed)
    {
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
    EXPECT_TRUE(m_events.Events().empty()) << "a link that never came up posts nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolFileTest,
    ::testing::Values(
        HostilePool{"Symlink",
                    [](const tarnfold_test::TempDir& dir)
                    {
                        const std::string link = dir / "pool";
                        return ::symlink((dir / "victim").c_str(), link.c_str()) == 0
                                   ? link
                                   : std::string();
                    },
                    "it is a symbolic link"},
        HostilePool{"ForeignOwner",
                    [](const tarnfold_test::TempDir& dir)
                    {
                        const std::string pool = dir / "pool";
                        tarnfold_test::WriteFile(pool, std::string(4096, '\0'));
                        // Only root can give a file away.
                        return ::geteuid() == 0 && ::chown(pool.c_str(), 65534, 65534) == 0
                                   ? pool
                                   : std::string();
                    },
                    "it belongs to another user"},
        HostilePool{"Oversized",
                    [](const tarnfold_test::TempDir& dir)
                    {
                        const std::string pool = dir / "pool";
                        tarnfold_test::WriteFile(pool, "");
                        return ::truncate(pool.c_str(), 64LL * 1024 * 1024 + 1) == 0
                                   ? pool
                                   : std::string();
                    },
                    "it is larger than the pool may be"},
        HostilePool{"Folder", [](const tarnfold_test::TempDir& dir) { return dir.path(); },
                    "it is not a regular file"},
        HostilePool{"Pipe",
                    [](const tarnfold_test::TempDir& dir)
                    {
                        const std::string fifo = dir / "pool";
                        return ::mkfifo(fifo.c_str(), 0600) == 0 ? fifo : std::string();
                    },
                    "it is not a regular file"},
        HostilePool{"Missing", [](const tarnfold_test::TempDir& dir) { return dir / "no-pool"; },
                    "it cannot be found"},
        // Another local user who listens on the port first names a file of
        // the updater's user: ACE would count connections in its first bytes
        // and might truncate and remove it at the end of the link.
        HostilePool{"OrdinaryFileOfTheUser",
                    [](const tarnfold_test::TempDir& dir) { return dir / "victim"; },
                    "it is not a memory pool"},
        HostilePool{"PageSizedFileOfTheUser",
                    [](const tarnfold_test::TempDir& dir)
                    {
                        const std::string file = dir / "database";
                        std::string bytes = "SQLite format 3";
                        bytes.resize(8192, '\0');
                        tarnfold_test::WriteFile(file, bytes);
                        return file;
                    },
                    "it is not a memory pool"},
        HostilePool{"SecondNameOfAFile",
                    [](const tarnfold_test::TempDir& dir)
                    {
                        const std::string pool = dir / "pool", other = dir / "elsewhere";
                        tarnfold_test::WriteFile(other, PoolShapedPage());
                        return ::link(other.c_str(), pool.c_str()) == 0 ? pool : std::string();
                    },
                    "it has more than one name"},
        HostilePool{"FolderOthersMayWrite",
                    [](const tarnfold_test::TempDir& dir)
                    { return PoolInFolder(dir, 0777, static_cast<uid_t>(-1)); },
                    "its folder may be written by others"},
        HostilePool{"FolderOfAnotherUser",
                    [](const tarnfold_test::TempDir& dir)
                    { return PoolInFolder(dir, 0755, 65534); },
                    "its folder belongs to another user"},
        HostilePool{"RelativeName",
                    [](const tarnfold_test::TempDir&) { return std::string("MEM_Acceptor_1"); },
                    "its name is not absolute"}),
    [](const ::testing::TestParamInfo<HostilePool>& info) { return std::string(info.param.name); });

// The legitimate pool (a regular file of this user, 1 MiB) still links up.
TEST_F(LinkTest, ARegularPoolFileOfThisUserIsAccepted)
{
    MemPeer peer;
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
    EXPECT_TRUE(client.Send("Action: CheckVersion ###"));
    EXPECT_TRUE(peer.WaitMessages(1, 5s));
    client.disconnect();
}

// ACE's acceptor puts its pools in /tmp unless told otherwise, and most
// clients leave it there: a world-writable folder is fine when it is sticky
// (no one else can rename or remove this user's pool in it).
TEST_F(LinkTest, APoolInAStickySharedFolderLikeTmpIsAccepted)
{
    MemPeer peer(MemPeer::DEFAULT_POOL, 01777);
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
    EXPECT_TRUE(client.Send("Action: CheckVersion ###"));
    EXPECT_TRUE(peer.WaitMessages(1, 5s));
    client.disconnect();
}
} // namespace

} // namespace tarnfold
