/*
 * Reads the publisher's comma-separated settings for rollout schedules, system version bounds and
 * architectures, and also formats and pauses rollouts. Items splits the text, and each parser
 * checks one item at a time. A parser stops at the first bad item and sets error to a reason that
 * quotes that item. ParsePublisherRollout clears its output first. ParseSystemRequirements and
 * ParseArchitectures append to what the caller passes in.
 */
#include "tarnfold/publish/ReleaseRules.h"

#include "tarnfold/core/Version.h"

#include <wx/tokenzr.h>

#include <algorithm>
#include <iterator>

namespace tarnfold
{

// The only names the requirement and architecture parsers accept, compared exactly after trimming.
const char* const OPERATING_SYSTEMS[3] = {"macos", "linux", "windows"};
const char* const ARCHITECTURES[2] = {"arm64", "x86_64"};

namespace
{
// Compares each C string against a wxString with wxString's equality; count bounds the search.
bool Known(const char* const* names, size_t count, const wxString& name)
{
    return std::find(names, names + count, name) != names + count;
}

wxString JoinNames(const char* const* names, size_t count)
{
    wxString joined;
    for (size_t i = 0; i < count; ++i)
        joined += (i ? ", " : "") + wxString(names[i]);
    return joined;
}

// Splits at ',' keeping empty items, so that "a,,b" and "a," are refused
// rather than read as "a,b".
std::vector<wxString> Items(const wxString& text)
{
    std::vector<wxString> items;
    wxStringTokenizer tokens(text, ",", wxTOKEN_RET_EMPTY_ALL);
    while (tokens.HasMoreTokens())
        items.push_back(tokens.GetNextToken().Strip(wxString::both));
    // An empty text yields one empty item, which every parser then refuses rather than accepting
    // nothing.
    if (text.empty())
        items.emplace_back();
    return items;
}
} // namespace

bool ParsePublisherRollout(const wxString& text, std::vector<CRolloutStep>& steps, wxString& error)
{
    steps.clear();
    for (const wxString& item : Items(text))
    {
        // Each step alone, so that the reason names it.
        std::vector<CRolloutStep> one;
        // A share may end in "%". For example, "TIME=12.5%" is rebuilt as "TIME=12.5" before it is
        // parsed.
        wxString share = item.AfterFirst('=');
        if (share.EndsWith("%"))
            share.RemoveLast();
        const wxString step = item.BeforeFirst('=').Strip(wxString::both) + "=" + share;
        int permyriad = 0;
        // ParsePercent here only checks that the share is valid; the step's value comes from
        // ParseRolloutSchedule. That schedule must yield exactly one step, so a comma or extra
        // item cannot sneak in.
        if (!item.Contains("=") ||
            !ParsePercent(share.Strip(wxString::both).utf8_string(), permyriad) ||
            !ParseRolloutSchedule(step.utf8_string(), one) || one.size() != 1)
        {
            error = "a rollout step is TIME=PERCENT, the time in UTC such as 2026-12-20T10:00Z "
                    "or 2026-12-21 and the percent 0 to 100 (up to two decimals): " +
                    item;
            return false;
        }
        // Times must strictly increase; two steps at the same time are refused.
        if (!steps.empty() && one[0].m_nTime <= steps.back().m_nTime)
        {
            error = "the rollout steps must come in order of time: " + item;
            return false;
        }
        // Shares may stay level but not drop. On any refusal, steps keeps the items accepted
        // before it.
        if (!steps.empty() && one[0].m_nPermyriad < steps.back().m_nPermyriad)
        {
            error = "a rollout share never falls (pause with the rollout command instead): " + item;
            return false;
        }
        steps.push_back(one[0]);
    }
    return true;
}

// Writes steps as comma-joined TIME=PERCENT items, the form ParsePublisherRollout reads. No steps
// gives an empty string.
std::string RolloutScheduleText(const std::vector<CRolloutStep>& steps)
{
    std::string text;
    for (const CRolloutStep& step : steps)
        text += (text.empty() ? "" : ",") + FormatUtcTime(step.m_nTime) + "=" +
                FormatPercent(step.m_nPermyriad);
    return text;
}

// Keeps only the steps already reached, so the share stays at the last reached step. If no step
// has been reached yet, a single 0 share starting now means nobody is offered the release.
std::vector<CRolloutStep> PauseRollout(const std::vector<CRolloutStep>& steps, long long now)
{
    std::vector<CRolloutStep> paused;
    for (const CRolloutStep& step : steps)
        if (step.m_nTime <= now)
            paused.push_back(step);
    if (paused.empty())
        paused.push_back({now, 0});
    return paused;
}

bool ParseSystemRequirements(const wxString& text, std::vector<CSystemRequirement>& systems,
                             wxString& error)
{
    for (const wxString& item : Items(text))
    {
        // For "linux>=5.4<=6.8", end is the position of the first operator character, and the text
        // before it is the system name.
        size_t end = item.find_first_of("<>=");
        const wxString os = item.substr(0, end).Strip(wxString::both);
        if (!Known(OPERATING_SYSTEMS, std::size(OPERATING_SYSTEMS), os))
        {
            error = "a requirement names one of " +
                    JoinNames(OPERATING_SYSTEMS, std::size(OPERATING_SYSTEMS)) +
                    ", then >=VERSION and/or <=VERSION: " + item;
            return false;
        }
        wxString bounds[2]; // >=, <=
        while (end != wxString::npos)
        {
            // Each bound is a two-character operator followed by the text up to the next operator
            // character. For example, ">=5.4" and "<=6.8" give bounds {"5.4", "6.8"}.
            const wxString op = item.substr(end, 2);
            const size_t next = item.find_first_of("<>=", end + 2);
            const wxString version =
                item.substr(end + 2, next == wxString::npos ? wxString::npos : next - end - 2)
                    .Strip(wxString::both);
            // Any operator other than ">=" selects the upper slot, but the check just below
            // refuses it before it is stored.
            wxString& bound = bounds[op == ">=" ? 0 : 1];
            if ((op != ">=" && op != "<=") || !bound.empty() || !IsPlainVersion(version))
            {
                error = "a requirement's bounds are >=VERSION and <=VERSION, each once, with "
                        "plain versions such as 13.0: " +
                        item;
                return false;
            }
            bound = version;
            end = next;
        }
        // CompareVersions answers 1 when the first is the greater.
        if (!bounds[0].empty() && !bounds[1].empty() && CompareVersions(bounds[0], bounds[1]) == 1)
        {
            error = "a requirement's lowest version is above its highest: " + item;
            return false;
        }
        // Checks against everything in systems, including entries from before the call, so a
        // system named twice is refused.
        for (const CSystemRequirement& other : systems)
            if (other.m_strOs == os.utf8_string())
            {
                error = "a system is named twice: " + os;
                return false;
            }
        // A bound that was not given is stored as an empty string.
        systems.push_back({os.utf8_string(), bounds[0].utf8_string(), bounds[1].utf8_string()});
    }
    return true;
}

bool ParseArchitectures(const wxString& text, std::vector<std::string>& architectures,
                        wxString& error)
{
    for (const wxString& name : Items(text))
    {
        if (!Known(ARCHITECTURES, std::size(ARCHITECTURES), name))
        {
            error = "an architecture is one of " +
                    JoinNames(ARCHITECTURES, std::size(ARCHITECTURES)) + ": " + name;
            return false;
        }
        // A repeated architecture is silently dropped, unlike a repeated system.
        if (std::find(architectures.begin(), architectures.end(), name.utf8_string()) ==
            architectures.end())
            architectures.push_back(name.utf8_string());
    }
    return true;
}

} // namespace tarnfold
