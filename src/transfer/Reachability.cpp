#include "tarnfold/transfer/Reachability.h"

#include "tarnfold/core/BuildConfig.h"

#include <wx/socket.h>

#include <memory>

namespace tarnfold
{

namespace
{
constexpr unsigned short DEFAULT_PORT = 80;

// Releases a wx socket the way wx wants it: Destroy, never delete.
struct SocketDestroyer
{
    void operator()(wxSocketClient* socket) const { socket->Destroy(); }
};
} // namespace

bool CReachability::IsConnected()
{
    return TestConnection(TARNFOLD_CONNECTION_TEST_HOST);
}

bool CReachability::TestConnection(const wxString& host)
{
    unsigned long port = DEFAULT_PORT;
    wxString name = host;
    const int colon = host.Find(':', true);
    if (colon != wxNOT_FOUND)
    {
        name = host.Left(colon);
        if (!host.Mid(colon + 1).ToULong(&port) || port == 0 || port > 65535)
            return false;
    }

    wxIPV4address address;
    if (name.empty() || !address.Hostname(name) || !address.Service(port))
        return false;

    // Blocking mode is what makes wx sockets usable off the main thread.
    std::unique_ptr<wxSocketClient, SocketDestroyer> socket(new wxSocketClient(wxSOCKET_BLOCK));
    socket->SetTimeout(CONNECT_TIMEOUT_SECONDS);
    return socket->Connect(address, true);
}

} // namespace tarnfold
