// Fixture of the link tests: a private update directory and the recorder
// of posted task events.
#pragma once

#include "../model/ModelTest.h"
#include "MemPeer.h"
#include "TestSupport.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/link/UpdateClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnfold
{

using namespace std::chrono_literals;

// The home folder and update directory are the model tests' (a manifest
// saved on "Update: Dealy" lands there).
class LinkTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_events.Clear();
    }

    // Connects client to peer and waits until the peer has accepted.
    static void Connect(CUpdateClient& client, MemPeer& peer)
    {
        ASSERT_TRUE(client.connect(peer.port()));
        ASSERT_TRUE(peer.WaitAccepted(5s));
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

    // True when event is the answer event for answer.
    static bool IsAnswer(const tarnfold_test::RecordedEvent& event, EAnswer answer)
    {
        return event.type == EVT_TASK_CONTROL &&
               event.code == static_cast<unsigned int>(CONTROL_CLIENT_ANSWER) &&
               event.value == static_cast<unsigned long long>(answer);
    }

    tarnfold_test::EventRecorder m_events;
};

} // namespace tarnfold
