// CChildProcess: a program this process starts and may watch end.
//
// Started with posix_spawn from an argument vector (a path with blanks stays
// one argument; no shell), with this process's environment. The object only
// watches: its destructor neither waits for nor stops the child, which may
// outlive this process (a client application the updater started goes on
// after the updater ends). One object per child; one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnfold
{

class CChildProcess
{
public:
    // How a child ended: an exit status, or the signal that ended it.
    struct SEnd
    {
        int status = -1; // -1 after a signal
        int signal = 0;  // 0 after an exit
    };

    CChildProcess() = default;
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts program without arguments, with this process's environment
    // and the "NAME=value" entries of extraEnvironment (which win). False,
    // with why, when it cannot.
    bool Start(const std::string& program, std::string& why,
               const std::vector<std::string>& extraEnvironment = {});
    bool IsRunning() const { return m_nPid > 0; }
    // True (once) when the child has ended since the last call, with how;
    // never blocks.
    bool Reap(SEnd& end);
    // Asks a running child to end (SIGTERM), waits up to grace for it, then
    // ends it (SIGKILL) and reaps it. For a child that failed the task it
    // was started for and no longer answers.
    void Stop(std::chrono::milliseconds grace);

private:
    pid_t m_nPid = -1;
};

} // namespace tarnfold
