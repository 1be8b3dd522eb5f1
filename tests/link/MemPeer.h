// MemPeer: the client application's end of a real link, in the test
// process: an ACE memory-stream acceptor on a free port whose own thread
// accepts one connection and records every message it receives. The test
// thread may send messages back at any time.
#pragma once

#include "TestSupport.h"

#include <ace/MEM_Acceptor.h>
#include <ace/MEM_Addr.h>
#include <ace/MEM_Stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

namespace tarnfold
{

class MemPeer
{
public:
    static constexpr size_t DEFAULT_POOL = 1024 * 1024;

    // The pool lies in a fresh folder of this user with folderMode.
    explicit MemPeer(size_t poolSize = DEFAULT_POOL, mode_t folderMode = 0700);
    ~MemPeer();
    MemPeer(const MemPeer&) = delete;
    MemPeer& operator=(const MemPeer&) = delete;

    int port() const { return m_port; }
    // Waits until the updater has connected.
    bool WaitAccepted(std::chrono::milliseconds timeout);
    // Waits until count messages (or the end of the link) arrived.
    bool WaitMessages(size_t count, std::chrono::milliseconds timeout);
    bool WaitClosed(std::chrono::milliseconds timeout);
    std::vector<std::string> Messages();

    // Sends bytes as one message; the byte count sent.
    long Send(const std::string& bytes);
    // Ends the link from this side (the updater sees the end of its stream).
    void Close();

private:
    void Serve();

    tarnfold_test::TempDir m_dir;
    size_t m_poolSize;
    int m_port = 0;
    ACE_MEM_Acceptor m_acceptor;
    ACE_MEM_Stream m_stream;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    bool m_accepted = false;
    bool m_closed = false;
    std::atomic<bool> m_stop{false};
};

} // namespace tarnfold
