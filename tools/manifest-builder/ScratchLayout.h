// CScratchLayout: a private, throw-away folder tree with a directory layout,
// a log and a manifest reader of its own, so that reading a manifest with the
// updater's own reader (which replaces directory constants and checks every
// path against the folders they stand for) depends on nothing of the
// publisher's real application or update folders, nor on any object of an
// updater run.
//
// For tools and their tests; removes the whole tree on destruction. Used on
// one thread.
#pragma once

#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/UpdateInfo.h"

#include <wx/string.h>

namespace tarnfold
{

class CScratchLayout
{
public:
    CScratchLayout();
    ~CScratchLayout();
    CScratchLayout(const CScratchLayout&) = delete;
    CScratchLayout& operator=(const CScratchLayout&) = delete;

    // False when the tree could not be made; nothing else may then be used.
    bool IsReady() const { return m_bReady; }
    // The root of the tree (ends with '/').
    wxString GetRoot() const { return m_strRoot; }
    // The folder a directory constant stands for in this layout, or empty
    // for a text that is not one of the replaced directory constants.
    wxString FolderOf(const wxString& constant) const { return m_directory.GetFolderOf(constant); }

    // Reads the manifest at path into GetInfo() with the updater's reader.
    // When the reader rejects it, why holds the reader's log lines ("; "
    // apart).
    bool ReadManifest(const wxString& path, wxString& why);
    // The manifest read last (bound to this layout).
    const CUpdateInfo& GetInfo() const { return m_info; }

private:
    wxString m_strRoot;
    bool m_bReady = false;
    CUpdateDirectory m_directory;
    CLog m_log;
    CEventInfo m_events;
    CUpdateInfo m_info;
};

} // namespace tarnfold
