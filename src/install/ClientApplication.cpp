#include "tarnfold/install/ClientApplication.h"

#include "tarnfold/core/Log.h"

namespace tarnfold
{

bool IsApplicationRunning(const wxString&)
{
    return false;
}

bool CloseApplication(const wxString&, const wxString& path)
{
    CLog::Get()->Log("close application (" + path + ")");
    return true;
}

} // namespace tarnfold
