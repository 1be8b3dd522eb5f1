// COfferReport: `tarnfold-manifest offers`, who is offered what before a
// release is published. Reads the manifests of the channels (each with
// the updater's own reader, as published at its channel's address), then
// answers for one install (the release offered and why, and each
// manifest's verdict) or for a simulated population over the days of the
// rollout schedules (a table of shares, and optionally an SVG chart).
//
// For the tool process and its tests; one report at a time, on one thread.
#pragma once

#include "tarnfold/model/ReleaseSelection.h"

#include <wx/string.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarnfold
{

class COfferReport
{
public:
    // Reads a manifest as a candidate, fetched at its own channel's address;
    // false with the reason in error.
    bool AddManifest(const wxString& path, wxString& error);
    const std::vector<CReleaseCandidate>& GetCandidates() const { return m_vCandidates; }

    // The release offered to the install of input (its candidates are
    // those added) and why, each manifest's verdict below; to out.
    void ReportOne(CSelectionInput input, FILE* out) const;
    // The shares of a population of installs at each time of the schedules
    // (or at input's m_nNow when there is no schedule), as a table to out;
    // with plotPath, also an SVG chart there. False when the chart cannot
    // be written.
    bool ReportPopulation(CSelectionInput input, int installs, uint64_t seed,
                          const wxString& plotPath, FILE* out, wxString& error) const;

    // A candidate's label: "2.1.0.0 (beta)".
    static std::string Label(const CReleaseCandidate& candidate);

private:
    std::vector<CReleaseCandidate> m_vCandidates;
};

} // namespace tarnfold
