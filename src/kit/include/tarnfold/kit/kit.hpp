// A thin C++ layer over the client kit's C interface (kit.h): an owning
// handle and std::function callbacks. Same threads as kit.h: the handlers
// run on the kit's worker thread; every member may be called from any
// thread (the destructor never from a handler).
#pragma once

#include "tarnfold/kit/kit.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarnfold
{
namespace kit
{

// What the handlers receive (copies: they outlive the call).
struct SUpdate
{
    // Owned copies of the C structure's strings, which kit.h makes valid only during the callback,
    // so a handler may keep an SUpdate after it returns.
    std::string strVersion, strDescription, strChannel, strLink, strReason;
    bool bNeedsAnswer = false, bCritical = false, bMajorUpgrade = false, bInformational = false,
         bNotSupported = false, bRecall = false;
};

struct SResult
{
    // The finished lambda overwrites every field from tarnfold_kit_result before onFinished sees
    // it; these defaults only show in an SResult built elsewhere.
    int nOutcome = TARNFOLD_KIT_OUTCOME_LOST;
    int nExitStatus = -1;
    int nSignal = 0;
    std::string strLastError;
};

// The handlers; any may stay empty.
struct SHandlers
{
    // Any of these may stay empty: Call tests each one and does nothing for an empty handler, so
    // the kit may still call the C callback.
    std::function<void(const std::string&)> onText;
    std::function<void()> onChecking;
    std::function<void(const SUpdate&)> onUpdateFound;
    std::function<void()> onNoUpdate;
    std::function<void()> onDownloadStarted;
    std::function<void(long long, long long)> onProgress;
    std::function<void()> onReadyToInstall;
    std::function<void(int, const std::string&)> onError;
    std::function<void(unsigned)> onShutdownRequested;
    std::function<void(const std::string&, const std::string&)> onReverted;
    std::function<void(const std::string&)> onHealthCheck;
    std::function<void(const SResult&)> onFinished;
};

// An owning kit handle; throws std::runtime_error when it cannot be made.
class CKit
{
public:
    // Only a handle created with TARNFOLD_KIT_OK reaches m_pKit; on any other status the
    // constructor throws, so a CKit that exists always holds a kit.
    explicit CKit(const std::string& bundlePath)
    {
        tarnfold_kit* kit = nullptr;
        if (tarnfold_kit_create(bundlePath.c_str(), &kit) != TARNFOLD_KIT_OK)
            throw std::runtime_error("tarnfold_kit_create failed");
        m_pKit.reset(kit);
    }
    CKit(const CKit&) = delete;
    CKit& operator=(const CKit&) = delete;

    // The handlers stay with this object; set them before the first run.
    int SetHandlers(SHandlers handlers)
    {
        // The handlers live on the heap so that the address given to the kit as its user pointer
        // stays put for as long as this object holds them.
        m_pHandlers = std::make_unique<SHandlers>(std::move(handlers));
        tarnfold_kit_callbacks callbacks = {};
        callbacks.user = m_pHandlers.get();
        // Each lambda captures nothing, so it converts to the plain function pointer the C
        // structure needs; the handler is found through the user pointer instead.
        callbacks.text = [](void* u, const char* t)
        { Call(u, &SHandlers::onText, std::string(t)); };
        callbacks.checking = [](void* u) { Call(u, &SHandlers::onChecking); };
        // The int flags become bools by != 0, so a critical value of 2 also reads as true.
        callbacks.update_found = [](void* u, const tarnfold_kit_update* p)
        {
            SUpdate update;
            update.strVersion = p->version;
            update.strDescription = p->description;
            update.strChannel = p->channel;
            update.strLink = p->link;
            update.strReason = p->reason;
            update.bNeedsAnswer = p->needs_answer != 0;
            update.bCritical = p->critical != 0;
            update.bMajorUpgrade = p->major_upgrade != 0;
            update.bInformational = p->informational != 0;
            update.bNotSupported = p->not_supported != 0;
            update.bRecall = p->recall != 0;
            Call(u, &SHandlers::onUpdateFound, update);
        };
        callbacks.no_update = [](void* u) { Call(u, &SHandlers::onNoUpdate); };
        callbacks.download_started = [](void* u) { Call(u, &SHandlers::onDownloadStarted); };
        callbacks.progress = [](void* u, long long d, long long t)
        { Call(u, &SHandlers::onProgress, d, t); };
        callbacks.ready_to_install = [](void* u) { Call(u, &SHandlers::onReadyToInstall); };
        callbacks.error = [](void* u, int c, const char* t)
        { Call(u, &SHandlers::onError, c, std::string(t)); };
        callbacks.shutdown_requested = [](void* u, unsigned ms)
        { Call(u, &SHandlers::onShutdownRequested, ms); };
        callbacks.reverted = [](void* u, const char* v, const char* r)
        { Call(u, &SHandlers::onReverted, std::string(v), std::string(r)); };
        callbacks.health_check = [](void* u, const char* v)
        { Call(u, &SHandlers::onHealthCheck, std::string(v)); };
        callbacks.finished = [](void* u, const tarnfold_kit_result* r)
        {
            SResult result;
            result.nOutcome = r->outcome;
            result.nExitStatus = r->exit_status;
            result.nSignal = r->signal;
            result.strLastError = r->last_error;
            Call(u, &SHandlers::onFinished, result);
        };
        // kit.h says the setting copies what it is given, so the local structure may go out of
        // scope; its user pointer still refers to m_pHandlers.
        return tarnfold_kit_set_callbacks(Get(), &callbacks);
    }

    int SetUpdater(const std::string& path)
    {
        return tarnfold_kit_set_updater(Get(), path.c_str());
    }
    int SetPort(unsigned short port) { return tarnfold_kit_set_port(Get(), port); }
    int SetPoolSize(size_t bytes) { return tarnfold_kit_set_pool_size(Get(), bytes); }
    int SetPoolFolder(const std::string& path)
    {
        return tarnfold_kit_set_pool_folder(Get(), path.c_str());
    }
    int SetDataFolder(const std::string& path)
    {
        return tarnfold_kit_set_data_folder(Get(), path.c_str());
    }
    int SetProxy(const tarnfold_kit_proxy* proxy) { return tarnfold_kit_set_proxy(Get(), proxy); }
    int SetChannels(const std::string& channels)
    {
        return tarnfold_kit_set_channels(Get(), channels.c_str());
    }
    // A user-asked check maps to TARNFOLD_KIT_CHECK_USER (1), which bypasses the rollout and
    // offers a skipped version again; otherwise the flags are 0.
    int Check(bool bUserAsked = false)
    {
        return tarnfold_kit_check(Get(), bUserAsked ? TARNFOLD_KIT_CHECK_USER : 0);
    }
    int Reinstall() { return tarnfold_kit_reinstall(Get()); }
    // The enum goes over as an int; the C function returns E_ARGUMENT for an answer that does not
    // fit the open question.
    int Answer(tarnfold_kit_answer_code answer) { return tarnfold_kit_answer(Get(), answer); }
    int Ready() { return tarnfold_kit_ready(Get()); }
    int Wait(int timeoutMs = -1) { return tarnfold_kit_wait(Get(), timeoutMs); }
    bool IsRunning() { return tarnfold_kit_running(Get()) != 0; }
    // The bool becomes 1 or 0 for the C interface's int.
    int SetAutomaticChecks(bool bOn) { return tarnfold_kit_set_automatic_checks(Get(), bOn); }
    int SetCheckInterval(long long seconds)
    {
        return tarnfold_kit_set_check_interval(Get(), seconds);
    }
    int SetCheckJitter(long long seconds) { return tarnfold_kit_set_check_jitter(Get(), seconds); }
    long long LastCheck() { return tarnfold_kit_last_check(Get()); }
    long long NextCheck() { return tarnfold_kit_next_check(Get()); }

    // A non-owning pointer, valid only while this CKit lives; every member goes through it.
    tarnfold_kit* Get() const { return m_pKit.get(); }

private:
    // Arguments are taken by value and passed as lvalues, so a handler's const reference binds to
    // this call's copy.
    template <class Member, class... Args> static void Call(void* user, Member member, Args... args)
    {
        // user is the pointer SetHandlers stored, so the cast gives back this object's handlers.
        const auto& handler = static_cast<SHandlers*>(user)->*member;
        if (handler)
            handler(args...);
    }

    // A deleter so that the unique_ptr calls tarnfold_kit_destroy, which stops the schedule and
    // frees the kit, instead of delete.
    struct SDestroy
    {
        void operator()(tarnfold_kit* kit) const { tarnfold_kit_destroy(kit); }
    };
    // m_pKit, declared last, goes first: no handler runs once the handlers go.
    std::unique_ptr<SHandlers> m_pHandlers;
    std::unique_ptr<tarnfold_kit, SDestroy> m_pKit;
};

} // namespace kit
} // namespace tarnfold
