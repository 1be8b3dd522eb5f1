// When the kit checks on its own: on or off, an interval (a day by default,
// never under an hour), a random delay per cycle so that installs that
// start together do not all ask at once, and the time of the last check,
// kept per user in a small file of the kit's. Internal to the kit; not
// thread-safe (the kit guards it with its lock). Times are clock seconds.
#pragma once

#include <string>

namespace tarnfold
{

class CCheckSchedule
{
public:
    static constexpr long long DEFAULT_INTERVAL = 24 * 3600;
    static constexpr long long MIN_INTERVAL = 3600;
    static constexpr long long DEFAULT_JITTER = 3600;

    void SetEnabled(bool bEnabled) { m_bEnabled = bEnabled; }
    bool IsEnabled() const { return m_bEnabled; }
    // False (and unchanged) under MIN_INTERVAL.
    bool SetInterval(long long seconds);
    long long GetInterval() const { return m_nInterval; }
    // The largest random delay; a drawn delay above it is cut to it. False
    // (and unchanged) when negative.
    bool SetJitter(long long seconds);
    long long GetJitter() const { return m_nJitter; }
    // The random delay of the cycle that runs (0 to the jitter).
    void SetDelay(long long seconds);
    long long GetDelay() const { return m_nDelay; }

    void SetLastCheck(long long when) { m_nLastCheck = when; }
    long long GetLastCheck() const { return m_nLastCheck; }

    // When the next check is due: 0 when off; now when none was ever made;
    // else the last check plus the interval and the delay. A last check in
    // the future (the clock was set back) counts as made now, so that a
    // wrong clock cannot stop the checks for years.
    long long NextDue(long long now) const;
    bool IsDue(long long now) const { return m_bEnabled && NextDue(now) <= now; }

    // The kit's file: "last-check <seconds>". Load leaves the last check at
    // 0 when the file is missing or unreadable; Save writes a new file and
    // renames it over the old one, false when it cannot.
    bool Load(const std::string& path);
    bool Save(const std::string& path) const;

private:
    bool m_bEnabled = false;
    long long m_nInterval = DEFAULT_INTERVAL;
    long long m_nJitter = DEFAULT_JITTER;
    long long m_nDelay = 0;
    long long m_nLastCheck = 0;
};

} // namespace tarnfold
