// The codes that task events carry (CTaskEvent, TaskEvent.h): task numbers,
// control codes and error ids. Header-only constants, shared by the workers
// that post the events, the link that posts the client's answers and the
// application that handles them.
#pragma once

namespace tarnfold
{

// Task numbers: the code of EVT_TASK_START / EVT_TASK_COMPLETE and the
// argument of CONTROL_GOTO_TASK.
enum
{
    TASK_NONE = 0,
    TASK_CHECKVERSION = 1,
    TASK_REQUESTUPDATE = 2,
    TASK_SELECTSECTIONS = 3,
    TASK_DOWNLOAD = 4,
    TASK_INSTALL = 5
};

// Control codes: the code of EVT_TASK_CONTROL. 2, 3 and 9 carry no command.
enum
{
    CONTROL_GOTO_TASK = 0,
    CONTROL_NEXT_TASK = 1,
    CONTROL_SUSPEND = 4,
    CONTROL_RESUME = 5,
    CONTROL_ABORT = 6,
    CONTROL_EXIT = 7,
    CONTROL_SEND_MESSAGE = 8,
    // The client application answered; the value is what the answer stands
    // for (EAnswer, tarnfold/link/Messages.h). Posted by the link's handler;
    // the application decides by the question that is open.
    CONTROL_CLIENT_ANSWER = 10,
    // The client application closed the link. Posted by the link's handler,
    // once per link that was up.
    CONTROL_LINK_CLOSED = 11
};

// The "next task" argument of CUpdaterApp::StartTask.
inline constexpr int TASK_NEXT = -1;

// Error ids: the code of EVT_TASK_ERROR. The application logs and reports
// each (tarnfold/app/ErrorTexts.h).
enum
{
    ERROR_UNKNOWN = 0,
    ERROR_NOCONNECTION = 1,
    ERROR_SERVERERROR = 2,
    ERROR_NODISKSPACE = 3,
    ERROR_FILENOTFOUND = 4,
    ERROR_COPYFILE = 5,
    ERROR_DOWNLOADFILE = 6,
    ERROR_DELETEFILE = 7,
    ERROR_RUNFILE = 8,
    ERROR_CLOSEAPP = 9,
    ERROR_FILECORRUPT = 10,
    ERROR_NONEWVERSION = 11,
    ERROR_WRITEFILE = 12,
    ERROR_UNZIPFILE = 13,
    ERROR_COUNT
};

} // namespace tarnfold
