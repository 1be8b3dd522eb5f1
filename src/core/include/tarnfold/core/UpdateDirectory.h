// CUpdateDirectory: every folder the updater works with, computed once at
// start-up from the program path and the user's home folder.
//
// The updater's layout belongs to the run context: the main thread calls
// Init and then CreateUpdateDirectory before any worker exists, after which
// the object is only read, from any thread. Tools and tests build layouts
// of their own. Every folder ends with '/'.
#pragma once

#include <wx/string.h>

namespace tarnfold
{

class CUpdateDirectory
{
public:
    CUpdateDirectory() = default;
    CUpdateDirectory(const CUpdateDirectory&) = delete;
    CUpdateDirectory& operator=(const CUpdateDirectory&) = delete;

    // Computes the executable, bundle-parent, update and resource folders
    // from the running executable's real path (GetRunningExecutablePath;
    // argv[0] only when the system cannot tell) and the home folder.
    bool Init();
    // The same from an explicit program path and home folder (tests, tools).
    bool Init(const wxString& programPath, const wxString& homeDir);

    // Permissions of the update directory and its temp folder (per-user data).
    static constexpr int PRIVATE_FOLDER_MODE = 0700;

    // Creates the update directory (one level: its parent "Tarnfold2" must
    // exist) and its temp folder, each with PRIVATE_FOLDER_MODE whatever the
    // umask, and narrows either to that mode when it exists with another
    // (when this user owns it). False when either cannot be created.
    bool CreateUpdateDirectory();

    // The program path Init worked from.
    wxString GetProgramPath() const { return m_strProgramPath; }
    wxString GetUpdateDirectory() const { return m_strUpdateDirectory; }
    wxString GetUpdaterTempDirectory() const { return m_strUpdaterTempDirectory; }
    wxString GetUpdaterExecutableDirectory() const { return m_strUpdaterExecutableDirectory; }
    wxString GetBundleParentDirectory() const { return m_strBundleParentDirectory; }
    wxString GetUpdaterResDirectory() const { return m_strUpdaterResDirectory; }
    wxString GetAppDirectory() const { return m_strAppDirectory; }
    // The client application's executable: the application folder + "Tarnfold".
    wxString GetAppFullPath() const;

    // The folder a replaced directory constant (DIRECTORY_CONSTANTS) stands
    // for; empty for any other text.
    wxString GetFolderOf(const wxString& constant) const;

    // Replaces %app%, %updater%, %updatertemp%, %updaterres%, %tarnfold_app%
    // (in that order), then collapses doubled backslashes from index 2 on.
    wxString ReplaceDirectoryConstants(wxString text) const;

    // The text after the last '/' or '\\'.
    static wxString ExtractFileName(wxString path);

    // The absolute path of the running executable with every symbolic link
    // resolved (/proc/self/exe; on macOS _NSGetExecutablePath and
    // realpath); empty when the system cannot tell.
    static wxString GetRunningExecutablePath();

private:
    wxString m_strProgramPath;
    wxString m_strBundleParentDirectory;
    wxString m_strUpdateDirectory;
    wxString m_strUpdaterExecutableDirectory;
    wxString m_strAppDirectory;
    wxString m_strUpdaterTempDirectory;
    wxString m_strUpdaterResDirectory;
};

} // namespace tarnfold
