// The kit's end of the link and the updater's process (docs/ipc.md).
// Internal to the kit. Each object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class ACE_MEM_Acceptor;
class ACE_MEM_Stream;

namespace tarnfold
{

// Makes folder (and its parents) for this user only: created 0700, and an
// existing one must be a real folder (not a link) of this user that its
// group and others cannot write, as the updater requires of a pool's
// folder. Then removes every file in it (pools a crash left). False, with
// why, when it cannot.
bool PreparePrivateFolder(const std::string& folder, std::string& why);

// The listening side: a private pool folder, the pool size, one accepted
// connection at a time.
class CKitListener
{
public:
    CKitListener();
    ~CKitListener();
    CKitListener(const CKitListener&) = delete;
    CKitListener& operator=(const CKitListener&) = delete;

    // Listens on 127.0.0.1:port with pools of poolBytes in folder (made
    // by PreparePrivateFolder). False, with why, when the port is taken.
    bool Open(unsigned short port, const std::string& folder, size_t poolBytes, std::string& why);
    // Waits up to timeoutMs for a connection; true with one open.
    bool Accept(int timeoutMs);
    // One whole text of the open connection: > 0 its length, 0 the
    // connection closed (or failed), -1 nothing within timeoutMs.
    int Receive(std::string& text, int timeoutMs);
    bool Send(const std::string& text);
    void CloseConnection();
    void Close();

private:
    std::unique_ptr<ACE_MEM_Acceptor> m_pAcceptor;
    std::unique_ptr<ACE_MEM_Stream> m_pStream;
    std::vector<char> m_vBuffer;
    bool m_bConnected = false;
};

// The updater's process. Never killed: an updater that installs must
// finish, and it outlives the application it replaces.
class CUpdaterProcess
{
public:
    // Starts program with args (the environment is the application's).
    // False, with why, when it cannot start.
    bool Start(const std::string& program, const std::vector<std::string>& args, std::string& why);
    // Has it ended (waits up to timeoutMs)? Then status holds the exit
    // status (-1 after a signal) and signal the signal (0 after an exit).
    bool Ended(int timeoutMs, int& status, int& signal);
    bool IsStarted() const { return m_nPid > 0; }

private:
    pid_t m_nPid = -1;
};

} // namespace tarnfold
