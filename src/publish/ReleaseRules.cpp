#include "tarnfold/publish/ReleaseRules.h"

#include "tarnfold/core/Version.h"

#include <wx/tokenzr.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace tarnfold
{

const char* const OPERATING_SYSTEMS[3] = {"macos", "linux", "windows"};
const char* const ARCHITECTURES[4] = {"arm64", "x86_64", "x86", "arm"};

namespace
{
// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (H. Hinnant's days_from_civil): timegm is not in the C++ standard and
// mktime would take the local zone.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(long long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Exactly count decimal digits at text[pos...].
bool Digits(const std::string& text, size_t pos, size_t count, int& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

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
} // namespace

bool ParseUtcTime(const wxString& given, long long& seconds)
{
    std::string text = given.utf8_string();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
        !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day))
        return false;
    size_t pos = 10;
    if (pos < text.size())
    {
        if (text[pos] != 'T' && text[pos] != ' ')
            return false;
        if (!Digits(text, pos + 1, 2, hour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !Digits(text, pos + 4, 2, minute))
            return false;
        pos += 6;
        if (pos < text.size() && text[pos] == ':')
        {
            if (!Digits(text, pos + 1, 2, second))
                return false;
            pos += 3;
        }
        if (pos < text.size() && text[pos] == 'Z')
            ++pos;
        if (pos != text.size())
            return false;
    }
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || month < 1 || month > 12 || day < 1 ||
        day > lengths[month - 1] + (month == 2 && IsLeap(year)) || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    seconds =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second;
    return true;
}

wxString FormatUtcTime(long long seconds)
{
    long long days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    long long y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    return wxString::Format("%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, rest / 3600,
                            rest / 60 % 60, rest % 60);
}

bool CRolloutSchedule::Parse(const wxString& text, CRolloutSchedule& schedule, wxString& error)
{
    schedule.m_vSteps.clear();
    if (text.empty())
    {
        error = "a rollout schedule is TIME=PERCENT,...";
        return false;
    }
    wxStringTokenizer steps(text, ",", wxTOKEN_RET_EMPTY_ALL);
    while (steps.HasMoreTokens())
    {
        const wxString step = steps.GetNextToken().Strip(wxString::both);
        wxString when = step.BeforeFirst('='), share = step.AfterFirst('=');
        share.Replace("%", "");
        CRolloutStep parsed;
        unsigned long percent = 0;
        if (!step.Contains("=") || !ParseUtcTime(when.Strip(wxString::both), parsed.m_nTime))
        {
            error = "a rollout step is TIME=PERCENT, the time in UTC such as 2026-12-20T10:00Z "
                    "or 2026-12-21: " +
                    step;
            return false;
        }
        share.Trim(true).Trim(false);
        if (share.empty() || share.find_first_not_of("0123456789") != wxString::npos ||
            share.size() > 3 || !share.ToULong(&percent) || percent > 100)
        {
            error = "a rollout share is a whole percent from 0 to 100: " + step;
            return false;
        }
        parsed.m_nPercent = static_cast<int>(percent);
        if (!schedule.m_vSteps.empty())
        {
            const CRolloutStep& before = schedule.m_vSteps.back();
            if (parsed.m_nTime <= before.m_nTime)
            {
                error = "the rollout steps must come in order of time: " + step;
                return false;
            }
            // A falling share would take the release away from installs
            // that may have taken it already.
            if (parsed.m_nPercent < before.m_nPercent)
            {
                error =
                    "a rollout share never falls (pause with the rollout command instead): " + step;
                return false;
            }
        }
        schedule.m_vSteps.push_back(parsed);
    }
    if (schedule.m_vSteps.empty())
    {
        error = "the rollout schedule is empty";
        return false;
    }
    return true;
}

CRolloutSchedule CRolloutSchedule::PausedAt(long long now) const
{
    CRolloutSchedule paused;
    for (const CRolloutStep& step : m_vSteps)
        if (step.m_nTime <= now)
            paused.m_vSteps.push_back(step);
    if (paused.m_vSteps.empty())
        paused.m_vSteps.push_back({now, 0});
    return paused;
}

wxString CRolloutSchedule::ToText() const
{
    wxString text;
    for (const CRolloutStep& step : m_vSteps)
        text += (text.empty() ? "" : ",") + FormatUtcTime(step.m_nTime) +
                wxString::Format("=%d", step.m_nPercent);
    return text;
}

bool IsValidChannelName(const wxString& name)
{
    if (name.empty() || name.size() > 32)
        return false;
    for (wxUniChar c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

bool ParseSystemRequirements(const wxString& text, std::vector<CSystemRequirement>& systems,
                             wxString& error)
{
    if (text.empty())
    {
        error = "no system named";
        return false;
    }
    wxStringTokenizer items(text, ",", wxTOKEN_RET_EMPTY_ALL);
    while (items.HasMoreTokens())
    {
        const wxString item = items.GetNextToken().Strip(wxString::both);
        CSystemRequirement system;
        size_t end = item.find_first_of("<>=");
        system.m_strOs = item.substr(0, end).Strip(wxString::both);
        if (!Known(OPERATING_SYSTEMS, std::size(OPERATING_SYSTEMS), system.m_strOs))
        {
            error = "a requirement names one of " +
                    JoinNames(OPERATING_SYSTEMS, std::size(OPERATING_SYSTEMS)) +
                    ", then >=VERSION and/or <=VERSION: " + item;
            return false;
        }
        while (end != wxString::npos)
        {
            const wxString op = item.substr(end, 2);
            const size_t next = item.find_first_of("<>=", end + 2);
            const wxString version =
                item.substr(end + 2, next == wxString::npos ? wxString::npos : next - end - 2)
                    .Strip(wxString::both);
            wxString& bound = op == ">=" ? system.m_strMin : system.m_strMax;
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
        if (!system.m_strMin.empty() && !system.m_strMax.empty() &&
            CompareVersions(system.m_strMin, system.m_strMax) == 1)
        {
            error = "a requirement's lowest version is above its highest: " + item;
            return false;
        }
        for (const CSystemRequirement& other : systems)
            if (other.m_strOs == system.m_strOs)
            {
                error = "a system is named twice: " + system.m_strOs;
                return false;
            }
        systems.push_back(system);
    }
    return true;
}

bool ParseArchitectures(const wxString& text, std::vector<wxString>& architectures, wxString& error)
{
    if (text.empty())
    {
        error = "no architecture named";
        return false;
    }
    wxStringTokenizer items(text, ",", wxTOKEN_RET_EMPTY_ALL);
    while (items.HasMoreTokens())
    {
        const wxString name = items.GetNextToken().Strip(wxString::both);
        if (!Known(ARCHITECTURES, std::size(ARCHITECTURES), name))
        {
            error = "an architecture is one of " +
                    JoinNames(ARCHITECTURES, std::size(ARCHITECTURES)) + ": " + name;
            return false;
        }
        if (std::find(architectures.begin(), architectures.end(), name) == architectures.end())
            architectures.push_back(name);
    }
    return true;
}

} // namespace tarnfold
