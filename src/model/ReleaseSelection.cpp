#include "tarnfold/model/ReleaseSelection.h"

#include "tarnfold/core/Version.h"

#include <sodium/crypto_hash_sha256.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace tarnfold
{

const char* const RELEASE_VERDICT_NAMES[VERDICT_COUNT] = {
    "offered",     "eligible", "bad channel", "not followed", "not newer",
    "unsupported", "skipped",  "not yet",     "failed here"};

namespace
{
// CompareVersions answers 1 when its first argument is the greater, 2 when
// the second is, 0 when equal.
bool IsNewer(const std::string& a, const std::string& b)
{
    return CompareVersions(wxString::FromUTF8(a), wxString::FromUTF8(b)) == 1;
}

bool IsBelow(const std::string& a, const std::string& b)
{
    return CompareVersions(wxString::FromUTF8(a), wxString::FromUTF8(b)) == 2;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;)
    {
        const size_t at = text.find(separator, start);
        parts.push_back(Trim(text.substr(start, at - start)));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

bool ReadDigits(const std::string& text, size_t& at, size_t count, int& value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (size_t i = 0; i < count; ++i, ++at)
    {
        if (text[at] < '0' || text[at] > '9')
            return false;
        value = value * 10 + (text[at] - '0');
    }
    return true;
}

bool Expect(const std::string& text, size_t& at, char c)
{
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(long long z, int& y, int& m, int& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

int DaysInMonth(int y, int m)
{
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : DAYS[m - 1];
}

std::string OsDisplayName(const std::string& os)
{
    if (os == "macos")
        return "macOS";
    if (os == "linux")
        return "Linux";
    if (os == "windows")
        return "Windows";
    return os;
}

// The reason one requirement is not met; empty when it is.
std::string CheckRequirement(const CSystemRequirement& requirement, const CSystemFacts& facts)
{
    const std::string name = OsDisplayName(requirement.m_strOs);
    if (facts.m_strOs != requirement.m_strOs)
        return "this release needs " + name;
    if (!requirement.m_strMinVersion.empty() &&
        IsBelow(facts.m_strOsVersion, requirement.m_strMinVersion))
        return "this release needs " + name + " " + requirement.m_strMinVersion + " or later";
    if (!requirement.m_strMaxVersion.empty() &&
        IsNewer(facts.m_strOsVersion, requirement.m_strMaxVersion))
        return "this release needs " + name + " " + requirement.m_strMaxVersion + " or earlier";
    return std::string();
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool NamesVersion(const std::vector<std::string>& list, const std::string& version)
{
    for (const std::string& each : list)
        if (CompareVersions(wxString::FromUTF8(each), wxString::FromUTF8(version)) == 0)
            return true;
    return false;
}

bool IsCriticalFor(const CReleaseTerms& terms, const std::string& installed)
{
    return terms.m_bCritical &&
           (terms.m_strCriticalBelow.empty() || IsBelow(installed, terms.m_strCriticalBelow));
}
} // namespace

bool IsValidChannelName(const std::string& name)
{
    if (name.empty() || name.size() > MAX_CHANNEL_LENGTH)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

std::string ChannelManifestUrl(const std::string& defaultUrl, const std::string& channel)
{
    if (channel.empty())
        return defaultUrl;
    const size_t queryAt = defaultUrl.find_first_of("?#");
    const std::string path = defaultUrl.substr(0, queryAt);
    const std::string rest =
        queryAt == std::string::npos ? std::string() : defaultUrl.substr(queryAt);
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + "-" + channel + rest;
    return path.substr(0, dot) + "-" + channel + path.substr(dot) + rest;
}

bool ParseChannelList(const std::string& text, std::vector<std::string>& names)
{
    std::vector<std::string> parsed;
    for (const std::string& name : Split(text, ','))
    {
        if (name.empty())
            continue;
        if (!IsValidChannelName(name))
            return false;
        if (!Contains(parsed, name))
            parsed.push_back(name);
    }
    names = parsed;
    return true;
}

std::string JoinChannelList(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

bool ParseUtcTime(const std::string& text, long long& seconds)
{
    size_t at = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!ReadDigits(text, at, 4, y) || !Expect(text, at, '-') || !ReadDigits(text, at, 2, mo) ||
        !Expect(text, at, '-') || !ReadDigits(text, at, 2, d))
        return false;
    if (at < text.size() && text[at] == 'T')
    {
        ++at;
        if (!ReadDigits(text, at, 2, h) || !Expect(text, at, ':') || !ReadDigits(text, at, 2, mi))
            return false;
        if (at < text.size() && text[at] == ':' && (++at, !ReadDigits(text, at, 2, s)))
            return false;
    }
    if (at < text.size() && text[at] == 'Z')
        ++at;
    if (at != text.size() || y < 1970 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) ||
        h > 23 || mi > 59 || s > 59)
        return false;
    seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

std::string FormatUtcTime(long long seconds)
{
    const long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const long long rest = seconds - days * 86400;
    int y = 0, m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    char text[40];
    const int h = static_cast<int>(rest / 3600), mi = static_cast<int>(rest / 60 % 60),
              s = static_cast<int>(rest % 60);
    if (s != 0)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, m, d, h, mi, s);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02dZ", y, m, d, h, mi);
    return text;
}

bool ParsePercent(const std::string& text, int& permyriad)
{
    size_t at = 0;
    int whole = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4)
    {
        whole = whole * 10 + (text[at++] - '0');
        ++digits;
    }
    if (digits == 0)
        return false;
    int fraction = 0;
    if (at < text.size() && text[at] == '.')
    {
        ++at;
        size_t decimals = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && decimals < 2)
        {
            fraction = fraction * 10 + (text[at++] - '0');
            ++decimals;
        }
        if (decimals == 0)
            return false;
        if (decimals == 1)
            fraction *= 10;
    }
    if (at != text.size())
        return false;
    const int value = whole * 100 + fraction;
    if (value > ROLLOUT_ALL)
        return false;
    permyriad = value;
    return true;
}

std::string FormatPercent(int permyriad)
{
    std::string text = std::to_string(permyriad / 100);
    const int fraction = permyriad % 100;
    if (fraction != 0)
    {
        char decimals[4];
        std::snprintf(decimals, sizeof decimals, "%02d", fraction);
        text += ".";
        text += decimals[1] == '0' ? std::string(1, decimals[0]) : std::string(decimals);
    }
    return text;
}

bool ParseRolloutSchedule(const std::string& text, std::vector<CRolloutStep>& steps)
{
    std::vector<CRolloutStep> parsed;
    for (const std::string& step : Split(text, ','))
    {
        const size_t equals = step.find('=');
        CRolloutStep each;
        if (equals == std::string::npos ||
            !ParseUtcTime(Trim(step.substr(0, equals)), each.m_nTime) ||
            !ParsePercent(Trim(step.substr(equals + 1)), each.m_nPermyriad))
            return false;
        if (!parsed.empty() && each.m_nTime <= parsed.back().m_nTime)
            return false;
        parsed.push_back(each);
    }
    steps = parsed;
    return true;
}

int RolloutShareAt(const std::vector<CRolloutStep>& steps, long long now)
{
    if (steps.empty())
        return ROLLOUT_ALL;
    int share = 0;
    for (const CRolloutStep& step : steps)
        if (step.m_nTime <= now)
            share = step.m_nPermyriad;
    return share;
}

int RolloutPlace(const std::string& installId, const std::string& version)
{
    const std::string input = installId + "\n" + version;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::uint64_t number = 0;
    for (int i = 0; i < 8; ++i)
        number = (number << 8) | digest[i];
    return static_cast<int>(number % ROLLOUT_ALL);
}

CSystemFacts CSystemFacts::OfThisSystem()
{
    CSystemFacts facts;
    struct utsname name;
    if (uname(&name) != 0)
        return facts;
    facts.m_strArch = name.machine;
    if (facts.m_strArch == "aarch64")
        facts.m_strArch = "arm64";
    else if (facts.m_strArch == "amd64")
        facts.m_strArch = "x86_64";
#ifdef __APPLE__
    facts.m_strOs = "macos";
    char version[64] = {};
    size_t size = sizeof version - 1;
    if (sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) == 0)
        facts.m_strOsVersion = version;
#else
    facts.m_strOs = std::string(name.sysname) == "Linux" ? "linux" : name.sysname;
    // "6.1.0-13-amd64": the kernel's version, its numbers only.
    const std::string release = name.release;
    facts.m_strOsVersion = release.substr(0, release.find_first_not_of("0123456789."));
#endif
    return facts;
}

bool CSystemFacts::Parse(const std::string& text, CSystemFacts& facts)
{
    std::istringstream words(text);
    CSystemFacts parsed;
    std::string extra;
    if (!(words >> parsed.m_strOs >> parsed.m_strOsVersion >> parsed.m_strArch) || (words >> extra))
        return false;
    facts = parsed;
    return true;
}

std::string CSystemFacts::ToString() const
{
    return m_strOs + " " + m_strOsVersion + " " + m_strArch;
}

bool CReleaseTerms::IsPlain() const
{
    return m_strChannel.empty() && !m_bCritical && m_strCriticalBelow.empty() &&
           m_strMajorFrom.empty() && m_strInfoLink.empty() && m_vRollout.empty() &&
           m_vRequirements.empty() && m_vArchs.empty() && m_vRecalled.empty() &&
           m_nHealthCheckSeconds == 0;
}

bool IsRecalledBy(const CReleaseTerms& terms, const std::string& installed)
{
    return NamesVersion(terms.m_vRecalled, installed);
}

std::string CheckRequirements(const CReleaseTerms& terms, const CSystemFacts& facts)
{
    if (!terms.m_vRequirements.empty())
    {
        // The reason of the requirement naming this system, else of the first.
        std::string reason;
        bool met = false;
        for (const CSystemRequirement& requirement : terms.m_vRequirements)
        {
            const std::string why = CheckRequirement(requirement, facts);
            if (why.empty())
            {
                met = true;
                break;
            }
            if (reason.empty() || requirement.m_strOs == facts.m_strOs)
                reason = why;
        }
        if (!met)
            return reason;
    }
    if (!terms.m_vArchs.empty() && !Contains(terms.m_vArchs, facts.m_strArch))
    {
        std::string names;
        for (size_t i = 0; i < terms.m_vArchs.size(); ++i)
            names += (i == 0                           ? ""
                      : i + 1 == terms.m_vArchs.size() ? " or "
                                                       : ", ") +
                     terms.m_vArchs[i];
        return "this release needs an " + names + " processor";
    }
    return std::string();
}

namespace
{
CCandidateVerdict Judge(const CSelectionInput& input, const CReleaseCandidate& candidate)
{
    const CReleaseTerms& terms = candidate.m_terms;
    CCandidateVerdict verdict;
    // Fail closed: a manifest whose channel cannot be named, or that is not
    // the one its address stands for, is never offered.
    if ((!terms.m_strChannel.empty() && !IsValidChannelName(terms.m_strChannel)) ||
        terms.m_strChannel != candidate.m_strFetchedChannel)
    {
        verdict.m_eVerdict = VERDICT_BAD_CHANNEL;
        verdict.m_strDetail = "channel \"" + terms.m_strChannel + "\" at the address of \"" +
                              candidate.m_strFetchedChannel + "\"";
        return verdict;
    }
    if (!terms.m_strChannel.empty() && !Contains(input.m_vFollowed, terms.m_strChannel))
    {
        verdict.m_eVerdict = VERDICT_NOT_FOLLOWED;
        verdict.m_strDetail = terms.m_strChannel;
        return verdict;
    }
    // Only a signed manifest that names the installed version moves an
    // install to an older release; a recall of other versions, replayed or
    // not, changes nothing for it.
    const bool recall = IsRecalledBy(terms, input.m_strInstalled) &&
                        CompareVersions(wxString::FromUTF8(candidate.m_strVersion),
                                        wxString::FromUTF8(input.m_strInstalled)) != 0;
    if (!recall && !IsNewer(candidate.m_strVersion, input.m_strInstalled))
    {
        verdict.m_eVerdict = VERDICT_NOT_NEWER;
        return verdict;
    }
    verdict.m_strDetail = CheckRequirements(terms, input.m_facts);
    if (!verdict.m_strDetail.empty())
    {
        verdict.m_eVerdict = VERDICT_UNSUPPORTED;
        return verdict;
    }
    // Before the critical flag, the recall and the user's request: offering
    // a release that did not start here would only undo itself again.
    if (NamesVersion(input.m_vFailed, candidate.m_strVersion))
    {
        verdict.m_eVerdict = VERDICT_FAILED;
        return verdict;
    }
    const bool critical = IsCriticalFor(terms, input.m_strInstalled);
    if (critical || recall || input.m_bUserAsked)
    {
        verdict.m_eVerdict = VERDICT_ELIGIBLE;
        return verdict;
    }
    if (NamesVersion(input.m_vSkipped, candidate.m_strVersion))
    {
        verdict.m_eVerdict = VERDICT_SKIPPED;
        return verdict;
    }
    const int share = RolloutShareAt(terms.m_vRollout, input.m_nNow);
    if (share < ROLLOUT_ALL)
    {
        // Without an identifier the install is in no partial step.
        const int place = input.m_strInstallId.empty()
                              ? ROLLOUT_ALL
                              : RolloutPlace(input.m_strInstallId, candidate.m_strVersion);
        verdict.m_strDetail =
            "place " + std::to_string(place) + " of 10000, share " + std::to_string(share);
        if (place >= share)
        {
            verdict.m_eVerdict = VERDICT_NOT_YET;
            return verdict;
        }
    }
    verdict.m_eVerdict = VERDICT_ELIGIBLE;
    return verdict;
}
} // namespace

CSelection SelectRelease(const CSelectionInput& input)
{
    CSelection selection;
    const std::vector<CReleaseCandidate>& candidates = input.m_vCandidates;
    for (const CReleaseCandidate& candidate : candidates)
        selection.m_vVerdicts.push_back(Judge(input, candidate));
    for (size_t i = 0; i < candidates.size(); ++i)
        if (selection.m_vVerdicts[i].m_eVerdict == VERDICT_ELIGIBLE &&
            (selection.m_nOffered < 0 ||
             IsNewer(candidates[i].m_strVersion, candidates[selection.m_nOffered].m_strVersion)))
            selection.m_nOffered = static_cast<int>(i);
    if (selection.m_nOffered >= 0)
    {
        const CReleaseCandidate& offered = candidates[selection.m_nOffered];
        selection.m_vVerdicts[selection.m_nOffered].m_eVerdict = VERDICT_OFFERED;
        selection.m_bCritical = IsCriticalFor(offered.m_terms, input.m_strInstalled);
        selection.m_bMajorUpgrade = !offered.m_terms.m_strMajorFrom.empty() &&
                                    IsBelow(input.m_strInstalled, offered.m_terms.m_strMajorFrom);
        selection.m_bInformational = offered.m_terms.IsInformational();
        // The client is told of a recall when it moves the install back; a
        // newer release that recalls the installed version is an update.
        selection.m_bRecall = IsRecalledBy(offered.m_terms, input.m_strInstalled) &&
                              IsBelow(offered.m_strVersion, input.m_strInstalled);
    }
    const std::string& floor = selection.m_nOffered >= 0
                                   ? candidates[selection.m_nOffered].m_strVersion
                                   : input.m_strInstalled;
    for (size_t i = 0; i < candidates.size(); ++i)
        if (selection.m_vVerdicts[i].m_eVerdict == VERDICT_UNSUPPORTED &&
            IsNewer(candidates[i].m_strVersion, floor) &&
            (selection.m_nUnsupported < 0 ||
             IsNewer(candidates[i].m_strVersion,
                     candidates[selection.m_nUnsupported].m_strVersion)))
        {
            selection.m_nUnsupported = static_cast<int>(i);
            selection.m_strUnsupportedReason = selection.m_vVerdicts[i].m_strDetail;
        }
    return selection;
}

std::string CSelection::Describe(const CSelectionInput& input) const
{
    std::string text;
    if (m_nOffered >= 0)
    {
        const CReleaseCandidate& offered = input.m_vCandidates[m_nOffered];
        text = offered.m_strVersion + " from " +
               (offered.m_terms.m_strChannel.empty() ? std::string("the default channel")
                                                     : offered.m_terms.m_strChannel);
        if (m_bCritical)
            text += ", critical";
        if (m_bMajorUpgrade)
            text += ", major upgrade";
        if (m_bInformational)
            text += ", informational";
        if (m_bRecall)
            text += ", recall of " + input.m_strInstalled;
    }
    else
        text = "nothing";
    std::string why;
    for (size_t i = 0; i < m_vVerdicts.size(); ++i)
    {
        if (m_vVerdicts[i].m_eVerdict == VERDICT_OFFERED)
            continue;
        why += (why.empty() ? "" : "; ") + input.m_vCandidates[i].m_strVersion + " " +
               RELEASE_VERDICT_NAMES[m_vVerdicts[i].m_eVerdict];
        if (!m_vVerdicts[i].m_strDetail.empty())
            why += " (" + m_vVerdicts[i].m_strDetail + ")";
    }
    return why.empty() ? text : text + ": " + why;
}

} // namespace tarnfold
