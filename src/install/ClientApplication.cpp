#include "tarnfold/install/ClientApplication.h"

#include "tarnfold/core/Log.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef __APPLE__
#include <libproc.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarnfold
{

bool IsApplicationRunning(const wxString&)
{
    return false;
}

bool CloseApplication(const wxString&, const wxString& path)
{
    CLog::Get()->Log("close application (" + path + ")");
    return true;
}

namespace
{

// The path with its links resolved; the path itself when it cannot be
// (a process may run a file that has been renamed away since).
std::string Resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

#ifndef __APPLE__
// The arguments of a process, from /proc/<pid>/cmdline (empty when it
// cannot be read).
std::vector<std::string> Arguments(const std::string& pid)
{
    std::vector<std::string> arguments;
    const int file = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return arguments;
    std::string text;
    char buffer[4096];
    ssize_t got;
    while (text.size() < 65536 && (got = ::read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(file);
    for (size_t begin = 0; begin < text.size();)
    {
        const size_t end = text.find('\0', begin);
        arguments.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return arguments;
}

// Whether the process runs executable: its image is that file (a deleted
// one too: "(deleted)" follows the path once an install has replaced it),
// or it is an interpreter the kernel started for that script (the script's
// path is then the first argument after the interpreter's).
bool Runs(const std::string& pid, const std::string& executable)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (length > 0)
    {
        std::string image(buffer, static_cast<size_t>(length));
        const std::string deleted = " (deleted)";
        if (image.size() > deleted.size() &&
            image.compare(image.size() - deleted.size(), deleted.size(), deleted) == 0)
            image.resize(image.size() - deleted.size());
        if (image == executable)
            return true;
    }
    const std::vector<std::string> arguments = Arguments(pid);
    return arguments.size() >= 2 && arguments[1].find('/') != std::string::npos &&
           Resolved(arguments[1]) == executable;
}
#endif

} // namespace

bool IsExecutableRunning(const std::string& path)
{
    const std::string executable = Resolved(path);
#ifdef __APPLE__
    const int count = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (count <= 0)
        return false;
    // Room for processes started since the count.
    std::vector<pid_t> pids(static_cast<size_t>(count) / sizeof(pid_t) + 64);
    const int bytes = ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(),
                                      static_cast<int>(pids.size() * sizeof(pid_t)));
    for (int i = 0; i < bytes / static_cast<int>(sizeof(pid_t)); ++i)
    {
        char image[PROC_PIDPATHINFO_MAXSIZE];
        if (pids[i] > 0 && ::proc_pidpath(pids[i], image, sizeof image) > 0 &&
            Resolved(image) == executable)
            return true;
    }
    return false;
#else
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (const dirent* entry = ::readdir(proc))
    {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            name == self)
            continue;
        if (Runs(name, executable))
        {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
#endif
}

} // namespace tarnfold
