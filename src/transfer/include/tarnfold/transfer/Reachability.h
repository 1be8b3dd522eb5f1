// CReachability: "is the internet reachable?" answered by opening a TCP
// connection to a well-known host and closing it at once; no data is sent.
// A configured proxy plays no part: the socket connects directly.
//
// Stateless; runs on the version-check worker and blocks it for at most the
// name lookup plus CONNECT_TIMEOUT_SECONDS. wxSocketBase::Initialize() must
// have been called on the main thread before.
#pragma once

#include <wx/string.h>

namespace tarnfold
{

class CReachability
{
public:
    // The socket layer's default wait of 600 s would hold the version check
    // for ten minutes behind a host that drops packets; 10 s is plenty for a
    // TCP handshake.
    static constexpr int CONNECT_TIMEOUT_SECONDS = 10;

    // TestConnection with the build setting TARNFOLD_CONNECTION_TEST_HOST.
    static bool IsConnected();

    // True when a TCP connection to host can be established. host is
    // "name" or "name:port"; the port is 80 when none is given.
    static bool TestConnection(const wxString& host);
};

} // namespace tarnfold
