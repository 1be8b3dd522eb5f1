// CSyncBatch: makes many files and folders durable with few flushes.
//
// Items are grouped by file system. A file system with more than
// PER_ITEM_LIMIT items, or with a whole folder tree in the batch, is flushed
// as a whole with one syncfs (Linux); the others item by item with fsync, as
// a single replaced file is. On macOS, which has no syncfs, every
// item is fsynced and then one F_FULLFSYNC per file system empties the
// drive's own cache.
//
// Used by the install to make every prepared file durable before its commit
// and every rename durable before its journal goes. One object per batch, on
// one thread. Paths are native (UTF-8).
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace tarnfold
{

class CSyncBatch
{
public:
    // Above this many items on one file system, one syncfs is cheaper than
    // an fsync (a journal commit) per item.
    static constexpr size_t PER_ITEM_LIMIT = 16;

    // A file: its bytes and attributes.
    void AddFile(const std::string& path);
    // A folder: the names in it (creations, renames, removals).
    void AddFolder(const std::string& path);
    // A folder with everything below it (files, folders and names).
    void AddTree(const std::string& path);
    bool IsEmpty() const { return m_fileSystems.empty(); }

    // Flushes everything added and empties the batch. False when a flush
    // failed: then some of the items may not be on the disk.
    bool Flush();

private:
    struct SFileSystem
    {
        std::string anchor; // any path on it
        std::set<std::string> files;
        std::set<std::string> folders;
        std::set<std::string> trees;
    };
    // The file system the folder lies on (cached); null when it cannot be stat'ed.
    SFileSystem* FileSystemOfFolder(const std::string& folder);
    static bool FlushFileSystem(const SFileSystem& fileSystem);

    std::map<dev_t, SFileSystem> m_fileSystems;
    std::unordered_map<std::string, dev_t> m_folderDevices;
};

} // namespace tarnfold
