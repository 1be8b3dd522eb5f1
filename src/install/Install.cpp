#include "tarnfold/install/Install.h"

#include "InstallJournal.h"
#include "StagedTree.h"
#include "UndoPlan.h"
#include "VersionRecord.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Log.h"
#include "tarnfold/core/SyncBatch.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/install/ClientApplication.h"
#include "tarnfold/install/HealthCheck.h"
#include "tarnfold/install/ProgressWeight.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/install/InstallRecovery.h"
#include "tarnfold/install/SourceCheck.h"
#include "tarnfold/model/InPlaceCheck.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnfold
{

static_assert(CStagedTree::NEW_FOLDER_MODE == CInstall::FOLDER_PERMISSIONS,
              "the staged tree creates folders with the install's folder permissions");

namespace
{
int CopyPercent(long long copied, long long length)
{
    const long long percent = length > 0 ? copied * 100 / length : 100;
    return static_cast<int>(percent > 100 ? 100 : percent);
}

std::string NativePath(const wxString& path)
{
    return CFileReplacement::NativePath(path);
}

// A private folder for the journal of an install without an update
// directory (tools and tests drive the chain without a layout).
std::string MakePrivateFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnfold-install.XXXXXX";
    return ::mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}
// Writes the undo plan and keeps the files it needs (adding their names to
// prepared); false when the install cannot be undone.
bool ArmHealthCheck(const std::vector<CInstallJournal::SOp>& plan, const CUpdateDirectory& layout,
                    const std::string& oldVersion, const CPathConfinement& confinement,
                    CSyncBatch& prepared)
{
    const wxString state = CHealthCheck::GetPendingPath(layout);
    if (state.empty() || !wxDirExists(layout.GetUpdateDirectory()))
        return false;
    CHealthCheck::Discard(layout); // one an earlier run left unsettled
    const SUndoPlan undo = BuildUndoPlan(plan, oldVersion);
    bool confined = undo.complete;
    for (const auto& keep : undo.keeps)
        confined = confined && confinement.Allows(wxString::FromUTF8(keep.second));
    if (!confined)
    {
        CLog::Get()->Log(CInstall::LOG_HEALTH_NOT_ARMED);
        return false;
    }
    // The state first: a kept file is never made without the record that
    // frees it.
    CInstallJournal journal(NativePath(state), NativePath(CInstall::GetApplicationKey(layout)));
    if (!journal.WriteCommit(undo.steps) || !MakeKeptFiles(undo))
    {
        CHealthCheck::Discard(layout);
        CLog::Get()->Log(CInstall::LOG_HEALTH_NOT_ARMED);
        return false;
    }
    for (const auto& keep : undo.keeps)
        prepared.AddFolder(keep.second.substr(0, keep.second.find_last_of('/')));
    return true;
}

} // namespace

CInstall::CInstall(CUpdateInfo& info, const CUpdateDirectory& directory, CSettings& settings)
    : CThread(wxTHREAD_JOINABLE), m_pUpdateInfo(&info), m_pDirectory(&directory),
      m_pSettings(&settings), m_confinement(CPathConfinement::ForUpdate(directory))
{
    for (int f = 0; f < m_pUpdateInfo->GetFileCount(); ++f)
    {
        CFileData* file = m_pUpdateInfo->GetFileData(f);
        if (!file->IsUpdateFile())
            continue;
        for (int a = 0; a < file->GetActionCount(); ++a)
            m_nTotalPoints += CProgressWeight::OfAction(file->GetAction(a));
    }
    std::string journal = NativePath(GetJournalPath(directory));
    if (journal.empty())
    {
        m_strPrivateFolder = MakePrivateFolder();
        journal = m_strPrivateFolder + "/" + NativePath(FILENAME_INSTALL_JOURNAL);
    }
    m_pJournal =
        std::make_unique<CInstallJournal>(journal, NativePath(GetApplicationKey(directory)));
    StartStage();
}

CInstall::~CInstall()
{
    m_pTree.reset();
    m_pJournal.reset();
    if (!m_strPrivateFolder.empty())
        ::rmdir(m_strPrivateFolder.c_str());
}

void CInstall::StartStage()
{
    m_pTree = std::make_unique<CStagedTree>(*m_pJournal, m_confinement);
}

wxString CInstall::GetJournalPath(const CUpdateDirectory& directory)
{
    // A layout whose update directory was never made (tools and tests that
    // only confine the install to it) keeps the journal privately.
    const wxString folder = directory.GetUpdateDirectory();
    return folder.empty() || !wxDirExists(folder) ? wxString() : folder + FILENAME_INSTALL_JOURNAL;
}

wxString CInstall::GetApplicationKey(const CUpdateDirectory& directory)
{
    // The folder of the updater's executable, inside the bundle: one per
    // installed application, whatever else shares its parent folder.
    return directory.GetUpdaterExecutableDirectory();
}

void CInstall::OnExit()
{
    std::fputs("exit Install thread\n", stdout);
    std::fflush(stdout);
}

void CInstall::SuspendThread()
{
    Pause();
}

void CInstall::ResumeThread()
{
    Resume();
}

wxThread::ExitCode CInstall::Entry()
{
    if (m_pUpdateInfo->GetAppCloseMode() != 0)
    {
        const wxString app = m_pDirectory->GetAppFullPath();
        if (IsApplicationRunning(app))
            CloseApplication(m_pSettings->GetAppName(), app);
    }
    WaitForClientToQuit();
    if (CheckBeforeFirstAction())
    {
        if (m_pUpdateInfo->GetFileCount() > 0)
            InstallFile(0);
        else
            Commit(); // the version alone
    }
    PostEventToParent(EVT_TASK_COMPLETE, TASK_INSTALL, static_cast<unsigned long long>(m_nError));
    return ExitCodeOf(THREAD_SUCCEEDED);
}

// Nothing is left to wait for once the client has left the link and no
// copy of it runs any more (one started by hand, too); a client that keeps
// running gets the whole pause, as before. Which way the pause ended goes
// to the standard output (beside "exit Install thread"), not to the log.
void CInstall::WaitForClientToQuit()
{
    const std::string app = m_pDirectory->GetAppFullPath().utf8_string();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_DELAY_MS);
    while (std::chrono::steady_clock::now() < end)
    {
        if (m_bClientLeft && !IsExecutableRunning(app))
        {
            std::printf("%s\n", OUTPUT_CLIENT_QUIT);
            std::fflush(stdout);
            return;
        }
        wxThread::Sleep(CLIENT_POLL_MS);
    }
    std::printf("%s\n", OUTPUT_PAUSE_OVER);
    std::fflush(stdout);
}

void CInstall::MarkFilesInPlace()
{
    // The download of this run marked what it left out; an install of a
    // stored update (no download this run) looks again, where the file to
    // copy was not downloaded.
    for (int f = 0; f < m_pUpdateInfo->GetFileCount(); ++f)
    {
        CFileData* file = m_pUpdateInfo->GetFileData(f);
        if (!file->IsUpdateFile() || file->IsInPlace())
            continue;
        const wxString target = CInPlaceCheck::TargetOf(*file);
        wxString why;
        bool downloaded = true;
        for (int a = 0; !target.empty() && a < file->GetActionCount(); ++a)
            if (const auto* copy = ActionAs<CActionCopy>(file->GetAction(a)))
                downloaded = wxFileExists(copy->GetOldLocation());
        if (!downloaded && CInPlaceCheck::IsInPlace(*file, nullptr, why))
            file->MarkInPlace();
    }
}

bool CInstall::CheckBeforeFirstAction()
{
    MarkFilesInPlace();
    wxString why;
    const CSourceCheck::EDigestRule rule = m_pUpdateInfo->IsReinstall()
                                               ? CSourceCheck::DIGEST_REQUIRED
                                               : CSourceCheck::DIGEST_IF_GIVEN;
    if (CSourceCheck::CheckSources(*m_pUpdateInfo, rule, why))
        return true;
    CLog::Get()->Log("install refused, nothing changed: " + why);
    m_nError = 1;
    return false;
}

// Confined as the in-order walk would find the path at this action: the
// live tree, except where an earlier action created or removed the end of a
// link at path (a link that leads nowhere cannot be confined).
bool CInstall::IsConfined(const wxString& path)
{
    std::string end;
    bool allowed;
    switch (m_pTree->LinkEnd(NativePath(path), end))
    {
    case CStagedTree::END_MISSING:
        allowed = false;
        break;
    case CStagedTree::END_STAGED:
        allowed = m_confinement.Allows(wxString::FromUTF8(end));
        break;
    default:
        allowed = m_confinement.Allows(path);
        break;
    }
    if (!allowed)
        CLog::Get()->Log(CInstallJournal::LOG_NOT_CONFINED + path);
    return allowed;
}

// Suspension on this platform takes effect only inside TestDestroy. Its
// answer is not acted on: the install always runs to its end (see header).
void CInstall::PausePoint()
{
    if (wxThread::This() == this)
        (void)TestDestroy();
}

void CInstall::Step(EPhase phase, int step)
{
    if (m_stepHook)
        m_stepHook(phase, step);
}

// The chain runs as a loop, so its depth does not grow with the number of
// files and actions in the manifest.
bool CInstall::InstallFile(int index)
{
    // What an interrupted install left is finished or undone first (the
    // updater does this at its start; tools and tests may not have).
    const wxString journal = wxString::FromUTF8(m_pJournal->GetPath());
    for (const wxString& line : CInstallRecovery::Run(journal, GetApplicationKey(*m_pDirectory),
                                                      m_confinement, *m_pSettings))
        CLog::Get()->Log(line);
    if (CInstallRecovery::Inspect(journal) != CInstallRecovery::JOURNAL_NONE)
    {
        // Another application's install, interrupted: its journal is the
        // only record of how to finish it, and is left for it.
        CLog::Get()->Log(wxString("install refused, nothing changed: ") +
                         CInstallRecovery::LOG_FOREIGN + journal);
        m_nError = 1;
        return true;
    }
    if (index >= 0 && index < m_pUpdateInfo->GetFileCount())
    {
        DeclareDraftFolders(index);
        BeginFile(index);
        while (PerformNextAction())
            PausePoint();
    }
    Commit();
    return true;
}

// One flush of the journal before the first draft: the folders every copy
// (and every delete, for the second names of the files it removes) from
// the file at first on will write drafts into.
void CInstall::DeclareDraftFolders(int first)
{
    std::vector<std::string> folders;
    for (int f = first; f < m_pUpdateInfo->GetFileCount(); ++f)
    {
        CFileData* file = m_pUpdateInfo->GetFileData(f);
        for (int a = 0; file->IsUpdateFile() && a < file->GetActionCount(); ++a)
            if (const auto* copy = ActionAs<CActionCopy>(file->GetAction(a)))
            {
                const std::string folder =
                    m_pTree->DraftFolderOf(NativePath(copy->GetNewLocation()));
                if (!folder.empty())
                    folders.push_back(folder);
            }
    }
    if (!folders.empty())
        m_pJournal->DeclareFolders(folders); // a failure shows when a draft is made
}

int CInstall::StagedPoints(CFileData* file, int index)
{
    const auto* copy = ActionAs<CActionCopy>(file->GetAction(index));
    if (copy == nullptr)
        return 0;
    return CProgressWeight::OfLength(m_pTree->SourceLength(NativePath(copy->GetOldLocation())));
}

void CInstall::BeginFile(int index)
{
    CFileData* file = m_pUpdateInfo->GetFileData(index);
    m_nCurrentFile = index;
    m_nActionDonePoints = 0;
    m_nActionPoints = 0;
    for (int a = 0; a < file->GetActionCount(); ++a)
        m_nActionPoints += StagedPoints(file, a);
    m_strStatus = file->GetName();
    m_nCurrentAction = -1;
}

bool CInstall::PerformNextAction()
{
    if (m_nCurrentFile < 0 || m_nCurrentFile >= m_pUpdateInfo->GetFileCount())
        return false;
    CFileData* file = m_pUpdateInfo->GetFileData(m_nCurrentFile);
    ++m_nCurrentAction;
    if (file->IsUpdateFile() && m_nCurrentAction < file->GetActionCount())
    {
        PerformAction(m_nCurrentAction);
        return true;
    }
    if (++m_nCurrentFile >= m_pUpdateInfo->GetFileCount())
        return false;
    BeginFile(m_nCurrentFile);
    return true;
}

void CInstall::NoteFailure(int file)
{
    // One line for the whole run, with the same text whatever kind of
    // action failed; the completion value tells the rest.
    if (m_nError == 1)
        return;
    m_nError = 1;
    if (file >= 0 && file < m_pUpdateInfo->GetFileCount())
        CLog::Get()->Log(wxString("err:") + ACTION_COPY + " " +
                         m_pUpdateInfo->GetFileData(file)->GetName());
}

bool CInstall::PerformAction(int index)
{
    CFileData* file = m_pUpdateInfo->GetFileData(m_nCurrentFile);
    CAction* action = file->GetAction(index);
    m_nCurrentAction = index;
    m_nActionDonePoints = 0;

    bool success;
    const wchar_t* kind;
    if (ActionAs<CActionCopy>(action))
    {
        Step(PHASE_PREPARE, m_nPrepareStep++);
        kind = ACTION_COPY;
        success = PerformActionCopy(file, index);
    }
    else if (ActionAs<CActionDelete>(action))
    {
        Step(PHASE_PREPARE, m_nPrepareStep++);
        m_nActionPoints = 0;
        m_nActionDonePoints = 0;
        kind = ACTION_DELETE;
        success = ContinueActionDelete();
    }
    else if (ActionAs<CActionChmod>(action))
    {
        Step(PHASE_PREPARE, m_nPrepareStep++);
        kind = ACTION_CHMOD;
        success = PerformActionChmod(file, index);
    }
    else
        return true; // download and unknown actions are not the install's

    if (!success)
    {
        NoteFailure(m_nCurrentFile);
        // Every failure has its line: nothing is committed after one, and
        // the log must name all that needs mending.
        CLog::Get()->Log(wxString(LOG_ACTION_FAILED) + kind + " " + file->GetName());
    }
    return success;
}

bool CInstall::PerformActionCopy(CFileData* file, int index)
{
    const auto* copy = ActionAs<CActionCopy>(file->GetAction(index));
    m_nActionPoints = StagedPoints(file, index);
    m_nActionDonePoints = 0;
    if (file->IsInPlace())
    {
        CLog::Get()->Log("already in place, not copied: " + file->GetName());
        return true;
    }
    if (!IsConfined(copy->GetOldLocation()) || !IsConfined(copy->GetNewLocation()))
        return false;
    return StartFileCopy(copy->GetOldLocation(), copy->GetNewLocation(), !copy->IsOverwrite(),
                         file);
}

bool CInstall::PerformActionChmod(CFileData* file, int index)
{
    const auto* chmod = ActionAs<CActionChmod>(file->GetAction(index));
    m_nActionPoints = 0;
    m_nActionDonePoints = 0;
    const wxString location = chmod->GetLocation();
    if (!IsConfined(location))
        return false;
    const std::string path = NativePath(location);
    if (path.empty())
        return false; // empty, or not representable in UTF-8
    return m_pTree->Chmod(path, CHMOD_PERMISSIONS, m_nCurrentFile);
}

bool CInstall::ContinueActionDelete()
{
    CFileData* file = m_pUpdateInfo->GetFileData(m_nCurrentFile);
    const auto* remove = ActionAs<CActionDelete>(file->GetAction(m_nCurrentAction));
    if (!IsConfined(remove->GetLocation()))
        return false;
    const std::string path = NativePath(remove->GetLocation());
    if (path.empty())
        return false;
    switch (m_pTree->Delete(path, m_nCurrentFile))
    {
    case CStagedTree::DELETE_DONE:
        return true;
    case CStagedTree::DELETE_GONE_ALREADY:
        // The state the delete asks for: an obsolete file that this install
        // no longer has must not fail every update that removes it.
        CLog::Get()->Log(LOG_ALREADY_GONE + remove->GetLocation());
        return true;
    default:
        return false;
    }
}

wxString CInstall::GetDraftPath(wxString target)
{
    return CFileReplacement::DraftPathFor(target);
}

// The live walk's steps, each against the staged tree: nothing live is
// touched until the commit.
bool CInstall::StartFileCopy(wxString source, wxString target, bool keepExisting,
                             const CFileData* entry)
{
    wxLogNull quiet; // failures are reported by the result, never by a wx message box
    const CStagedTree::STarget staged = m_pTree->ResolveCopyTarget(NativePath(target));
    if (staged.exists && keepExisting)
        return true;
    if (!staged.folderExists)
    {
        if (keepExisting)
            return true;
        m_pTree->CreateFolders(staged.folder); // outcome shows when the draft is made
    }

    const int sourceFd = m_pTree->OpenSource(NativePath(source));
    if (sourceFd < 0)
        return false;
    wxFile sourceFile(sourceFd);
    const std::unique_ptr<CFileReplacement> draft = m_pTree->CreateDraft(staged);
    if (!draft)
        return false;

    m_nCopyPointsReached = 0;
    m_nCopyPoints = CProgressWeight::OfLength(sourceFile.Length());
    if (!Copy(&sourceFile, draft.get()))
        return false;
    // The draft holds the very bytes the commit publishes: they are checked
    // here, once, and the draft is never written again (later actions may
    // only change its mode, remove it or replace it by a checked one).
    wxString why;
    if (entry && !CSourceCheck::Matches(*entry, draft->GetDraft(), why))
    {
        CLog::Get()->Log("not installed, changed since it was checked: " + source);
        return false; // the replacement removes the draft
    }
    return m_pTree->PublishDraft(staged, *draft, m_nCurrentFile);
}

bool CInstall::Copy(wxFile* source, CFileReplacement* target)
{
    if (source == nullptr || target == nullptr || !source->IsOpened())
        return false;
    const long long length = source->Length();
    if (length < 0 || source->Seek(0) == wxInvalidOffset)
        return false;
    return target->CopyFrom(source->fd(), length,
                            [this, length](long long copied)
                            {
                                const int points =
                                    CopyPercent(copied, length) * m_nCopyPoints / 100;
                                if (points != m_nCopyPointsReached)
                                {
                                    m_nDonePoints += points - m_nActionDonePoints;
                                    m_nCopyPointsReached = points;
                                    m_nActionDonePoints = points;
                                    SendInstallStatus();
                                }
                                PausePoint();
                            });
}

void CInstall::SendInstallStatus()
{
    if (m_nDonePoints > m_nLastDonePoints)
        m_nReportedDonePoints += m_nDonePoints - m_nLastDonePoints;
    m_nLastDonePoints = m_nDonePoints;

    const int filePercent = m_nActionPoints != 0 ? m_nActionDonePoints * 100 / m_nActionPoints : 0;
    // 64-bit: 1024 files of 1024 large copies exceed 32 bits once multiplied
    // by 100. Capped at 100 in case sources grew after the total was taken.
    long long totalPercent =
        m_nTotalPoints != 0 ? static_cast<long long>(m_nReportedDonePoints) * 100 / m_nTotalPoints
                            : 0;
    if (totalPercent > 100)
        totalPercent = 100;

    if (filePercent != m_nLastFilePercent)
        PostEventToParent(EVT_UPDATE_FILEPROGRESS, static_cast<unsigned int>(filePercent),
                          reinterpret_cast<uintptr_t>(m_strStatus.wc_str()));
    if (totalPercent != m_nLastTotalPercent)
        PostEventToParent(EVT_UPDATE_TOTALROGRESS, static_cast<unsigned int>(totalPercent), 0);
    m_nLastFilePercent = filePercent;
    m_nLastTotalPercent = static_cast<int>(totalPercent);
}

// ---------------------------------------------------------------------------
// The commit

bool CInstall::RecordsVersion() const
{
    const wxString folder = m_pDirectory->GetUpdateDirectory();
    return m_nError == 0 && !folder.empty() && wxFileExists(folder + FILENAME_SETTINGS);
}

bool CInstall::Abandon(int file)
{
    m_pTree->Discard();
    m_pJournal->Finish();
    StartStage();
    NoteFailure(file);
    return false;
}

bool CInstall::Commit()
{
    using SOp = CInstallJournal::SOp;
    if (m_nError != 0)
    {
        // An action failed while the install was prepared: nothing live has
        // changed yet, and nothing does. The old application stays whole
        // (never new libraries beside an old executable), its version
        // stays recorded, and the update is offered again.
        m_pTree->Discard();
        m_pJournal->Finish();
        StartStage();
        CLog::Get()->Log(LOG_NOTHING_INSTALLED);
        return false;
    }
    std::vector<SOp> plan = m_pTree->Plan();
    const SOp version{
        CInstallJournal::KIND_VERSION, NativePath(m_pUpdateInfo->GetNewVersion()), {}, 0, -1};
    if (plan.empty())
    {
        m_pJournal->Finish(); // the records of drafts that failed
        // The version alone is one atomic write and needs no journal.
        if (!RecordsVersion())
            return true;
        return (IsConfined(m_pSettings->GetWorkingCopyPath()) &&
                m_pSettings->RecordAppVersion(wxString::FromUTF8(version.path))) ||
               Abandon(-1);
    }
    const int firstFile = plan.front().file;
    if (RecordsVersion())
    {
        plan.push_back(version);
        m_pTree->KeepReplacedFile(
            NativePath(m_pDirectory->GetUpdateDirectory() + FILENAME_SETTINGS));
    }

    // Everything the plan publishes is on the disk before the plan is.
    Step(PHASE_SYNC, 0);
    CSyncBatch prepared;
    m_bHealthPending =
        m_bHealthCheck &&
        ArmHealthCheck(plan, *m_pDirectory,
                       RecordsVersion() ? NativePath(m_pSettings->GetAppVersion()) : std::string(),
                       m_confinement, prepared);
    if (!m_bHealthPending)
        m_pTree->KeepReplacedFiles();
    m_pTree->AddToSync(prepared);
    auto abandon = [this, firstFile]
    {
        if (m_bHealthPending)
            CHealthCheck::Discard(*m_pDirectory);
        m_bHealthPending = false;
        return Abandon(firstFile);
    };
    if (!prepared.Flush())
        return abandon();
    Step(PHASE_SYNC, 1);
    if (!m_pJournal->WriteCommit(plan))
        return abandon();

    // The commit window: from here the next start finishes what this does.
    const auto start = std::chrono::steady_clock::now();
    CSyncBatch published;
    const CInstallJournal::SReplay replay = CInstallJournal::Replay(
        plan, m_confinement, published, [this](int step) { Step(PHASE_COMMIT, step); },
        [this](const SOp& op, const wxString& outside)
        {
            if (!outside.empty())
                CLog::Get()->Log(CInstallJournal::LOG_NOT_CONFINED + outside);
            NoteFailure(op.file);
        });
    bool applied = replay.complete;
    if (const std::string* recorded = replay.VersionToRecord())
    {
        wxString outside;
        if (!RecordInstalledVersion(*m_pSettings, *recorded, m_confinement, published, outside))
        {
            if (!outside.empty())
                CLog::Get()->Log(CInstallJournal::LOG_NOT_CONFINED + outside);
            NoteFailure(version.file);
            applied = false;
        }
    }
    m_commitWindow = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);

    published.Flush();
    // Durable before the clean-up removes the drafts of failed steps: the
    // recovery must never take those steps for done (the same rule as here).
    if (!applied)
    {
        m_pJournal->MarkFailed();
        // A failed install is not undone by its check (as without one).
        if (m_bHealthPending)
            CHealthCheck::Discard(*m_pDirectory);
        m_bHealthPending = false;
    }
    Step(PHASE_CLEANUP, 0);
    m_pJournal->Finish([this] { Step(PHASE_CLEANUP, 1); });
    Step(PHASE_CLEANUP, 2);
    StartStage();
    return applied;
}

} // namespace tarnfold
