/*
 * Implements the shared test helpers: a recorder of task events posted to the console application
 * object, polling waits, temporary folders, forked child processes, loopback port helpers, and
 * file, shell and tmpfs helpers. Events reach the one process-wide list only through Record, which
 * BindTaskEvents installs once, and are delivered only when EventRecorder calls
 * ProcessPendingEvents on the calling thread. ChildProcess reaps its child inside running() and
 * keeps the status, so Wait, Kill and Stop all go through it. HoldsListener joins the listening
 * sockets of /proc/net/tcp and tcp6 with the socket links under /proc/PID/fd to tell whose
 * listener a port has.
 */
#include "TestSupport.h"

#include "tarnfold/core/TaskEvent.h"

#include <wx/app.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#ifndef TARNFOLD_SOURCE_DIR
#error "TARNFOLD_SOURCE_DIR must be defined"
#endif

namespace tarnfold
{

namespace tarnfold_test
{
// The path is compiled in; a build without TARNFOLD_SOURCE_DIR stops at the #error above.
std::string SourceDir()
{
    return TARNFOLD_SOURCE_DIR;
}
std::string BinaryDir()
{
    return TARNFOLD_BINARY_DIR;
}

namespace
{
// One list for the whole process, made on first use; Record appends to it and Clear empties it,
// both on the thread that delivers pending events.
std::vector<RecordedEvent>& Recorded()
{
    static std::vector<RecordedEvent> events;
    return events;
}

void Record(wxEvent& event)
{
    // Only BindTaskEvents binds this handler, and only for the task event types, so each event it
    // gets is read as a CTaskEvent for its code and value.
    auto& task = static_cast<CTaskEvent&>(event);
    Recorded().push_back({task.GetEventType(), task.GetCode(), task.GetValue()});
}
} // namespace

// Binds the six task event types on the application object; called once by
// the test main after the console application exists.
void BindTaskEvents()
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    for (wxEventType type : {EVT_TASK_START, EVT_TASK_COMPLETE, EVT_TASK_CONTROL, EVT_TASK_ERROR,
                             EVT_UPDATE_FILEPROGRESS, EVT_UPDATE_TOTALROGRESS})
        app->Bind(wxEventTypeTag<wxEvent>(type), &Record);
}

EventRecorder::EventRecorder()
{
    Clear();
}

void EventRecorder::Clear()
{
    // Queued events are delivered before the list is emptied, so those posted before Clear are
    // dropped too instead of turning up in the next Events().
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->ProcessPendingEvents();
    Recorded().clear();
}

std::vector<RecordedEvent> EventRecorder::Events()
{
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->ProcessPendingEvents();
    // A copy: the caller's vector does not change as later events are recorded.
    return Recorded();
}

bool EventRecorder::WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                            std::chrono::milliseconds timeout)
{
    // pred is tested at least once, even with a zero timeout, and then every 10 ms on all events
    // recorded so far.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (pred(Events()))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A negative code matches every code; code 0 counts only events of type whose code is 0.
size_t Count(const std::vector<RecordedEvent>& events, int type, long long code)
{
    size_t n = 0;
    for (const auto& e : events)
        if (e.type == type && (code < 0 || e.code == code))
            ++n;
    return n;
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's and makes the
    // folder.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnfold-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // A test cannot go on without its folder, so the whole process aborts.
    if (!mkdtemp(buffer.data()))
        std::abort();
    m_path = buffer.data();
}

TempDir::~TempDir()
{
    // Permissions are restored first so that rm can enter folders a test made unreadable or
    // unwritable; chmod's errors are hidden.
    Shell("chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'");
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile)
{
    // The argument array points into argv's strings and is null-terminated, as execvp needs; it is
    // built before fork so the child only uses it.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // If fork fails m_pid is -1 and the object behaves as one without a child.
    m_pid = fork();
    if (m_pid == 0)
    {
        // The child leads a new process group whose id is its pid, so Stop can signal everything
        // the program itself starts and HoldsListener can take pid() as the group.
        setpgid(0, 0);
        if (!logFile.empty())
        {
            // stdout and stderr both append to the log; if it cannot be opened the child keeps the
            // parent's.
            int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0)
            {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        // stdin reads /dev/null, so the program never waits for input from the test's terminal.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        // The test process's own sockets and files are not the child's.
        close_range(3, ~0U, 0);
        execvp(args[0], args.data());
        // When exec fails the child exits with 127, which Wait then reports as the exit status.
        _exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    Stop();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(other.m_pid), m_status(other.m_status), m_reaped(other.m_reaped)
{
    // The moved-from object no longer names the child, so its destructor's Stop does nothing and
    // only this object stops it.
    other.m_pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other)
    {
        // The child this object held before is stopped and reaped before the other's is taken
        // over.
        Stop();
        m_pid = other.m_pid;
        m_status = other.m_status;
        m_reaped = other.m_reaped;
        other.m_pid = -1;
    }
    return *this;
}

bool ChildProcess::running()
{
    // Once reaped, the status is kept and waitpid is not called again for that pid.
    if (m_pid <= 0 || m_reaped)
        return false;
    int status;
    // With WNOHANG waitpid returns the pid only when the child has ended, reaping it; any other
    // result counts as still running.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid)
    {
        m_status = status;
        m_reaped = true;
        return false;
    }
    return true;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    // Polls every 10 ms; a child that exited with 3 gives 3, one ended by SIGTERM (15) gives -15.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // No child (never started, moved away or stopped): running() was false at once and there is no
    // status to report.
    if (m_pid <= 0)
        return -1000;
    if (WIFEXITED(m_status))
        return WEXITSTATUS(m_status);
    if (WIFSIGNALED(m_status))
        return -WTERMSIG(m_status);
    return -1000;
}

void ChildProcess::Kill(int signal)
{
    // Only the child itself is signalled, not its group, and only while it is not reaped.
    if (running())
        ::kill(m_pid, signal);
}

void ChildProcess::Stop()
{
    // After Stop m_pid is -1, so a second Stop or the destructor does nothing.
    if (m_pid <= 0)
        return;
    // The group and the child are both signalled, which also reaches a child that has not yet made
    // its own group; SIGKILL follows only when SIGTERM leaves it running for 3 seconds.
    if (running())
    {
        ::kill(-m_pid, SIGTERM);
        ::kill(m_pid, SIGTERM);
        if (Wait(std::chrono::seconds(3)) == -1000)
        {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            Wait(std::chrono::seconds(3));
        }
    }
    // The pid is forgotten even when both waits ran out.
    m_pid = -1;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // The condition is tested at least once, then every 5 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace
{
sockaddr_in Loopback(int port)
{
    // Port and address go in network byte order; port 0 lets bind pick any free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A socket bound to 127.0.0.1:0; the port the system gave it.
int BindAnyPort(int& fd)
{
    // SOCK_CLOEXEC keeps the socket out of programs this process execs. On failure 0 is returned
    // and fd is left as it is, so the caller closes it when it is not negative.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Inodes of the TCP sockets that listen on port, at any local address
// (/proc/net/tcp and tcp6: "sl local rem st tx:rx tr:when retr uid timeout inode").
std::set<unsigned long> ListenerInodes(int port)
{
    // The first line of each table is a header. State 0A is a listening socket; the local field
    // ends in the port in hex after the last colon, so ":1F90" matches port 8080. Rows that do not
    // parse into all ten fields are ignored, and a table that cannot be opened adds nothing.
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            unsigned long uid = 0, timeout = 0, inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const size_t colon = local.rfind(':');
            if (fields && state == "0A" && colon != std::string::npos &&
                std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

// The process group of a process (field 5 of /proc/PID/stat, after the
// command name in parentheses), or -1.
pid_t ProcessGroup(const std::string& pid)
{
    // The command name may hold spaces or ')', so fields are read after the last ')': state,
    // parent, then group. A process that is gone gives an empty file and -1.
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0, group = -1;
    fields >> state >> parent >> group;
    return fields ? static_cast<pid_t>(group) : -1;
}

// Calls found(process group, socket inode) for every socket that a process
// holds open (as far as this user may look).
void ForEachSocket(const std::function<void(pid_t, unsigned long)>& found)
{
    // Only all-digit entries of /proc are processes; those whose fd folder cannot be opened (other
    // users', or gone) are skipped, and each group is read once per process.
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    while (dirent* entry = readdir(proc))
    {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (!dir)
            continue;
        const pid_t group = ProcessGroup(pid);
        while (dirent* fd = readdir(dir))
        {
            // readlink does not add a terminator: the buffer starts zeroed and at most 63 bytes
            // are read. Only links of the form "socket:[INODE]" give an inode; files and pipes
            // fail the sscanf.
            char target[64] = {};
            const std::string link = fds + "/" + fd->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            unsigned long inode = 0;
            if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
                found(group, inode);
        }
        closedir(dir);
    }
    closedir(proc);
}
} // namespace

bool WaitForPort(int port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // A fresh socket each try, as a failed connect leaves the old one unusable; a zero timeout
        // tries exactly once, every 20 ms otherwise.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int FreePort()
{
    int fd = -1;
    const int port = BindAnyPort(fd);
    // The socket is closed before returning so the caller can bind the port; 0 when none could be
    // had.
    if (fd >= 0)
        close(fd);
    return port;
}

bool HoldsListener(pid_t pgid, int port)
{
    const std::set<unsigned long> listeners = ListenerInodes(port);
    // No listener on the port, or no valid group (such as -1 from a ChildProcess that never
    // started), is never held.
    if (listeners.empty() || pgid <= 0)
        return false;
    // A listener that a process outside the group holds too (the test
    // process itself, whose descriptors a child has until it execs) is not
    // the server's own.
    std::set<unsigned long> held;
    bool elsewhere = false;
    ForEachSocket(
        [&](pid_t group, unsigned long inode)
        {
            if (listeners.count(inode) == 0)
                return;
            if (group == pgid)
                held.insert(inode);
            else
                elsewhere = true;
        });
    // Every listening inode must be in the group: a server listening on both tcp and tcp6 needs
    // both, and a single one held outside the group makes the answer false.
    return !elsewhere && held == listeners;
}

ClosedPort::ClosedPort()
{
    // Bound but never listened on, so connections are refused while the binding keeps others off
    // the port; nothing bound means abort.
    m_port = BindAnyPort(m_fd);
    if (m_port == 0)
        std::abort();
}

ClosedPort::~ClosedPort()
{
    close(m_fd);
}

bool ParseProgressText(const std::string& text, long long& done, long long& total)
{
    static const std::string PREFIX = "Progress: ", SUFFIX = " ###";
    // "Progress: 12-345 ###" gives numbers "12-345", so done 12 and total 345. Without a dash
    // second is empty and fails; "5-6-7" fails as "6-7" holds a dash.
    if (text.size() < PREFIX.size() + SUFFIX.size() ||
        text.compare(0, PREFIX.size(), PREFIX) != 0 ||
        text.compare(text.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
        return false;
    const std::string numbers =
        text.substr(PREFIX.size(), text.size() - PREFIX.size() - SUFFIX.size());
    const size_t dash = numbers.find('-');
    const std::string first = numbers.substr(0, dash);
    const std::string second = dash == std::string::npos ? "" : numbers.substr(dash + 1);
    auto digits = [](const std::string& s) {
        // At most 18 digits, so stoll cannot overflow.
        return !s.empty() && s.size() < 19 &&
               s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(first) || !digits(second))
        return false;
    done = std::stoll(first);
    total = std::stoll(second);
    return true;
}

void WriteFile(const std::string& path, const std::string& content)
{
    // Replaces any earlier content; failures to open or write are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path)
{
    // A missing or unreadable file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    // stat follows links, so a link to nothing counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

std::string FindProgram(const std::string& name)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The PATH folders come first; the fixed folders are searched after them, and the first
    // executable match wins.
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
    {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

int Shell(const std::string& command)
{
    int status = std::system(command.c_str());
    // A command ended by a signal, or a shell that could not run, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SmallDisk::SmallDisk(const std::string& folder, size_t bytes, mode_t mode) : m_folder(folder)
{
    char octal[16];
    // The mode goes in octal: 0700 with 1048576 bytes makes "size=1048576,mode=700".
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    const std::string options = "size=" + std::to_string(bytes) + ",mode=" + octal;
    // Fails without the right to mount; m_ok stays false and the destructor then unmounts nothing.
    m_ok = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH unmounts even while files on the disk are still open.
    if (m_ok)
        ::umount2(m_folder.c_str(), MNT_DETACH);
}
} // namespace tarnfold_test

} // namespace tarnfold
