/*
 * Sets up the local link to an updater, and starts the updater and watches it.
 * PreparePrivateFolder must run first: it makes the pool folder private to this user and empties
 * it. CKitListener::Open then uses that folder as the prefix for its shared-memory pool. After
 * Open, Accept holds one connection at a time, Receive and Send move whole texts over it, and
 * Close ends the connection and then the listener; the destructor calls Close. CUpdaterProcess
 * works on its own: Start spawns the program and Ended polls for its exit.
 */
#include "tarnfold/kit/KitLink.h"

#include <ace/MEM_Acceptor.h>
#include <ace/MEM_Addr.h>
#include <ace/MEM_Stream.h>
#include <ace/Time_Value.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#ifdef __APPLE__
// A shared library cannot reach environ directly on macOS.
#include <crt_externs.h>
#define environ (*_NSGetEnviron())
#else
// Unistd.h does not always declare environ, so it is declared here for posix_spawn.
extern char** environ;
#endif

namespace tarnfold
{

namespace
{

ACE_Time_Value Milliseconds(int ms)
{
    // Splits milliseconds into seconds and microseconds, e.g. 1500 gives 1 s and 500000 µs.
    return ACE_Time_Value(ms / 1000, (ms % 1000) * 1000);
}

void CloseOnExec(ACE_HANDLE handle)
{
    // An updater started later must not hold our listening socket: the
    // port would stay taken after we close it.
    const int flags = fcntl(handle, F_GETFD);
    if (flags != -1)
        fcntl(handle, F_SETFD, flags | FD_CLOEXEC);
}

bool MakeFolder(const std::string& folder, std::string& why)
{
    // EEXIST is accepted here because the checks below decide whether an existing folder may be
    // used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        why = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st = {};
    // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR test.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        why = folder + " is not a folder";
        return false;
    }
    // The owner must be the effective user, and group or other must not be able to write.
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        why = folder + " is not private to this user (owner, or group/other may write)";
        return false;
    }
    return true;
}

} // namespace

bool PreparePrivateFolder(const std::string& folder, std::string& why)
{
    const std::filesystem::path path(folder);
    if (!path.is_absolute())
    {
        why = "the pool folder must be an absolute path: " + folder;
        return false;
    }
    // Parents that exist (like /tmp) may be shared; the folders this makes
    // are private, and the last one is checked whatever made it.
    std::error_code error;
    std::filesystem::path partial;
    // For "/tmp/a/b", "/" is skipped, "/tmp" exists and is left as it is, and "/tmp/a" and
    // "/tmp/a/b" are made with mode 0700.
    for (const auto& part : path)
    {
        partial /= part;
        if (partial == path.root_path() || std::filesystem::exists(partial, error))
            continue;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
        {
            why = "cannot make " + partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!MakeFolder(folder, why))
        return false;
    // Empties the folder of leftovers from an earlier run; errors are kept in error and ignored.
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        std::filesystem::remove_all(entry.path(), error);
    return true;
}

CKitListener::CKitListener() = default;

CKitListener::~CKitListener()
{
    Close();
}

bool CKitListener::Open(unsigned short port, const std::string& folder, size_t poolBytes,
                        std::string& why)
{
    m_pAcceptor = std::make_unique<ACE_MEM_Acceptor>();
    // The pool files are named under the private folder checked by PreparePrivateFolder.
    m_pAcceptor->mmap_prefix((folder + "/MEM_Acceptor").c_str());
    m_pAcceptor->init_buffer_size(static_cast<ACE_OFF_T>(poolBytes));
    // The second argument asks the socket to reuse the address.
    if (m_pAcceptor->open(ACE_MEM_Addr(port), 1) == -1)
    {
        why = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno) +
              " (does another client application listen there?)";
        // With no acceptor, any later Accept returns false at once.
        m_pAcceptor.reset();
        return false;
    }
    CloseOnExec(m_pAcceptor->get_handle());
    // One byte more than the pool, so Receive can ask for exactly poolBytes.
    m_vBuffer.assign(poolBytes + 1, '\0');
    return true;
}

bool CKitListener::Accept(int timeoutMs)
{
    // Drops any earlier connection, so at most one stream is live.
    CloseConnection();
    if (!m_pAcceptor)
        return false;
    m_pStream = std::make_unique<ACE_MEM_Stream>();
    ACE_Time_Value timeout = Milliseconds(timeoutMs);
    if (m_pAcceptor->accept(*m_pStream, nullptr, &timeout) == -1)
    {
        m_pStream.reset();
        return false;
    }
    CloseOnExec(m_pStream->get_handle());
    int one = 1;
    // Disables Nagle's algorithm so short texts are not held back; the result is not checked.
    m_pStream->set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_bConnected = true;
    return true;
}

int CKitListener::Receive(std::string& text, int timeoutMs)
{
    if (!m_bConnected)
        return 0;
    const ACE_Time_Value timeout = Milliseconds(timeoutMs);
    // A buffer as large as the pool: one recv is one whole text.
    const ssize_t count = m_pStream->recv(m_vBuffer.data(), m_vBuffer.size() - 1, &timeout);
    // A timeout is -1 and keeps the connection, so the caller can wait again.
    if (count < 0 && errno == ETIME)
        return -1;
    // Zero (the peer closed) or any other error ends the connection and returns 0. Callers read >0
    // as a text, 0 as no link and -1 as nothing yet.
    if (count <= 0)
    {
        CloseConnection();
        return 0;
    }
    text.assign(m_vBuffer.data(), static_cast<size_t>(count));
    return static_cast<int>(count);
}

bool CKitListener::Send(const std::string& text)
{
    // Never an empty message: it reads as the end of the link.
    if (!m_bConnected || text.empty())
        return false;
    // A short send returns false but leaves the connection open.
    return m_pStream->send(text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void CKitListener::CloseConnection()
{
    if (m_pStream)
        m_pStream->close();
    m_pStream.reset();
    m_bConnected = false;
}

void CKitListener::Close()
{
    // The connection is closed before the acceptor that made it.
    CloseConnection();
    if (m_pAcceptor)
        m_pAcceptor->close();
    m_pAcceptor.reset();
}

bool CUpdaterProcess::Start(const std::string& program, const std::vector<std::string>& args,
                            std::string& why)
{
    // Gives an errno-based reason before spawning; posix_spawn reports its own error code, which
    // is why strerror(error) is used below.
    if (access(program.c_str(), X_OK) != 0)
    {
        why = "cannot start the updater " + program + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char*> argv;
    // The program path also serves as argv[0].
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int error = posix_spawn(&m_nPid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0)
    {
        // Marks no child, so Ended returns true at once.
        m_nPid = -1;
        why = "cannot start the updater " + program + ": " + std::strerror(error);
        return false;
    }
    return true;
}

bool CUpdaterProcess::Ended(int timeoutMs, int& status, int& signal)
{
    // With no child, status and signal are left as the caller passed them.
    if (m_nPid <= 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int raw = 0;
        const pid_t pid = waitpid(m_nPid, &raw, WNOHANG);
        // ECHILD means there is no such child left to wait for; it counts as ended, with status -1
        // and signal 0.
        if (pid == m_nPid || (pid == -1 && errno == ECHILD))
        {
            m_nPid = -1;
            // Status is the exit code after a normal exit and -1 otherwise; signal is the
            // terminating signal, or 0.
            status = pid == -1 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            signal = pid != -1 && WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
            return true;
        }
        // A timeout of 0 or less polls once; otherwise polling repeats every 20 ms until the
        // deadline.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace tarnfold
