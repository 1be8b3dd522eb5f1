#include "tarnfold/app/InstanceLock.h"

#include <ace/Process_Mutex.h>

namespace tarnfold
{

CInstanceLock::CInstanceLock(const wchar_t* name, mode_t permissions)
    : m_pMutex(std::make_unique<ACE_Process_Mutex>(name, nullptr, permissions))
{
    m_bHeld = m_pMutex->tryacquire() == 0;
}

CInstanceLock::~CInstanceLock()
{
    if (m_bHeld)
        m_pMutex->release();
}

} // namespace tarnfold
