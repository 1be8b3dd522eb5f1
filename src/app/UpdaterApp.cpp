#include "tarnfold/app/UpdaterApp.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Log.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/Thread.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/install/ClientApplication.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/app/ErrorTexts.h"
#include "tarnfold/install/HealthCheck.h"
#include "tarnfold/install/Install.h"
#include "tarnfold/install/InstallRecovery.h"
#include "tarnfold/link/Messages.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/ReleaseSelection.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/CheckVersion.h"
#include "tarnfold/transfer/Download.h"

#include <wx/cmdline.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/socket.h>
#include <wx/utils.h>

#include <csignal>
#include <cstdio>

namespace tarnfold
{

namespace
{
const wchar_t LOG_FILE_NAME[] = L"update.txt";
const wchar_t REINSTALL_PARAMETER[] = L"Reinstall";
// Once per run, in an updater built without publisher keys.
const char SIGNATURES_NOT_CHECKED[] =
    "update signatures are not checked: this updater was built without publisher keys "
    "(TARNFOLD_UPDATE_PUBLIC_KEYS)";

void Log(const wxString& text)
{
    CLog::Get()->Log(text);
}

// One line on standard error, for whoever started the updater: why a run
// ended during start-up.
void SayOnStderr(const wxString& text)
{
    std::fprintf(stderr, "updater: %s\n", static_cast<const char*>(text.utf8_str()));
    std::fflush(stderr);
}

// No log is open yet: the text also goes to standard error, for runs that
// nobody watches on a screen.
void ShowStartupMessage(const wxString& text)
{
    SayOnStderr(text);
    wxMessageBox(text);
}

// Replaces the working copy of the settings by the copy shipped in the
// bundle, atomically (a crash leaves one or the other, whole).
bool CopySettingsFile(const wxString& from, const wxString& to)
{
    wxFile source;
    {
        wxLogNull quiet;
        if (!source.Open(from))
            return false;
    }
    CFileReplacement replacement(to);
    return replacement.Create() && replacement.CopyFrom(source.fd(), source.Length()) &&
           replacement.Commit();
}
} // namespace

int CUpdaterApp::s_nStartupExitCode = CUpdaterApp::EXIT_RUN_ENDED;
int CUpdaterApp::s_nRunExitCode = CUpdaterApp::EXIT_RUN_ENDED;

CUpdaterApp::CUpdaterApp(const CUpdateKeys& keys, const CSystemFacts* facts)
    : m_context(keys), m_healthTimer(this)
{
    Bind(wxEVT_TIMER, &CUpdaterApp::OnHealthTimer, this, m_healthTimer.GetId());
    m_context.m_release.m_facts = facts ? *facts : CSystemFacts::OfThisSystem();
    m_context.m_release.m_pSettings = &m_context.m_settings;
}

// The members release what OnExit has not (a failed start-up, an object
// that never ran), worker first.
CUpdaterApp::~CUpdaterApp() = default;

// ---------------------------------------------------------------------------
// Start-up

bool CUpdaterApp::s_bStarted = false;

bool CUpdaterApp::OnInit()
{
    s_bStarted = true;
    // A GUI log target would open dialogs (a parse error of a broken
    // manifest, say); the updater shows nothing but its two message boxes.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (!StartUp())
        return false;
    s_nStartupExitCode = EXIT_RUN_ENDED;
    std::fputs("update init\n", stdout);
    std::fflush(stdout);
    return true;
}

bool CUpdaterApp::StartUp()
{
    CUpdateDirectory* directory = &m_context.m_directory;
    s_nStartupExitCode = EXIT_FOLDERS_FAILED;
    if (!directory->Init())
    {
        ShowStartupMessage("Init Folder setting failed.");
        return false;
    }
    if (!directory->CreateUpdateDirectory())
    {
        ShowStartupMessage("Create Folder failed.");
        return false;
    }

    s_nStartupExitCode = EXIT_LOCKED;
    m_pLock = std::make_unique<CInstanceLock>(CInstanceLock::ForApplication(*directory));
    if (!m_pLock->IsHeld())
    {
        // The log belongs to the updater that holds the lock.
        if (m_pLock->IsOpen())
            SayOnStderr("another updater is running (exit 2); its log is " +
                        directory->GetUpdaterTempDirectory() + LOG_FILE_NAME);
        else
            SayOnStderr("cannot open the single-instance lock " +
                        wxString::FromUTF8(m_pLock->GetPath().c_str()) + " (exit 2)");
        m_pLock.reset();
        return false;
    }

    // The log opens as soon as the run owns it (the lock is held), so that
    // every later end of the run, also one during start-up, is in this
    // run's log and never leaves an earlier run's log looking current.
    CLog::Get()->CreateLog(directory->GetUpdaterTempDirectory() + LOG_FILE_NAME);
    Log("UPDATER LOG FILE");
    Log("================");
    Log("");
    Log("*****************************************************");
    if (!m_context.m_keys.IsRequired())
        Log(SIGNATURES_NOT_CHECKED);

    // An install that a killed or crashed run left halfway is finished or
    // undone before anything reads the settings or the application; so is
    // the revert of a health-checked install (first: it reads the install's
    // journal before that recovery removes it).
    for (const wxString& line : CHealthCheck::Recover(*directory, m_context.m_settings))
        Log(line);
    for (const wxString& line : CInstallRecovery::Run(
             CInstall::GetJournalPath(*directory), CInstall::GetApplicationKey(*directory),
             CPathConfinement::ForUpdate(*directory), m_context.m_settings))
        Log(line);

    std::signal(SIGPIPE, SIG_IGN);

    std::vector<wxString> args;
    for (int n = 0; n < argc; ++n)
        args.push_back(argv[n]);
    const CReleaseOptions options = TakeReleaseOptions(args);
    m_context.m_release.m_bUserAsked = options.m_bUserCheck;
    if (args.size() > 1)
    {
        std::vector<wxChar*> rest;
        for (wxString& arg : args)
            rest.push_back(const_cast<wxChar*>(arg.wx_str()));
        rest.push_back(nullptr);
        wxString parameter;
        if (ParseCommandLine(static_cast<int>(args.size()), rest.data(), parameter))
        {
            if (parameter == REINSTALL_PARAMETER)
                m_bReinstall = true;
            else if (m_context.m_proxy.Set(parameter))
            {
                if (!m_context.m_proxy.GetError().empty())
                    Log(m_context.m_proxy.GetError());
                Log("proxy: " + m_context.m_proxy.Describe());
            }
        }
    }

    // The reachability test uses toolkit sockets on the version-check
    // worker; they must be initialised on the main thread first.
    wxSocketBase::Initialize();

    if (!m_bReinstall && !ConnectToClient())
    {
        SettlePendingCheck(false);
        return false;
    }
    if (m_bReinstall)
    {
        // No link, but a transfer: the current manifest is consulted for a
        // recall of the stored update (without libcurl it cannot be, and
        // the stored update is installed as when the server is not reached).
        m_curl.emplace();
        if (m_curl->IsReady())
            m_pShare = std::make_unique<CCurlShare>();
    }

    // The program's real path, not argv[0]: a bare name has no folder.
    RefreshSettings(m_context.m_settings, directory->GetUpdateDirectory() + FILENAME_SETTINGS,
                    GetResourceSettingsPath(directory->GetProgramPath()));
    ApplyReleaseOptions(options, m_context.m_settings);
    SettlePendingCheck(!m_bReinstall);

    Raise(EVT_TASK_COMPLETE, TASK_NONE, 0);
    return true;
}

bool CUpdaterApp::ConnectToClient()
{
    s_nStartupExitCode = EXIT_NO_LINK;
    m_curl.emplace();
    if (!m_curl->IsReady())
    {
        Log("libcurl could not start");
        SayOnStderr("libcurl could not start (exit 3)");
        return false;
    }
    m_pShare = std::make_unique<CCurlShare>();
    m_pClient = std::make_unique<CUpdateClient>();
    m_pLinkProgress = std::make_unique<CLinkProgress>(*m_pClient);
    if (m_pClient->connect(IPC_PORT))
        return true;
    const wxString why =
        wxString::Format("no client application took the link on 127.0.0.1:%d (nothing listens, "
                         "or its accept failed)",
                         static_cast<int>(IPC_PORT));
    Log(why);
    SayOnStderr(why + " (exit 3)");
    return false;
}

bool CUpdaterApp::ParseCommandLine(int argc, wxChar** argv, wxString& parameter)
{
    wxCmdLineParser parser(argc, argv);
    parser.AddParam("", wxCMD_LINE_VAL_STRING, 0);
    if (parser.Parse(false) != 0)
        return false;
    parameter = parser.GetParam(0);
    return true;
}

CUpdaterApp::CReleaseOptions CUpdaterApp::TakeReleaseOptions(std::vector<wxString>& args)
{
    static const wxString CHANNELS = "--channels=";
    CReleaseOptions options;
    std::vector<wxString> rest;
    for (size_t n = 0; n < args.size(); ++n)
    {
        if (n > 0 && args[n].StartsWith(CHANNELS))
        {
            options.m_bChannelsGiven = true;
            options.m_strChannels = args[n].Mid(CHANNELS.length());
        }
        else if (n > 0 && args[n] == "--user-check")
            options.m_bUserCheck = true;
        else
            rest.push_back(args[n]);
    }
    args = rest;
    return options;
}

void CUpdaterApp::ApplyReleaseOptions(const CReleaseOptions& options, CSettings& settings)
{
    if (!options.m_bChannelsGiven)
        return;
    std::vector<std::string> channels;
    // Fail closed: a name that is not valid changes nothing.
    if (!ParseChannelList(std::string(options.m_strChannels.utf8_str()), channels))
    {
        Log("--channels=" + options.m_strChannels +
            " refused: a channel name is 1 to 32 of a-z 0-9 . _ -; the channels stay " +
            wxString::FromUTF8(JoinChannelList(settings.GetChannels())));
        return;
    }
    if (channels == settings.GetChannels())
        return;
    if (settings.RecordChannels(channels))
        Log("channels followed besides the default: " +
            wxString::FromUTF8(channels.empty() ? std::string("none") : JoinChannelList(channels)));
    else
        Log("the channels could not be recorded in settings.xml");
}

wxString CUpdaterApp::GetResourceSettingsPath(const wxString& programPath)
{
    const wxString sep = wxString(wxFileName::GetPathSeparators()[0]);
    return wxPathOnly(programPath) + sep + "../Resources/" + "update" + sep + FILENAME_SETTINGS;
}

void CUpdaterApp::RefreshSettings(CSettings& settings, const wxString& installedPath,
                                  const wxString& resourcePath)
{
    if (!wxFileExists(installedPath))
        CopySettingsFile(resourcePath, installedPath);
    else if (!CSettings(settings.GetLayout()).ReadFile(installedPath))
    {
        // A working copy cut short (a crash or a full disk while an older
        // updater wrote it) is never compared newer, so without this the
        // new version could never be recorded again.
        if (CSettings(settings.GetLayout()).ReadFile(resourcePath) &&
            CopySettingsFile(resourcePath, installedPath))
            Log("settings.xml could not be read: replaced by " + resourcePath);
        else
            Log("settings.xml could not be read, and " + resourcePath + " cannot replace it");
    }
    else if (settings.Compare(resourcePath, installedPath) > 0)
    {
        // The user's release choices are theirs, not the bundle's: they
        // outlive the shipped copy's arrival.
        CSettings previous(settings.GetLayout());
        previous.ReadFile(installedPath);
        if (CopySettingsFile(resourcePath, installedPath))
            KeepReleaseChoices(previous, settings, installedPath);
    }
    settings.ReadFile(installedPath);
}

void CUpdaterApp::KeepReleaseChoices(const CSettings& previous, CSettings& settings,
                                     const wxString& installedPath)
{
    if (previous.GetChannels().empty() && previous.GetInstallId().empty() &&
        previous.GetSkippedVersions().empty() && previous.GetFailedVersions().empty())
        return;
    settings.ReadFile(installedPath);
    if (!previous.GetChannels().empty())
        settings.RecordChannels(previous.GetChannels());
    if (!previous.GetInstallId().empty())
        settings.RecordInstallId(previous.GetInstallId());
    for (const std::string& version : previous.GetSkippedVersions())
        settings.RecordSkippedVersion(version);
    for (const std::string& version : previous.GetFailedVersions())
        settings.RecordFailedVersion(version);
}

// ---------------------------------------------------------------------------
// The task sequence

void CUpdaterApp::StartTask(int task)
{
    if (task == TASK_NEXT)
        ++m_nCurrentTask;
    else
        m_nCurrentTask = task;

    switch (m_nCurrentTask)
    {
    case TASK_CHECKVERSION:
        Log("starting task: TASK_CHECKVERSION");
        CheckVersion();
        break;
    case TASK_REQUESTUPDATE:
    {
        const CUpdateInfo* info = &m_context.m_info;
        const CReleaseChoice& release = m_context.m_release;
        SendReleaseNotes();
        if (!SendToClient(BuildUpdateRequest(info->GetNewVersion(), info->GetIntroduction(),
                                             release.m_bCritical, release.m_bMajorUpgrade,
                                             wxString::FromUTF8(release.m_strChannel),
                                             release.m_bRecall)))
            Raise(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
        else
            m_eOpenQuestion = QUESTION_UPDATE;
        break;
    }
    case TASK_SELECTSECTIONS:
        // Nothing acts on either event; the step is kept for its place in the sequence.
        if (m_context.m_info.GetSectionCount() < 1)
            Raise(EVT_TASK_COMPLETE, TASK_SELECTSECTIONS, 0);
        else
            Raise(EVT_TASK_START, TASK_SELECTSECTIONS, 0);
        break;
    case TASK_DOWNLOAD:
        Log("starting task: TASK_DOWNLOAD");
        Download();
        break;
    case TASK_INSTALL:
        Log("starting task: TASK_INSTALL");
        Install();
        m_bInstallStarted = true;
        break;
    default:
        break;
    }
}

bool CUpdaterApp::CheckVersion()
{
    return StartWorker(TASK_CHECKVERSION);
}

bool CUpdaterApp::Download()
{
    return StartWorker(TASK_DOWNLOAD);
}

bool CUpdaterApp::Install()
{
    return StartWorker(TASK_INSTALL);
}

CThread* CUpdaterApp::NewWorker(int task)
{
    switch (task)
    {
    case TASK_CHECKVERSION:
    {
        auto* check =
            new CCheckVersion(m_context.m_info, m_context.m_directory, m_context.m_settings,
                              m_context.m_keys, &m_context.m_proxy, m_pShare.get(), m_bReinstall);
        check->SetReleaseChoice(&m_context.m_release);
        return check;
    }
    case TASK_DOWNLOAD:
        return new CDownload(m_context.m_info, m_context.m_directory, m_pLinkProgress.get(),
                             &m_context.m_proxy, m_pShare.get());
    case TASK_INSTALL:
    {
        auto* install = new CInstall(m_context.m_info, m_context.m_directory, m_context.m_settings);
        // Only in restart mode does the updater start the new version, so
        // only then can it see whether that version starts.
        install->SetHealthCheck(m_context.m_info.GetReleaseTerms().m_nHealthCheckSeconds > 0 &&
                                m_context.m_info.GetAppCloseMode() == CLOSE_MODE_RESTART);
        // Without a link (reinstall mode) there is no client end to wait for.
        if (m_bReinstall || m_bClientLeft)
            install->NoteClientLeft();
        return install;
    }
    default:
        return nullptr;
    }
}

bool CUpdaterApp::StartWorker(int task)
{
    std::unique_ptr<CThread> created(NewWorker(task));
    if (!created)
        return false;
    if (created->Create() != wxTHREAD_NO_ERROR)
    {
        // Nothing would ever end the run otherwise: no worker, no event.
        Log("Can't create thread!");
        Raise(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
        return true;
    }
    // From here on the thread exists and must be joined.
    WorkerPtr worker(created.release());

    if (task == TASK_CHECKVERSION && !m_bReinstall)
    {
        if (!SendToClient(TEXT_ACTION_CHECKVERSION))
            RequestExit();
    }
    else if (task == TASK_DOWNLOAD)
    {
        if (!SendToClient(TEXT_ACTION_DOWNLOAD))
            RequestExit();
        Log("begin run download");
    }

    if (worker->Run() != wxTHREAD_NO_ERROR)
    {
        Log("Can't create thread!");
        worker.reset();
        Raise(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
        return true;
    }

    // The previous worker has posted its last event by now; wait for its end.
    StopWorker();
    m_pWorker = std::move(worker);
    m_nWorkerTask = task;
    return true;
}

void CUpdaterApp::StopWorker()
{
    m_pWorker.reset();
    m_nWorkerTask = TASK_NONE;
}

void CUpdaterApp::CWorkerStopper::operator()(CThread* worker) const
{
    // Never Kill: a thread cancelled inside libcurl leaks its handle and
    // sockets. Delete asks the worker to stop (it polls TestDestroy) and
    // joins it; Wait then reaps a thread that had already ended by itself.
    worker->Delete(nullptr, wxTHREAD_WAIT_BLOCK);
    worker->Wait(wxTHREAD_WAIT_BLOCK);
    delete worker;
}

void CUpdaterApp::RequestExit()
{
    m_bExitRequested = true;
    // Not Exit(): without a running loop (during OnInit) it ends the process
    // on the spot and OnExit never runs. OnRun picks the request up instead.
    ExitMainLoop();
}

int CUpdaterApp::OnRun()
{
    if (m_bExitRequested)
        return 0;
    return wxApp::OnRun();
}

void CUpdaterApp::Raise(int type, unsigned int code, unsigned long long value)
{
    CTaskEvent event(type, code, value);
    ProcessEvent(event);
}

bool CUpdaterApp::SendToClient(const wxString& text)
{
    return m_pClient && m_pClient->Send(text);
}

// ---------------------------------------------------------------------------
// Event handlers

void CUpdaterApp::OnTaskStart(CTaskEvent&) {}

void CUpdaterApp::OnTaskComplete(CTaskEvent& event)
{
    switch (event.GetCode())
    {
    case TASK_NONE:
        StartTask(TASK_CHECKVERSION);
        break;
    case TASK_CHECKVERSION:
        Log("task complete: TASK_CHECKVERSION");
        StartTask(TASK_REQUESTUPDATE);
        break;
    case TASK_REQUESTUPDATE:
        StartTask(TASK_DOWNLOAD);
        break;
    case TASK_DOWNLOAD:
        m_nResult = static_cast<int>(static_cast<unsigned int>(event.GetValue()));
        if (m_nResult != 0)
        {
            SendToClient(TEXT_ERROR_DOWNLOADING);
            Raise(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
        }
        else if (!SendToClient(TEXT_REQUEST_INSTALL))
            Raise(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
        else
            m_eOpenQuestion = QUESTION_INSTALL; // every file is downloaded and checked
        break;
    case TASK_INSTALL:
        Log("task complete: TASK_INSTALL");
        m_nResult = static_cast<int>(static_cast<unsigned int>(event.GetValue()));
        m_bInstallComplete = (m_nResult == 0);
        if (!m_bInstallComplete || !StartHealthWait())
            RequestExit();
        break;
    default:
        break;
    }
}

void CUpdaterApp::OnTaskControl(CTaskEvent& event)
{
    switch (event.GetCode())
    {
    case CONTROL_GOTO_TASK:
    {
        const int task = static_cast<int>(static_cast<unsigned int>(event.GetValue()));
        if (task > m_nCurrentTask)
            StartTask(task);
        break;
    }
    case CONTROL_NEXT_TASK:
        StartTask(TASK_NEXT);
        break;
    case CONTROL_SUSPEND:
        if (m_pWorker && !m_pWorker->IsDetached() && m_pWorker->IsRunning())
            m_pWorker->SuspendThread();
        break;
    case CONTROL_RESUME:
        if (m_pWorker && !m_pWorker->IsDetached() && m_pWorker->IsPaused())
            m_pWorker->ResumeThread();
        break;
    case CONTROL_ABORT:
        // An install cut off halfway leaves a broken application: a running
        // install finishes, and its completion ends the run.
        if (m_pWorker && m_nWorkerTask == TASK_INSTALL)
            break;
        StopWorker();
        RequestExit();
        break;
    case CONTROL_EXIT:
        RequestExit();
        break;
    case CONTROL_SEND_MESSAGE:
        // Without a link (reinstall mode) the text is dropped.
        if (!m_bReinstall && !SendToClient(event.GetString()))
            RequestExit();
        break;
    case CONTROL_CLIENT_ANSWER:
        if (m_pHealthWait)
        {
            // Acted on at once, not at the next poll.
            m_pHealthWait->OnAnswer(static_cast<EAnswer>(event.GetValue()));
            wxTimerEvent poll(m_healthTimer);
            OnHealthTimer(poll);
        }
        else
            OnClientAnswer(event.GetValue());
        break;
    case CONTROL_LINK_CLOSED:
        if (m_pHealthWait)
            m_pHealthWait->OnLinkClosed();
        else
            OnLinkClosed();
        break;
    default:
        break;
    }
}

void CUpdaterApp::OnClientAnswer(unsigned long long answer)
{
    const EQuestion question = m_eOpenQuestion;
    switch (answer)
    {
    case ANSWER_IS_YES:
    case ANSWER_IS_NOW:
        // With nothing asked, acting would race the worker that runs: the
        // version check filling the manifest, the download writing the
        // files, the install copying them.
        if (question == QUESTION_NONE)
        {
            Log(wxString::Format("answer \"%s\" ignored: no question is open",
                                 answer == ANSWER_IS_YES ? ANSWER_YES : ANSWER_NOW));
            return;
        }
        m_eOpenQuestion = QUESTION_NONE;
        // "Now" to the update request: nothing is downloaded yet, so it
        // downloads as "Yes" does (and the install request follows).
        if (question == QUESTION_INSTALL && answer == ANSWER_IS_NOW)
            Raise(EVT_TASK_CONTROL, CONTROL_GOTO_TASK, TASK_INSTALL);
        else
            Raise(EVT_TASK_COMPLETE, TASK_REQUESTUPDATE, 0);
        return;
    case ANSWER_IS_SKIP:
        // Only the update question offers a version to skip.
        if (question == QUESTION_UPDATE)
        {
            const wxString version = m_context.m_info.GetNewVersion();
            if (m_context.m_settings.RecordSkippedVersion(std::string(version.utf8_str())))
                Log("version " + version + " skipped: not offered again unless the user asks");
            else
                Log("the skipped version " + version + " could not be recorded in settings.xml");
        }
        break;
    case ANSWER_IS_DEALY:
        // Only at the install request is there a checked download that a
        // reinstall could install; before it the answer only postpones.
        if (question == QUESTION_INSTALL)
            CClientHandler::SaveReinstallManifest(m_context.m_info, m_context.m_directory,
                                                  m_context.m_keys);
        break;
    default: // a refusal
        break;
    }
    m_eOpenQuestion = QUESTION_NONE;
    Raise(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
}

void CUpdaterApp::OnLinkClosed()
{
    m_bClientLeft = true;
    // The install waits for the client to quit (a worker made by another
    // NewWorker, as in tests, is left alone).
    if (auto* install =
            m_nWorkerTask == TASK_INSTALL ? dynamic_cast<CInstall*>(m_pWorker.get()) : nullptr)
        install->NoteClientLeft();
    // At the end of the run the link's close is no news.
    if (m_bExitRequested)
        return;
    Log("the client application closed the link");
    m_eOpenQuestion = QUESTION_NONE;
    Raise(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
}

void CUpdaterApp::OnError(CTaskEvent& event)
{
    // What the client should know before it hears there is no update.
    if (event.GetCode() == ERROR_NONEWVERSION)
        SendReleaseNotes();
    if (const SErrorText* error = FindErrorText(event.GetCode()))
    {
        Log(error->logLine);
        SendToClient(error->clientText); // false without a link, ignored either way
    }
    Raise(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
}

void CUpdaterApp::SendReleaseNotes()
{
    CReleaseChoice& release = m_context.m_release;
    if (!release.m_strUnsupportedVersion.empty())
        SendToClient(BuildNotSupported(wxString::FromUTF8(release.m_strUnsupportedVersion),
                                       wxString::FromUTF8(release.m_strUnsupportedReason)));
    if (release.m_bInformational)
        SendToClient(BuildInfoUpdate(wxString::FromUTF8(release.m_strInfoVersion),
                                     wxString::FromUTF8(release.m_strInfoDescription),
                                     wxString::FromUTF8(release.m_strInfoLink)));
    // Each is said once.
    release.m_strUnsupportedVersion.clear();
    release.m_bInformational = false;
}

// ---------------------------------------------------------------------------
// The health check

bool CUpdaterApp::StartHealthWait()
{
    const CUpdateDirectory& layout = m_context.m_directory;
    if (!CHealthCheck::IsPending(layout))
        return false;
    // The old client's link has ended; the wait links up with the new one.
    if (m_pClient)
        m_pClient->disconnect();
    m_pHealthWait = std::make_unique<CHealthWait>();
    m_strCheckedVersion = m_context.m_info.GetNewVersion();
    const int seconds = m_context.m_info.GetReleaseTerms().m_nHealthCheckSeconds;
    const wxString app = layout.GetAppFullPath();
    Log(wxString::Format("health check: starting %s %s and waiting up to %d s for its confirmation",
                         app, m_strCheckedVersion, seconds));
    m_bClientStarted = true;
    m_pHealthWait->BeginConfirm(app, m_strCheckedVersion, std::chrono::seconds(seconds),
                                !IsApplicationRunning(app));
    m_healthTimer.Start(static_cast<int>(CHealthWait::POLL_INTERVAL.count()));
    return true;
}

void CUpdaterApp::OnHealthTimer(wxTimerEvent&)
{
    if (!m_pHealthWait || m_bHealthSettled)
        return;
    switch (m_pHealthWait->Poll())
    {
    case CHealthWait::STATE_WAITING:
        return;
    case CHealthWait::STATE_CONFIRMED:
        CHealthCheck::Confirm(m_context.m_directory);
        Log(CHealthCheck::LOG_CONFIRMED);
        break;
    case CHealthWait::STATE_FAILED:
        RevertInstall(m_pHealthWait->GetReason());
        if (m_pHealthWait->GetState() == CHealthWait::STATE_WAITING)
            return; // telling the old version
        break;
    case CHealthWait::STATE_TOLD:
        Log("health check: the old version was told that " + m_strCheckedVersion + " was reverted");
        break;
    case CHealthWait::STATE_NOT_TOLD:
        Log("health check: the old version did not link up to be told of the revert");
        break;
    }
    m_healthTimer.Stop();
    m_bHealthSettled = true;
    RequestExit();
}

void CUpdaterApp::RevertInstall(const wxString& reason)
{
    Log(wxString(CHealthCheck::LOG_REVERTING) + reason);
    m_bReverted = true;
    if (!RecordFailedAndRevert(m_strCheckedVersion))
        return; // the next start finishes it; nothing is started over a half-undone tree
    const wxString app = m_context.m_directory.GetAppFullPath();
    Log("health check: starting the old version " + m_context.m_settings.GetAppVersion() + " (" +
        app + ") to tell it");
    m_pHealthWait->BeginTell(app, BuildReverted(m_strCheckedVersion, reason));
}

void CUpdaterApp::SettlePendingCheck(bool linked)
{
    CUpdateDirectory& layout = m_context.m_directory;
    if (!CHealthCheck::IsPending(layout))
        return;
    if (linked)
    {
        CHealthCheck::Confirm(layout);
        Log("health check: the new version linked up with this updater, which counts as the "
            "confirmation of its start; the kept files are freed");
        return;
    }
    // The settings are read only after the link: this run has not read them yet.
    if (m_context.m_settings.GetAppVersion().empty())
        m_context.m_settings.ReadFile(layout.GetUpdateDirectory() + FILENAME_SETTINGS);
    const wxString version = m_context.m_settings.GetAppVersion();
    Log(wxString(CHealthCheck::LOG_REVERTING) + "a run without a link found the start of " +
        version + " unconfirmed");
    RecordFailedAndRevert(version);
}

bool CUpdaterApp::RecordFailedAndRevert(const wxString& version)
{
    // Before the revert: a kill during it must not leave a version that
    // failed here to be offered again.
    if (m_context.m_settings.RecordFailedVersion(std::string(version.utf8_str())))
        Log("version " + version + " will not be offered again on this install");
    bool reverted = false;
    for (const wxString& line :
         CHealthCheck::Revert(m_context.m_directory, m_context.m_settings, reverted))
        Log(line);
    return reverted;
}

void CUpdaterApp::OnUpdateFileProgress(CTaskEvent&) {}

void CUpdaterApp::OnUpdateTotalProgress(CTaskEvent&) {}

// ---------------------------------------------------------------------------
// End of the run

int CUpdaterApp::OnExit()
{
    // A worker still running (exit after a failed announcement, say) would
    // go on using the manifest, the link and libcurl: stop it first.
    StopWorker();
    m_healthTimer.Stop();
    m_pHealthWait.reset();
    FinishUpdate();
    // Whoever started a reinstall learns whether the stored update is in.
    s_nRunExitCode = m_bReinstall && (!(m_bInstallComplete && m_nResult == 0) || m_bReverted)
                         ? EXIT_REINSTALL_REFUSED
                         : EXIT_RUN_ENDED;
    m_pLinkProgress.reset();
    m_pClient.reset();
    m_pLock.reset();
    m_pShare.reset();
    m_curl.reset();
    CLog::Get()->CloseLog();
    return 0;
}

void CUpdaterApp::FinishUpdate()
{
    // The new version was recorded by the install's commit, in the same
    // step as the files (CInstall::Commit); recording it here as well
    // would open a window with new files and the old version.
    const CUpdateDirectory* directory = &m_context.m_directory;
    const CUpdateInfo* info = &m_context.m_info;

    if (info->GetAppCloseMode() != CLOSE_MODE_RESTART || m_bClientStarted)
        return;
    const wxString app = directory->GetAppFullPath();
    Log("restart application (" + app + ")");
    if (wxFileExists(app) && m_bInstallStarted && !IsApplicationRunning(app))
    {
        Log("Run application (" + app + ")");
        // The argument-vector form: a bundle path with blanks stays one argument.
        const wchar_t* command[] = {app.wc_str(), nullptr};
        wxExecute(command, wxEXEC_ASYNC);
    }
}

// clang-format off
wxBEGIN_EVENT_TABLE(CUpdaterApp, wxApp)
    EVT_TASK_EVENT(EVT_TASK_START, CUpdaterApp::OnTaskStart)
    EVT_TASK_EVENT(EVT_TASK_COMPLETE, CUpdaterApp::OnTaskComplete)
    EVT_TASK_EVENT(EVT_TASK_CONTROL, CUpdaterApp::OnTaskControl)
    EVT_TASK_EVENT(EVT_TASK_ERROR, CUpdaterApp::OnError)
    EVT_TASK_EVENT(EVT_UPDATE_FILEPROGRESS, CUpdaterApp::OnUpdateFileProgress)
    EVT_TASK_EVENT(EVT_UPDATE_TOTALROGRESS, CUpdaterApp::OnUpdateTotalProgress)
wxEND_EVENT_TABLE()

}  // namespace tarnfold
