// CScratchLayout: points the process-wide CUpdateDirectory at a private,
// throw-away folder tree, so that reading a manifest with the updater's own
// reader (which replaces directory constants and creates the folders of
// download destinations as it reads) touches nothing of the publisher's
// real application or update folders.
//
// For tools only: it re-initialises the process-wide directory layout and
// removes the whole tree on destruction. One instance at a time, on one
// thread.
#pragma once

#include <wx/string.h>

class CUpdateInfo;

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
    // Reads the manifest at path into info with the updater's reader, with
    // the process-wide log open in this tree for the time of the read. When
    // the reader rejects it, why holds the reader's log lines ("; " apart).
    bool ReadManifest(CUpdateInfo& info, const wxString& path, wxString& why) const;
    // The folder a directory constant stands for in this layout, or empty
    // for a text that is not one of the replaced directory constants.
    static wxString FolderOf(const wxString& constant);

private:
    wxString m_strRoot;
    bool m_bReady = false;
};
