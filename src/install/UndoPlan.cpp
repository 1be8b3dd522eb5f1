/*
 * Builds the reverse of an install's plan by reading the live tree before the commit. CUndoBuilder
 * first indexes the plan's removals, then maps each step to its inverse steps, using lstat to
 * learn what is there now and collecting the (live, kept) pairs it will need. BuildUndoPlan joins
 * those parts in reverse plan order and appends the old version record. MakeKeptFiles must run
 * before the commit so that every kept name exists when a restore rename needs it.
 */
#include "UndoPlan.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace tarnfold
{

namespace
{
using SOp = CInstallJournal::SOp;

// For example, "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string Parent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Counts the slashes, so "/a/b" gives 2; used only to order folder removals deepest first.
size_t Depth(const std::string& path)
{
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

bool IsFileOrLink(const struct stat& status)
{
    return S_ISREG(status.st_mode) || S_ISLNK(status.st_mode);
}

// Collects a staged folder's contents (nftw has no user argument).
thread_local std::vector<std::pair<std::string, bool>>* t_pWalk = nullptr;

// Needs t_pWalk set by the caller; returning 0 lets nftw continue the walk.
int CollectEntry(const char* path, const struct stat* status, int, struct FTW*)
{
    t_pWalk->emplace_back(path, S_ISDIR(status->st_mode));
    return 0;
}

class CUndoBuilder
{
public:
    // Indexes the plan's removals so that Restore can skip folders that disappear and UndoRename
    // can skip targets that an unlink already keeps.
    explicit CUndoBuilder(const std::vector<SOp>& plan)
    {
        for (const SOp& op : plan)
            if (op.kind == CInstallJournal::KIND_RMDIR)
                m_removedFolders.insert(op.path);
            else if (op.kind == CInstallJournal::KIND_UNLINK)
                m_removedFiles.insert(op.path);
    }

    // The undo of one step of the install's plan, in the order to carry out.
    std::vector<SOp> UndoOf(const SOp& op, bool& complete)
    {
        struct stat status;
        switch (op.kind)
        {
        case CInstallJournal::KIND_UNLINK:
            if (::lstat(op.path.c_str(), &status) != 0)
                return {}; // nothing there to remove: nothing to bring back
            // Something other than a file or a link cannot be brought back by a kept hard link, so
            // the undo is marked incomplete; the rename is still listed.
            if (!IsFileOrLink(status))
                complete = false;
            return {Restore(op.path)};
        case CInstallJournal::KIND_RMDIR:
            // Reversing the parts puts this mkdir ahead of the restores of the files that were in
            // the folder.
            if (::lstat(op.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
                return {};
            return {SOp{CInstallJournal::KIND_MKDIR,
                        op.path,
                        {},
                        static_cast<unsigned>(status.st_mode & 07777),
                        op.file}};
        case CInstallJournal::KIND_RENAME:
            return UndoRename(op, complete);
        case CInstallJournal::KIND_CHMOD:
            // Read before the commit, the current mode is the old mode to set again.
            if (::lstat(op.path.c_str(), &status) != 0)
                return {}; // a new file: removed by the undo of its rename
            return {SOp{CInstallJournal::KIND_CHMOD,
                        op.path,
                        {},
                        static_cast<unsigned>(status.st_mode & 07777),
                        op.file}};
        default:
            return {};
        }
    }

    std::vector<std::pair<std::string, std::string>> TakeKeeps() { return std::move(m_keeps); }

private:
    // Kept in the nearest folder the plan leaves in place, so that removing
    // a folder never finds a kept name in it.
    SOp Restore(const std::string& live)
    {
        std::string folder = Parent(live);
        // For example, with /a/b removed by the plan, /a/b/f is kept as /a/.tarnfold-kept-0.
        while (m_removedFolders.count(folder) != 0)
            folder = Parent(folder);
        const std::string kept =
            folder + (folder == "/" ? "" : "/") + KEPT_PREFIX + std::to_string(m_keeps.size());
        m_keeps.emplace_back(live, kept);
        // The index is taken from m_keeps.size(), so kept names are unique within one plan.
        return SOp{CInstallJournal::KIND_RENAME, kept, live, 0, -1};
    }

    std::vector<SOp> UndoRename(const SOp& op, bool& complete)
    {
        struct stat status;
        // A folder at the rename's source is a staged folder, so its whole tree is new.
        if (::lstat(op.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            return RemoveTree(op);
        // A live file there that no removal keeps: the rename replaces it.
        if (m_removedFiles.count(op.target) == 0 && ::lstat(op.target.c_str(), &status) == 0)
        {
            if (IsFileOrLink(status))
                return {Restore(op.target)};
            // A folder at the target is acceptable only if the plan removes it; its own rmdir undo
            // makes it again.
            if (!S_ISDIR(status.st_mode) || m_removedFolders.count(op.target) == 0)
                complete = false;
        }
        return {SOp{CInstallJournal::KIND_UNLINK_NEW, op.target, {}, 0, op.file}};
    }

    // A staged folder's contents under the names its rename gives them.
    static std::vector<SOp> RemoveTree(const SOp& op)
    {
        std::vector<std::pair<std::string, bool>> entries;
        // FTW_PHYS keeps links unfollowed. Without FTW_DEPTH, each folder, including the root, is
        // listed before its contents.
        t_pWalk = &entries;
        ::nftw(op.path.c_str(), CollectEntry, 16, FTW_PHYS);
        t_pWalk = nullptr;
        std::vector<SOp> files, folders;
        for (const auto& entry : entries)
        {
            // Swaps the staged prefix for the target, so "/x/.d.tarnfold-draft/s/f" with target
            // "/x/d" becomes "/x/d/s/f".
            const std::string live = op.target + entry.first.substr(op.path.size());
            (entry.second ? folders : files)
                .push_back(SOp{entry.second ? CInstallJournal::KIND_RMDIR_NEW
                                            : CInstallJournal::KIND_UNLINK_NEW,
                               live,
                               {},
                               0,
                               op.file});
        }
        // Deepest first, stable among equal depths, so each folder is empty by its rmdir; the
        // root, the shallowest, comes last.
        std::stable_sort(folders.begin(), folders.end(),
                         [](const SOp& a, const SOp& b) { return Depth(a.path) > Depth(b.path); });
        files.insert(files.end(), folders.begin(), folders.end());
        return files;
    }

    std::set<std::string> m_removedFolders;
    std::set<std::string> m_removedFiles;
    std::vector<std::pair<std::string, std::string>> m_keeps;
};
} // namespace

SUndoPlan BuildUndoPlan(const std::vector<SOp>& plan, const std::string& oldVersion)
{
    SUndoPlan undo;
    CUndoBuilder builder(plan);
    std::vector<std::vector<SOp>> parts;
    // Every part is read from the untouched live tree first, then all parts are concatenated in
    // reverse.
    for (const SOp& op : plan)
        parts.push_back(builder.UndoOf(op, undo.complete));
    for (auto part = parts.rbegin(); part != parts.rend(); ++part)
        undo.steps.insert(undo.steps.end(), part->begin(), part->end());
    if (!oldVersion.empty())
        undo.steps.push_back(SOp{CInstallJournal::KIND_VERSION, oldVersion, {}, 0, -1});
    undo.keeps = builder.TakeKeeps();
    return undo;
}

bool IsKeptPath(const std::string& path)
{
    // sizeof counts the terminating null, hence the minus one.
    return Name(path).compare(0, sizeof KEPT_PREFIX - 1, KEPT_PREFIX) == 0;
}

bool MakeKeptFiles(const SUndoPlan& undo)
{
    for (const auto& keep : undo.keeps)
    {
        // link fails on an existing name, so a stale kept name is removed first; ENOENT means
        // there was none.
        if (::unlink(keep.second.c_str()) != 0 && errno != ENOENT)
            return false;
        // link(2) does not follow a symbolic link: the link itself is kept.
        if (::link(keep.first.c_str(), keep.second.c_str()) != 0)
            return false;
    }
    return true;
}

} // namespace tarnfold
