// CLog: the plain-text log of a run ("update.txt" in the temp folder).
// Each entry is CR LF followed by the text in UTF-8; no levels, no times.
//
// The run's log is the process-wide instance (Get); tools may keep logs of
// their own. Log may be called from any thread: a lock
// keeps an entry's separator and text together. Lines logged while no file
// is open are dropped; open and write failures are not reported.
#pragma once

#include <wx/file.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <memory>

namespace tarnfold
{

class CLog
{
public:
    static CLog* Get();

    CLog() = default;
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Opens (creates or truncates) the log file.
    void CreateLog(wxString path);
    void Log(wxString text);
    void CloseLog();

private:
    wxMutex m_mutex;
    std::unique_ptr<wxFile> m_pFile;
};

} // namespace tarnfold
