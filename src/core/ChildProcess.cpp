#include "tarnfold/core/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
// A shared library cannot reach environ directly on macOS.
#include <crt_externs.h>
#define environ (*_NSGetEnviron())
#else
extern char** environ;
#endif

namespace tarnfold
{

bool CChildProcess::Start(const std::string& program, std::string& why,
                          const std::vector<std::string>& extraEnvironment)
{
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& entry : extraEnvironment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const char* equals = std::strchr(*entry, '=');
        const size_t length = equals ? static_cast<size_t>(equals - *entry) + 1 : 0;
        bool replaced = false;
        for (const std::string& extra : extraEnvironment)
            replaced = replaced || (length > 0 && extra.compare(0, length, *entry, length) == 0);
        if (!replaced)
            envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (error != 0)
    {
        why = std::strerror(error);
        return false;
    }
    m_nPid = pid;
    return true;
}

bool CChildProcess::Reap(SEnd& end)
{
    if (m_nPid <= 0)
        return false;
    int raw = 0;
    const pid_t pid = ::waitpid(m_nPid, &raw, WNOHANG);
    if (pid == 0 || (pid == -1 && errno == EINTR))
        return false;
    m_nPid = -1;
    // ECHILD: someone else reaped it; it ended, how is not known.
    end.status = pid == -1 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    end.signal = pid != -1 && WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return true;
}

void CChildProcess::Stop(std::chrono::milliseconds grace)
{
    if (m_nPid <= 0)
        return;
    ::kill(m_nPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    SEnd end;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (Reap(end))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(m_nPid, SIGKILL);
    ::waitpid(m_nPid, nullptr, 0);
    m_nPid = -1;
}

} // namespace tarnfold
