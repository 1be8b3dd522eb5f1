// CRolloutEditor: changes the terms of a published manifest: its rollout
// schedule (to pause, slow down or speed up a release) or the versions it
// recalls (to move installs on a bad release to this one). Reads the
// manifest with the updater's own reader, replaces the one element (every
// other byte of meaning stays: the edited manifest must read back with the
// same version, introduction, files and terms but the changed one), and
// writes it through a draft and a rename. Signing it again is the caller's
// (CReleaseSigner): the old signature no longer matches.
//
// For the tool process and its tests; one edit at a time, on one thread.
#pragma once

#include "tarnfold/model/ReleaseSelection.h"

#include <wx/string.h>

#include <functional>
#include <string>
#include <vector>

class wxXmlNode;

namespace tarnfold
{

class CRolloutEditor
{
public:
    // Reads the manifest at path; false with the reason in error.
    bool Load(const wxString& path, wxString& error);
    // The schedule it carries (empty: every install at once).
    const std::vector<CRolloutStep>& GetSchedule() const { return m_vSchedule; }
    // Replaces the schedule with steps (not empty) and writes the manifest
    // back to the path it was loaded from. False, with the manifest left as
    // it was, when the result would not read back as meant.
    bool Replace(const std::vector<CRolloutStep>& steps, wxString& error);
    // The manifest's version and the versions it recalls.
    const wxString& GetVersion() const { return m_strVersion; }
    const std::vector<std::string>& GetRecalled() const { return m_vRecalled; }
    // Adds versions to those the manifest recalls (kept once each, in
    // order) and writes it back. False, with the manifest left as it was,
    // for a version that is not plain or is the manifest's own.
    bool AddRecalled(const std::vector<std::string>& versions, wxString& error);

private:
    // Replaces every general element's element of that name by what render
    // adds to the last general; meant: the terms it must read back with.
    bool Rewrite(const wxString& element, const std::function<void(wxXmlNode*)>& render,
                 const std::function<void(CReleaseTerms&)>& meant, wxString& error);

    wxString m_strPath;
    wxString m_strVersion;
    std::vector<std::string> m_vRecalled;
    std::vector<CRolloutStep> m_vSchedule;
};

} // namespace tarnfold
