// CRunContext: the objects one updater run works with, created together by
// the application object and handed, by reference, to exactly the parts
// that use them (see docs/architecture.md, "Run context"):
// - the directory layout: filled on the main thread at start-up (Init,
//   CreateUpdateDirectory), read-only afterwards;
// - the settings: read on the main thread at start-up; the version check
//   reads the installed version, the install the application's name, and
//   the install's commit (or the recovery) records the new version;
// - the manifest events and the manifest model: filled once by the
//   version-check worker, read-only for every later task;
// - the publisher keys: built by the process entry from the executable's
//   compiled-in text, never changed;
// - the proxy record: set from the command line on the main thread before
//   the first worker exists, read-only afterwards;
// - the release choice (CReleaseChoice): the system's facts (the one place
//   they come from; tests give their own) and whether the user asked,
//   set on the main thread before the version check; the check fills in
//   what it decided before its last event.
// The log stays the one process-wide sink (CLog::Get). The connection cache
// and libcurl's global state belong to the application object, which
// releases them in a fixed order (see CUpdaterApp).
//
// Owned by the application object for the whole run; no part keeps a
// reference beyond it.
#pragma once

#include "tarnfold/core/Log.h"
#include "tarnfold/core/Proxy.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/CheckVersion.h"

namespace tarnfold
{

struct CRunContext
{
    explicit CRunContext(const CUpdateKeys& keys) : m_keys(keys) {}
    CRunContext(const CRunContext&) = delete;
    CRunContext& operator=(const CRunContext&) = delete;

    const CUpdateKeys& m_keys;
    CUpdateDirectory m_directory;
    CSettings m_settings{m_directory};
    CEventInfo m_events;
    CUpdateInfo m_info{m_directory, *CLog::Get(), m_events};
    CProxy m_proxy;
    CReleaseChoice m_release;
};

} // namespace tarnfold
