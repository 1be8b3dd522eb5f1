// CTaskEvent: the one message the updater's threads send to the application
// object. Any thread may post one with PostTaskEvent; the toolkit's pending
// event queue stores a clone, so an event built on a stack may be queued.
#pragma once

#include <wx/event.h>

namespace tarnfold
{

// The six event types, created in this order during static initialisation.
extern const wxEventType EVT_TASK_START;
extern const wxEventType EVT_TASK_COMPLETE;
extern const wxEventType EVT_TASK_CONTROL;
extern const wxEventType EVT_TASK_ERROR;
extern const wxEventType EVT_UPDATE_FILEPROGRESS;
extern const wxEventType EVT_UPDATE_TOTALROGRESS;

class CTaskEvent : public wxNotifyEvent
{
public:
    CTaskEvent(int type = wxEVT_NULL, unsigned int code = 0, unsigned long long value = 0);
    CTaskEvent(const CTaskEvent& other) = default;

    unsigned int GetCode() const { return m_nCode; }
    unsigned long long GetValue() const { return m_nValue; }

    wxEvent* Clone() const override { return new CTaskEvent(*this); }

private:
    unsigned int m_nCode;
    unsigned long long m_nValue;

    wxDECLARE_DYNAMIC_CLASS_NO_ASSIGN(CTaskEvent);
};

typedef void (wxEvtHandler::*CTaskEventFunction)(CTaskEvent&);
#define CTaskEventHandler(func) wxEVENT_HANDLER_CAST(CTaskEventFunction, func)
#define EVT_TASK_EVENT(type, func) wx__DECLARE_EVT1(type, wxID_ANY, CTaskEventHandler(func))

// Queues a task event on the application object from any thread; without an
// application object the event is dropped.
void PostTaskEvent(int type, unsigned int code, unsigned long long value);

} // namespace tarnfold
