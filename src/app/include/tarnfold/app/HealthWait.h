// CHealthWait: after the install of a release that asks for a health
// check, the wait for its client application to confirm that it started,
// and, once that install was undone, the telling of the old one.
//
// Confirm (BeginConfirm): starts the new client application (its
// executable, as the restart does) as a child of the updater; Poll links
// up with it once it listens on the link's port, sends "Request: Health
// ###NewVersion<v>###" on every new link and decides:
// - confirmed, when OnAnswer is given "Update: Healthy";
// - failed, when the child ends first (exit status or signal), when the
//   time limit passes (the child, which no longer answers, is then asked
//   to end, and ended after STOP_GRACE), or when it cannot be started;
//   GetReason says which, in words a user can be shown.
// Tell (BeginTell): starts the old client application and, once it links
// up, sends it a text; told, or not told at TELL_LIMIT or when it ends
// first. The child is never stopped in this phase.
//
// Thread: the main thread (the application polls every POLL_INTERVAL and
// hands over the link's answers and its close, which the link posts as
// task events). Ownership: the object owns its link to the client
// application (a fresh one for each client that links up: a link's end
// is never connected again) and the watch over the child, which outlives
// the object.
#pragma once

#include "tarnfold/core/ChildProcess.h"
#include "tarnfold/link/Messages.h"

#include <wx/string.h>

#include <chrono>
#include <memory>

namespace tarnfold
{

class CUpdateClient;

class CHealthWait
{
public:
    enum EState
    {
        STATE_WAITING,   // either phase goes on
        STATE_CONFIRMED, // the new version confirmed its start
        STATE_FAILED,    // it did not (GetReason)
        STATE_TOLD,      // the old version received the text
        STATE_NOT_TOLD   // it did not link up in time
    };
    // Short: the new client is linked with this soon after it listens (a
    // connect to a port nobody listens on costs next to nothing). After
    // FAST_CONNECTS the link is tried every SLOW_CONNECT only (each try
    // logs a line of the link's).
    static constexpr std::chrono::milliseconds POLL_INTERVAL{5};
    static constexpr std::chrono::seconds FAST_CONNECTS{2};
    static constexpr std::chrono::milliseconds SLOW_CONNECT{250};
    static constexpr std::chrono::seconds TELL_LIMIT{30};
    static constexpr std::chrono::seconds STOP_GRACE{5};

    CHealthWait();
    ~CHealthWait();
    CHealthWait(const CHealthWait&) = delete;
    CHealthWait& operator=(const CHealthWait&) = delete;

    // The new client at app (a native path) for version; limit: the
    // release's health-check time. start: false when a client runs app
    // already (it is then only linked with, and its end is not seen).
    void BeginConfirm(const wxString& app, const wxString& version, std::chrono::seconds limit,
                      bool start = true);
    void BeginTell(const wxString& app, const wxString& text);
    EState Poll();
    void OnAnswer(EAnswer answer);
    void OnLinkClosed() { m_bAsked = false; }
    // Ends the link (the client sees the updater go).
    void Disconnect();
    EState GetState() const { return m_eState; }
    const wxString& GetReason() const { return m_strReason; }

private:
    bool StartChild(const wxString& app);
    void Fail(const wxString& reason);
    // Connects when the link is down; true once it is up.
    bool Linked();

    std::unique_ptr<CUpdateClient> m_pLink;
    bool m_bLinkUsed = false; // m_pLink was connected once
    CChildProcess m_child;
    bool m_bTelling = false;
    bool m_bAsked = false; // the request went over the current link
    wxString m_strText;    // the health request, or the text to tell
    long m_nLimitSeconds = 0;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::steady_clock::time_point m_started;     // of the phase
    std::chrono::steady_clock::time_point m_nextConnect; // the next try
    EState m_eState = STATE_WAITING;
    wxString m_strReason;
};

} // namespace tarnfold
