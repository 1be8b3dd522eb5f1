// Shared helpers of the test suites: a console application object that
// records posted task events, temporary folders, child processes and files.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarnfold
{

namespace tarnfold_test
{
// Paths of the source tree and of the build tree (compiled in).
std::string SourceDir();
std::string BinaryDir();

// One task event as the application object received it.
struct RecordedEvent
{
    int type;
    unsigned int code;
    unsigned long long value;
};

// Task events posted to the (console) application object of the test
// process. Events() delivers what is queued so far, on the calling thread.
class EventRecorder
{
public:
    EventRecorder(); // clears what earlier tests left
    std::vector<RecordedEvent> Events();
    // Delivers queued events until pred holds or the time runs out.
    bool WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                 std::chrono::milliseconds timeout);
    void Clear();
};
// Counts the events of one type (and, unless code is -1, one code).
size_t Count(const std::vector<RecordedEvent>& events, int type, long long code = -1);

// A private folder, removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A small tmpfs mounted on an existing folder, unmounted on destruction: a
// disk that fills up. Its root gets mode. Mounting needs root; ok() is
// false where it is not allowed (the tests that need it skip).
class SmallDisk
{
public:
    SmallDisk(const std::string& folder, size_t bytes, mode_t mode = 0700);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return m_ok; }

private:
    std::string m_folder;
    bool m_ok = false;
};

// A child process, killed (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess
{
public:
    ChildProcess() = default;
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& logFile = "");
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // Waits for the process to end; its exit status (or -signal), or
    // nothing (-1000) when it is still running at the deadline.
    int Wait(std::chrono::milliseconds timeout);
    void Kill(int signal);
    void Stop();

private:
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
};

// Polls condition (every few milliseconds) until it holds or the time runs
// out; whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// True once something accepts TCP connections on 127.0.0.1:port. Anything
// will do: to know that the listener is one's own, see HoldsListener.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// A TCP port on 127.0.0.1 that nothing listens on right now. Another process
// may take it before the caller does: servers started on it go through
// StartOwnServer (Servers.h), which tries again on another port; a port that
// must refuse connections is a ClosedPort.
int FreePort();
// True when processes of the process group pgid (a ChildProcess's pid: its
// child leads a group of its own) hold every socket listening on TCP port,
// and no process outside the group holds one (as far as /proc shows this
// user).
bool HoldsListener(pid_t pgid, int port);

// A TCP port on 127.0.0.1 that refuses every connection: it is bound by this
// object and never listened on, so no other process can take it while the
// object lives.
class ClosedPort
{
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A "Progress: DONE-TOTAL ###" text (decimal digits only); false for any
// other text.
bool ParseProgressText(const std::string& text, long long& done, long long& total);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The program path if found on PATH (or in /usr/sbin, /usr/bin), else empty.
std::string FindProgram(const std::string& name);
// Runs a shell command; its exit status.
int Shell(const std::string& command);
} // namespace tarnfold_test

} // namespace tarnfold
