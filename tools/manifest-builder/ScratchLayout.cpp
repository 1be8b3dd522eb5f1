#include "ScratchLayout.h"

#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdaterType.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <cstdlib>
#include <string>

CScratchLayout::CScratchLayout()
{
    std::string pattern = wxFileName::GetTempDir().ToStdString() + "/tarnfold-manifest-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return;
    m_strRoot = wxString::FromUTF8(pattern.c_str()) + "/";

    // A bundle and a home folder of their own, shaped like a real install
    // so that every directory constant has a distinct folder.
    const wxString home = m_strRoot + "home";
    const wxString program = m_strRoot + "bundle/Tarnfold.app/Contents/MacOS/updater";
    if (!wxFileName::Mkdir(home + "/Library/Application Support/Tarnfold2", 0700,
                           wxPATH_MKDIR_FULL) ||
        !wxFileName::Mkdir(wxPathOnly(program), 0700, wxPATH_MKDIR_FULL))
        return;
    CUpdateDirectory* directory = CUpdateDirectory::Get();
    m_bReady = directory->Init(program, home) && directory->CreateUpdateDirectory();
}

CScratchLayout::~CScratchLayout()
{
    if (!m_strRoot.empty())
        wxFileName::Rmdir(m_strRoot, wxPATH_RMDIR_RECURSIVE);
}

wxString CScratchLayout::FolderOf(const wxString& constant)
{
    const CUpdateDirectory* directory = CUpdateDirectory::Get();
    if (constant == DIRECTORY_APP)
        return directory->GetAppDirectory();
    if (constant == DIRECTORY_UPDATER)
        return directory->GetUpdateDirectory();
    if (constant == DIRECTORY_UPDATERTEMP)
        return directory->GetUpdaterTempDirectory();
    if (constant == DIRECTORY_UPDATERRES)
        return directory->GetUpdaterResDirectory();
    if (constant == DIRECTORY_TARNFOLD_APP)
        return directory->GetBundleParentDirectory();
    return wxString();
}

bool CScratchLayout::ReadManifest(CUpdateInfo& info, const wxString& path, wxString& why) const
{
    // The reader says why it rejects a manifest only in the log.
    const wxString logPath = m_strRoot + "read.txt";
    CLog::Get()->CreateLog(logPath);
    const bool read = info.ReadFile(path, false);
    CLog::Get()->CloseLog();
    if (!read)
    {
        wxFFile(logPath).ReadAll(&why, wxConvUTF8);
        why.Trim(false);
        why.Replace("\r\n", "; ");
    }
    return read;
}
