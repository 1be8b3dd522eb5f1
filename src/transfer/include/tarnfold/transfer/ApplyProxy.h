// ApplyProxy: hands the command line's proxy record to a libcurl easy handle.
// Stateless; called on the thread that owns the handle.
#pragma once

typedef void CURL;

namespace tarnfold
{

class CProxy;

// Applies the proxy to an easy handle: the tunnel/type options, then host
// and port, then (with authentication on) the credentials. A null proxy or
// type NONE makes the transfer direct, whatever the environment says.
void ApplyProxy(CURL* curl, const CProxy* proxy);

} // namespace tarnfold
