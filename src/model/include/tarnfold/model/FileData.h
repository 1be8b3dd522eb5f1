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

    CFileData(wxString name, wxString fullPath, wxString version, wxString hash, wxString checkType,
              wxString section)
        : m_strName(name), m_strFullPath(fullPath), m_strVersion(version), m_strHash(hash),
          m_strCheckType(checkType), m_strSection(section)
    {
    }
    virtual ~CFileData() = default;

    wxString GetName() const { return m_strName; }
    wxString GetFullPath() const { return m_strFullPath; }
    wxString GetVersion() const { return m_strVersion; }
    wxString GetFileHash() const { return m_strHash; }
    wxString GetCheckType() const { return m_strCheckType; }
    wxString GetSection() const { return m_strSection; }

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

    // Every listed file is updated.
    bool IsUpdateFile() const { return true; }

private:
    wxString m_strName;
    wxString m_strFullPath;
    wxString m_strVersion;
    wxString m_strHash;
    wxString m_strCheckType;
    wxString m_strSection;
    std::vector<std::unique_ptr<CAction>> m_actions;
};
