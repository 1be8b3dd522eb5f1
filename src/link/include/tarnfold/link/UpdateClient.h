// The updater's end of the IPC link to the client application.
//
// CUpdateClient is owned by the application object, which connects it at
// start-up (connect(10102)) and calls disconnect() before deleting it at the
// end of the run. Send may be called from any thread (the main thread and
// the download thread) while the client exists and disconnect() has not
// started; is_connected() tells a sender whether the link is still up.
//
// CClientHandler runs on the IPC thread: it turns each answer of the client
// application into exactly one task event for the application object.
#pragma once

#include "Kite/IPC/IPCMem.h"

#include <wx/object.h>
#include <wx/string.h>

#include <atomic>

class CClientHandler : public Kite::IPC::Service::Memory::IClientService, public wxObject
{
public:
    CClientHandler();
    virtual ~CClientHandler();

    // IPC thread, handler lock held. data ends with a zero byte.
    int on_ipc_read(ACE_IPC_SAP& sap, const char* data, int len) override;
    int on_ipc_write(ACE_IPC_SAP& sap) override;
    int on_ipc_close(ACE_IPC_SAP& sap) override;

    // Queues a task event on the application object (dropped when there is
    // none); any thread.
    void PostTaskEvent(int type, unsigned int code, unsigned long long value);

    // The event an answer text stands for (first match wins): "Update: Yes",
    // "Update: Dealy", "Update: Now", anything else. Case-sensitive.
    enum EAnswer
    {
        ANSWER_YES,
        ANSWER_DEALY,
        ANSWER_NOW,
        ANSWER_OTHER
    };
    static EAnswer ClassifyAnswer(const wxString& text);

    // Set once every file of the update lies downloaded and checked. Only
    // then does "Update: Dealy" store the manifest for a later reinstall:
    // a reinstall installs from the downloaded files and fetches nothing,
    // so a manifest stored before the download would copy nothing and
    // still delete what it lists. Any thread.
    void SetUpdateDownloaded(bool downloaded) { m_bUpdateDownloaded = downloaded; }

private:
    // Saves the loaded manifest as "reinstall.xml" in the update directory.
    static void SaveReinstallManifest();

    std::atomic<bool> m_bUpdateDownloaded{false};
};

class CUpdateClient : public Kite::IPC::App::Memory::Client<CClientHandler>
{
public:
    // The port the client application listens on.
    static const unsigned int CLIENT_PORT = 10102;

    CUpdateClient();
    virtual ~CUpdateClient();

    // Sends text (up to its first NUL character, as UTF-8) as one message.
    // True when the bytes were handed to the link, or when there were none
    // (an empty text puts nothing on the link). False when not connected or
    // when the link could not carry the text (logged). Any thread.
    bool Send(const wxString& text);

    // Main thread, when the download task has completed with every file in
    // place (before the install request): from now on "Update: Dealy"
    // stores the update for a later reinstall.
    void SetUpdateDownloaded();
};
