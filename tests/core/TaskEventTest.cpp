/*
 * Checks task events and the thread base class. The tests show that Clone copies every field of a
 * CTaskEvent, including its veto state and id, and that a new event starts allowed with id 0. They
 * also check that the event's run-time class info names it as a kind of wxEvent. PostTaskEvent is
 * checked through an EventRecorder: an event posted from another thread survives that thread's
 * exit, events keep their posting order, and a post is dropped while no application object exists.
 * A counting CThread shows that the default suspend and resume hooks neither pause nor stop a
 * running thread.
 */
#include "TestSupport.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/Thread.h"
#include "tarnfold/core/TaskCodes.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

namespace tarnfold
{

using namespace tarnfold_test;

TEST(TaskEvent, CloneKeepsEveryField)
{
    // The value needs more than 32 bits, so a clone that narrowed it would fail the value check
    // below.
    CTaskEvent original(EVT_TASK_CONTROL, CONTROL_GOTO_TASK, 0x1234567890ULL);
    original.SetId(42);
    original.SetString("text");
    // Veto turns IsAllowed off, and the clone must carry that state over.
    original.Veto();
    std::unique_ptr<wxEvent> copy(original.Clone());
    // The dynamic_cast confirms the clone is a CTaskEvent, not a plain wxEvent without the code
    // and value.
    auto* task = dynamic_cast<CTaskEvent*>(copy.get());
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->GetEventType(), EVT_TASK_CONTROL);
    EXPECT_EQ(task->GetCode(), static_cast<unsigned>(CONTROL_GOTO_TASK));
    EXPECT_EQ(task->GetValue(), 0x1234567890ULL);
    EXPECT_EQ(task->GetId(), 42);
    EXPECT_EQ(task->GetString(), "text");
    EXPECT_FALSE(task->IsAllowed());
}

TEST(TaskEvent, NewEventIsAllowedWithIdZero)
{
    CTaskEvent event(EVT_TASK_ERROR, ERROR_FILECORRUPT, 0);
    EXPECT_TRUE(event.IsAllowed());
    EXPECT_EQ(event.GetId(), 0);
}

TEST(TaskEvent, RunTimeClassInfo)
{
    CTaskEvent event;
    const wxClassInfo* info = event.GetClassInfo();
    // wx class names are compared as wide strings, hence the L prefix.
    EXPECT_STREQ(info->GetClassName(), L"CTaskEvent");
    EXPECT_TRUE(info->IsKindOf(wxCLASSINFO(wxEvent)));
}

TEST(TaskEvent, SixDistinctEventTypes)
{
    std::set<wxEventType> types = {EVT_TASK_START,          EVT_TASK_COMPLETE,
                                   EVT_TASK_CONTROL,        EVT_TASK_ERROR,
                                   EVT_UPDATE_FILEPROGRESS, EVT_UPDATE_TOTALROGRESS};
    // A set collapses equal ids, so six entries prove the types differ, and the absence of
    // wxEVT_NULL shows each one was given a real type.
    EXPECT_EQ(types.size(), 6u);
    EXPECT_EQ(types.count(wxEVT_NULL), 0u);
}

TEST(TaskEvent, EventPostedFromAThreadArrivesIntactAfterItsStackIsGone)
{
    EventRecorder recorder;
    std::thread poster(
        []
        {
            // The event lives on this thread's stack only.
            PostTaskEvent(EVT_TASK_COMPLETE, TASK_DOWNLOAD, 0xFFFFFFFFFFULL);
        });
    // Joining before reading means the posting thread and its stack are gone, so the recorder must
    // hold its own copy of the event.
    poster.join();
    auto events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVT_TASK_COMPLETE);
    EXPECT_EQ(events[0].code, static_cast<unsigned>(TASK_DOWNLOAD));
    EXPECT_EQ(events[0].value, 0xFFFFFFFFFFULL);
}

TEST(TaskEvent, EventsArriveInPostingOrder)
{
    EventRecorder recorder;
    for (unsigned i = 0; i < 50; ++i)
        PostTaskEvent(EVT_UPDATE_FILEPROGRESS, i, 0);
    auto events = recorder.Events();
    ASSERT_EQ(events.size(), 50u);
    for (unsigned i = 0; i < 50; ++i)
        EXPECT_EQ(events[i].code, i);
}

TEST(TaskEvent, PostWithoutApplicationObjectIsDropped)
{
    EventRecorder recorder;
    wxAppConsole* app = wxAppConsole::GetInstance();
    // With no application instance the post has nowhere to go; the instance is put back before the
    // check so later tests still have one.
    wxApp::SetInstance(nullptr);
    PostTaskEvent(EVT_TASK_ERROR, ERROR_UNKNOWN, 0);
    wxApp::SetInstance(app);
    EXPECT_TRUE(recorder.Events().empty());
}

namespace
{
// A thread that counts its rounds until it is asked to stop; it keeps the
// base class's suspend and resume hooks.
class CCountingThread : public CThread
{
public:
    // Atomic because the worker increments it while the test thread reads it.
    std::atomic<int> rounds{0};

protected:
    ExitCode Entry() override
    {
        while (!TestDestroy())
        {
            ++rounds;
            // The sleep keeps the loop from spinning a core while TestDestroy is polled.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
};
} // namespace

TEST(Thread, SuspendAndResumeHooksDoNothingByDefault)
{
    using namespace std::chrono_literals;
    CCountingThread thread;
    ASSERT_EQ(thread.Create(), wxTHREAD_NO_ERROR);
    thread.SuspendThread(); // before Run: a real Pause would fail or assert
    thread.ResumeThread();
    EXPECT_FALSE(thread.IsPaused());
    ASSERT_EQ(thread.Run(), wxTHREAD_NO_ERROR);
    // Waits up to ten seconds for a first round, proving Run started Entry.
    ASSERT_TRUE(WaitUntil([&] { return thread.rounds > 0; }, 10s)) << "the thread never ran";

    // A pause would take effect in TestDestroy and stop the count.
    thread.SuspendThread();
    EXPECT_FALSE(thread.IsPaused());
    const int before = thread.rounds;
    // The count still rises after SuspendThread, so the default hook did not hold the thread.
    EXPECT_TRUE(WaitUntil([&] { return thread.rounds > before; }, 10s))
        << "the default suspend hook held the thread";
    thread.ResumeThread();
    EXPECT_TRUE(thread.IsRunning());

    // Delete makes TestDestroy return true, which ends Entry's loop; the object lives on the
    // stack, so it must stay joinable, as the last check confirms.
    thread.Delete(nullptr, wxTHREAD_WAIT_BLOCK);
    thread.Wait(wxTHREAD_WAIT_BLOCK);
    EXPECT_FALSE(thread.IsDetached());
}

} // namespace tarnfold
