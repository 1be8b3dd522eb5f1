// The hooks for the client application while it is updated: whether it
// runs, and closing it before the install. Neither can be done on this
// platform, so they are inert: the application is never found running, and
// closing it only logs ("close application (<path>)"); a running
// application is left alone. Plain functions; any thread.
#pragma once

#include <wx/string.h>

namespace tarnfold
{

// Always false.
bool IsApplicationRunning(const wxString& path);
// Logs the request; true.
bool CloseApplication(const wxString& name, const wxString& path);

} // namespace tarnfold
