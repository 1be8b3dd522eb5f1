// CLinkProgress: a download's progress sent to the client application as
// "Progress: <done>-<total> ###" texts over the link (PROGRESS_FORMAT,
// tarnfold/link/Messages.h). Called on the download's worker thread
// (CUpdateClient::Send may be called from any thread). The link is not
// owned and must outlive this object.
#pragma once

#include "tarnfold/link/Messages.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/transfer/ProgressSink.h"

#include <wx/string.h>

namespace tarnfold
{

class CLinkProgress final : public IProgressSink
{
public:
    explicit CLinkProgress(CUpdateClient& client) : m_client(client) {}

    void OnProgress(long long done, long long total) override
    {
        m_client.Send(wxString::Format(PROGRESS_FORMAT, done, total));
    }
    bool IsListening() const override { return m_client.is_connected(); }

private:
    CUpdateClient& m_client;
};

} // namespace tarnfold
