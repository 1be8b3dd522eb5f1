/*
 * Reads manifests into release candidates and prints who is offered which of them. AddManifest
 * reads each manifest through a fresh scratch layout with the updater's reader and keeps its
 * version and release terms. ReportOne and ReportPopulation copy the kept candidates into the
 * caller's selection input; ReportOne prints one selection and each candidate's verdict, while
 * ReportPopulation prints simulated shares per scheduled time and can write an SVG chart.
 * Candidates stay in the order they were added, and that order is used for verdict rows, table
 * columns and labels.
 */
#include "OfferReport.h"

#include "ReleaseSigner.h"
#include "ScratchLayout.h"

#include "tarnfold/publish/OfferSimulation.h"

namespace tarnfold
{

bool COfferReport::AddManifest(const wxString& path, wxString& error)
{
    CScratchLayout scratch;
    wxString why;
    // The short-circuit means a layout that is not ready never calls ReadManifest, so the error
    // then ends with an empty reason.
    if (!scratch.IsReady() || !scratch.ReadManifest(path, why))
    {
        error = path + ": the updater's reader rejects the manifest: " + why;
        return false;
    }
    CReleaseCandidate candidate;
    candidate.m_strVersion = scratch.GetInfo().GetNewVersion().utf8_string();
    candidate.m_terms = scratch.GetInfo().GetReleaseTerms();
    // Published where its channel's manifest is looked for.
    candidate.m_strFetchedChannel = candidate.m_terms.m_strChannel;
    // The check comes after the terms are read; a manifest without a version is not kept, and its
    // terms are dropped with it.
    if (candidate.m_strVersion.empty())
    {
        error = path + ": the manifest has no version";
        return false;
    }
    // The position here is the candidate's index in verdicts, in m_nUnsupported and in the table's
    // columns.
    m_vCandidates.push_back(candidate);
    return true;
}

std::string COfferReport::Label(const CReleaseCandidate& candidate)
{
    return candidate.m_strVersion + " (" +
           (candidate.m_strFetchedChannel.empty() ? std::string("default")
                                                  : candidate.m_strFetchedChannel) +
           ")";
}

void COfferReport::ReportOne(CSelectionInput input, FILE* out) const
{
    // Input is a copy, so the caller's candidate list is left as it was.
    input.m_vCandidates = m_vCandidates;
    const CSelection selection = SelectRelease(input);
    // The "default," string is a temporary that lives until the end of the full expression, so its
    // c_str stays valid during the call.
    std::fprintf(out, "install %s on %s, at %s, following %s%s\n", input.m_strInstalled.c_str(),
                 input.m_facts.ToString().c_str(), FormatUtcTime(input.m_nNow).c_str(),
                 input.m_vFollowed.empty()
                     ? "the default channel"
                     : ("default," + JoinChannelList(input.m_vFollowed)).c_str(),
                 input.m_bUserAsked ? " (the user asked)" : "");
    std::fprintf(out, "offered: %s\n", selection.Describe(input).c_str());
    // m_nUnsupported is an index into the candidates, and a negative value means no candidate was
    // reported as unsupported.
    if (selection.m_nUnsupported >= 0)
        std::fprintf(
            out, "told: %s is not supported: %s\n",
            m_vCandidates[static_cast<size_t>(selection.m_nUnsupported)].m_strVersion.c_str(),
            selection.m_strUnsupportedReason.c_str());
    // The loop is bounded by both sizes, so a verdict list of another length never indexes past
    // either vector.
    for (size_t i = 0; i < m_vCandidates.size() && i < selection.m_vVerdicts.size(); ++i)
    {
        const CCandidateVerdict& verdict = selection.m_vVerdicts[i];
        std::fprintf(out, "  %-24s %s%s%s\n", Label(m_vCandidates[i]).c_str(),
                     RELEASE_VERDICT_NAMES[verdict.m_eVerdict],
                     verdict.m_strDetail.empty() ? "" : ": ", verdict.m_strDetail.c_str());
    }
}

bool COfferReport::ReportPopulation(CSelectionInput input, int installs, uint64_t seed,
                                    const wxString& plotPath, FILE* out, wxString& error) const
{
    input.m_vCandidates = m_vCandidates;
    std::vector<long long> times = COfferSimulation::ScheduleTimes(m_vCandidates);
    // Without any schedule time there is one row, at the input's m_nNow.
    if (times.empty())
        times.push_back(input.m_nNow);
    const std::vector<COfferShares> rows = COfferSimulation::Simulate(input, times, installs, seed);
    std::fprintf(out, "%d installs of %s on %s, following %s\n", installs,
                 input.m_strInstalled.c_str(), input.m_facts.ToString().c_str(),
                 input.m_vFollowed.empty()
                     ? "the default channel"
                     : ("default," + JoinChannelList(input.m_vFollowed)).c_str());
    std::fprintf(out, "%-18s", "time (UTC)");
    std::vector<std::string> labels;
    for (const CReleaseCandidate& candidate : m_vCandidates)
    {
        labels.push_back(Label(candidate));
        // The label column is 22 wide, and each cell below is 21 digits plus "%", so the columns
        // line up.
        std::fprintf(out, " %22s", labels.back().c_str());
    }
    std::fprintf(out, " %10s\n", "nothing");
    for (const COfferShares& row : rows)
    {
        std::fprintf(out, "%-18s", FormatUtcTime(row.m_nTime).c_str());
        for (int offered : row.m_vOffered)
            std::fprintf(out, " %21.2f%%", 100.0 * offered / installs);
        std::fprintf(out, " %9.2f%%\n", 100.0 * row.m_nNothing / installs);
    }
    // Without a plot path only the table is written, and the call succeeds.
    if (plotPath.empty())
        return true;
    if (!CReleaseSigner::WriteTextFile(plotPath, COfferSimulation::PlotSvg(rows, labels), 0644,
                                       error))
        return false;
    std::fprintf(out, "%s: the chart\n", plotPath.utf8_string().c_str());
    return true;
}

} // namespace tarnfold
