// CFileData: one file entry of the manifest with its actions in manifest
// order. Owns its actions. Built once by the manifest reader (entry first,
// then its actions), read-only afterwards.
#pragma once

#include "tarnfold/model/Actions.h"

#include <wx/string.h>

#include <memory>
#include <vector>

class CFileData
{
public:
    static constexpr int MAX_ACTIONS = 1024;
    // GetSize when the manifest gives no size.
    static constexpr long long NO_SIZE = -1;

    // sha256: 64 lower-case hex digits or empty; size: bytes or NO_SIZE.
    CFileData(wxString name, wxString fullPath, wxString version, wxString hash, wxString checkType,
              wxString section, wxString sha256 = wxString(), long long size = NO_SIZE)
        : m_strName(name), m_strFullPath(fullPath), m_strVersion(version), m_strHash(hash),
          m_strCheckType(checkType), m_strSection(section), m_strSha256(sha256), m_nSize(size)
    {
    }
    virtual ~CFileData() = default;

    wxString GetName() const { return m_strName; }
    wxString GetFullPath() const { return m_strFullPath; }
    wxString GetVersion() const { return m_strVersion; }
    wxString GetFileHash() const { return m_strHash; }
    wxString GetCheckType() const { return m_strCheckType; }
    wxString GetSection() const { return m_strSection; }
    // The SHA-256 of the file's contents (lower-case hex), empty when the
    // manifest gives none.
    wxString GetSha256() const { return m_strSha256; }
    // The file's size in bytes, NO_SIZE (-1) when the manifest gives none.
    long long GetSize() const { return m_nSize; }

    // Takes ownership. False (and the action is deleted) once MAX_ACTIONS
    // are held: nothing is stored past the bound.
    bool AddAction(CAction* action)
    {
        std::unique_ptr<CAction> owned(action);
        if (GetActionCount() >= MAX_ACTIONS)
            return false;
        m_actions.push_back(std::move(owned));
        return true;
    }
    int GetActionCount() const { return static_cast<int>(m_actions.size()); }
    CAction* GetAction(int index) const { return m_actions[index].get(); }
    // True when one of its actions is a download.
    bool HasDownloadAction() const
    {
        for (const auto& action : m_actions)
            if (ActionAs<CActionDownload>(action.get()))
                return true;
        return false;
    }

    // Every listed file is updated.
    bool IsUpdateFile() const { return true; }

private:
    wxString m_strName;
    wxString m_strFullPath;
    wxString m_strVersion;
    wxString m_strHash;
    wxString m_strCheckType;
    wxString m_strSection;
    wxString m_strSha256;
    long long m_nSize;
    std::vector<std::unique_ptr<CAction>> m_actions;
};
