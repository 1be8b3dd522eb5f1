#include "tarnfold/core/SyncBatch.h"

#include "tarnfold/core/PathRules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnfold
{

namespace
{
// fsync of one item by its path. A file that is gone has nothing left to
// flush: only its folder's entry matters, and that is an item of its own.
bool SyncPath(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

#ifndef __linux__
// fsync of a folder, everything below it, and its own entries.
bool SyncTree(const std::string& folder)
{
    bool synced = true;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (const dirent* item = ::readdir(dir))
        {
            const std::string name = item->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = folder + "/" + name;
            struct stat info;
            if (::lstat(path.c_str(), &info) != 0)
                continue;
            synced = (S_ISDIR(info.st_mode) ? SyncTree(path) : SyncPath(path)) && synced;
        }
        ::closedir(dir);
    }
    return SyncPath(folder) && synced;
}
#endif
} // namespace

CSyncBatch::SFileSystem* CSyncBatch::FileSystemOfFolder(const std::string& folder)
{
    auto known = m_folderDevices.find(folder);
    if (known == m_folderDevices.end())
    {
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0)
            return nullptr;
        known = m_folderDevices.emplace(folder, info.st_dev).first;
    }
    SFileSystem& fileSystem = m_fileSystems[known->second];
    if (fileSystem.anchor.empty())
        fileSystem.anchor = folder;
    return &fileSystem;
}

void CSyncBatch::AddFile(const std::string& path)
{
    if (SFileSystem* fileSystem = FileSystemOfFolder(ParentOf(path)))
        fileSystem->files.insert(path);
}

void CSyncBatch::AddFolder(const std::string& path)
{
    if (SFileSystem* fileSystem = FileSystemOfFolder(path))
        fileSystem->folders.insert(path);
}

void CSyncBatch::AddTree(const std::string& path)
{
    if (SFileSystem* fileSystem = FileSystemOfFolder(path))
        fileSystem->trees.insert(path);
}

bool CSyncBatch::FlushFileSystem(const SFileSystem& fileSystem)
{
    bool synced = true;
#ifdef __linux__
    if (!fileSystem.trees.empty() ||
        fileSystem.files.size() + fileSystem.folders.size() > PER_ITEM_LIMIT)
    {
        const int fd = ::open(fileSystem.anchor.c_str(), O_RDONLY | O_CLOEXEC);
        synced = fd >= 0 && ::syncfs(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        return synced;
    }
#else
    for (const std::string& tree : fileSystem.trees)
        synced = SyncTree(tree) && synced;
#endif
    for (const std::string& file : fileSystem.files)
        synced = SyncPath(file) && synced;
    for (const std::string& folder : fileSystem.folders)
        synced = SyncPath(folder) && synced;
#ifdef __APPLE__
    // fsync leaves the bytes in the drive's cache; one full flush per drive.
    const int fd = ::open(fileSystem.anchor.c_str(), O_RDONLY | O_CLOEXEC);
    synced = fd >= 0 && ::fcntl(fd, F_FULLFSYNC) == 0 && synced;
    if (fd >= 0)
        ::close(fd);
#endif
    return synced;
}

bool CSyncBatch::Flush()
{
    bool synced = true;
    for (const auto& entry : m_fileSystems)
        synced = FlushFileSystem(entry.second) && synced;
    m_fileSystems.clear();
    return synced;
}

} // namespace tarnfold
