/*
 * Counts how many simulated installs SelectRelease offers each release at chosen times, and draws
 * those counts as an SVG chart. ScheduleTimes picks the times: each rollout step plus each UTC
 * midnight it spans. Simulate runs one population of installs through the selection at every time.
 * It uses the same seed each time, so each install keeps its identifier from row to row. PlotSvg
 * turns the rows into percentages per candidate, drawn as a step chart.
 */
#include "tarnfold/publish/OfferSimulation.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace tarnfold
{

namespace
{
// Seconds in a UTC day; midnights are the multiples of it.
constexpr long long DAY = 24 * 60 * 60;

// SplitMix64: a well-mixed 64-bit sequence from a seed, so that a
// population is the same on every run (and in tests) and its identifiers
// are as good as random ones for the rollout's hash.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Makes a label fit for SVG element text by replacing <, > and & with entities, so a label such as
// "a<b" is not read as markup.
std::string Escape(const std::string& text)
{
    std::string escaped;
    for (char c : text)
        escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return escaped;
}

// Prints one decimal place, which is enough precision for SVG coordinates; for example, 160
// becomes "160.0".
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}
} // namespace

std::vector<long long>
COfferSimulation::ScheduleTimes(const std::vector<CReleaseCandidate>& candidates)
{
    // A set both sorts the times and removes a time that two candidates share.
    std::set<long long> times;
    for (const CReleaseCandidate& candidate : candidates)
        for (const CRolloutStep& step : candidate.m_terms.m_vRollout)
            times.insert(step.m_nTime);
    if (times.empty())
        return {};
    // Rounds the earliest step down to its midnight, and also works for negative times: 100000
    // gives 86400, and -100 gives -86400.
    const long long first = *times.begin() - (*times.begin() % DAY + DAY) % DAY;
    const long long last = *times.rbegin();
    // The bound last + DAY adds the midnight after the last step's day. With last = 90000, the
    // days added are 86400 and 172800.
    for (long long day = first; day <= last + DAY; day += DAY)
        times.insert(day);
    return {times.begin(), times.end()};
}

std::string COfferSimulation::InstallId(uint64_t seed, int index)
{
    // Two mixed words per index, with even and odd inputs kept apart, give 128 bits printed as 32
    // hex digits. The same seed and index always give the same identifier.
    const uint64_t first = Mix(seed * 0x100000001B3ULL + 2 * static_cast<uint64_t>(index));
    const uint64_t second = Mix(first ^ (2 * static_cast<uint64_t>(index) + 1));
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(second));
    return text;
}

std::vector<COfferShares> COfferSimulation::Simulate(const CSelectionInput& base,
                                                     const std::vector<long long>& times,
                                                     int installs, uint64_t seed)
{
    std::vector<COfferShares> rows;
    // The input is copied once, and only the install id and time change per call, so every other
    // selection field comes unchanged from base.
    CSelectionInput input = base;
    for (long long time : times)
    {
        COfferShares row;
        row.m_nTime = time;
        row.m_nInstalls = installs;
        // The row has one counter per candidate of base, indexed by the position SelectRelease
        // returns. A negative position means nothing was offered.
        row.m_vOffered.assign(base.m_vCandidates.size(), 0);
        input.m_nNow = time;
        for (int i = 0; i < installs; ++i)
        {
            input.m_strInstallId = InstallId(seed, i);
            const CSelection selection = SelectRelease(input);
            if (selection.m_nOffered >= 0)
                ++row.m_vOffered[static_cast<size_t>(selection.m_nOffered)];
            else
                ++row.m_nNothing;
        }
        rows.push_back(row);
    }
    return rows;
}

std::string COfferSimulation::PlotSvg(const std::vector<COfferShares>& shares,
                                      const std::vector<std::string>& labels)
{
    // 640 x 360, the plot inside margins; x by time, y by percent.
    const double left = 60, right = 620, top = 20, bottom = 300;
    static const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"360\" "
                      "font-family=\"sans-serif\" font-size=\"12\">\n"
                      "<rect width=\"640\" height=\"360\" fill=\"white\"/>\n";
    // With no rows, the document is just the blank background.
    if (shares.empty())
        return svg + "</svg>\n";
    const long long first = shares.front().m_nTime, last = shares.back().m_nTime;
    // A single row has no time span, so span is set to 1 and its point sits at the left edge
    // instead of causing a division by zero.
    const double span = last > first ? static_cast<double>(last - first) : 1.0;
    auto x = [&](long long time) { return left + (right - left) * (time - first) / span; };
    // Maps percent to height: 0 goes to the bottom (300), 100 to the top (20), and 50 to 160.
    auto y = [&](double percent) { return bottom - (bottom - top) * percent / 100.0; };
    // Horizontal grid lines and their labels at 0, 25, 50, 75 and 100 percent.
    for (int percent = 0; percent <= 100; percent += 25)
        svg += "<line x1=\"" + Number(left) + "\" y1=\"" + Number(y(percent)) + "\" x2=\"" +
               Number(right) + "\" y2=\"" + Number(y(percent)) +
               "\" stroke=\"#ddd\"/>\n<text x=\"" + Number(left - 8) + "\" y=\"" +
               Number(y(percent) + 4) + "\" text-anchor=\"end\">" + std::to_string(percent) +
               " %</text>\n";
    // Days only (a step's own time would crowd its day's label), and every
    // few days on a long schedule, so that labels never overlap.
    std::vector<long long> days;
    // Only rows whose time is an exact midnight get an axis label.
    for (const COfferShares& row : shares)
        if (row.m_nTime % DAY == 0)
            days.push_back(row.m_nTime);
    // Labels every n-th day so at most about ten are shown. For example, 25 days gives every = 3,
    // so labels fall at days 0, 3, …, 24.
    const size_t every = std::max<size_t>(1, days.size() / 10 + 1);
    for (size_t i = 0; i < days.size(); i += every)
        svg += "<text x=\"" + Number(x(days[i])) + "\" y=\"" + Number(bottom + 18) +
               "\" text-anchor=\"middle\">" + FormatUtcTime(days[i]).substr(5, 5) + "</text>\n";
    svg += "<line x1=\"" + Number(left) + "\" y1=\"" + Number(bottom) + "\" x2=\"" + Number(right) +
           "\" y2=\"" + Number(bottom) + "\" stroke=\"black\"/>\n";
    // The number of lines comes from the first row, so every row must have the same candidate
    // count, which Simulate guarantees.
    const size_t count = shares.front().m_vOffered.size();
    for (size_t c = 0; c < count; ++c)
    {
        // A step chart: a share holds until the next time.
        std::string points;
        // Each row adds a point at its own time and one at the next row's time with the same
        // height, which makes a flat segment followed by a vertical jump. The last row adds a
        // single point.
        for (size_t i = 0; i < shares.size(); ++i)
        {
            const double percent =
                100.0 * shares[i].m_vOffered[c] / std::max(1, shares[i].m_nInstalls);
            if (i + 1 < shares.size())
                points += Number(x(shares[i].m_nTime)) + "," + Number(y(percent)) + " " +
                          Number(x(shares[i + 1].m_nTime)) + "," + Number(y(percent)) + " ";
            else
                points += Number(x(shares[i].m_nTime)) + "," + Number(y(percent));
        }
        // Colours repeat after five candidates, so candidate 5 gets the same colour as candidate
        // 0.
        const char* colour = colours[c % std::size(colours)];
        svg += "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
               "\" stroke-width=\"2\" points=\"" + points + "\"/>\n";
        // Without a matching label, the candidate's index is shown instead. Legend entries are
        // stacked 16 units apart.
        const std::string label = c < labels.size() ? labels[c] : std::to_string(c);
        svg += "<text x=\"" + Number(left + 10) + "\" y=\"" + Number(top + 16 + 16 * c) +
               "\" fill=\"" + colour + "\">" + Escape(label) + "</text>\n";
    }
    svg += "<text x=\"" + Number((left + right) / 2) + "\" y=\"" + Number(bottom + 40) +
           "\" text-anchor=\"middle\">installs offered each release (UTC days)</text>\n";
    return svg + "</svg>\n";
}

} // namespace tarnfold
