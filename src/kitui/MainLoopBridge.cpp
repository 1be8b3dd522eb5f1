#include "tarnfold/kitui/MainLoopBridge.h"

#include <wx/app.h>

namespace tarnfold
{

CMainLoopBridge::CMainLoopBridge() : m_pAlive(std::make_shared<std::atomic<bool>>(true)) {}

CMainLoopBridge::~CMainLoopBridge()
{
    m_pAlive->store(false);
}

void CMainLoopBridge::Post(std::function<void()> call) const
{
    PostTo(m_pAlive, std::move(call));
}

void CMainLoopBridge::PostTo(const std::shared_ptr<std::atomic<bool>>& pAlive,
                             std::function<void()> call)
{
    wxAppConsole* pApp = wxAppConsole::GetInstance();
    if (pApp == nullptr)
        return;
    // The flag is read on the main thread, where the bridge is destroyed:
    // a call either runs before the destructor or sees false.
    pApp->CallAfter(
        [pAlive, call = std::move(call)]
        {
            if (pAlive->load())
                call();
        });
}

} // namespace tarnfold
