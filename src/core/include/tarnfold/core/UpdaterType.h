// Shared vocabulary of the updater: task numbers, control codes, error ids
// and the text constants that the settings file, the manifest and the tasks
// agree on. Header-only; every constant is defined once for all sources.
#pragma once

#include <cstddef>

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

// Error ids: the code of EVT_TASK_ERROR, with their log lines and the texts
// sent to the client application in ERROR_TEXTS below.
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

struct SErrorText
{
    int nId;
    const wchar_t* logLine;
    const wchar_t* clientText;
};

inline constexpr SErrorText ERROR_TEXTS[] = {
    {ERROR_UNKNOWN, L"ERROR: unknown error", L"Error: Unknown ###"},
    {ERROR_NOCONNECTION, L"ERROR: no connection", L"Error: NoConnection ###"},
    {ERROR_SERVERERROR, L"ERROR: server error", L"Error: ServerError ###"},
    {ERROR_NODISKSPACE, L"ERROR: no disk space", L"Error: NoDiskSpace ###"},
    {ERROR_FILENOTFOUND, L"ERROR: file not found", L"Error: FileNotFound ###"},
    {ERROR_COPYFILE, L"ERROR: copy file", L"Error: CopyFile ###"},
    {ERROR_DOWNLOADFILE, L"ERROR: download file", L"Error: DownloadFile ###"},
    {ERROR_DELETEFILE, L"ERROR: delete file", L"Error: DeleteFile ###"},
    {ERROR_RUNFILE, L"ERROR: run file", L"Error: RunFile ###"},
    {ERROR_CLOSEAPP, L"ERROR: close application", L"Error: CloseApp ###"},
    {ERROR_FILECORRUPT, L"ERROR: file corrupt", L"Error: FileCorrupt ###"},
    {ERROR_NONEWVERSION, L"ERROR: No new version is found", L"CheckUpdate: no ###"},
    {ERROR_WRITEFILE, L"ERROR: write file", L"Error: WriteFile ###"},
    {ERROR_UNZIPFILE, L"ERROR: unzip file", L"Error: UnzipFile ###"},
};
static_assert(sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0]) == ERROR_COUNT,
              "every error id has its texts");

constexpr bool ErrorTextsFollowTheirIds()
{
    for (int id = 0; id < ERROR_COUNT; ++id)
        if (ERROR_TEXTS[id].nId != id)
            return false;
    return true;
}
static_assert(ErrorTextsFollowTheirIds(), "ERROR_TEXTS is indexed by error id");

// The texts of an error id; null for an id without texts.
inline const SErrorText* FindErrorText(unsigned int id)
{
    return id < static_cast<unsigned int>(ERROR_COUNT) ? &ERROR_TEXTS[id] : nullptr;
}

// File action types of the manifest.
inline constexpr wchar_t ACTION_DOWNLOAD[] = L"download";
inline constexpr wchar_t ACTION_COPY[] = L"copy";
inline constexpr wchar_t ACTION_DELETE[] = L"delete";
inline constexpr wchar_t ACTION_CHMOD[] = L"chmod";

// The encoding of a download's compressed full file that the updater reads:
// one Zstandard frame.
inline constexpr wchar_t COMPRESSED_ENCODING_ZSTD[] = L"zstd";

// Check types of a manifest file entry.
inline constexpr wchar_t CHECK_VERSION[] = L"version";
inline constexpr wchar_t CHECK_HASH[] = L"hash";

// Run modes of the settings file.
inline constexpr wchar_t RUN_MODE_FULL[] = L"full";
inline constexpr wchar_t RUN_MODE_SILENT[] = L"silent";
inline constexpr wchar_t RUN_MODE_VERYSILENT[] = L"verysilent";
inline constexpr wchar_t RUN_MODE_HIDDEN[] = L"hidden";
inline constexpr wchar_t FILENAME_SETTINGS[] = L"settings.xml";

// The manifest as fetched into the temp folder, and as stored in the update
// directory when the user postpones the install.
inline constexpr wchar_t FILENAME_MANIFEST[] = L"updatefile.xml";
inline constexpr wchar_t FILENAME_REINSTALL[] = L"reinstall.xml";

// Manifest event actions.
inline constexpr wchar_t EVENTACTION_SETMODE[] = L"setmode";

// Directory constants, replaced by CUpdateDirectory::ReplaceDirectoryConstants.
inline constexpr wchar_t DIRECTORY_APP[] = L"%app%";
inline constexpr wchar_t DIRECTORY_UPDATER[] = L"%updater%";
inline constexpr wchar_t DIRECTORY_UPDATERTEMP[] = L"%updatertemp%";
inline constexpr wchar_t DIRECTORY_UPDATERRES[] = L"%updaterres%";
inline constexpr wchar_t DIRECTORY_TARNFOLD_APP[] = L"%tarnfold_app%";
inline constexpr wchar_t DIRECTORY_APPROOT[] = L"%approot%"; // not replaced

// The replaced directory constants, in the order they are replaced.
inline constexpr const wchar_t* DIRECTORY_CONSTANTS[] = {
    DIRECTORY_APP, DIRECTORY_UPDATER, DIRECTORY_UPDATERTEMP, DIRECTORY_UPDATERRES,
    DIRECTORY_TARNFOLD_APP};
