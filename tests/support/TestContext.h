// CTestContext: the objects of one run as the updater's start-up makes them
// (layout, settings, manifest events, manifest model, publisher keys), for
// tests that drive the reader, the tasks or the link without the
// application object. Nothing is shared between two contexts; the log is
// the one process-wide sink, as in the updater.
//
// Header-only: a test that includes it links the model library. One thread
// builds it; the tasks under test then use it as they would the run's.
#pragma once

#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UpdateInfo.h"

#include <string>

namespace tarnfold
{

struct CTestContext
{
    // keys: the publisher keys, written as the build setting takes them
    // (none by default: signatures are not checked).
    explicit CTestContext(const std::string& keys = std::string()) : m_keys(keys) {}
    CTestContext(const CTestContext&) = delete;
    CTestContext& operator=(const CTestContext&) = delete;

    // Lays the layout out for a bundle in folder (its updater at
    // folder/Client.app/Contents/MacOS/updater) and the home folder home.
    // With create, also makes the update directory and its temp folder (their
    // parent, home/Library/Application Support/Tarnfold2, must exist).
    bool LayOut(const std::string& folder, const std::string& home, bool create)
    {
        return m_directory.Init(wxString::FromUTF8(folder + "/Client.app/Contents/MacOS/updater"),
                                wxString::FromUTF8(home)) &&
               (!create || m_directory.CreateUpdateDirectory());
    }

    CUpdateKeys m_keys;
    CUpdateDirectory m_directory;
    CSettings m_settings{m_directory};
    CEventInfo m_events;
    CUpdateInfo m_info{m_directory, *CLog::Get(), m_events};
};

} // namespace tarnfold
