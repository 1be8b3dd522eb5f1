// CInstanceLock: the single-instance lock of the updater, scoped to the
// application it updates, so that two updaters never update one
// application at once.
//
// The lock is a write lock (fcntl F_WRLCK; an open-file-description lock
// where the system has one) on a file beside the bundle: a lock inside the
// bundle would break the seal of a signed bundle. Only a process that can
// open that file for writing can hold it, so a user who cannot write the
// bundle's folder cannot block those who can, and the system drops the lock
// with its holder's last descriptor, so a killed updater never blocks
// anyone. The file is made with the bundle's write permissions (and group),
// so whoever may write the bundle may also take its lock.
//
// Taken without waiting on construction; released on destruction. Owned by
// the application object; used on the main thread.
#pragma once

#include <string>

namespace tarnfold
{

class CUpdateDirectory;

class CInstanceLock
{
public:
    // Takes the lock of the file at path, made when missing with the write
    // permissions of the folder permissionsOf (or 0644 when it cannot be
    // read).
    CInstanceLock(const std::string& path, const std::string& permissionsOf);
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // The lock of the application that directory lays out: the file
    // ".<bundle>.updater-lock" beside the bundle (beside the executable
    // outside a bundle). Where that file cannot be opened for writing (a
    // read-only volume, a folder of another user), this user's own lock in
    // the update folder keeps this user's updaters apart; such an updater
    // cannot change the application, so it blocks no one.
    static CInstanceLock ForApplication(const CUpdateDirectory& directory);

    CInstanceLock(CInstanceLock&& other) noexcept;

    // False when another process holds the lock (or its file could not be
    // opened for writing).
    bool IsHeld() const { return m_bHeld; }
    // False when the file could not be opened for writing.
    bool IsOpen() const { return m_nFile >= 0; }
    const std::string& GetPath() const { return m_strPath; }

private:
    std::string m_strPath;
    int m_nFile = -1;
    bool m_bHeld = false;
};

} // namespace tarnfold
