// The hooks for the client application while it is updated: whether it
// runs, and closing it before the install. Neither can be done on this
// platform, so they are inert: the application is never found running, and
// closing it only logs ("close application (<path>)"); a running
// application is left alone. IsExecutableRunning answers the narrower
// question the install's start-up pause asks (has every copy of the client
// ended?). Plain functions; any thread.
#pragma once

#include <wx/string.h>

#include <string>

namespace tarnfold
{

// Always false.
bool IsApplicationRunning(const wxString& path);
// Logs the request; true.
bool CloseApplication(const wxString& name, const wxString& path);
// Whether a process other than this one runs the executable at path (UTF-8;
// links resolved): on Linux from /proc (a process's image, or the script an
// interpreter was started for), on macOS from proc_listpids/proc_pidpath.
// Processes of other users that cannot be inspected are not seen.
bool IsExecutableRunning(const std::string& path);

} // namespace tarnfold
