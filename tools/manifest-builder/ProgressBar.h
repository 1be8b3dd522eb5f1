// CProgressBar: one line on a terminal, redrawn in place ("\r"), showing
// how far a long step has come: "[#####-----]  50%  hashing 5000 of 10000
// files". Drawn only when enabled (the tool enables it when the stream is a
// terminal), and only when the shown permille changes, so a step of a
// hundred thousand items writes about a thousand redraws.
// Single-threaded.
#pragma once

#include <wx/string.h>

#include <cstdio>

namespace tarnfold
{

class CProgressBar
{
public:
    static constexpr int WIDTH = 30;

    CProgressBar(FILE* stream, bool enabled) : m_pStream(stream), m_bEnabled(enabled) {}
    ~CProgressBar() { Clear(); }
    CProgressBar(const CProgressBar&) = delete;
    CProgressBar& operator=(const CProgressBar&) = delete;

    // what: e.g. "hashing"; unit: e.g. "files".
    void Show(const char* what, long long done, long long total, const char* unit)
    {
        if (!m_bEnabled || total <= 0)
            return;
        const int permille = static_cast<int>(done * 1000 / total);
        if (permille == m_nLastPermille)
            return;
        m_nLastPermille = permille;
        const int filled = permille * WIDTH / 1000;
        const wxString line =
            wxString::Format("\r[%s%s] %3d%%  %s %lld of %lld %s", wxString('#', filled),
                             wxString('-', WIDTH - filled), permille / 10, what, done, total, unit);
        m_nLength = line.length();
        fputs(line.utf8_str(), m_pStream);
        fflush(m_pStream);
    }
    // Removes the bar's line (before other output, and at the end).
    void Clear()
    {
        if (!m_bEnabled || m_nLastPermille < 0)
            return;
        fputs(("\r" + wxString(' ', m_nLength) + "\r").utf8_str(), m_pStream);
        fflush(m_pStream);
        m_nLastPermille = -1;
    }

private:
    FILE* m_pStream;
    bool m_bEnabled;
    int m_nLastPermille = -1;
    size_t m_nLength = 0;
};

} // namespace tarnfold
