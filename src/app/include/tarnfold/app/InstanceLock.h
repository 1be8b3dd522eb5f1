// CInstanceLock: the machine-wide single-instance lock of the updater, a
// named process mutex (ACE_Process_Mutex, a SysV semaphore taken with
// SEM_UNDO, so a killed holder frees it). Taken without waiting on
// construction; released on destruction when held.
//
// Owned by the application object; used on the main thread. ACE must be
// initialised for the object's whole life.
#pragma once

#include <sys/types.h>

#include <memory>

class ACE_Process_Mutex;

namespace tarnfold
{

class CInstanceLock
{
public:
    CInstanceLock(const wchar_t* name, mode_t permissions);
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // False when another process holds the lock.
    bool IsHeld() const { return m_bHeld; }

private:
    std::unique_ptr<ACE_Process_Mutex> m_pMutex;
    bool m_bHeld = false;
};

} // namespace tarnfold
