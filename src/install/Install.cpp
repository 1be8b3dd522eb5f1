#include "tarnfold/install/Install.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdaterType.h"
#include "tarnfold/core/Utility.h"
#include "tarnfold/install/ActionPoints.h"
#include "tarnfold/install/SourceCheck.h"
#include "tarnfold/core/FileReplace.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace
{
// Above this many bytes copied, percent = copied * 100 / length would not
// fit in 32 bits, so the coarser form below takes over.
constexpr long long FINE_PERCENT_LIMIT = 21474836;

int CopyPercent(long long copied, long long length)
{
    long long percent;
    if (copied <= FINE_PERCENT_LIMIT)
        percent = length > 0 ? copied * 100 / length : 100;
    else
        percent = length >= 1000000 ? (copied / 10000) / (length / 1000000) : 100;
    return static_cast<int>(percent > 100 ? 100 : percent);
}

std::string NativePath(const wxString& path)
{
    return CFileReplacement::NativePath(path);
}
} // namespace

CInstall::CInstall()
    : CThread(wxTHREAD_JOINABLE), m_pUpdateInfo(CUpdateInfo::Get()),
      m_pDirectory(CUpdateDirectory::Get()),
      m_confinement(CPathConfinement::ForUpdate(*m_pDirectory))
{
    for (int f = 0; f < m_pUpdateInfo->GetFileCount(); ++f)
    {
        CFileData* file = m_pUpdateInfo->GetFileData(f);
        if (!file->IsUpdateFile())
            continue;
        for (int a = 0; a < file->GetActionCount(); ++a)
            m_nTotalPoints += CActionPoints::CalculateActionPoints(file->GetAction(a));
    }
}

CInstall::~CInstall() = default;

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
        CUtility* utility = CUtility::Get();
        const wxString app = m_pDirectory->GetAppFullPath();
        if (utility->IsApplicationRunning(app))
            utility->CloseApplication(CSettings::Get()->GetAppName(), app);
    }
    wxThread::Sleep(START_DELAY_MS);
    if (CheckBeforeFirstAction() && m_pUpdateInfo->GetFileCount() > 0)
        InstallFile(0);
    PostEventToParent(EVT_TASK_COMPLETE, TASK_INSTALL, static_cast<unsigned long long>(m_nError));
    return static_cast<ExitCode>(0);
}

bool CInstall::CheckBeforeFirstAction()
{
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

bool CInstall::IsConfined(const wxString& path) const
{
    if (m_confinement.Allows(path))
        return true;
    CLog::Get()->Log("not touched, outside the application and update folders: " + path);
    return false;
}

// Suspension on this platform takes effect only inside TestDestroy. Its
// answer is not acted on: the install always runs to its end (see header).
void CInstall::PausePoint()
{
    if (wxThread::This() == this)
        (void)TestDestroy();
}

// The chain runs as a loop, so its depth does not grow with the number of
// files and actions in the manifest.
bool CInstall::InstallFile(int index)
{
    if (index < 0 || index >= m_pUpdateInfo->GetFileCount())
        return true;
    BeginFile(index);
    while (PerformNextAction())
        PausePoint();
    return true;
}

void CInstall::BeginFile(int index)
{
    CFileData* file = m_pUpdateInfo->GetFileData(index);
    m_nCurrentFile = index;
    m_nActionDonePoints = 0;
    m_nActionPoints = 0;
    for (int a = 0; a < file->GetActionCount(); ++a)
        m_nActionPoints += CActionPoints::CalculateActionPoints(file->GetAction(a));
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

bool CInstall::PerformAction(int index)
{
    CFileData* file = m_pUpdateInfo->GetFileData(m_nCurrentFile);
    CAction* action = file->GetAction(index);
    m_nCurrentAction = index;
    m_nActionDonePoints = 0;

    bool success;
    if (ActionAs<CActionCopy>(action))
        success = PerformActionCopy(file, index);
    else if (ActionAs<CActionDelete>(action))
    {
        m_nActionPoints = CActionPoints::CalculateActionPoints(action);
        m_nActionDonePoints = 0;
        success = ContinueActionDelete();
    }
    else if (ActionAs<CActionChmod>(action))
        success = PerformActionChmod(file, index);
    else
        return true; // download and unknown actions are not the install's

    // One line for the whole run, with the same text whatever kind of
    // action failed; the completion value tells the rest.
    if (!success && m_nError != 1)
    {
        CLog::Get()->Log(wxString("err:") + ACTION_COPY + " " + file->GetName());
        m_nError = 1;
    }
    return success;
}

bool CInstall::PerformActionCopy(CFileData* file, int index)
{
    const auto* copy = ActionAs<CActionCopy>(file->GetAction(index));
    m_nActionPoints = CActionPoints::CalculateActionPoints(file->GetAction(index));
    m_nActionDonePoints = 0;
    if (!IsConfined(copy->GetOldLocation()) || !IsConfined(copy->GetNewLocation()))
        return false;
    return StartFileCopy(copy->GetOldLocation(), copy->GetNewLocation(), !copy->IsOverwrite(),
                         file);
}

bool CInstall::PerformActionChmod(CFileData* file, int index)
{
    const auto* chmod = ActionAs<CActionChmod>(file->GetAction(index));
    m_nActionPoints = CActionPoints::CalculateActionPoints(file->GetAction(index));
    m_nActionDonePoints = 0;
    const wxString location = chmod->GetChmodLocation();
    if (!IsConfined(location))
        return false;
    const std::string path = NativePath(location);
    if (path.empty() && !location.empty())
        return false; // not representable in UTF-8
    return ::chmod(path.c_str(), CHMOD_PERMISSIONS) == 0;
}

bool CInstall::ContinueActionDelete()
{
    CFileData* file = m_pUpdateInfo->GetFileData(m_nCurrentFile);
    const auto* remove = ActionAs<CActionDelete>(file->GetAction(m_nCurrentAction));
    if (!IsConfined(remove->GetDeleteLocation()))
        return false;
    return std::remove(NativePath(remove->GetDeleteLocation()).c_str()) == 0;
}

wxString CInstall::GetDraftPath(wxString target)
{
    return CFileReplacement::DraftPathFor(target);
}

bool CInstall::StartFileCopy(wxString source, wxString target, bool keepExisting,
                             const CFileData* entry)
{
    wxLogNull quiet; // failures are reported by the result, never by a wx message box
    CFileReplacement replacement(target);
    const wxString folder = replacement.GetFolder();
    const bool folderExists = wxDirExists(folder);
    // A draft left by an install of this target that was killed part-way.
    if (folderExists)
        ::unlink(NativePath(replacement.GetDraft()).c_str());
    if (replacement.TargetExists() && keepExisting)
        return true;
    if (!folderExists)
    {
        if (keepExisting)
            return true;
        CPathRules::MakeFolders(folder, FOLDER_PERMISSIONS); // outcome shows at the open
    }

    const int sourceFd = ::open(NativePath(source).c_str(), O_RDONLY | O_CLOEXEC);
    if (sourceFd < 0)
        return false;
    wxFile sourceFile(sourceFd);
    if (!replacement.Create())
        return false;

    m_nCopyPointsReached = 0;
    m_nCopyPoints = CActionPoints::CalculateActionPointsForLength(sourceFile.Length());
    if (!Copy(&sourceFile, &replacement))
        return false;
    wxString why;
    if (entry && !CSourceCheck::Matches(*entry, replacement.GetDraft(), why))
    {
        CLog::Get()->Log("not installed, changed since it was checked: " + source);
        return false; // the replacement removes the draft
    }
    return replacement.Commit();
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
