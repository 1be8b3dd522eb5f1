// CUpdaterApp: the updater's application object and the spine of a run.
//
// A windowless toolkit application. OnInit checks the folders, takes the
// machine-wide single-instance lock, opens the log (from then on every end
// of the run is logged; earlier ends say why on standard error), reads the
// command line, links up with the client application, refreshes the
// settings file and starts the first task; the task sequence then moves on
// task events only:
// 1 version check (worker), 2 update request to the client application,
// 3 section step (inert), 4 download (worker) followed by the install request,
// 5 install (worker). OnExit restarts the client application in restart
// mode and closes the link, the lock, libcurl and the log. Right after the
// lock, an install that an earlier run left halfway is finished or undone
// (CInstallRecovery); its log line follows the log's header.
//
// The client application's answers: the object keeps which question is
// open (none, the update request, the install request) and acts on an
// answer only as that question allows: "Update: Yes" or "Update: Now" at
// the update request downloads; "Update: Now" at the install request
// installs and "Update: Yes" there downloads again; "Update: Yes" and
// "Update: Now" while no question is open (version check, download,
// install) are logged and ignored. "Update: Dealy" postpones (storing the
// update for a reinstall only at the install request) and any other text
// refuses: both end the run, and so does the client application closing the
// link; a running install still finishes first.
//
// Threads: every member function runs on the main thread. Workers and the IPC
// thread reach the object only through queued task events (PostTaskEvent);
// the object raises its own follow-up events with ProcessEvent, which handles
// them at once, nested in the raising handler.
//
// Ownership: the object owns the run context (CRunContext: layout,
// settings, events, manifest, proxy record; the keys it is built with stay
// the process entry's), ACE's runtime, libcurl's global state, the run's
// connection cache (CCurlShare: the version check leaves its connection
// there and the download goes on over it), the lock, the IPC client and the
// current worker. Each worker gets what it uses through its constructor.
// The members that hold them are declared so that they are released in
// this order: the worker first (it uses the link, the cache, libcurl and the
// context), then the link, the lock, the cache, libcurl, ACE and the context.
// Every start-up failure is a plain return; OnExit releases them in the
// same order explicitly, around recording the version.
#pragma once

#include "tarnfold/app/HealthWait.h"
#include "tarnfold/app/InstanceLock.h"
#include "tarnfold/app/LinkProgress.h"
#include "tarnfold/core/Proxy.h"
#include "tarnfold/app/RunContext.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/Thread.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/transfer/CurlGlobal.h"
#include "tarnfold/transfer/CurlShare.h"

#include <wx/app.h>
#include <wx/timer.h>

#include <memory>
#include <optional>
#include <vector>

namespace tarnfold
{

class CUpdaterApp : public wxApp
{
public:
    // Exit codes of the process (the value main returns).
    enum
    {
        EXIT_RUN_ENDED = 0,      // the run reached its end, whatever its outcome
        EXIT_FOLDERS_FAILED = 1, // one of the two start-up message boxes was shown
        EXIT_LOCKED = 2,         // another updater holds the single-instance lock
        EXIT_NO_LINK = 3,        // libcurl could not start or the client application is not there
        // a reinstall run that did not install the stored update: nothing
        // stored, the stored manifest unreadable or refused (version not
        // newer, a copy source that does not match its digest), an action
        // of the install failed, or the install was undone because the new
        // version did not confirm its start
        EXIT_REINSTALL_REFUSED = 4
        // 255: the toolkit could not start (no X display)
    };

    // The question the client application has been asked and not yet
    // answered.
    enum EQuestion
    {
        QUESTION_NONE,
        QUESTION_UPDATE, // "Request: Update ###..." was sent
        QUESTION_INSTALL // "Request: Install ###" was sent
    };

    // keys: the publisher keys the run checks signatures with; must outlive
    // the object.
    // facts: the system's facts to decide with (tests); null: this system's.
    explicit CUpdaterApp(const CUpdateKeys& keys, const CSystemFacts* facts = nullptr);
    ~CUpdaterApp() override;

    bool OnInit() override;
    int OnExit() override;
    // Ends at once when exit was requested before the event loop ran (the
    // toolkit would otherwise forget that request).
    int OnRun() override;

    // Makes task (or, for TASK_NEXT, the next task) current and starts it.
    void StartTask(int task);
    // Create and start the worker of tasks 1, 4 and 5; false only when no
    // worker object could be made.
    bool CheckVersion();
    bool Download();
    bool Install();
    // Restarts the client application in restart mode. (The new version is
    // recorded by the install's commit, together with the files.)
    void FinishUpdate();

    void OnTaskStart(CTaskEvent& event);
    void OnTaskComplete(CTaskEvent& event);
    void OnTaskControl(CTaskEvent& event);
    void OnError(CTaskEvent& event);
    void OnUpdateFileProgress(CTaskEvent& event);
    void OnUpdateTotalProgress(CTaskEvent& event);

    // The start-up failure recorded by OnInit (one of the EXIT_ codes), or
    // EXIT_RUN_ENDED when start-up succeeded or has not run.
    static int GetStartupExitCode() { return s_nStartupExitCode; }
    // True once OnInit was called: false after the toolkit failed to start.
    static bool HasStarted() { return s_bStarted; }
    // The exit code OnExit decided on for a run that started (EXIT_RUN_ENDED
    // or EXIT_REINSTALL_REFUSED).
    static int GetRunExitCode() { return s_nRunExitCode; }

    // Pieces of the sequence that need no running application (also used by
    // the tests).
    // The single command-line parameter; false when there is none or the
    // command line does not parse (an option, two parameters).
    static bool ParseCommandLine(int argc, wxChar** argv, wxString& parameter);
    // The release options, taken out of args wherever they stand (the rest
    // is parsed as before): "--channels=a,b" (the channels to follow
    // besides the default; "--channels=" follows the default only) and
    // "--user-check" (the user asked for this check).
    struct CReleaseOptions
    {
        bool m_bChannelsGiven = false;
        wxString m_strChannels;
        bool m_bUserCheck = false;
    };
    static CReleaseOptions TakeReleaseOptions(std::vector<wxString>& args);
    // Records the channels of options in settings when they are valid and
    // differ from the recorded ones (logged); invalid ones are refused
    // (logged) and the recorded ones kept.
    static void ApplyReleaseOptions(const CReleaseOptions& options, CSettings& settings);
    // The settings file shipped in the bundle: <program folder>/../Resources/update/settings.xml.
    static wxString GetResourceSettingsPath(const wxString& programPath);
    // Seeds the installed settings file from the shipped one, refreshes it
    // when the shipped one records a newer version, or replaces it when it
    // cannot be read (logged); every copy is atomic. Then reads it into
    // settings (whose layout names the working copy). Other failures are
    // ignored (the settings keep what they have).
    static void RefreshSettings(CSettings& settings, const wxString& installedPath,
                                const wxString& resourcePath);
    // Records previous's release choices (channels, install identifier,
    // skipped versions) in the working copy at installedPath, which the
    // shipped copy just replaced.
    static void KeepReleaseChoices(const CSettings& previous, CSettings& settings,
                                   const wxString& installedPath);

    bool IsExitRequested() const { return m_bExitRequested; }
    int GetCurrentTask() const { return m_nCurrentTask; }
    bool IsInstallStarted() const { return m_bInstallStarted; }
    bool IsInstallComplete() const { return m_bInstallComplete; }
    int GetResult() const { return m_nResult; }
    bool HasWorker() const { return m_pWorker != nullptr; }
    EQuestion GetOpenQuestion() const { return m_eOpenQuestion; }
    // The objects of this run (tests lay them out before driving the run).
    CRunContext& GetContext() { return m_context; }

protected:
    // Makes the worker object of task 1, 4 or 5 with what it uses from the
    // run context (and, for the network tasks, the proxy record and the
    // connection cache); null when none could be made.
    virtual CThread* NewWorker(int task);
    // Hands a text to the link; false when there is no link or it is down.
    virtual bool SendToClient(const wxString& text);

    void SetReinstall(bool reinstall) { m_bReinstall = reinstall; }

private:
    // Stops a worker cooperatively (never kills it), waits for its thread
    // and deletes it.
    struct CWorkerStopper
    {
        void operator()(CThread* worker) const;
    };
    using WorkerPtr = std::unique_ptr<CThread, CWorkerStopper>;

    bool StartWorker(int task);
    // Asks the current worker to stop, waits for its thread and deletes it.
    void StopWorker();
    void RequestExit();
    void Raise(int type, unsigned int code, unsigned long long value);
    bool StartUp();
    // libcurl and the link to the client application (normal mode only).
    bool ConnectToClient();
    // Acts on an answer of the client application (an EAnswer) as the open
    // question allows (see the class comment).
    void OnClientAnswer(unsigned long long answer);
    // The client application closed the link: the run ends.
    void OnLinkClosed();
    // After an install that left a health check pending (restart mode, a
    // release that asks for one): starts the new client and waits for its
    // confirmation; false when no check is pending (the run ends as before).
    bool StartHealthWait();
    void OnHealthTimer(wxTimerEvent& event);
    // The new version did not confirm its start: remembers it as failed,
    // undoes its install and starts the old version to tell it why.
    void RevertInstall(const wxString& reason);
    // At start-up, a check that a killed run left pending: a run linked
    // with the client application (the new version, which started far
    // enough to run the updater) confirms it; any other run reverts it.
    void SettlePendingCheck(bool linked);
    // Records version as failed, then undoes the pending install (logged);
    // true when every step was done.
    bool RecordFailedAndRevert(const wxString& version);
    // Sends what the version check found besides the release it offers:
    // a newer release this system does not meet, an informational release.
    void SendReleaseNotes();

    // Held for the whole run; declared in the reverse order of their
    // release (see the class comment).
    CRunContext m_context;
    CAceRuntime m_ace;
    std::optional<CCurlGlobal> m_curl;
    std::unique_ptr<CCurlShare> m_pShare;
    std::unique_ptr<CInstanceLock> m_pLock;
    std::unique_ptr<CUpdateClient> m_pClient;
    // The download's progress over m_pClient; null without a link.
    std::unique_ptr<CLinkProgress> m_pLinkProgress;
    WorkerPtr m_pWorker;
    // The health check's wait over m_pClient, polled by m_healthTimer.
    std::unique_ptr<CHealthWait> m_pHealthWait;
    wxTimer m_healthTimer;
    wxString m_strCheckedVersion; // the version whose start is checked
    // A client application was started already (FinishUpdate starts none).
    bool m_bClientStarted = false;
    bool m_bReverted = false;      // this run undid its install
    bool m_bHealthSettled = false; // the wait (and any telling) is over

    int m_nCurrentTask = TASK_NONE;
    bool m_bInstallStarted = false;
    bool m_bReinstall = false;
    // The client closed the link (the install's pause then waits only for
    // its processes to end).
    bool m_bClientLeft = false;
    bool m_bInstallComplete = false;
    int m_nResult = -1;

    int m_nWorkerTask = TASK_NONE; // the task that m_pWorker belongs to
    bool m_bExitRequested = false;
    EQuestion m_eOpenQuestion = QUESTION_NONE;

    static int s_nStartupExitCode;
    static bool s_bStarted;
    static int s_nRunExitCode;

    wxDECLARE_EVENT_TABLE();
};

} // namespace tarnfold
