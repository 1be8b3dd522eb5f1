// What the application does with each error id (TaskCodes.h): the line it
// logs and the text it sends to the client application
// (tarnfold/link/Messages.h). Header-only; used on the main thread.
#pragma once

#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/link/Messages.h"

namespace tarnfold
{

struct SErrorText
{
    int nId;
    const wchar_t* logLine;
    const char* clientText;
};

inline constexpr SErrorText ERROR_TEXTS[] = {
    {ERROR_UNKNOWN, L"ERROR: unknown error", TEXT_ERROR_UNKNOWN},
    {ERROR_NOCONNECTION, L"ERROR: no connection", TEXT_ERROR_NOCONNECTION},
    {ERROR_SERVERERROR, L"ERROR: server error", TEXT_ERROR_SERVERERROR},
    {ERROR_NODISKSPACE, L"ERROR: no disk space", TEXT_ERROR_NODISKSPACE},
    {ERROR_FILENOTFOUND, L"ERROR: file not found", TEXT_ERROR_FILENOTFOUND},
    {ERROR_COPYFILE, L"ERROR: copy file", TEXT_ERROR_COPYFILE},
    {ERROR_DOWNLOADFILE, L"ERROR: download file", TEXT_ERROR_DOWNLOADFILE},
    {ERROR_DELETEFILE, L"ERROR: delete file", TEXT_ERROR_DELETEFILE},
    {ERROR_RUNFILE, L"ERROR: run file", TEXT_ERROR_RUNFILE},
    {ERROR_CLOSEAPP, L"ERROR: close application", TEXT_ERROR_CLOSEAPP},
    {ERROR_FILECORRUPT, L"ERROR: file corrupt", TEXT_ERROR_FILECORRUPT},
    {ERROR_NONEWVERSION, L"ERROR: No new version is found", TEXT_CHECKUPDATE_NO},
    {ERROR_WRITEFILE, L"ERROR: write file", TEXT_ERROR_WRITEFILE},
    {ERROR_UNZIPFILE, L"ERROR: unzip file", TEXT_ERROR_UNZIPFILE},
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

} // namespace tarnfold
