#include "tarnfold/install/Install.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdaterType.h"
#include "tarnfold/install/ActionPoints.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Utility.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/file.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Above this many bytes copied, percent = copied * 100 / length would not
// fit in 32 bits, so the coarser form below takes over.
constexpr long long FINE_PERCENT_LIMIT = 21474836;
// Longest target name (in UTF-8 bytes) used as it is in its draft's name.
constexpr size_t MAX_PLAIN_DRAFT_NAME = 200;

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
    const wxScopedCharBuffer utf8 = path.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

// The folder part of a target path: "." for a bare name, "/" for a file at
// the root.
wxString TargetFolder(const wxString& target)
{
    const size_t slash = target.rfind('/');
    if (slash == wxString::npos)
        return ".";
    return slash == 0 ? wxString("/") : CUtility::ExtractFilePath(target, "/");
}

// A copy to a symbolic link replaces the file the link names, as writing
// through the link would; the link itself stays.
wxString ResolveTarget(const wxString& target)
{
    struct stat info;
    if (::lstat(NativePath(target).c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return target;
    char* resolved = ::realpath(NativePath(target).c_str(), nullptr);
    if (resolved == nullptr)
        return target;
    const wxString path = wxString::FromUTF8(resolved);
    std::free(resolved);
    return path;
}

void SyncFolder(const wxString& folder)
{
    const int fd = ::open(NativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd); // makes the rename itself survive a power cut; best effort
        ::close(fd);
    }
}

// Copies the next block from one file position to the other: bytes copied,
// 0 at the end of the source, -1 on a read or write error. On Linux the
// kernel copies the bytes (copy_file_range, as cp does), which is several
// times faster than reading and writing here; where it cannot (another file
// system, an old kernel) the block is read and written.
ssize_t CopyBlock(int from, int to, char* buffer, size_t size, bool moreExpected, bool& kernelCopy)
{
#ifdef __linux__
    if (kernelCopy)
    {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, size, 0);
        // 0 while bytes are expected: some file systems report an end too early.
        if (copied > 0 || (copied == 0 && !moreExpected))
            return copied;
        if (copied < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL &&
            errno != EOPNOTSUPP && errno != EPERM)
            return -1;
        kernelCopy = false;
    }
#else
    (void)moreExpected;
    kernelCopy = false;
#endif
    ssize_t got;
    do
        got = ::read(from, buffer, size);
    while (got < 0 && errno == EINTR);
    for (ssize_t written = 0; got > 0 && written < got;)
    {
        const ssize_t n = ::write(to, buffer + written, got - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        written += n;
    }
    return got;
}

// The draft a copy writes before it replaces the target. Removed on
// destruction unless Commit renamed it over the target.
class CDraftFile
{
public:
    CDraftFile(const wxString& draft, const wxString& target)
        : m_strDraft(draft), m_strTarget(target)
    {
    }
    ~CDraftFile()
    {
        if (m_bCreated && !m_bCommitted)
        {
            m_file.Close();
            ::unlink(NativePath(m_strDraft).c_str());
        }
    }
    CDraftFile(const CDraftFile&) = delete;
    CDraftFile& operator=(const CDraftFile&) = delete;

    // Creates the draft. With existing (the target's status) it takes the
    // target's owner and permission bits, so that an executable stays one.
    bool Create(const struct stat* existing)
    {
        // O_EXCL | O_NOFOLLOW: never write through a file or link that
        // someone else put at the draft's name.
        const int fd = ::open(NativePath(m_strDraft).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        m_bCreated = true;
        m_file.Attach(fd);
        if (existing != nullptr)
        {
            if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())
                (void)::fchown(fd, existing->st_uid, existing->st_gid); // best effort
            if (::fchmod(fd, existing->st_mode & 07777) != 0)
                return false;
        }
        return true;
    }
    wxFile* File() { return &m_file; }
    bool Commit()
    {
        if (::rename(NativePath(m_strDraft).c_str(), NativePath(m_strTarget).c_str()) != 0)
            return false;
        m_bCommitted = true;
        SyncFolder(TargetFolder(m_strTarget));
        return true;
    }

private:
    wxString m_strDraft;
    wxString m_strTarget;
    wxFile m_file;
    bool m_bCreated = false;
    bool m_bCommitted = false;
};
} // namespace

CInstall::CInstall()
    : CThread(wxTHREAD_JOINABLE), m_pUpdateInfo(CUpdateInfo::Get()),
      m_pDirectory(CUpdateDirectory::Get())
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
    if (m_pUpdateInfo->GetFileCount() > 0)
        InstallFile(0);
    PostEventToParent(EVT_TASK_COMPLETE, TASK_INSTALL, static_cast<unsigned long long>(m_nError));
    return static_cast<ExitCode>(0);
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

    const wxString type = action->GetType();
    bool success;
    if (type == ACTION_COPY)
        success = PerformActionCopy(file, index);
    else if (type == ACTION_DELETE)
    {
        m_nActionPoints = CActionPoints::CalculateActionPoints(action);
        m_nActionDonePoints = 0;
        success = ContinueActionDelete();
    }
    else if (type == ACTION_CHMOD)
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
    auto* copy = static_cast<CActionCopy*>(file->GetAction(index));
    m_nActionPoints = CActionPoints::CalculateActionPoints(copy);
    m_nActionDonePoints = 0;
    return StartFileCopy(copy->GetOldLocation(), copy->GetNewLocation(), !copy->IsOverwrite());
}

bool CInstall::PerformActionChmod(CFileData* file, int index)
{
    auto* chmod = static_cast<CActionChmod*>(file->GetAction(index));
    m_nActionPoints = CActionPoints::CalculateActionPoints(chmod);
    m_nActionDonePoints = 0;
    const wxString location = chmod->GetChmodLocation();
    const std::string path = NativePath(location);
    if (path.empty() && !location.empty())
        return false; // not representable in UTF-8
    return ::chmod(path.c_str(), CHMOD_PERMISSIONS) == 0;
}

bool CInstall::ContinueActionDelete()
{
    CFileData* file = m_pUpdateInfo->GetFileData(m_nCurrentFile);
    auto* remove = static_cast<CActionDelete*>(file->GetAction(m_nCurrentAction));
    return std::remove(NativePath(remove->GetDeleteLocation()).c_str()) == 0;
}

wxString CInstall::GetDraftPath(wxString target)
{
    const size_t slash = target.rfind('/');
    const wxString folder = slash == wxString::npos ? wxString() : target.Left(slash + 1);
    wxString name = CUpdateDirectory::ExtractFileName(target);
    // Keeps the draft's name within the file system's 255 bytes, still one
    // name per target: a long name is cut and its digest appended.
    if (NativePath(name).size() > MAX_PLAIN_DRAFT_NAME)
    {
        const std::string full = NativePath(name);
        MD5_CTX ctx;
        MD5Init(&ctx, 0);
        MD5Update(&ctx, reinterpret_cast<const unsigned char*>(full.data()),
                  static_cast<unsigned int>(full.size()));
        MD5Final(&ctx);
        name = name.Left(64) + "~";
        for (unsigned char byte : ctx.digest)
            name += wxString::Format("%02x", byte);
    }
    return folder + "." + name + ".tarnfold-draft";
}

bool CInstall::StartFileCopy(wxString source, wxString target, bool keepExisting)
{
    wxLogNull quiet; // failures are reported by the result, never by a wx message box
    const wxString targetPath = ResolveTarget(target);
    const wxString folder = TargetFolder(targetPath);
    const wxString draftPath = GetDraftPath(targetPath);

    struct stat existing;
    const bool targetExists =
        ::stat(NativePath(targetPath).c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode);
    const bool folderExists = wxDirExists(folder);
    // A draft left by an install of this target that was killed part-way.
    if (folderExists)
        ::unlink(NativePath(draftPath).c_str());
    if (targetExists && keepExisting)
        return true;
    if (!folderExists)
    {
        if (keepExisting)
            return true;
        wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL); // outcome shows at the open
    }

    const int sourceFd = ::open(NativePath(source).c_str(), O_RDONLY | O_CLOEXEC);
    if (sourceFd < 0)
        return false;
    wxFile sourceFile(sourceFd);

    // Replacing a target that could not be opened for writing would go
    // around its protection.
    if (targetExists &&
        ::faccessat(AT_FDCWD, NativePath(targetPath).c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    CDraftFile draft(draftPath, targetPath);
    if (!draft.Create(targetExists ? &existing : nullptr))
        return false;

    m_nCopyPointsReached = 0;
    m_nCopyPoints = CActionPoints::CalculateActionPointsForLength(sourceFile.Length());
    return Copy(&sourceFile, draft.File(), keepExisting) && draft.Commit();
}

bool CInstall::Copy(wxFile* source, wxFile* target, bool)
{
    if (source == nullptr || target == nullptr || !source->IsOpened() || !target->IsOpened())
        return false;
    const long long length = source->Length();
    if (length < 0 || source->Seek(0) == wxInvalidOffset || target->SeekEnd(0) == wxInvalidOffset)
        return false;
    if (!m_pCopyBuffer)
        m_pCopyBuffer.reset(new char[COPY_BLOCK_SIZE]);

    bool kernelCopy = true;
    long long copied = 0;
    for (;;)
    {
        const ssize_t read = CopyBlock(source->fd(), target->fd(), m_pCopyBuffer.get(),
                                       COPY_BLOCK_SIZE, copied < length, kernelCopy);
        if (read < 0)
            return false;
        if (read == 0)
            break;
        copied += read;

        const int points = CopyPercent(copied, length) * m_nCopyPoints / 100;
        if (points != m_nCopyPointsReached)
        {
            m_nDonePoints += points - m_nActionDonePoints;
            m_nCopyPointsReached = points;
            m_nActionDonePoints = points;
            SendInstallStatus();
        }
        PausePoint();
    }
    // A source that shrank while it was read would install a cut-off file.
    if (copied < length)
        return false;
        // wxFile::Flush syncs the data to the disk before the rename; on macOS
        // only F_FULLFSYNC also empties the drive's own cache.
#ifdef F_FULLFSYNC
    (void)::fcntl(target->fd(), F_FULLFSYNC);
#endif
    return target->Flush() && target->Close() && source->Close();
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
