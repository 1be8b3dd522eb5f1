/*
 * Keeps a picture of the tree as the install's actions would leave it, without changing a live
 * file. Copies write drafts beside their targets or into staged folders, while deletes and
 * permission changes of live entries are only recorded as entries. Look answers every query from
 * the entries first and from the disk after that, and a FOLDER or GONE entry hides everything
 * below it on the disk. The folder of each draft is recorded in the journal through AddDraft
 * before the draft is made. Plan turns the entries into the journal's ordered steps, and Discard
 * removes every draft and staged folder the tree owns.
 */
#include "StagedTree.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/SyncBatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnfold
{

namespace
{
// As many links as a path resolution of the system follows.
constexpr int MAX_LINK_HOPS = 40;

// The text after the last slash, or the whole path when there is none: "/a/b" gives "b", and "/"
// gives an empty name.
std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the root from doubling its slash: Join("/", "a") gives "/a", not "//a".
std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Native(const wxString& path)
{
    return CFileReplacement::NativePath(path);
}

// mkdir's mode passes through the umask; the folder gets exactly mode (or
// is not left there).
bool MakeFolderWithMode(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) != 0)
        return false;
    if (::chmod(path.c_str(), mode) == 0)
        return true;
    ::rmdir(path.c_str());
    return false;
}

std::string DraftOf(const std::string& path)
{
    return Native(CFileReplacement::DraftPathFor(wxString::FromUTF8(path)));
}

// Counts slashes, and Plan uses the count to remove folders deepest first: "/a/b/c" has depth 3.
size_t Depth(const std::string& path)
{
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}
} // namespace

// Holds references only, so the journal and the confinement must outlive the tree.
CStagedTree::CStagedTree(CInstallJournal& journal, const CPathConfinement& confinement)
    : m_journal(journal), m_confinement(confinement)
{
}

// Destruction removes no draft: only Discard clears what the tree made on the disk.
CStagedTree::~CStagedTree() = default;

// ---------------------------------------------------------------------------
// Looking at the staged tree

std::string CStagedTree::Canonical(const std::string& path)
{
    // An empty path comes back unchanged, and so does a relative path when getcwd fails.
    if (path.empty())
        return path;
    std::string absolute = path;
    if (path[0] != '/')
    {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return path;
        absolute = Join(cwd, path);
    }
    // Trailing slashes are dropped, but a lone "/" stays.
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    const std::string name = NameOf(absolute);
    // Only the parent is resolved and the last name is kept as written, so a link in the last
    // place stays visible to Look as a link. "/opt/app/../lib/x" gives "/opt/lib/x" when
    // "/opt/lib" exists.
    if (name == "." || name == "..")
        return CanonicalFolder(absolute);
    return Join(CanonicalFolder(ParentOf(absolute)), name);
}

// The real path of what exists, the rest as written: folders that the
// install creates do not exist yet, and links in the live part are
// resolved so that two spellings of one file are one entry. Folders never
// change identity during an install, so the answers are kept.
std::string CStagedTree::CanonicalFolder(const std::string& folder)
{
    // The cache is keyed by the spelling the caller passed, so two spellings of one folder are
    // resolved once each.
    const auto known = m_canonicalFolders.find(folder);
    if (known != m_canonicalFolders.end())
        return known->second;
    std::string result;
    // The buffer realpath allocates is released through free when this scope ends.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr),
                                                     &std::free);
    if (real)
        result = real.get();
    else if (folder == "/" || ParentOf(folder) == folder)
        result = folder;
    else
    {
        // For a folder that does not exist yet, the parent is resolved recursively and the name
        // appended. With "/opt" present and "new" missing, "/opt/new/sub" gives "/opt/new/sub";
        // "." gives the parent, and ".." gives the parent's parent.
        const std::string name = NameOf(folder);
        const std::string parent = CanonicalFolder(ParentOf(folder));
        if (name.empty() || name == ".")
            result = parent;
        else if (name == "..")
            result = ParentOf(parent);
        else
            result = Join(parent, name);
    }
    m_canonicalFolders.emplace(folder, result);
    return result;
}

bool CStagedTree::IsShadowed(const std::string& path) const
{
    // The count is kept by SetState, so a tree without FOLDER or GONE entries skips the walk
    // through the ancestors.
    if (m_nShadows == 0)
        return false;
    // Checks every ancestor, the root included, before it stops at "/" or ".".
    for (std::string folder = ParentOf(path);; folder = ParentOf(folder))
    {
        const auto found = m_entries.find(folder);
        // Below a staged folder only entries exist; below a removed path
        // or a file nothing does.
        if (found != m_entries.end() && found->second.state != EState::MODE)
            return true;
        if (folder == "/" || folder == ".")
            return false;
    }
}

// Entries take precedence over the disk, and a GONE entry yields a node that does not exist but
// still carries its entry.
CStagedTree::SNode CStagedTree::Look(const std::string& path) const
{
    SNode node;
    const auto found = m_entries.find(path);
    if (found != m_entries.end())
    {
        const SEntry& entry = found->second;
        node.entry = &entry;
        switch (entry.state)
        {
        case EState::GONE:
            return node;
        case EState::MODE:
            node.physical = path;
            node.exists = ::lstat(path.c_str(), &node.status) == 0;
            // The permission bits come from the recorded mode rather than the disk, so callers see
            // the mode the plan will set.
            node.status.st_mode = (node.status.st_mode & ~07777) | entry.mode;
            node.folder = node.exists && S_ISDIR(node.status.st_mode);
            return node;
        case EState::FILE:
        case EState::FOLDER:
            node.physical = entry.physical;
            // A FILE or FOLDER entry is examined at its draft or staged path, never as a link.
            node.exists = ::lstat(entry.physical.c_str(), &node.status) == 0;
            node.folder = entry.state == EState::FOLDER;
            return node;
        }
    }
    // Without an entry, a path below a staged or removed folder counts as missing even when the
    // disk still holds it.
    if (path.empty() || IsShadowed(path) || ::lstat(path.c_str(), &node.status) != 0)
        return node;
    node.exists = true;
    node.physical = path;
    node.folder = S_ISDIR(node.status.st_mode);
    node.link = S_ISLNK(node.status.st_mode);
    return node;
}

// Follows links through the staged view, up to MAX_LINK_HOPS. A loop, a failed readlink or a
// missing end gives exists false.
std::string CStagedTree::FollowLinks(const std::string& path, bool& exists)
{
    std::string current = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop)
    {
        const SNode node = Look(current);
        exists = node.exists;
        if (!node.exists || !node.link)
            return current;
        char text[PATH_MAX];
        // readlink does not terminate its text, so the length it returns bounds the string.
        const ssize_t length = ::readlink(current.c_str(), text, sizeof text - 1);
        if (length <= 0)
            break;
        const std::string target(text, static_cast<size_t>(length));
        // A relative target is read from the link's own folder: "/a/l" holding "../b" becomes
        // "/a/../b", which Canonical turns into "/b" when "/b" exists.
        current = Canonical(target[0] == '/' ? target : Join(ParentOf(current), target));
    }
    exists = false;
    return current;
}

bool CStagedTree::IsStagedFolder(const std::string& folder) const
{
    const auto found = m_entries.find(folder);
    return found != m_entries.end() && found->second.state == EState::FOLDER;
}

// Where the children of folder lie on the disk: a staged folder's draft path, or the folder itself
// otherwise.
std::string CStagedTree::PhysicalFolder(const std::string& folder) const
{
    const auto found = m_entries.find(folder);
    return found != m_entries.end() && found->second.state == EState::FOLDER
               ? found->second.physical
               : folder;
}

// ---------------------------------------------------------------------------
// Entries

bool CStagedTree::IsAdded(const SEntry& entry)
{
    // Added means a file or folder made where the live tree had nothing, outside any staged
    // folder. m_added counts these per parent, so that IsEmptyFolder can see them without reading
    // the disk.
    return !entry.staged && entry.live == ELive::NONE &&
           (entry.state == EState::FILE || entry.state == EState::FOLDER);
}

CStagedTree::SEntry& CStagedTree::Touch(const std::string& path, bool staged)
{
    const auto found = m_entries.find(path);
    if (found != m_entries.end())
    {
        SEntry& known = found->second;
        // A live entry removed before and now made again inside a staged
        // folder (delete A/b, delete A, copy to A/b): the staged folder's
        // rename publishes the new entry, and the live one must still be
        // removed first, or the rename meets a folder that is not empty.
        if (staged && !known.staged && known.state == EState::GONE && known.live != ELive::NONE)
        {
            // The live kind moves to m_removedLive, which Plan still turns into a removal step.
            m_removedLive.push_back({path, known.live, known.file});
            known.live = ELive::NONE;
            known.staged = true;
        }
        return known;
    }
    SEntry entry;
    entry.staged = staged;
    struct stat status;
    // The live kind is taken once, at the first touch, and only for an unshadowed path that is not
    // staged.
    if (!staged && !IsShadowed(path) && ::lstat(path.c_str(), &status) == 0)
        entry.live = S_ISDIR(status.st_mode) ? ELive::FOLDER : ELive::FILE;
    // Starts as MODE: neither added nor hiding anything until SetState.
    entry.state = EState::MODE;
    // m_order keeps the order of first touches, and Plan and AddToSync walk the entries in it.
    m_order.push_back(path);
    return m_entries.emplace(path, entry).first->second;
}

// The counters stay right only as long as state changes pass through here.
void CStagedTree::SetState(const std::string& path, SEntry& entry, EState state)
{
    const bool wasAdded = IsAdded(entry);
    const bool wasShadow = entry.state == EState::FOLDER || entry.state == EState::GONE;
    entry.state = state;
    // A new file "/a/x" going from MODE to FILE raises m_added["/a"] from 0 to 1, and deleting it
    // later brings the count back to 0.
    if (IsAdded(entry) != wasAdded)
        m_added[ParentOf(path)] += IsAdded(entry) ? 1 : -1;
    const bool shadow = state == EState::FOLDER || state == EState::GONE;
    if (shadow && !wasShadow)
        ++m_nShadows;
    else if (!shadow && wasShadow)
        --m_nShadows;
}

// ---------------------------------------------------------------------------
// Copies

CStagedTree::STarget CStagedTree::ResolveCopyTarget(const std::string& target)
{
    STarget resolved;
    if (target.empty())
    {
        resolved.folderExists = true; // fails when its draft is made, as it would live
        return resolved;
    }
    // A link in the target's place is followed when it leads somewhere, and a dangling link stays
    // the target itself.
    std::string path = Canonical(target);
    SNode node = Look(path);
    if (node.link)
    {
        bool exists = false;
        const std::string end = FollowLinks(path, exists);
        if (exists)
        {
            path = end;
            node = Look(path);
        }
    }
    resolved.path = path;
    resolved.folder = ParentOf(path);
    const SNode folder = Look(resolved.folder);
    resolved.folderExists = folder.exists && folder.folder;
    // Exists is reported only for a plain file, not for a folder or a link.
    resolved.exists = node.exists && !node.folder && !node.link;
    // A draft left beside a live target is removed first, unless this tree made it.
    if (resolved.folderExists && !IsStagedFolder(resolved.folder))
    {
        const std::string draft = DraftOf(path);
        if (m_owned.count(draft) == 0)
            ::unlink(draft.c_str());
    }
    return resolved;
}

// Sorts a location into four cases: not a link, a dangling link, a link whose end the tree has
// touched (an entry, or below a shadow), or a link whose end is unchanged live.
CStagedTree::ELinkEnd CStagedTree::LinkEnd(const std::string& location, std::string& end)
{
    if (location.empty())
        return NOT_A_LINK;
    const std::string path = Canonical(location);
    if (!Look(path).link)
        return NOT_A_LINK;
    bool exists = false;
    end = FollowLinks(path, exists);
    if (!exists)
        return END_MISSING;
    if (m_entries.count(end) != 0 || IsShadowed(end))
        return END_STAGED;
    return END_AS_LIVE;
}

std::string CStagedTree::DraftFolderOf(const std::string& target)
{
    if (target.empty())
        return target;
    std::string path = Canonical(target);
    if (Look(path).link)
    {
        bool exists = false;
        const std::string end = FollowLinks(path, exists);
        if (exists)
            path = end;
    }
    // A missing folder is staged in the deepest one that exists.
    std::string folder = ParentOf(path);
    // "/opt/app/new/deep/x" with only "/opt/app" present gives "/opt/app", where MakeFolder stages
    // the topmost missing folder.
    while (!Look(folder).exists && ParentOf(folder) != folder)
        folder = ParentOf(folder);
    return folder;
}

void CStagedTree::CreateFolders(const std::string& folder)
{
    // Missing ancestors are collected bottom up and made top down: with "/a" present, "/a/b/c"
    // makes "/a/b" and then "/a/b/c". A file in the way, or a failure, stops the walk silently.
    std::vector<std::string> missing;
    for (std::string current = folder;;)
    {
        const SNode node = Look(current);
        if (node.exists)
        {
            if (!node.folder)
                return; // a file in the way: nothing can be created below it
            break;
        }
        missing.push_back(current);
        const std::string parent = ParentOf(current);
        if (parent == current)
            return;
        current = parent;
    }
    for (auto path = missing.rbegin(); path != missing.rend(); ++path)
        if (!MakeFolder(*path))
            return;
}

bool CStagedTree::MakeFolder(const std::string& path)
{
    const std::string parent = ParentOf(path);
    // Inside a staged folder the new folder is made at its place there, and the outer folder's
    // rename publishes it.
    if (IsStagedFolder(parent))
    {
        const std::string physical = Join(PhysicalFolder(parent), NameOf(path));
        if (!MakeFolderWithMode(physical, NEW_FOLDER_MODE))
            return false;
        SEntry& entry = Touch(path, true);
        entry.physical = physical;
        SetState(path, entry, EState::FOLDER);
        return true;
    }
    // The topmost new folder is staged beside its place and published
    // with everything in it by one rename.
    const std::string staged = DraftOf(path);
    // The journal records the folder before anything is written, so an interruption after this
    // point is undone by removing drafts.
    if (!m_journal.AddDraft(staged))
        return false;
    CInstallJournal::RemoveDraft(staged); // one left by a killed install
    if (!MakeFolderWithMode(staged, NEW_FOLDER_MODE))
        return false;
    m_owned.insert(staged);
    SEntry& entry = Touch(path, false);
    entry.physical = staged;
    SetState(path, entry, EState::FOLDER);
    return true;
}

// Opens the file that a read through the staged view would reach, which may be a draft. ENOENT is
// set so that callers see the failure as a system error.
int CStagedTree::OpenSource(const std::string& source)
{
    bool exists = false;
    const std::string path = FollowLinks(Canonical(source), exists);
    if (!exists)
    {
        errno = ENOENT;
        return -1;
    }
    return ::open(Look(path).physical.c_str(), O_RDONLY | O_CLOEXEC);
}

long long CStagedTree::SourceLength(const std::string& source)
{
    bool exists = false;
    const std::string path = FollowLinks(Canonical(source), exists);
    struct stat status;
    // stat follows links on the physical path, and a folder or a missing end gives -1.
    if (!exists || ::stat(Look(path).physical.c_str(), &status) != 0 || S_ISDIR(status.st_mode))
        return -1;
    return static_cast<long long>(status.st_size);
}

std::unique_ptr<CFileReplacement> CStagedTree::CreateDraft(const STarget& target)
{
    if (target.path.empty())
        return nullptr;
    const auto found = m_entries.find(target.path);
    std::unique_ptr<CFileReplacement> draft;
    // Three cases follow: the target already staged as a file, the target inside a staged folder,
    // or a live target. Only the first and last need a journal record, and the first only for an
    // entry outside a staged folder.
    if (found != m_entries.end() && found->second.state == EState::FILE)
    {
        // Our own staged file, replaced beside itself.
        draft = std::make_unique<CFileReplacement>(wxString::FromUTF8(found->second.physical),
                                                   CFileReplacement::AS_NAMED);
        if ((!found->second.staged && !m_journal.AddDraft(Native(draft->GetDraft()))) ||
            !draft->Create())
            return nullptr;
        return draft;
    }
    if (IsStagedFolder(target.folder))
    {
        draft = std::make_unique<CFileReplacement>(
            wxString::FromUTF8(Join(PhysicalFolder(target.folder), NameOf(target.path))),
            CFileReplacement::AS_NAMED);
        // Inside a staged folder the draft is made at its final name, as a new file.
        return draft->CreateLike(nullptr) ? std::move(draft) : nullptr;
    }
    draft = std::make_unique<CFileReplacement>(wxString::FromUTF8(target.path),
                                               CFileReplacement::AS_NAMED);
    if (!m_journal.AddDraft(Native(draft->GetDraft())))
        return nullptr;
    bool created;
    if (found != m_entries.end() && found->second.state == EState::MODE)
    {
        // A chmod came first: the draft gets the mode the file has by now.
        struct stat like;
        // A failed lstat leaves created false, so no draft is returned.
        created = ::lstat(target.path.c_str(), &like) == 0;
        like.st_mode = (like.st_mode & ~07777) | found->second.mode;
        created = created && draft->CreateLike(&like);
    }
    else if (found != m_entries.end() || Look(target.path).link)
        created = draft->CreateLike(nullptr); // removed before, or a dangling link: a new file
    else
        created = draft->Create();
    return created ? std::move(draft) : nullptr;
}

bool CStagedTree::PublishDraft(const STarget& target, CFileReplacement& draft, int file)
{
    const SNode node = Look(target.path);
    if (node.exists && node.folder)
    {
        draft.Abandon(); // a file cannot be renamed over a folder
        return false;
    }
    const auto found = m_entries.find(target.path);
    // A staged file is replaced at its physical path, and only the manifest file index moves.
    if (found != m_entries.end() && found->second.state == EState::FILE)
    {
        if (!draft.Commit(CFileReplacement::SYNC_LATER))
            return false;
        found->second.file = file;
        return true;
    }
    const bool inStagedFolder = IsStagedFolder(target.folder);
    // Inside a staged folder the draft takes its final name now, while in a live folder it is kept
    // for the plan's rename and owned until then.
    if (!(inStagedFolder ? draft.Commit(CFileReplacement::SYNC_LATER) : draft.Keep()))
        return false;
    const std::string physical = Native(inStagedFolder ? draft.GetTarget() : draft.GetDraft());
    if (!inStagedFolder)
        m_owned.insert(physical);
    SEntry& entry = Touch(target.path, inStagedFolder);
    entry.physical = physical;
    entry.file = file;
    SetState(target.path, entry, EState::FILE);
    return true;
}

// ---------------------------------------------------------------------------
// Deletes and permission changes

bool CStagedTree::IsEmptyFolder(const std::string& path, const SNode& node) const
{
    // A folder outside a staged one is not empty while it has added children; staged children are
    // not counted there, so the disk is read for them.
    const bool staged = node.entry != nullptr && node.entry->state == EState::FOLDER;
    if (!staged)
    {
        const auto added = m_added.find(path);
        if (added != m_added.end() && added->second > 0)
            return false;
    }
    DIR* folder = ::opendir(node.physical.c_str());
    if (folder == nullptr)
        return false;
    bool empty = true;
    while (const dirent* item = ::readdir(folder))
    {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        const std::string child = Join(path, item->d_name);
        // A staged folder holds exactly what the staged tree has there; a
        // live one also our drafts, which are not there for the live walk.
        if (staged || (m_owned.count(child) == 0 && Look(child).exists))
        {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    return empty;
}

// Nothing at path, as the live walk would find it: removed by an earlier
// action, below a folder an earlier action removed or staged, or missing
// from the live tree (and not merely out of reach).
bool CStagedTree::IsGone(const std::string& path, const SNode& node) const
{
    if (path.empty())
        return false;
    if (node.entry != nullptr || IsShadowed(path))
        return true;
    struct stat status;
    // Only ENOENT counts as gone, so an unreadable path makes the delete fail instead of counting
    // it as done.
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool CStagedTree::CanRemoveLive(const std::string& path, const SNode& node) const
{
    const std::string parent = ParentOf(path);
    // The effective ids must be able to write into and search the parent folder.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    struct stat folder;
    const uid_t me = ::geteuid();
    // In a sticky folder only the owners (of the file or the folder) may remove.
    return ::stat(parent.c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 || me == 0 ||
           me == folder.st_uid || me == node.status.st_uid;
}

CStagedTree::EDelete CStagedTree::Delete(const std::string& location, int file)
{
    const std::string path = Canonical(location);
    const SNode node = Look(path);
    // A missing path fails unless it is gone in the staged view or on the disk.
    if (!node.exists)
        return IsGone(path, node) ? DELETE_GONE_ALREADY : DELETE_FAILED;
    if (node.folder && !IsEmptyFolder(path, node))
        return DELETE_FAILED;
    const auto found = m_entries.find(path);
    if (found != m_entries.end() &&
        (found->second.state == EState::FILE || found->second.state == EState::FOLDER))
    {
        SEntry& entry = found->second;
        // A draft or staged folder of the tree's own is removed at once. The live kind of its
        // entry stays, so Plan still removes what it was replacing.
        const int removed = entry.state == EState::FILE ? ::unlink(entry.physical.c_str())
                                                        : ::rmdir(entry.physical.c_str());
        if (removed != 0)
            return DELETE_FAILED;
        m_owned.erase(entry.physical);
        entry.file = file;
        SetState(path, entry, EState::GONE);
        return DELETE_DONE;
    }
    // A live entry is only marked GONE here: the plan's step removes it from the disk.
    if (!CanRemoveLive(path, node))
        return DELETE_FAILED;
    SEntry& entry = Touch(path, false);
    entry.file = file;
    SetState(path, entry, EState::GONE);
    return DELETE_DONE;
}

bool CStagedTree::Chmod(const std::string& location, mode_t mode, int file)
{
    bool exists = false;
    // Links are followed, so the mode goes to the end of the link, like chmod on the live tree.
    const std::string path = FollowLinks(Canonical(location), exists);
    if (!exists)
        return false;
    const auto found = m_entries.find(path);
    if (found != m_entries.end() &&
        (found->second.state == EState::FILE || found->second.state == EState::FOLDER))
    {
        // A draft or staged folder gets its mode at once, with no plan step.
        if (::chmod(found->second.physical.c_str(), mode) != 0)
            return false;
        found->second.file = file;
        return true;
    }
    // Only the owner (or root) may change a file's permissions.
    const uid_t me = ::geteuid();
    // The ownership check reads the live status, since the path has no FILE or FOLDER entry here.
    if (me != 0 && Look(path).status.st_uid != me)
        return false;
    SEntry& entry = Touch(path, false);
    entry.mode = mode;
    entry.file = file;
    SetState(path, entry, EState::MODE);
    return true;
}

// ---------------------------------------------------------------------------
// Publishing

std::vector<CInstallJournal::SOp> CStagedTree::Plan() const
{
    using SOp = CInstallJournal::SOp;
    // The plan runs in this order: unlinks of live files, live folder removals, folder renames,
    // file renames, then permission changes, so each place is cleared before a rename lands on it.
    std::vector<SOp> unlinks, folders, drafts, modes;
    std::vector<std::pair<size_t, SOp>> rmdirs;
    auto removal = [&](const std::string& path, ELive live, int file)
    {
        if (live == ELive::FILE)
            unlinks.push_back({CInstallJournal::KIND_UNLINK, path, {}, 0, file});
        else if (live == ELive::FOLDER)
            rmdirs.push_back({Depth(path), {CInstallJournal::KIND_RMDIR, path, {}, 0, file}});
    };
    // These removals come first, so a staged folder's rename meets an emptied place.
    for (const SRemovedLive& removed : m_removedLive)
        removal(removed.path, removed.live, removed.file);
    for (const std::string& path : m_order)
    {
        const SEntry& entry = m_entries.at(path);
        // Entries inside a staged folder need no step: their folder's rename publishes them.
        if (entry.staged)
            continue;
        switch (entry.state)
        {
        case EState::GONE:
            removal(path, entry.live, entry.file);
            break;
        case EState::FOLDER:
            // An emptied live folder is replaced by the rename itself.
            if (entry.live == ELive::FILE)
                removal(path, entry.live, entry.file);
            folders.push_back({CInstallJournal::KIND_RENAME, entry.physical, path, 0, entry.file});
            break;
        case EState::FILE:
            // A file cannot be renamed over a folder, so the live folder is removed first.
            if (entry.live == ELive::FOLDER)
                removal(path, entry.live, entry.file);
            drafts.push_back({CInstallJournal::KIND_RENAME, entry.physical, path, 0, entry.file});
            break;
        case EState::MODE:
            modes.push_back({CInstallJournal::KIND_CHMOD,
                             path,
                             {},
                             static_cast<unsigned>(entry.mode),
                             entry.file});
            break;
        }
    }
    // Deepest first, so each folder is empty when its turn comes: "/a/b" (depth 2) is removed
    // before "/a" (depth 1). The stable sort keeps the order of first touches among equal depths.
    std::stable_sort(rmdirs.begin(), rmdirs.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<SOp> plan = std::move(unlinks);
    for (auto& rmdir : rmdirs)
        plan.push_back(std::move(rmdir.second));
    for (auto* part : {&folders, &drafts, &modes})
        plan.insert(plan.end(), part->begin(), part->end());
    return plan;
}

void CStagedTree::KeepReplacedFiles()
{
    for (const std::string& path : m_order)
    {
        const SEntry& entry = m_entries.at(path);
        // Only live files that the plan replaces or removes are kept; a file that only gets a
        // chmod is not.
        if (entry.staged || entry.live != ELive::FILE || entry.state == EState::MODE)
            continue;
        // Not in a folder the plan removes or replaces: it must be empty then.
        const auto folder = m_entries.find(ParentOf(path));
        // A kept link inside a folder that the plan removes or replaces would stop that folder
        // from being empty.
        if (folder == m_entries.end() || folder->second.state == EState::MODE)
            KeepReplacedFile(path);
    }
}

void CStagedTree::KeepReplacedFile(const std::string& path)
{
    struct stat status;
    // Only non-empty regular files within the confinement are kept. A failed link is ignored, and
    // the install goes on without a kept copy.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0 ||
        !m_confinement.Allows(wxString::FromUTF8(path)))
        return;
    // Derived twice by DraftOf, so the name differs from the file's own draft, and the journal
    // records its folder before the link is made.
    const std::string keep = DraftOf(DraftOf(path));
    if (!m_journal.AddDraft(keep))
        return;
    ::unlink(keep.c_str());
    (void)::link(path.c_str(), keep.c_str());
}

void CStagedTree::AddToSync(CSyncBatch& batch) const
{
    for (const std::string& path : m_order)
    {
        const SEntry& entry = m_entries.at(path);
        if (entry.staged)
            continue;
        // Only what the tree wrote is added: a draft file, a whole staged tree, and the folder
        // that holds it. GONE and MODE entries wrote nothing.
        if (entry.state == EState::FILE)
            batch.AddFile(entry.physical);
        else if (entry.state == EState::FOLDER)
            batch.AddTree(entry.physical);
        else
            continue;
        batch.AddFolder(ParentOf(entry.physical));
    }
}

void CStagedTree::Discard()
{
    // Every draft and staged folder the tree made is removed, and the counters are reset together
    // with the entries.
    for (const std::string& physical : m_owned)
        CInstallJournal::RemoveDraft(physical);
    m_owned.clear();
    m_entries.clear();
    m_order.clear();
    m_removedLive.clear();
    m_added.clear();
    m_nShadows = 0;
}

} // namespace tarnfold
