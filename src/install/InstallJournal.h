// CInstallJournal: the install's write-ahead record, one file in the update
// directory (FILENAME_INSTALL_JOURNAL).
//
// Before the install creates its first draft, it records every folder it
// will write drafts or staged folders into, and flushes the journal once:
// an interrupted preparation is undone by removing every draft
// (".<name>.tarnfold-draft", files and folders) from those folders, which
// also takes care of drafts that a power cut kept while losing the journal
// lines written after them. The commit then appends the plan (renames, removals, permission
// changes, the version record) followed by a commit record that counts and
// digests the plan, and flushes the file: once that record is on the disk,
// the install is decided and the plan is carried out (Replay), by this
// process or by the recovery at the next start. Every step of the plan is idempotent
// (a rename whose draft is gone, a removal of what is not there, count as
// done), so replaying a plan that was partly carried out finishes it.
//
// The journal is bound to the application it was written for (its
// executable folder, KIND_APPLICATION, written with the header): the update
// folder is shared by every application of the user, and a journal of
// another one is left alone by this one's recovery, neither replayed nor
// removed. A replay that did not carry out every step appends KIND_FAILED
// and flushes it before anything is cleared, so that a recovery of the same
// journal, after a kill or a power cut during the clean-up, never takes
// steps whose drafts the clean-up removed for done and records the version
// of an install that failed. The journal's removal is flushed.
//
// Format: a header line, then one record per line, each a kind letter and
// fields written as <length>:<bytes> (paths may hold any byte). A record cut
// short, or a commit record whose count or digest does not match, ends the
// reading: the plan counts only with its commit record.
//
// One writer object per install, on the install's thread. Paths are native
// (UTF-8).
#pragma once

#include <wx/string.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnfold
{

// The journal's name in the update directory: present only while an install
// prepares or commits, or after one was interrupted.
inline constexpr wchar_t FILENAME_INSTALL_JOURNAL[] = L"install.journal";

class CPathConfinement;
class CSyncBatch;

class CInstallJournal
{
public:
    // Logged (with the path) for a step whose path has left the folders an
    // update may touch; the step is not carried out.
    static constexpr const wchar_t* LOG_NOT_CONFINED =
        L"not touched, outside the application and update folders: ";

    enum EKind : char
    {
        KIND_APPLICATION = 'A', // the application it was written for (first)
        KIND_FOLDER = 'F',      // a folder the preparation writes drafts into
        KIND_RENAME = 'R',      // path (a draft or staged folder) renamed to target
        KIND_UNLINK = 'U',      // the file (or link) at path removed
        KIND_RMDIR = 'X',       // the (empty) folder at path removed
        KIND_CHMOD = 'M',       // path's permissions set to mode
        KIND_MKDIR = 'D',       // a folder made at path with mode (an undo plan's)
        // An undo plan's removal of what the install made: a file (or link)
        // or an empty folder. Where a later step of the undo has already put
        // the old entry of the other type back (a folder where the install
        // made a file, or the reverse), the removal counts as done.
        KIND_UNLINK_NEW = 'N',
        KIND_RMDIR_NEW = 'Y',
        KIND_VERSION = 'V', // path holds the version to record as installed
                            // (by Replay's caller, not by the journal)
        KIND_COMMIT = 'C',
        KIND_FAILED = 'E' // after the commit: a replay did not carry out every step
    };
    // One step of the plan.
    struct SOp
    {
        char kind = 0;
        std::string path;
        std::string target;
        unsigned mode = 0;
        int file = -1; // the manifest file it belongs to (not stored)
    };
    // A journal as read back.
    struct SContent
    {
        bool exists = false;
        std::string application; // empty in a journal that names none
        std::vector<std::string> folders;
        std::vector<SOp> plan;
        bool committed = false;
        bool failed = false; // committed, and a replay of it failed
    };
    // What a replay of a plan came to.
    struct SReplay
    {
        bool complete = true;    // every step was done (or found done)
        bool hasVersion = false; // the plan holds a version record
        std::string version;     // the version it holds (UTF-8)
        // The version to record as installed: only a plan whose every step
        // was done installs it. Null otherwise.
        const std::string* VersionToRecord() const
        {
            return complete && hasVersion ? &version : nullptr;
        }
    };
    // Called by Replay with each step's index before the step (and once
    // with the plan's size after the last).
    using StepHook = std::function<void(int)>;
    // Called by Replay for a step that failed; outside is the path to log
    // when the step was not carried out for leaving the confinement, empty
    // when its system call failed.
    using FailureHook = std::function<void(const SOp& op, const wxString& outside)>;

    // application: what the journal is bound to (see above); empty binds
    // it to nothing (tools and tests without a layout).
    CInstallJournal(std::string path, std::string application);
    ~CInstallJournal();
    CInstallJournal(const CInstallJournal&) = delete;
    CInstallJournal& operator=(const CInstallJournal&) = delete;

    const std::string& GetPath() const { return m_strPath; }

    // Records the folders the preparation will write drafts into, and
    // flushes the journal (created here, its name made durable).
    bool DeclareFolders(const std::vector<std::string>& folders);
    // Makes sure the folder of draft (a draft or staged folder about to be
    // created) is recorded, recording and flushing it when it is not (a
    // folder no declaration foresaw). False when that fails: then the draft
    // must not be created.
    bool AddDraft(const std::string& draft);
    // Appends the plan and its commit record and flushes the journal. True
    // once the install is decided.
    bool WriteCommit(const std::vector<SOp>& plan);
    // Records, durably, that the replay of the committed plan failed.
    bool MarkFailed();
    // The same for the journal at path (the recovery's).
    static bool MarkFailed(const std::string& path);
    // Called by Finish and Remove after the drafts are removed, right
    // before the journal is.
    using RemovalHook = std::function<void()>;
    // Removes every draft from the recorded folders, then the journal
    // itself (the drafts first).
    void Finish(const RemovalHook& beforeJournal = nullptr);

    // Reads the journal at path (exists false when there is none).
    static SContent Read(const std::string& path);
    // Carries out a committed plan in its order, the one loop of the
    // install's commit and of the recovery. A failed step does not stop
    // the others (a replay finishes what it can). Each step's path is
    // confined right before its system call: one that has left
    // confinement's roots (a symbolic link planted since the plan was made)
    // is not touched and fails. The version record is not a step here: it
    // is handed back in the outcome, for the caller to record when the
    // outcome allows it, and to make durable with published. What makes
    // each step's effect durable is added to published (not flushed).
    static SReplay Replay(const std::vector<SOp>& plan, const CPathConfinement& confinement,
                          CSyncBatch& published, const StepHook& step = nullptr,
                          const FailureHook& failed = nullptr);
    // Removes a draft, or a staged folder with everything in it. Only the
    // names the install gives its drafts are touched.
    static void RemoveDraft(const std::string& path);
    // Removes the drafts in folders, then the journal file at path, and
    // flushes its folder.
    static void Remove(const std::string& path, const std::vector<std::string>& folders,
                       const RemovalHook& beforeJournal = nullptr);

private:
    bool Open();
    bool Append(const std::string& bytes);
    bool AppendFolders(const std::vector<std::string>& folders);
    static bool IsConfined(const SOp& op, const CPathConfinement& confinement, wxString& outside);
    static bool Apply(const SOp& op);
    static void AddToSync(const SOp& op, CSyncBatch& batch);

    std::string m_strPath;
    std::string m_strApplication;
    int m_nFd = -1;
    std::vector<std::string> m_folders;
    std::unordered_set<std::string> m_declared;
};

} // namespace tarnfold
