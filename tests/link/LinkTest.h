// Fixture of the link tests: ACE kept initialised for the whole process
// (each CUpdateClient initialises and finalises it once more), a private
// update directory, and the recorder of posted task events.
#pragma once

#include "MemPeer.h"
#include "TestSupport.h"

#include "core/TaskEvent.h"
#include "core/UpdateDirectory.h"
#include "core/UpdaterType.h"
#include "link/UpdateClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

class LinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_home / "Library/Application Support/Tarnfold2");
        CUpdateDirectory::Get()->Init(
            wxString::FromUTF8(m_home / "Client.app/Contents/MacOS/updater"),
            wxString::FromUTF8(m_home.path()));
        ASSERT_TRUE(CUpdateDirectory::Get()->CreateUpdateDirectory());
        m_events.Clear();
    }

    // Waits until at least count task events were posted; all of them.
    std::vector<tarnfold_test::RecordedEvent> WaitEvents(size_t count)
    {
        m_events.WaitFor([count](const auto& events) { return events.size() >= count; }, 5s);
        return m_events.Events();
    }

    // Polls until the client sees the link down.
    bool WaitDisconnected(CUpdateClient& client)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (client.is_connected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return !client.is_connected();
    }

    static std::string UpdateDir()
    {
        return CUpdateDirectory::Get()->GetUpdateDirectory().ToStdString();
    }

    tarnfold_test::TempDir m_home;
    tarnfold_test::EventRecorder m_events;
};
