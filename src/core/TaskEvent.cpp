#include "tarnfold/core/TaskEvent.h"

#include <wx/app.h>

namespace tarnfold
{

// One translation unit defines all six, so their creation order is fixed.
const wxEventType EVT_TASK_START = wxNewEventType();
const wxEventType EVT_TASK_COMPLETE = wxNewEventType();
const wxEventType EVT_TASK_CONTROL = wxNewEventType();
const wxEventType EVT_TASK_ERROR = wxNewEventType();
const wxEventType EVT_UPDATE_FILEPROGRESS = wxNewEventType();
const wxEventType EVT_UPDATE_TOTALROGRESS = wxNewEventType();

// The toolkit's run-time class information names wxEvent as the base.
wxIMPLEMENT_DYNAMIC_CLASS(CTaskEvent, wxEvent);

CTaskEvent::CTaskEvent(int type, unsigned int code, unsigned long long value)
    : wxNotifyEvent(type, 0), m_nCode(code), m_nValue(value)
{
}

void PostTaskEvent(int type, unsigned int code, unsigned long long value)
{
    CTaskEvent event(type, code, value);
    if (wxAppConsole* app = wxAppConsole::GetInstance())
        app->AddPendingEvent(event);
}

} // namespace tarnfold
