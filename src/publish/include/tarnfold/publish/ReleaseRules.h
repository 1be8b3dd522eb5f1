// What a publisher says about who may take a release, as the command line
// of tarnfold-manifest gives it: the channel, the rollout schedule, whom it
// is critical for, the systems it runs on, the versions below which it is
// a major upgrade, and an informational link. The parsers take the
// publisher's short forms ("2026-12-21", "macos>=13.0", "arm64,x86_64")
// and refuse anything they cannot read exactly, so that a typo never
// widens who is offered a release. Plain values and functions without
// state; safe on any thread.
#pragma once

#include <wx/string.h>

#include <vector>

namespace tarnfold
{

// Seconds since 1970 (UTC) <-> "YYYY-MM-DDTHH:MM:SSZ", the form a manifest
// carries. Parse also takes "YYYY-MM-DD" (midnight), "YYYY-MM-DDTHH:MMZ"
// and "YYYY-MM-DD HH:MM[:SS]" with or without the Z; always UTC.
bool ParseUtcTime(const wxString& text, long long& seconds);
wxString FormatUtcTime(long long seconds);

struct CRolloutStep
{
    long long m_nTime = 0; // seconds since 1970, UTC
    int m_nPercent = 0;    // 0 to 100 of installs from this time on
};

class CRolloutSchedule
{
public:
    // "TIME=PERCENT,TIME=PERCENT,...": times strictly increasing, percents
    // 0 to 100 and never falling. False with the reason in error.
    static bool Parse(const wxString& text, CRolloutSchedule& schedule, wxString& error);

    bool IsEmpty() const { return m_vSteps.empty(); }
    const std::vector<CRolloutStep>& GetSteps() const { return m_vSteps; }
    void Add(const CRolloutStep& step) { m_vSteps.push_back(step); }
    // The share reached at now: the steps up to now, the last of them
    // standing for ever (a single step of 0 % when none is reached yet).
    // Installs already offered the release stay offered it.
    CRolloutSchedule PausedAt(long long now) const;
    // "2026-12-20T10:00:00Z=1,..."; as Parse reads it.
    wxString ToText() const;

private:
    std::vector<CRolloutStep> m_vSteps;
};

// The operating systems a requirement may name.
extern const char* const OPERATING_SYSTEMS[3];
// The processor architectures a release may name.
extern const char* const ARCHITECTURES[4];

struct CSystemRequirement
{
    wxString m_strOs;  // one of OPERATING_SYSTEMS
    wxString m_strMin; // plain version, inclusive; empty: any
    wxString m_strMax; // plain version, inclusive; empty: any
};

struct CReleaseRules
{
    wxString m_strChannel; // empty: the default channel
    CRolloutSchedule m_schedule;
    bool m_bCritical = false;                   // critical...
    wxString m_strCriticalBelow;                // ...for installs below this; empty: for all
    std::vector<CSystemRequirement> m_vSystems; // empty: every system
    std::vector<wxString> m_vArchitectures;     // empty: every architecture
    wxString m_strMajorBelow;                   // consent needed below it; empty: never
    wxString m_strInformationalLink;            // a note and a link only, no files

    bool IsInformational() const { return !m_strInformationalLink.empty(); }
};

// A channel name: [a-z0-9._-]{1,32}.
bool IsValidChannelName(const wxString& name);
// "macos>=13.0", "macos<=15", "macos>=13.0<=15.0", "linux", or several of
// them joined by ','; appended to systems. An OS named twice is refused.
bool ParseSystemRequirements(const wxString& text, std::vector<CSystemRequirement>& systems,
                             wxString& error);
// "arm64,x86_64"; appended to architectures, each once.
bool ParseArchitectures(const wxString& text, std::vector<wxString>& architectures,
                        wxString& error);

} // namespace tarnfold
