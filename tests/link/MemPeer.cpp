/*
 * Runs a one-connection ACE memory-stream acceptor whose serving thread records what the updater
 * sends. The constructor sets the pool folder's mode, points the acceptor's pool files into that
 * folder, sizes the pool, opens on a free port and only then starts Serve. Serve polls accept,
 * then treats each recv as one message, appending it under m_mutex and notifying m_changed, which
 * the Wait methods block on. Close shuts the socket down so Serve's recv ends and marks the link
 * closed; the destructor relies on this before joining.
 */
#include "MemPeer.h"

#include <ace/Init_ACE.h>
#include <ace/OS_NS_sys_socket.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <stdexcept>

namespace tarnfold
{

namespace
{
// ACE stays initialised for the whole test program: each CUpdateClient
// initialises and finalises it once more, never down to zero in between.
class AceEnvironment : public ::testing::Environment
{
public:
    // Holds one ACE initialisation for the whole run, so the count never drops to zero between
    // clients.
    void SetUp() override { ACE::init(); }
    void TearDown() override { ACE::fini(); }
};
[[maybe_unused]] ::testing::Environment* const g_ace =
    ::testing::AddGlobalTestEnvironment(new AceEnvironment);
} // namespace

MemPeer::MemPeer(size_t poolSize, mode_t folderMode) : m_poolSize(poolSize)
{
    if (::chmod(m_dir.path().c_str(), folderMode) != 0)
        throw std::runtime_error("MemPeer: cannot set the pool folder's mode");
    const std::string prefix = m_dir / "MEM_Acceptor";
    m_acceptor.mmap_prefix(prefix.c_str());
    m_acceptor.init_buffer_size(static_cast<ACE_OFF_T>(poolSize));
    // FreePort's port can be taken before open runs, so up to 20 ports are tried.
    for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt)
    {
        const int port = tarnfold_test::FreePort();
        ACE_MEM_Addr address(static_cast<u_short>(port));
        if (m_acceptor.open(address, 1) == 0)
            m_port = port;
    }
    if (m_port == 0)
        throw std::runtime_error("MemPeer: cannot listen");
    m_thread = std::thread(&MemPeer::Serve, this);
}

MemPeer::~MemPeer()
{
    Close();
    // Close ends a connected Serve; m_stop ends one still polling accept; only then can the join
    // return.
    m_stop = true;
    m_thread.join();
    m_acceptor.close();
    m_stream.close();
}

void MemPeer::Serve()
{
    // Short waits, so that the destructor can stop a peer nobody connected to.
    bool accepted = false;
    while (!accepted && !m_stop)
    {
        ACE_Time_Value timeout(0, 100 * 1000);
        accepted = m_acceptor.accept(m_stream, nullptr, &timeout) == 0;
    }
    if (!accepted)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
        return;
    }
    int one = 1;
    m_stream.set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted = true;
        m_changed.notify_all();
    }
    // Sized to the pool so a single recv holds a whole message; each recv becomes one entry,
    // keeping the sender's boundaries.
    std::vector<char> buffer(m_poolSize);
    for (;;)
    {
        // The recv runs outside the lock so the Wait methods and Messages are not blocked while it
        // waits.
        const ssize_t count = m_stream.recv(buffer.data(), buffer.size());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (count <= 0)
        {
            m_closed = true;
            m_changed.notify_all();
            return;
        }
        m_messages.emplace_back(buffer.data(), static_cast<size_t>(count));
        m_changed.notify_all();
    }
}

bool MemPeer::WaitAccepted(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_accepted; });
}

bool MemPeer::WaitMessages(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Also wakes when the link closes, returning false if fewer than count messages came.
    m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= count || m_closed; });
    return m_messages.size() >= count;
}

bool MemPeer::WaitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_closed; });
}

std::vector<std::string> MemPeer::Messages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

long MemPeer::Send(const std::string& bytes)
{
    return static_cast<long>(m_stream.send(bytes.data(), bytes.size()));
}

void MemPeer::Close()
{
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only an accepted, still-open stream is shut down; otherwise there is no connection to
        // end.
        accepted = m_accepted && !m_closed;
    }
    // A shutdown, not a close: the serving thread still reads the stream.
    if (accepted)
        ACE_OS::shutdown(m_stream.get_handle(), SHUT_RDWR);
}

} // namespace tarnfold
