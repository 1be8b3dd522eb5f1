// The updater's end of the IPC link to the client application.
//
// CUpdateClient is owned by the application object, which connects it at
// start-up (connect(IPC_PORT)) and deletes it at the end of the run; the
// destructor ends the IPC thread and closes the link (the endpoint bases own
// the handler and the reactor). ACE must be initialised for the client's
// whole life (CAceRuntime). Send may be called from any thread (the main thread and
// the download thread) while the client exists and disconnect() has not
// started; is_connected() tells a sender whether the link is still up.
//
// CClientHandler runs on the IPC thread: it turns each answer of the client
// application into exactly one task event for the application object
// (CONTROL_CLIENT_ANSWER with what the answer stands for), and the end of a
// link that was up into one CONTROL_LINK_CLOSED. What an answer does depends
// on the question that is open, which only the application knows.
#pragma once

#include "tarnfold/link/Messages.h"

#include "Kite/IPC/IPCMem.h"

#include <wx/object.h>
#include <wx/string.h>

#include <atomic>

namespace tarnfold
{

class CUpdateDirectory;
class CUpdateInfo;
class CUpdateKeys;

class CClientHandler : public Kite::IPC::Service::Memory::IClientService, public wxObject
{
public:
    CClientHandler();
    virtual ~CClientHandler();

    // The connector opens the handler once the link is up (the thread that
    // connects).
    int open(void* arg = 0) override;
    // IPC thread, handler lock held. data ends with a zero byte.
    int on_ipc_read(ACE_IPC_SAP& sap, const char* data, int len) override;
    int on_ipc_write(ACE_IPC_SAP& sap) override;
    // Posts CONTROL_LINK_CLOSED the first time a link that was up goes
    // down (the client application closed it or went away); a connect that
    // failed, and the updater's own disconnect, post nothing.
    int on_ipc_close(ACE_IPC_SAP& sap) override;

    // Queues a task event on the application object (dropped when there is
    // none); any thread.
    void PostTaskEvent(int type, unsigned int code, unsigned long long value);

    // What the bytes of one message from the client application stand for:
    // decoded as UTF-8 up to the first zero byte (invalid UTF-8 decodes to
    // nothing, a refusal), then classified (ClassifyAnswer).
    static EAnswer DecodeAnswer(const char* data);

    // Stores the loaded manifest info as "reinstall.xml" in directory's
    // update directory, as a copy of the bytes of the file it was read from
    // (CUpdateInfo::GetPath), and, when keys are required, the signature
    // beside that file as "reinstall.xml.minisig" (nothing when no manifest
    // is loaded). The application calls it on the main thread for "Update: Dealy" at
    // the install question, when every file lies downloaded and checked: a reinstall installs from
    // the downloaded files and fetches nothing, so a manifest stored before would copy nothing and
    // still delete what it lists.
    static void SaveReinstallManifest(const CUpdateInfo& info, const CUpdateDirectory& directory,
                                      const CUpdateKeys& keys);

private:
    std::atomic<bool> m_bLinkUp{false};
};

// Initialises ACE for as long as it lives (ACE::init / ACE::fini, which
// count nested uses). The application holds one for the whole run, before
// the instance lock and the link exist and until both are gone.
class CAceRuntime
{
public:
    CAceRuntime();
    ~CAceRuntime();
    CAceRuntime(const CAceRuntime&) = delete;
    CAceRuntime& operator=(const CAceRuntime&) = delete;
};

class CUpdateClient : public Kite::IPC::App::Memory::Client<CClientHandler>
{
public:
    // Runs the link on a reactor of its own (an ACE_TP_Reactor), which the
    // endpoint owns.
    CUpdateClient();

    // Sends text (up to its first NUL character, as UTF-8) as one message.
    // True when the bytes were handed to the link, or when there were none
    // (an empty text puts nothing on the link). False when not connected or
    // when the link could not carry the text (logged). Any thread.
    bool Send(const wxString& text);
};

} // namespace tarnfold
