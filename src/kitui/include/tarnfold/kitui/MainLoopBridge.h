// Brings calls from any thread to the wx main loop.
//
// The kit calls its callbacks on its own thread; a wx application may touch
// its windows only on the main thread. CMainLoopBridge wraps a callback so
// that calling it from any thread queues the call on the application's
// event loop (wxApp::CallAfter), with its arguments copied.
//
// Ownership and threads: create and destroy the bridge on the main thread,
// while wxTheApp exists. Post and the wrapped callbacks may be called from
// any thread (a wrapped callback even after the bridge is gone: its calls
// are then dropped); calls queued before the bridge is destroyed and run
// after it are dropped too, so a window that owns the bridge is never
// reached once it is gone. Stop the kit (no more
// callbacks) before the bridge goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarnfold
{

class CMainLoopBridge
{
public:
    CMainLoopBridge();
    // Main thread: calls still queued are dropped from now on.
    ~CMainLoopBridge();
    CMainLoopBridge(const CMainLoopBridge&) = delete;
    CMainLoopBridge& operator=(const CMainLoopBridge&) = delete;

    // Any thread: runs call on the main loop soon, unless the bridge is
    // destroyed first.
    void Post(std::function<void()> call) const;

    // A callback that, called from any thread, runs call on the main loop
    // with copies of its arguments (std::decay of each: a std::string
    // reference is copied; a pointer's target is not, so wrap callbacks that
    // take strings as std::string).
    template <class... Args>
    std::function<void(Args...)> Wrap(std::function<void(Args...)> call) const
    {
        return [pAlive = m_pAlive, call](Args... args)
        {
            PostTo(pAlive, [call, values = std::make_tuple(std::decay_t<Args>(args)...)]
                   { std::apply(call, values); });
        };
    }

private:
    static void PostTo(const std::shared_ptr<std::atomic<bool>>& pAlive,
                       std::function<void()> call);

    // Shared with every queued call: false once the bridge is gone.
    std::shared_ptr<std::atomic<bool>> m_pAlive;
};

} // namespace tarnfold
