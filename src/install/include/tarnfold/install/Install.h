// CInstall: the install task (TASK_INSTALL). Carries out the manifest's
// copy, delete and chmod actions in manifest order on a worker thread of its
// own, reports per-action and overall progress in points (CProgressWeight) as
// EVT_UPDATE_FILEPROGRESS / EVT_UPDATE_TOTALROGRESS, logs the first failure
// ("err:copy <file name>") and posts exactly one EVT_TASK_COMPLETE with
// code TASK_INSTALL and value 0 (all succeeded) or 1 (something failed).
// A failed action never stops the run: every action is still carried out
// against the staged tree (and its failure logged), but an install with a
// failed action commits nothing (LOG_NOTHING_INSTALLED): the old application
// stays whole and its version recorded. A delete whose path is already gone
// has reached its state and counts as done (LOG_ALREADY_GONE).
//
// The application changes in one step. The actions are first carried out
// against a staged tree (CStagedTree): copies go to drafts beside their
// targets and to staged folders, deletes and chmods of live files are only
// noted, and later actions see what earlier ones staged, so the result is
// the in-order walk's. Nothing live has changed when the last action ends.
// Commit then makes every draft durable (one batch flush), writes the plan
// with a commit record to the journal (FILENAME_INSTALL_JOURNAL in the
// update directory) and carries it out: removals, renames, permission
// changes and the version record (CSettings::RecordAppVersion, when every
// action succeeded and the settings file exists). Only during those few
// steps (the commit window) is the application neither old nor new; an
// interruption there is finished at the next start from the journal
// (CInstallRecovery), an interruption before it is undone. See
// docs/architecture.md.
//
// What an install touches is checked (see CSourceCheck, CPathConfinement):
// - before the first action, every copy source against its entry's digests
//   (a reinstall also refuses a copy whose entry names none): a failure
//   refuses the whole install ("install refused, nothing changed: <why>",
//   completion value 1) before anything is staged;
// - each copy's draft, right after the copy wrote it, against the same
//   digests: these are the bytes the commit publishes (the draft is
//   renamed, never written again), so a source changed after the first
//   check is never installed ("not installed, changed since it was
//   checked: <source>"; the copy fails);
// - right before each action is staged, and right before each step of the
//   commit (and of its replay by the recovery), that its paths still lie
//   inside the application and update folders (a symbolic link planted
//   since the manifest was read must not lead outside); a path that does
//   not is not touched and the action (or step) fails.
// Folders a copy creates get FOLDER_PERMISSIONS whatever the umask.
//
// Threads: created, run, suspended, resumed and deleted by the application
// object on the main thread; everything else runs on the task's own thread.
// It reads the manifest model and the layout it is built with, and records
// the new version through the settings it is built with.
// Stopping: a started install always runs to its end, because stopping in
// the middle would leave the application as a mix of old and new files.
// TestDestroy() is called between actions and between copy blocks only as
// the point where SuspendThread takes effect; a Delete() request waits for
// the end of the install.
//
// The chain functions (InstallFile, PerformNextAction, PerformAction, ...)
// are public so that the install can be driven without the thread and its
// start-up pause; they must be called from one thread at a time.
// Without an update directory in the layout (tools, tests) the journal lives
// in a private temporary folder and no version is recorded.
#pragma once

#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/Thread.h"

#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class wxFile;

namespace tarnfold
{

class CUpdateInfo;
class CUpdateDirectory;
class CSettings;
class CFileData;
class CFileReplacement;
class CInstallJournal;
class CStagedTree;

class CInstall : public CThread
{
public:
    // The longest pause at the start of Entry, giving a closing client
    // application time to end; the install starts sooner once the client
    // has quit (NoteClientLeft, and no process runs its executable), looked
    // at every CLIENT_POLL_MS.
    static constexpr int START_DELAY_MS = 1500;
    static constexpr int CLIENT_POLL_MS = 10;
    // How the pause ended, on the standard output: the client had quit, or
    // the pause ran out.
    static constexpr const char* OUTPUT_CLIENT_QUIT =
        "install starts: the client application has quit";
    static constexpr const char* OUTPUT_PAUSE_OVER = "install starts: after the whole pause";
    // Permissions set by a chmod action: rwx for the owner, r-x for others.
    static constexpr int CHMOD_PERMISSIONS = 0755;
    // Permissions of the folders a copy creates for its target.
    static constexpr int FOLDER_PERMISSIONS = 0755;
    // Logged (with the location) for a delete of what is not there.
    static constexpr const wchar_t* LOG_ALREADY_GONE = L"already gone: ";
    // Logged for each failed action, with its kind and manifest file name
    // (the first failure is also logged as "err:copy <file name>").
    static constexpr const wchar_t* LOG_ACTION_FAILED = L"action failed: ";
    // Logged when an action failed before the commit.
    static constexpr const wchar_t* LOG_HEALTH_NOT_ARMED =
        L"health check: this install cannot be undone; it stands without a check";
    static constexpr const wchar_t* LOG_NOTHING_INSTALLED =
        L"install failed before its commit, nothing changed";

    // The phases of an install, for the step hook.
    enum EPhase
    {
        PHASE_PREPARE, // step n: before the n-th copy, delete or chmod
        PHASE_SYNC,    // 0: before the prepared files are flushed; 1: before the plan is written
        PHASE_COMMIT,  // step n: before the n-th step of the plan; last: after them
        PHASE_CLEANUP  // 0: before the journal is removed; 1: after
    };
    // Called on the install's thread at each step (tests stop an install
    // there to see what an interruption leaves).
    using StepHook = std::function<void(EPhase phase, int step)>;

    // Joinable; installs info's actions within directory's folders,
    // records the version through settings (all three must outlive the
    // task), and adds up the points of every action as their sources are
    // now.
    CInstall(CUpdateInfo& info, const CUpdateDirectory& directory, CSettings& settings);
    ~CInstall() override;

    // The client's end of the link is gone (it closed the link, or there
    // never was one): the pause then waits only for the client's processes.
    // Any thread, before or after Run().
    void NoteClientLeft() { m_bClientLeft = true; }

    void SuspendThread() override;
    void ResumeThread() override;

    // The checks before the first action (see the class comment): false,
    // with a log line and the error value set, when the install is refused.
    bool CheckBeforeFirstAction();
    // Marks the files already installed as listed whose download this run
    // did not mark (see CInPlaceCheck): their copies are passed over.
    void MarkFilesInPlace();
    // Runs the chain from the file at index to the end of the manifest,
    // every action of every file once, in order, then commits. Always true.
    bool InstallFile(int index);
    // One step of the chain: the next action of the current file, or the
    // move to the next file. False once the last file is done.
    bool PerformNextAction();
    // Performs action index of the current file and logs the first failure
    // of the run; the action's own result (other action types succeed).
    bool PerformAction(int index);
    bool PerformActionCopy(CFileData* file, int index);
    bool PerformActionChmod(CFileData* file, int index);
    bool ContinueActionDelete();
    // One copy (see the class comment). With keepExisting an existing target
    // or a missing target folder is left alone and counts as success;
    // otherwise a missing folder is created with its parents. With an entry,
    // the copied bytes must match its digests, else the copy fails (see
    // the class comment).
    bool StartFileCopy(wxString source, wxString target, bool keepExisting,
                       const CFileData* entry = nullptr);
    // Copies source into the replacement's draft block by block with
    // progress. False on a read or write error or when the source ends
    // before its measured length. The caller commits the replacement.
    bool Copy(wxFile* source, CFileReplacement* target);
    // Computes the percentages and posts the progress events that changed.
    void SendInstallStatus();
    // Publishes what the actions staged, and the new version, in one step
    // (see the class comment). False when something could not be published:
    // the first failure is logged as an action's would be.
    bool Commit();

    void SetStepHook(StepHook hook) { m_stepHook = std::move(hook); }
    // Before Run: a committed install keeps what undoes it and leaves the
    // health check pending (CHealthCheck), for the caller to confirm or
    // revert once the new client has started.
    void SetHealthCheck(bool check) { m_bHealthCheck = check; }
    // After Run: true when the committed install can be undone (the check
    // is pending). False when it could not be armed (no update directory, a
    // change that cannot be undone, a failed write): then the install
    // stands as without a check.
    bool IsHealthPending() const { return m_bHealthPending; }
    // How long the last commit had the application between old and new.
    std::chrono::microseconds GetCommitWindow() const { return m_commitWindow; }

    // 1 once an action has failed, else 0 (the completion event's value).
    int GetError() const { return m_nError; }
    int GetTotalPoints() const { return m_nTotalPoints; }
    int GetDonePoints() const { return m_nDonePoints; }

    // The draft a copy to target writes first (CFileReplacement::DraftPathFor).
    static wxString GetDraftPath(wxString target);
    // The journal in directory's update directory; empty without one, or
    // while that folder does not exist.
    static wxString GetJournalPath(const CUpdateDirectory& directory);
    // What the journal is bound to: the application being updated (the
    // folder of the updater's executable in its bundle).
    static wxString GetApplicationKey(const CUpdateDirectory& directory);

protected:
    ExitCode Entry() override;
    void OnExit() override;

private:
    void BeginFile(int index);
    void WaitForClientToQuit();
    void PausePoint();
    void Step(EPhase phase, int step);
    // Logs the first failure of the run ("err:copy <file name>").
    void NoteFailure(int file);
    void DeclareDraftFolders(int first);
    // The points of an action against the staged tree.
    int StagedPoints(CFileData* file, int index);
    // Whether the commit records the new version.
    bool RecordsVersion() const;
    // Drops everything staged (nothing live has changed).
    bool Abandon(int file);
    void StartStage();
    // True when path may be touched now (as the walk has the tree so far);
    // otherwise logs it.
    bool IsConfined(const wxString& path);

    CUpdateInfo* m_pUpdateInfo;
    const CUpdateDirectory* m_pDirectory;
    CSettings* m_pSettings;
    CPathConfinement m_confinement;
    int m_nCurrentFile = -1;
    int m_nCurrentAction = -1;
    int m_nActionDonePoints = 0;
    int m_nActionPoints = 0;
    int m_nDonePoints = 0;
    int m_nTotalPoints = 0;
    int m_nCopyPointsReached = 0;
    int m_nCopyPoints = 0;
    int m_nLastDonePoints = 0;
    int m_nReportedDonePoints = 0;
    int m_nLastFilePercent = 0;
    int m_nLastTotalPercent = 0;
    int m_nError = 0;
    std::atomic<bool> m_bClientLeft{false};
    wxString m_strStatus;

    int m_nPrepareStep = 0;
    std::string m_strPrivateFolder; // holds the journal when the layout has no update directory
    std::unique_ptr<CInstallJournal> m_pJournal;
    std::unique_ptr<CStagedTree> m_pTree;
    StepHook m_stepHook;
    std::chrono::microseconds m_commitWindow{0};
    bool m_bHealthCheck = false;
    bool m_bHealthPending = false;
};

} // namespace tarnfold
