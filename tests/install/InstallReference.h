// The install's result, worked out the plain way: a manifest described as
// data, the in-order walk that carries its actions out one after the other
// on the live tree (the rules of the install, written small), and
// snapshots of a tree to compare the install's result with the walk's.
#pragma once

#include "InstallFixture.h"

#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/MD5.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnfold
{

namespace install_test
{
// One action of a manifest; "@" in a path stands for the test's root.
struct SAction
{
    enum EKind
    {
        COPY,
        DELETE,
        CHMOD
    } kind;
    std::string path;   // a copy's source, or the delete's or chmod's location
    std::string target; // a copy's target
    bool overwrite = true;
};
struct SFile
{
    std::string name;
    std::vector<SAction> actions;
};

inline SAction Copy(const std::string& source, const std::string& target, bool overwrite = true)
{
    return {SAction::COPY, source, target, overwrite};
}
inline SAction Delete(const std::string& path)
{
    return {SAction::DELETE, path, {}, true};
}
inline SAction Chmod(const std::string& path)
{
    return {SAction::CHMOD, path, {}, true};
}

inline std::string AtRoot(const std::string& path, const std::string& root)
{
    return path.compare(0, 1, "@") == 0 ? root + path.substr(1) : path;
}

inline std::string ManifestXml(const std::vector<SFile>& files, const std::string& root,
                               const std::string& version = "2.0")
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general>"
                      "<version>" +
                      version + "</version></general><files>";
    for (const SFile& file : files)
    {
        std::vector<std::string> actions;
        for (const SAction& a : file.actions)
            actions.push_back(
                a.kind == SAction::COPY
                    ? CopyAction(AtRoot(a.path, root), AtRoot(a.target, root), a.overwrite)
                : a.kind == SAction::DELETE ? DeleteAction(AtRoot(a.path, root))
                                            : ChmodAction(AtRoot(a.path, root)));
        xml += FileEntry(file.name, actions);
    }
    return xml + "</files></update-info>";
}

// The walk of the install's rules over the live tree: a copy keeps an
// existing target or skips a missing folder when it may not overwrite,
// creates the folder when it may, replaces the file a link names, keeps the
// replaced file's mode; a delete removes what is there (an empty folder
// too, and what is not there counts as removed); a chmod gives 0755. The
// error value; firstFailure names the file of the first failed action. (An
// install with a failed action commits nothing: its result is then the tree
// before the walk, see the callers.)
namespace reference
{
inline bool ReadAll(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return got == 0;
}

inline bool CopyFile(const std::string& source, std::string target, bool overwrite)
{
    struct stat info;
    if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        if (char* real = ::realpath(target.c_str(), nullptr))
        {
            target = real;
            std::free(real);
        }
    const std::string folder = target.substr(0, target.rfind('/'));
    const bool folderExists = ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    struct stat old;
    const bool targetExists = ::stat(target.c_str(), &old) == 0 && !S_ISDIR(old.st_mode);
    if (targetExists && !overwrite)
        return true;
    if (!folderExists)
    {
        if (!overwrite)
            return true;
        tarnfold_test::Shell("mkdir -p '" + folder + "' 2>/dev/null");
    }
    std::string bytes;
    if (!ReadAll(source, bytes))
        return false;
    if (targetExists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    const std::string temp = folder + "/.reference-copy";
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (out < 0)
        return false;
    const bool written =
        ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (targetExists)
        ::fchmod(out, old.st_mode & 07777);
    ::close(out);
    if (!written || ::rename(temp.c_str(), target.c_str()) != 0)
    {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
} // namespace reference

// With confinement, each action's paths are confined first, on the tree
// as the walk has left it so far (the install's rule): an action with a
// path that is not (outside the roots, or a link that leads nowhere)
// fails without touching anything.
inline int ReferenceWalk(const std::vector<SFile>& files, const std::string& root,
                         std::string* firstFailure = nullptr,
                         const CPathConfinement* confinement = nullptr)
{
    auto confined = [&](const std::string& path)
    { return confinement == nullptr || confinement->Allows(wxString::FromUTF8(path)); };
    int error = 0;
    for (const SFile& file : files)
        for (const SAction& a : file.actions)
        {
            const std::string path = AtRoot(a.path, root);
            bool done = false;
            if (!confined(path) || (a.kind == SAction::COPY && !confined(AtRoot(a.target, root))))
                done = false;
            else if (a.kind == SAction::COPY)
                done = reference::CopyFile(path, AtRoot(a.target, root), a.overwrite);
            else if (a.kind == SAction::DELETE)
                done = std::remove(path.c_str()) == 0 || errno == ENOENT; // gone already
            else
                done = ::chmod(path.c_str(), 0755) == 0;
            if (!done && error == 0)
            {
                error = 1;
                if (firstFailure)
                    *firstFailure = file.name;
            }
        }
    return error;
}

inline bool IsDraftName(const std::string& name)
{
    const std::string suffix = ".tarnfold-draft";
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every file, folder and link below root (relative path -> type, mode,
// and content digest or link text), without the relative paths in skip.
// Drafts and staged folders of an install are left out when skipDrafts.
using Snapshot = std::map<std::string, std::string>;
inline void AddToSnapshot(Snapshot& snapshot, const std::string& root, const std::string& relative,
                          const std::vector<std::string>& skip, bool skipDrafts)
{
    DIR* folder = ::opendir((root + relative).c_str());
    if (folder == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(folder))
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.push_back(item->d_name);
    ::closedir(folder);
    for (const std::string& name : names)
    {
        const std::string path = relative + "/" + name;
        if ((skipDrafts && IsDraftName(name)) ||
            std::find(skip.begin(), skip.end(), path) != skip.end())
            continue;
        struct stat info;
        if (::lstat((root + path).c_str(), &info) != 0)
            continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        if (S_ISDIR(info.st_mode))
        {
            snapshot[path] = std::string("dir ") + mode;
            AddToSnapshot(snapshot, root, path, skip, skipDrafts);
        }
        else if (S_ISLNK(info.st_mode))
        {
            char text[PATH_MAX] = {};
            const ssize_t length = ::readlink((root + path).c_str(), text, sizeof text - 1);
            snapshot[path] = "link " + std::string(text, length > 0 ? length : 0);
        }
        else
            snapshot[path] = std::string("file ") + mode + " " +
                             CMd5::OfFile(wxString::FromUTF8(root + path)).ToStdString();
    }
}

inline Snapshot TakeSnapshot(const std::string& root, const std::vector<std::string>& skip = {},
                             bool skipDrafts = false)
{
    Snapshot snapshot;
    AddToSnapshot(snapshot, root, "", skip, skipDrafts);
    return snapshot;
}

// The drafts and staged folders below root.
inline std::vector<std::string> Drafts(const std::string& root)
{
    std::vector<std::string> drafts;
    for (const auto& entry : TakeSnapshot(root))
        if (IsDraftName(entry.first.substr(entry.first.rfind('/') + 1)))
            drafts.push_back(entry.first);
    return drafts;
}

// Differences between two snapshots, one line each (for failure messages).
inline std::string Differences(const Snapshot& actual, const Snapshot& expected)
{
    std::string text;
    for (const auto& entry : actual)
    {
        const auto other = expected.find(entry.first);
        if (other == expected.end())
            text += "  extra " + entry.first + " (" + entry.second + ")\n";
        else if (other->second != entry.second)
            text += "  " + entry.first + ": " + entry.second + ", expected " + other->second + "\n";
    }
    for (const auto& entry : expected)
        if (actual.count(entry.first) == 0)
            text += "  missing " + entry.first + " (" + entry.second + ")\n";
    return text;
}
} // namespace install_test

} // namespace tarnfold
