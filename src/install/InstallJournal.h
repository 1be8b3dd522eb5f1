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
// the install is decided and the plan is carried out, by this process or
// by the recovery at the next start. Every step of the plan is idempotent
// (a rename whose draft is gone, a removal of what is not there, count as
// done), so replaying a plan that was partly carried out finishes it.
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

#include <string>
#include <unordered_set>
#include <vector>

class CPathConfinement;
class CSettings;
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
        KIND_FOLDER = 'F',  // a folder the preparation writes drafts into
        KIND_RENAME = 'R',  // path (a draft or staged folder) renamed to target
        KIND_UNLINK = 'U',  // the file (or link) at path removed
        KIND_RMDIR = 'X',   // the (empty) folder at path removed
        KIND_CHMOD = 'M',   // path's permissions set to mode
        KIND_VERSION = 'V', // path holds the version recorded as installed
        KIND_COMMIT = 'C'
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
        std::vector<std::string> folders;
        std::vector<SOp> plan;
        bool committed = false;
    };

    explicit CInstallJournal(std::string path);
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
    // Removes every draft from the recorded folders, then the journal
    // itself (the drafts first).
    void Finish();

    // Reads the journal at path (exists false when there is none).
    static SContent Read(const std::string& path);
    // Whether op may be carried out now: the path its system call changes
    // (a rename's draft, which lies in its target's folder; the removed or
    // chmodded path; the settings file of the version record) still lies
    // inside confinement's roots, so that a symbolic link planted since the
    // plan was made leads nowhere else. Called right before Apply; on
    // false, outside is the path to log (a rename's target). settings
    // names the settings file of a version record.
    static bool IsConfined(const SOp& op, const CPathConfinement& confinement,
                           const CSettings& settings, wxString& outside);
    // Carries out one step of a plan; a version record is written through
    // settings. True when it is done, also when it was found done already.
    static bool Apply(const SOp& op, CSettings& settings);
    // Adds what makes op's effect durable to batch (for a version record,
    // settings' file and folder).
    static void AddToSync(const SOp& op, CSyncBatch& batch, const CSettings& settings);
    // Removes a draft, or a staged folder with everything in it. Only the
    // names the install gives its drafts are touched.
    static void RemoveDraft(const std::string& path);
    // Removes the drafts in folders, then the journal file at path.
    static void Remove(const std::string& path, const std::vector<std::string>& folders);

private:
    bool Open();
    bool Append(const std::string& bytes);
    bool AppendFolders(const std::vector<std::string>& folders);

    std::string m_strPath;
    int m_nFd = -1;
    std::vector<std::string> m_folders;
    std::unordered_set<std::string> m_declared;
};
