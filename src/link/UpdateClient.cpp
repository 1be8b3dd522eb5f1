#include "tarnfold/link/UpdateClient.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/UpdateInfo.h"

#include <ace/Init_ACE.h>
#include <ace/TP_Reactor.h>

#include <wx/file.h>
#include <wx/log.h>
#include <wx/strconv.h>
#include <wx/xml/xml.h>

namespace tarnfold
{

static_assert(Kite::IPC::Memory::MAX_POOL_SIZE == IPC_MAX_POOL_BYTES,
              "the link takes the pools the protocol allows");

CClientHandler::CClientHandler()
    : ACE_Svc_Handler<Kite::IPC::Memory::Stream, ACE_MT_SYNCH>(0, 0, ACE_Reactor::instance())
{
}

CClientHandler::~CClientHandler() {}

EAnswer CClientHandler::DecodeAnswer(const char* data)
{
    // Only text that decodes as UTF-8 is an answer; anything else is
    // nothing. The bytes themselves are classified: wx's decoder lets code
    // points beyond U+10FFFF through, and re-encoding one aborts in wx.
    if (wxConvUTF8.ToWChar(nullptr, 0, data) == wxCONV_FAILED)
        return ANSWER_IS_OTHER;
    return ClassifyAnswer(data);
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
    tarnfold::PostTaskEvent(type, code, value);
}

namespace
{
// Copies the file from over to, through a draft and a rename, flushed: a
// crash never leaves a file cut short for the reinstall.
bool StoreCopy(const wxString& from, const wxString& to)
{
    wxLogNull quiet;
    wxFile source;
    if (!source.Open(from))
        return false;
    CFileReplacement copy(to);
    return copy.Create() && copy.CopyFrom(source.fd(), source.Length()) && copy.Commit();
}
} // namespace

void CClientHandler::SaveReinstallManifest(const CUpdateInfo& info,
                                           const CUpdateDirectory& directory,
                                           const CUpdateKeys& keys)
{
    // The application waits for this answer, so the version-check worker
    // that read the manifest has finished: reading it here is safe.
    if (!info.IsLoaded())
        return;
    // The bytes exactly as fetched, not the document written out again: a
    // signature holds only for those. The signature goes first, so that a
    // stored manifest never lacks the one it came with. A failed save
    // surfaces later, when a reinstall finds no manifest or no signature.
    const wxString stored = directory.GetUpdateDirectory() + FILENAME_REINSTALL;
    if (keys.IsRequired() && !StoreCopy(info.GetPath() + CMinisign::SIGNATURE_SUFFIX,
                                        stored + CMinisign::SIGNATURE_SUFFIX))
        return;
    StoreCopy(info.GetPath(), stored);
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

} // namespace tarnfold
