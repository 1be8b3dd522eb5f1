#include "ScratchLayout.h"

#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <cstdlib>
#include <string>

namespace tarnfold
{

CScratchLayout::CScratchLayout() : m_info(m_directory, m_log, m_events)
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
    m_bReady = m_directory.Init(program, home) && m_directory.CreateUpdateDirectory();
}

CScratchLayout::~CScratchLayout()
{
    if (!m_strRoot.empty())
        wxFileName::Rmdir(m_strRoot, wxPATH_RMDIR_RECURSIVE);
}

bool CScratchLayout::ReadManifest(const wxString& path, wxString& why)
{
    // The reader says why it rejects a manifest only in the log.
    const wxString logPath = m_strRoot + "read.txt";
    m_info.Clear();
    m_log.CreateLog(logPath);
    const bool read = m_info.ReadFile(path, false);
    m_log.CloseLog();
    if (!read)
    {
        wxFFile(logPath).ReadAll(&why, wxConvUTF8);
        why.Trim(false);
        why.Replace("\r\n", "; ");
    }
    return read;
}

} // namespace tarnfold
