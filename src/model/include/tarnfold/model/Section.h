// CSection: one optional section of the update manifest. Built by the
// manifest reader on the version-check worker, read-only afterwards except
// for the user-selection flag. Texts are held as UTF-8.
#pragma once

#include "tarnfold/model/Actions.h"

#include <wx/string.h>

#include <string>

namespace tarnfold
{

class CSection
{
public:
    CSection(wxString name, wxString title, wxString version, wxString description, bool check,
             bool enable)
        : m_strName(ToStoredText(name)), m_strTitle(ToStoredText(title)),
          m_strVersion(ToStoredText(version)), m_strDescription(ToStoredText(description)),
          m_bCheck(check), m_bEnable(enable), m_bSelectedByUser(check)
    {
    }
    virtual ~CSection() = default;

    wxString GetName() const { return FromStoredText(m_strName); }
    wxString GetTitle() const { return FromStoredText(m_strTitle); }
    wxString GetVersion() const { return FromStoredText(m_strVersion); }
    wxString GetDescription() const { return FromStoredText(m_strDescription); }
    bool GetCheck() const { return m_bCheck; }
    bool GetEnable() const { return m_bEnable; }
    bool GetSelectedByUser() const { return m_bSelectedByUser; }
    void SetSelectedByUser(bool selected) { m_bSelectedByUser = selected; }
    // The bytes of text the section holds.
    size_t GetTextBytes() const
    {
        return m_strName.size() + m_strTitle.size() + m_strVersion.size() + m_strDescription.size();
    }

private:
    std::string m_strName;
    std::string m_strTitle;
    std::string m_strVersion;
    std::string m_strDescription;
    bool m_bCheck;
    bool m_bEnable;
    bool m_bSelectedByUser;
};

} // namespace tarnfold
