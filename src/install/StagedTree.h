// CStagedTree: the files as the install's actions so far would have left
// them, built beside the live files without changing any of them.
//
// Each action is carried out against this view in manifest order, exactly
// as it would be against the live tree, and its effect is staged:
// - a copy to a file in an existing folder writes a draft beside the target
//   (".<name>.tarnfold-draft", CFileReplacement), left unpublished;
// - a missing folder that a copy creates becomes a staged folder beside it
//   (".<name>.tarnfold-draft"), and everything below it is written there
//   under its own name;
// - a delete or chmod of a live file is only noted; of a staged file it is
//   done on the staged file at once.
// Later actions see the staged state: a copy reads a source that an earlier
// copy replaced from its draft, a second copy to one target replaces the
// draft, a delete of a copied file removes the draft, a chmod of a copied
// file changes the draft. Plan() then lists the few steps that publish
// everything (removals, renames of staged folders and drafts, permission
// changes), for the journal.
//
// Paths are native (UTF-8) and made canonical: the real path of the deepest
// folder that exists, then the rest of the path as written. A symbolic link
// is followed where the live action would follow it (a copy's target, a
// chmod, a copy's source) by reading it, so a link to a file the install
// replaces leads to the replacement. Links are never created.
//
// The folder of every draft and staged folder is in the journal before the
// draft is created. Used on the install's thread only.
#pragma once

#include "InstallJournal.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnfold
{

class CFileReplacement;
class CPathConfinement;
class CSyncBatch;

class CStagedTree
{
public:
    // Permissions of folders that copies create, exactly (the umask plays
    // no part): CInstall::FOLDER_PERMISSIONS.
    static constexpr mode_t NEW_FOLDER_MODE = 0755;

    // Confinement: the install's (CPathConfinement::ForUpdate); checked
    // again right before the commit links a live file (KeepReplacedFile).
    CStagedTree(CInstallJournal& journal, const CPathConfinement& confinement);
    ~CStagedTree();
    CStagedTree(const CStagedTree&) = delete;
    CStagedTree& operator=(const CStagedTree&) = delete;

    // A copy's target as the staged tree has it.
    struct STarget
    {
        std::string path;          // canonical; a link resolved as writing through it would
        std::string folder;        // its folder
        bool exists = false;       // a file (not a folder) is there
        bool folderExists = false; // the folder is there
    };
    // The folder a copy to target will write its draft (or staged folder)
    // into, as the tree is now.
    std::string DraftFolderOf(const std::string& target);
    // Resolves a copy's target and removes a stale draft of it (left by a
    // killed install of the same target).
    STarget ResolveCopyTarget(const std::string& target);
    // Creates folder with every missing parent (the outcome shows when the
    // draft is created in it).
    void CreateFolders(const std::string& folder);
    // Opens a copy's source as the staged tree has it; -1 (errno set) when
    // there is none. The caller closes it.
    int OpenSource(const std::string& source);
    // The length of a copy's source as the staged tree has it; -1 when there
    // is no file.
    long long SourceLength(const std::string& source);
    // A fresh draft for target, or null when it cannot be created.
    std::unique_ptr<CFileReplacement> CreateDraft(const STarget& target);
    // Makes a finished draft the staged content of target. False (draft
    // removed) when that fails.
    bool PublishDraft(const STarget& target, CFileReplacement& draft, int file);
    // Where a symbolic link at path (its last part) leads as the staged
    // tree has it, for the confinement of an action's path: the live tree
    // and the staged one differ there only when an earlier action created
    // or removed the link's end.
    enum ELinkEnd
    {
        NOT_A_LINK,  // no link at path: the live path is the walk's
        END_AS_LIVE, // a link whose end the install has not touched
        END_STAGED,  // a link whose end an earlier action created or changed (end set)
        END_MISSING  // a link that leads nowhere by now
    };
    ELinkEnd LinkEnd(const std::string& path, std::string& end);
    // A delete action (a file, a link, or an empty folder). Nothing at the
    // path is the state the delete asks for: DELETE_GONE_ALREADY, a success.
    enum EDelete
    {
        DELETE_DONE,
        DELETE_GONE_ALREADY,
        DELETE_FAILED // the live action would fail
    };
    EDelete Delete(const std::string& path, int file);
    // A chmod action; false when the live action would fail.
    bool Chmod(const std::string& path, mode_t mode, int file);

    // The steps that publish the staged tree: removals (files, then folders
    // deepest first), renames of staged folders, renames of drafts,
    // permission changes. Each names the manifest file of the last change.
    std::vector<CInstallJournal::SOp> Plan() const;
    // Gives every live file that the plan replaces or removes a second,
    // draft name (a hard link), so that the commit's steps only drop a name
    // and the file's blocks are given back afterwards, when the drafts are
    // cleared: freeing blocks can take milliseconds per file (a file system
    // that discards freed blocks at once) and must not widen the commit
    // window. A file that cannot be linked (or whose path has left the
    // confinement) is simply freed by its step.
    void KeepReplacedFiles();
    // The same for one file outside the tree that the commit replaces (the
    // settings file that the version record rewrites).
    void KeepReplacedFile(const std::string& path);
    // Adds every draft and staged folder (and the folders their names are
    // in) to batch: what must be durable before the plan is committed.
    void AddToSync(CSyncBatch& batch) const;
    // Removes every draft and staged folder; the tree is then empty again.
    void Discard();

private:
    enum class EState
    {
        FILE,   // content at physical (a draft or a staged file)
        FOLDER, // a created folder at physical (staged)
        GONE,   // removed
        MODE    // the live file with new permissions (mode)
    };
    enum class ELive
    {
        NONE,
        FILE, // a file or a link
        FOLDER
    };
    struct SEntry
    {
        EState state = EState::GONE;
        ELive live = ELive::NONE; // what the live tree has at the path
        bool staged = false;      // inside a staged folder: published with it
        std::string physical;
        mode_t mode = 0;
        int file = -1;
    };
    // What a stat of the path finds in the staged tree.
    struct SNode
    {
        bool exists = false;
        bool folder = false;
        bool link = false; // a live link, not followed
        const SEntry* entry = nullptr;
        std::string physical; // where it is now
        struct stat status = {};
    };

    std::string Canonical(const std::string& path);
    std::string CanonicalFolder(const std::string& folder);
    SNode Look(const std::string& path) const;
    bool IsShadowed(const std::string& path) const;
    // Follows live links from path; exists false when the end is missing.
    std::string FollowLinks(const std::string& path, bool& exists);
    // The physical folder for a new entry in folder (staged or live).
    std::string PhysicalFolder(const std::string& folder) const;
    bool IsStagedFolder(const std::string& folder) const;
    bool MakeFolder(const std::string& path);
    bool IsEmptyFolder(const std::string& path, const SNode& node) const;
    bool IsGone(const std::string& path, const SNode& node) const;
    bool CanRemoveLive(const std::string& path, const SNode& node) const;
    SEntry& Touch(const std::string& path, bool staged);
    void SetState(const std::string& path, SEntry& entry, EState state);
    static bool IsAdded(const SEntry& entry);

    CInstallJournal& m_journal;
    const CPathConfinement& m_confinement;
    std::unordered_map<std::string, SEntry> m_entries;
    std::vector<std::string> m_order; // paths in the order they were first changed
    // Live entries removed and then made again inside a staged folder: their
    // removal is a step of its own (the entry now stands for the new one).
    struct SRemovedLive
    {
        std::string path;
        ELive live;
        int file;
    };
    std::vector<SRemovedLive> m_removedLive;
    // Drafts and staged folders in live folders (what Discard removes).
    std::unordered_set<std::string> m_owned;
    // Per live folder: staged entries that are new in it (for emptiness).
    std::unordered_map<std::string, int> m_added;
    // Entries that hide what lies below them (staged folders, removals).
    size_t m_nShadows = 0;
    std::unordered_map<std::string, std::string> m_canonicalFolders;
};

} // namespace tarnfold
