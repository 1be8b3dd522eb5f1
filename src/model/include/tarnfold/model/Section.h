// CSection: one optional section of the update manifest. Built by the
// manifest reader on the version-check worker, read-only afterwards except
// for the user-selection flag.
#pragma once

#include <wx/string.h>

class CSection
{
public:
    CSection(wxString name, wxString title, wxString version, wxString description, bool check,
             bool enable)
        : m_strName(name), m_strTitle(title), m_strVersion(version), m_strDescription(description),
          m_bCheck(check), m_bEnable(enable), m_bSelectedByUser(check)
    {
    }
    virtual ~CSection() = default;

    wxString GetName() const { return m_strName; }
    wxString GetTitle() const { return m_strTitle; }
    wxString GetVersion() const { return m_strVersion; }
    wxString GetDescription() const { return m_strDescription; }
    bool GetCheck() const { return m_bCheck; }
    bool GetEnable() const { return m_bEnable; }
    bool GetSelectedByUser() const { return m_bSelectedByUser; }
    void SetSelectedByUser(bool selected) { m_bSelectedByUser = selected; }

private:
    wxString m_strName;
    wxString m_strTitle;
    wxString m_strVersion;
    wxString m_strDescription;
    bool m_bCheck;
    bool m_bEnable;
    bool m_bSelectedByUser;
};
