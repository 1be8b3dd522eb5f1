// CFileReplacement: replaces one file so that a reader (or a crash) never
// sees it half-written. The new contents go to a draft beside the target
// (".<name>.tarnfold-draft" in the target's folder), which is flushed to the
// disk and only then renamed over the target; the folder is synced so that
// the rename itself survives a power cut. (A file that is checked again
// before any use may skip the flush: Commit(SYNC_NONE).)
//
// - A target that is a symbolic link: the file the link names is replaced,
//   as writing through the link would; the link stays.
// - A replaced target keeps its owner (best effort) and permission bits; a
//   new one gets 0666 less the umask. SetMode overrides both.
// - The draft is created exclusively and never through a link, so nothing
//   someone else put at the draft's name is ever written to. A draft left by
//   a killed process is removed by the next replacement of the same target.
// - A draft that is not committed is removed (Abandon, or the destructor),
//   unless it is kept on purpose (Keep): an interrupted download keeps its
//   draft so that the next run continues it (Reopen) instead of starting
//   over, and an install that publishes many files at once keeps its drafts
//   for a later rename. Such installs can leave the flush to the caller too
//   (Commit(SYNC_LATER), one CSyncBatch for all of them).
// - A failure keeps its errno (GetError), so that a full disk can be told
//   from other failures.
//
// One object per replacement, used on one thread. Owns the draft's file
// descriptor.
#pragma once

#include <wx/string.h>

#include <sys/stat.h>

#include <functional>
#include <string>

namespace tarnfold
{

class CFileReplacement
{
public:
    // Bytes copied per block.
    static constexpr size_t COPY_BLOCK_SIZE = 1024 * 1024;
    // A kept draft of at least this size starts going to the disk at once
    // (Linux), so that its writing overlaps the next copy instead of
    // waiting for the batch flush; smaller drafts are left to the flush.
    static constexpr long long EARLY_WRITEBACK_BYTES = 1024 * 1024;

    // Called after each copied block with the bytes copied so far.
    using Progress = std::function<void(long long copied)>;

    // How Commit makes the new contents durable.
    enum ESync
    {
        SYNC_DURABLE, // flush the draft, rename, sync the folder: durable when Commit returns
        // Rename without flushing the draft or the folder; the caller makes
        // them durable with one batch (CSyncBatch) before it relies on the
        // new contents (an install that publishes many files at once).
        SYNC_LATER,
        // Rename without flushing, and nobody flushes later: for a file that
        // is checked again before any use (a download, whose digest an
        // install verifies and which a later run fetches anew), where a
        // crash costs a download, never a broken file; flushing each would
        // cost more than the transfer.
        SYNC_NONE
    };

    // How the target is taken when it is a symbolic link.
    enum ELink
    {
        FOLLOW_LINK, // the file the link names is replaced
        AS_NAMED     // the link itself is replaced (the caller resolved it)
    };

    explicit CFileReplacement(const wxString& target, ELink link = FOLLOW_LINK);
    ~CFileReplacement();
    CFileReplacement(const CFileReplacement&) = delete;
    CFileReplacement& operator=(const CFileReplacement&) = delete;

    // The file that Commit replaces (a link's target resolved) and its draft.
    const wxString& GetTarget() const { return m_strTarget; }
    const wxString& GetDraft() const { return m_strDraft; }
    // Gives the draft, and so the target, exactly mode (the umask not
    // applied) instead of the replaced target's bits or the default; the
    // draft is never readable by others before that (a secret key file).
    // Call before Create or CreateLike.
    void SetMode(mode_t mode)
    {
        m_nMode = mode;
        m_bModeSet = true;
    }
    // True when a file (not a folder) exists at the target now.
    bool TargetExists() const { return m_bTargetExists; }
    // The target's folder: "." for a bare name, "/" at the root.
    wxString GetFolder() const;

    // Removes a stale draft and creates a fresh one. False when the draft
    // cannot be created or given the target's mode.
    bool Create();
    // The same, but the draft takes owner and mode from replaced (null: it
    // is a new file, 0666 less the umask) instead of from the file at the
    // target now, and the target's writability is the caller's business.
    // For callers that know what the target will be when the draft is
    // renamed over it.
    bool CreateLike(const struct stat* replaced);
    // Opens the draft an earlier replacement of this target kept (Keep) to
    // append to it; size: the bytes it holds. False when there is none, or
    // it is not a regular file of this user (then Create replaces it).
    bool Reopen(long long& size);
    // Reads the draft's first length bytes back in blocks, handing each to
    // block (false from it stops the read). False on a read error, when the
    // draft holds fewer bytes, or when block stopped it.
    bool ReadBack(long long length, const std::function<bool(const char*, size_t)>& block);
    // Appends the rest of the open file source (expected to hold length
    // bytes) to the draft, calling progress after each block. False on a
    // read or write error, or when the source ends before length bytes.
    bool CopyFrom(int source, long long length, const Progress& progress = Progress());
    // Appends size bytes to the draft.
    bool Write(const void* data, size_t size);
    // Flushes the draft to the disk (SYNC_DURABLE only) and renames it over
    // the target. False (draft removed) when either fails.
    bool Commit(ESync sync = SYNC_DURABLE);
    // Closes the draft without flushing or renaming it: it stays under
    // GetDraft() for the caller to flush and rename, or for a later Reopen.
    // False (draft removed) when the close fails.
    bool Keep();
    // Removes the draft unless it was committed or kept.
    void Abandon();

    // The errno of the last failed Create, CreateLike, CopyFrom, Write,
    // Commit or Keep; 0 while none failed.
    int GetError() const { return m_nError; }
    // True when that failure was a full disk (or an exhausted quota).
    bool IsDiskFull() const;

    // The draft path for target (".<name>.tarnfold-draft" beside it; a very
    // long name is shortened and its digest appended, so the draft's name
    // stays within 255 bytes and still stands for one target).
    static wxString DraftPathFor(const wxString& target);
    // The path as the file system takes it (UTF-8).
    static std::string NativePath(const wxString& path);
    // fsyncs a folder (best effort): makes renames in it durable.
    static void SyncFolder(const wxString& folder);
    // Makes an open file's bytes durable (F_FULLFSYNC on macOS).
    static bool SyncFile(int fd);

private:
    // Keeps errno as the failure's cause; always false.
    bool Failed();

    wxString m_strTarget;
    wxString m_strDraft;
    struct stat m_targetStatus;
    bool m_bTargetExists = false;
    mode_t m_nMode = 0;
    bool m_bModeSet = false;
    int m_nDraftFd = -1;
    bool m_bCommitted = false;
    long long m_nWritten = 0;
    int m_nError = 0;
};

} // namespace tarnfold
