/*
 * Keeps the time of the last update check, the interval between checks and a delay drawn within
 * the jitter, computes when the next check is due, and stores the last-check time as one
 * "last-check <seconds>" line.
 */
#include "tarnfold/kit/CheckSchedule.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tarnfold
{

bool CCheckSchedule::SetInterval(long long seconds)
{
    if (seconds < MIN_INTERVAL)
        return false;
    m_nInterval = seconds;
    return true;
}

bool CCheckSchedule::SetJitter(long long seconds)
{
    if (seconds < 0)
        return false;
    m_nJitter = seconds;
    // Lowering the jitter pulls the delay down with it, so the delay stays within 0 to jitter.
    m_nDelay = std::min(m_nDelay, m_nJitter);
    return true;
}

void CCheckSchedule::SetDelay(long long seconds)
{
    m_nDelay = std::clamp(seconds, 0LL, m_nJitter);
}

long long CCheckSchedule::NextDue(long long now) const
{
    if (!m_bEnabled)
        return 0;
    // With no recorded check, the check is due at once.
    if (m_nLastCheck <= 0)
        return now;
    // A last check later than now (the clock went back) counts as now, e.g. last 1000, now 900,
    // interval 3600, delay 10 gives 4510.
    return std::min(m_nLastCheck, now) + m_nInterval + m_nDelay;
}

bool CCheckSchedule::Load(const std::string& path)
{
    // A missing or malformed file leaves 0, making a check due at once.
    m_nLastCheck = 0;
    std::ifstream file(path);
    std::string word;
    long long when = 0;
    if (!(file >> word >> when) || word != "last-check" || when < 0)
        return false;
    m_nLastCheck = when;
    return true;
}

bool CCheckSchedule::Save(const std::string& path) const
{
    // The rename swaps in the whole new line, so the file never holds a partly written one.
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << "last-check " << m_nLastCheck << "\n";
        file.flush();
        if (!file)
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace tarnfold
