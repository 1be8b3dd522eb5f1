// CRolloutEditor: changes the rollout schedule of a published manifest, to
// pause, slow down or speed up a release. Reads the manifest with the
// updater's own reader, replaces its rollout element (every other byte of
// meaning stays: the edited manifest must read back with the same version,
// introduction, files and terms but the schedule), and writes it through a
// draft and a rename. Signing it again is the caller's (CReleaseSigner):
// the old signature no longer matches.
//
// For the tool process and its tests; one edit at a time, on one thread.
#pragma once

#include "tarnfold/model/ReleaseSelection.h"

#include <wx/string.h>

#include <vector>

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

private:
    wxString m_strPath;
    std::vector<CRolloutStep> m_vSchedule;
};

} // namespace tarnfold
