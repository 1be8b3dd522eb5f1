#include "tarnfold/core/UpdateDirectory.h"

#include "tarnfold/core/DirectoryConstants.h"

#include <wx/app.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#ifdef __APPLE__
#include <cstdint>
#include <mach-o/dyld.h>
#endif

namespace tarnfold
{

wxString CUpdateDirectory::GetRunningExecutablePath()
{
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0)
        return wxString();
    path.resize(std::char_traits<char>::length(path.c_str()));
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? wxString::FromUTF8(real.get()) : wxString();
#else
    // The kernel's link to the running image: absolute, links resolved,
    // whatever the process was started as.
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size())
        return wxString();
    path.resize(static_cast<size_t>(length));
    return wxString::FromUTF8(path.c_str());
#endif
}

bool CUpdateDirectory::Init()
{
    // argv[0] is only what the starter wrote: a bare name started through
    // PATH has no folder at all. It stays the fall-back where the system
    // cannot say which file runs.
    wxString program = GetRunningExecutablePath();
    if (program.empty())
        if (wxAppConsole* app = wxAppConsole::GetInstance())
            if (app->argc > 0)
                program = app->argv[0];
    return Init(program, wxGetHomeDir());
}

bool CUpdateDirectory::Init(const wxString& programPath, const wxString& homeDir)
{
    const wxString sep = wxString(wxFileName::GetPathSeparators()[0]);

    m_strProgramPath = programPath;
    m_strUpdaterExecutableDirectory = wxPathOnly(programPath) + sep;
    m_strBundleParentDirectory = m_strUpdaterExecutableDirectory;
    m_strUpdateDirectory =
        homeDir + "/" + "Library/Application Support" + "/" + "Tarnfold2" + "/" + "update" + "/";

    wxString bundle = m_strUpdaterExecutableDirectory;
    const size_t p = m_strUpdaterExecutableDirectory.rfind(".app/");
    if (p != wxString::npos)
    {
        bundle = m_strUpdaterExecutableDirectory.Left(p + 5);
        const size_t q = m_strUpdaterExecutableDirectory.rfind('/', p);
        if (q != wxString::npos)
            m_strBundleParentDirectory = m_strUpdaterExecutableDirectory.Left(q + 1);
    }
    m_strUpdaterResDirectory = bundle + "Contents/Resources/" + "update" + sep + "res" + sep;
    return true;
}

namespace
{
// The update directory and its temp folder hold the user's own data (the
// log, downloaded files before they are installed, the stored update):
// owner only, whatever the umask, and tightened when found wider. A
// folder of another owner is left alone; using it is the start-up's
// business.
bool MakePrivateFolder(const wxString& folder)
{
    const wxScopedCharBuffer native = folder.utf8_str();
    struct stat info;
    if (::stat(native.data(), &info) != 0)
    {
        if (errno != ENOENT || ::mkdir(native.data(), CUpdateDirectory::PRIVATE_FOLDER_MODE) != 0)
            return false;
        return ::chmod(native.data(), CUpdateDirectory::PRIVATE_FOLDER_MODE) == 0;
    }
    if (!S_ISDIR(info.st_mode))
        return false;
    if ((info.st_mode & 07777) != CUpdateDirectory::PRIVATE_FOLDER_MODE &&
        info.st_uid == ::geteuid())
        (void)::chmod(native.data(), CUpdateDirectory::PRIVATE_FOLDER_MODE);
    return true;
}
} // namespace

bool CUpdateDirectory::CreateUpdateDirectory()
{
    const wxString sep = wxString(wxFileName::GetPathSeparators()[0]);
    if (!MakePrivateFolder(m_strUpdateDirectory))
        return false;
    m_strUpdaterTempDirectory = m_strUpdateDirectory + "temp" + sep;
    m_strAppDirectory = m_strUpdaterExecutableDirectory;
    return MakePrivateFolder(m_strUpdaterTempDirectory);
}

wxString CUpdateDirectory::GetAppFullPath() const
{
    return m_strAppDirectory + "Tarnfold";
}

wxString CUpdateDirectory::GetFolderOf(const wxString& constant) const
{
    const wxString* const folders[] = {&m_strAppDirectory, &m_strUpdateDirectory,
                                       &m_strUpdaterTempDirectory, &m_strUpdaterResDirectory,
                                       &m_strBundleParentDirectory};
    static_assert(sizeof(folders) / sizeof(folders[0]) ==
                  sizeof(DIRECTORY_CONSTANTS) / sizeof(DIRECTORY_CONSTANTS[0]));
    for (size_t n = 0; n < sizeof(folders) / sizeof(folders[0]); ++n)
        if (constant == DIRECTORY_CONSTANTS[n])
            return *folders[n];
    return wxString();
}

wxString CUpdateDirectory::ReplaceDirectoryConstants(wxString text) const
{
    // Wide literals and a look before each replacement: this runs for
    // every path of a manifest of possibly a hundred thousand files.
    for (const wchar_t* constant : DIRECTORY_CONSTANTS)
        if (text.find(constant) != wxString::npos)
            text.Replace(constant, GetFolderOf(constant));

    // Paths written with doubled backslashes collapse, but a pair at the very
    // start (a UNC-style prefix) ends the loop and stays as written.
    for (;;)
    {
        const size_t pair = text.find(L"\\\\");
        if (pair == wxString::npos || pair <= 1)
            break;
        text.erase(pair, 1);
    }
    return text;
}

wxString CUpdateDirectory::ExtractFileName(wxString path)
{
    const size_t last = path.find_last_of(L"/\\");
    return last == wxString::npos ? path : path.Mid(last + 1);
}

} // namespace tarnfold
