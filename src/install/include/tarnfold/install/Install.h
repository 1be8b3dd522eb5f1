// CInstall: the install task (TASK_INSTALL). Carries out the manifest's
// copy, delete and chmod actions in manifest order on a worker thread of its
// own, reports per-action and overall progress in points (CActionPoints) as
// EVT_UPDATE_FILEPROGRESS / EVT_UPDATE_TOTALROGRESS, logs the first failure
// ("err:copy <file name>") and posts exactly one EVT_TASK_COMPLETE with
// code TASK_INSTALL and value 0 (all succeeded) or 1 (something failed).
// A failed action never stops the run and nothing is undone.
//
// A copy never leaves a half-written target: it goes through a
// CFileReplacement (a draft beside the target, flushed, renamed over it).
//
// What an install touches is checked (see CSourceCheck, CPathConfinement):
// - before the first action, every copy source against its file entry's
//   digest (a reinstall also refuses a copy without one); a failure refuses
//   the whole install, logged, with nothing changed (completion value 1);
// - right before each action, that its paths still lie inside the
//   application and update folders (a symbolic link planted since the
//   manifest was read must not lead outside); a path that does not is not
//   touched and the action fails;
// - a copy's draft against the entry's digest before it replaces the
//   target, so bytes changed after the first check are never installed.
// Folders a copy creates get FOLDER_PERMISSIONS whatever the umask.
//
// Threads: created, run, suspended, resumed and deleted by the application
// object on the main thread; everything else runs on the task's own thread.
// It only reads the process-wide manifest, directories and settings.
// Stopping: a started install always runs to its end, because stopping in
// the middle would leave the application as a mix of old and new files.
// TestDestroy() is called between actions and between copy blocks only as
// the point where SuspendThread takes effect; a Delete() request waits for
// the end of the install.
//
// The chain functions (InstallFile, PerformNextAction, PerformAction, ...)
// are public so that the install can be driven without the thread and its
// start-up pause; they must be called from one thread at a time.
#pragma once

#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/Thread.h"

#include <wx/string.h>

class CUpdateInfo;
class CUpdateDirectory;
class CFileData;
class CFileReplacement;
class wxFile;

class CInstall : public CThread
{
public:
    // Pause at the start of Entry, giving a closing application time to end.
    static constexpr int START_DELAY_MS = 1500;
    // Permissions set by a chmod action: rwx for the owner, r-x for others.
    static constexpr int CHMOD_PERMISSIONS = 0755;
    // Permissions of the folders a copy creates for its target.
    static constexpr int FOLDER_PERMISSIONS = 0755;

    // Joinable; takes the manifest and directory singletons and adds up
    // the points of every action as their sources are now.
    CInstall();
    ~CInstall() override;

    void SuspendThread() override;
    void ResumeThread() override;

    // The checks before the first action (see the class comment): false,
    // with a log line and the error value set, when the install is refused.
    bool CheckBeforeFirstAction();
    // Runs the chain from the file at index to the end of the manifest,
    // every action of every file once, in order. Always true.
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
    // the copied bytes must match its digests before they replace target.
    bool StartFileCopy(wxString source, wxString target, bool keepExisting,
                       const CFileData* entry = nullptr);
    // Copies source into the replacement's draft block by block with
    // progress. False on a read or write error or when the source ends
    // before its measured length. The caller commits the replacement.
    bool Copy(wxFile* source, CFileReplacement* target);
    // Computes the percentages and posts the progress events that changed.
    void SendInstallStatus();

    // 1 once an action has failed, else 0 (the completion event's value).
    int GetError() const { return m_nError; }
    int GetTotalPoints() const { return m_nTotalPoints; }
    int GetDonePoints() const { return m_nDonePoints; }

    // The draft a copy to target writes first (CFileReplacement::DraftPathFor).
    static wxString GetDraftPath(wxString target);

protected:
    ExitCode Entry() override;
    void OnExit() override;

private:
    void BeginFile(int index);
    void PausePoint();
    // True when path may be touched now; otherwise logs it.
    bool IsConfined(const wxString& path) const;

    CUpdateInfo* m_pUpdateInfo;
    CUpdateDirectory* m_pDirectory;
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
    wxString m_strStatus;
};
