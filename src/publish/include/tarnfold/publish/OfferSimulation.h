// Who is offered what, before a release is published: a simulated
// population of installs, each with its own random identifier, put through
// the model's SelectRelease at a series of times (the days of the
// releases' rollout schedules), counting how many are offered each
// release. The same function decides for the updater, so what this shows
// is what installs get. Also draws the shares as an SVG step chart.
//
// Plain functions without state; safe on any thread.
#pragma once

#include "tarnfold/model/ReleaseSelection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnfold
{

// How many installs of a population are offered what at one time.
struct COfferShares
{
    long long m_nTime = 0;
    std::vector<int> m_vOffered; // per candidate of the input, in its order
    int m_nNothing = 0;          // offered no release
    int m_nInstalls = 0;
};

class COfferSimulation
{
public:
    // The times worth a row: every step of every candidate's rollout, and
    // each midnight (UTC) from the first step's day to the day after the
    // last; sorted, each once. Empty when no candidate has a schedule.
    static std::vector<long long> ScheduleTimes(const std::vector<CReleaseCandidate>& candidates);
    // The n-th install identifier of a population made from seed: 32 hex
    // digits, as random as the updater's own.
    static std::string InstallId(uint64_t seed, int index);
    // Puts installs identifiers made from seed through SelectRelease with
    // base (its m_strInstallId and m_nNow replaced) at each time.
    static std::vector<COfferShares> Simulate(const CSelectionInput& base,
                                              const std::vector<long long>& times, int installs,
                                              uint64_t seed);
    // A step chart of the shares (percent of installs over time), one line
    // per candidate labelled with labels[i]; a whole SVG document.
    static std::string PlotSvg(const std::vector<COfferShares>& shares,
                               const std::vector<std::string>& labels);
};

} // namespace tarnfold
