// CThread: base of the three worker threads (version check, download,
// install). Workers are joinable; the application object creates, runs,
// suspends, resumes and deletes them on the main thread. A worker reaches
// the application only through PostEventToParent (a posted task event) and
// stops cooperatively: its long operations poll TestDestroy().
#pragma once

#include <wx/thread.h>

#include <cstdint>

namespace tarnfold
{

class CThread : public wxThread
{
public:
    explicit CThread(wxThreadKind kind = wxTHREAD_JOINABLE) : wxThread(kind) {}
    ~CThread() override = default;

    // Hooks for CONTROL_SUSPEND / CONTROL_RESUME; no-ops unless a worker
    // overrides them.
    virtual void SuspendThread() {}
    virtual void ResumeThread() {}

    // Posts a task event to the application object (dropped when there is none).
    void PostEventToParent(int type, unsigned int code, unsigned long long value);

protected:
    // What a worker's Entry ends with. Nothing reads it back (the
    // application learns the outcome from the posted task events); it
    // tells a debugger or a reader of Entry how the run ended.
    enum EThreadExit
    {
        THREAD_SUCCEEDED = 0,
        THREAD_FAILED = 1
    };
    static ExitCode ExitCodeOf(EThreadExit exit)
    {
        return reinterpret_cast<ExitCode>(static_cast<std::uintptr_t>(exit));
    }

    ExitCode Entry() override = 0;
};

} // namespace tarnfold
