// The publisher's forms of a release's terms (CReleaseTerms of the model),
// as tarnfold-manifest's command line gives them: a rollout schedule
// ("2026-12-20T10:00Z=1,2026-12-21=10"), system requirements
// ("macos>=13.0"), architectures ("arm64,x86_64"), and the edit that pauses
// a schedule. The parsers refuse anything they cannot read exactly, so that
// a typo never widens who is offered a release. Plain functions without
// state; safe on any thread.
#pragma once

#include "tarnfold/model/ReleaseSelection.h"

#include <wx/string.h>

#include <string>
#include <vector>

namespace tarnfold
{

// The operating systems a requirement may name, and the architectures.
extern const char* const OPERATING_SYSTEMS[3];
extern const char* const ARCHITECTURES[2];

// "TIME=PERCENT,...", times in UTC and strictly increasing, shares 0 to
// 100 and never falling (a falling share would take the release from
// installs that may have taken it already: pause instead). False with the
// reason in error.
bool ParsePublisherRollout(const wxString& text, std::vector<CRolloutStep>& steps, wxString& error);
// "2026-12-20T10:00Z=1,2026-12-21T00:00Z=10"; as ParseRolloutSchedule reads it.
std::string RolloutScheduleText(const std::vector<CRolloutStep>& steps);
// The schedule held at the share it reaches at now: the steps up to now
// (a single step of 0 % at now when none is reached yet). Installs offered
// the release stay offered it; nobody else is until it is resumed.
std::vector<CRolloutStep> PauseRollout(const std::vector<CRolloutStep>& steps, long long now);

// "macos>=13.0", "macos<=15", "windows>=10<=11", "linux", or several of
// them joined by ','; appended to systems. An OS named twice is refused.
bool ParseSystemRequirements(const wxString& text, std::vector<CSystemRequirement>& systems,
                             wxString& error);
// "arm64,x86_64"; appended to architectures, each once.
bool ParseArchitectures(const wxString& text, std::vector<std::string>& architectures,
                        wxString& error);

} // namespace tarnfold
