#include "tarnfold/link/UpdateClient.h"

#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdaterType.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/model/XmlFile.h"

#include <ace/Init_ACE.h>
#include <ace/TP_Reactor.h>

#include <wx/strconv.h>
#include <wx/xml/xml.h>

static_assert(Kite::IPC::Memory::MAX_POOL_SIZE == IPC_MAX_POOL_BYTES,
              "the link takes the pools the protocol allows");

CClientHandler::CClientHandler()
    : ACE_Svc_Handler<Kite::IPC::Memory::Stream, ACE_MT_SYNCH>(0, 0, ACE_Reactor::instance())
{
}

CClientHandler::~CClientHandler() {}

EAnswer CClientHandler::DecodeAnswer(const char* data)
{
    // Only valid UTF-8 is an answer; wx decodes anything else to nothing.
    const wxString text(data, wxConvUTF8);
    return ClassifyAnswer(text.utf8_str());
}

int CClientHandler::open(void* arg)
{
    const int result = Kite::IPC::Service::IClientService<Kite::IPC::Memory::Stream,
                                                          ACE_Recursive_Thread_Mutex>::open(arg);
    if (result == 0)
        m_bLinkUp = true;
    return result;
}

int CClientHandler::on_ipc_read(ACE_IPC_SAP&, const char* data, int)
{
    // The receive buffer ends with a zero byte; the text ends at the first.
    // The answer's effect is the application's to decide: only it knows
    // which question is open, and it handles the answers in their order.
    PostTaskEvent(EVT_TASK_CONTROL, CONTROL_CLIENT_ANSWER, DecodeAnswer(data));
    return 0;
}

int CClientHandler::on_ipc_write(ACE_IPC_SAP&)
{
    return 0;
}

int CClientHandler::on_ipc_close(ACE_IPC_SAP&)
{
    // The end of the stream and the reactor's close both land here.
    if (m_bLinkUp.exchange(false))
        PostTaskEvent(EVT_TASK_CONTROL, CONTROL_LINK_CLOSED, 0);
    return 0;
}

void CClientHandler::PostTaskEvent(int type, unsigned int code, unsigned long long value)
{
    ::PostTaskEvent(type, code, value);
}

void CClientHandler::SaveReinstallManifest()
{
    // The application waits for this answer, so the version-check worker
    // that wrote the manifest has finished: reading it here is safe.
    const wxXmlDocument& document = CUpdateInfo::Get()->GetDocument();
    if (document.GetRoot() == nullptr)
        return;
    // Through a draft and a rename: a crash never leaves a manifest cut
    // short for the reinstall. A failed save surfaces later, when a
    // reinstall finds no manifest.
    CXmlFile::Save(document, CUpdateDirectory::Get()->GetUpdateDirectory() + FILENAME_REINSTALL, 1);
}

CAceRuntime::CAceRuntime()
{
    ACE::init();
}

CAceRuntime::~CAceRuntime()
{
    ACE::fini();
}

CUpdateClient::CUpdateClient()
{
    // The endpoint owns the reactor, the reactor its implementation. The
    // bases' destructors end the IPC thread, delete the handler and then
    // the reactor, in that order.
    reactor(new ACE_Reactor(new ACE_TP_Reactor, true));
}

bool CUpdateClient::Send(const wxString& text)
{
    if (handler_ == 0 || !handler_->is_connected())
        return false;
    const wxString head = text.BeforeFirst(wxT('\0'));
    const wxCSConv utf8(wxFONTENCODING_UTF8);
    const wxScopedCharBuffer bytes = head.mb_str(utf8);
    // Nothing to send (empty, or not encodable): an empty message would
    // read as the end of the link at the client application.
    if (bytes.length() == 0)
        return true;
    return handler_->write_ipc(bytes.data(), static_cast<int>(bytes.length())) >= 0;
}
