/*
 * Runs one wait on a started application: either it confirms a new version's health within a
 * limit, or it tells an application a text. BeginConfirm or BeginTell sets the text, clock and
 * state. Poll is then called again and again: it reaps the child, checks the deadline, links up
 * with backoff and sends the text once per link. OnAnswer is the only way a confirm wait reaches
 * STATE_CONFIRMED.
 */
#include "tarnfold/app/HealthWait.h"

#include "tarnfold/link/UpdateClient.h"

namespace tarnfold
{

CHealthWait::CHealthWait() = default;

CHealthWait::~CHealthWait() = default;

void CHealthWait::Disconnect()
{
    m_pLink.reset();
    m_bLinkUsed = false;
    m_bAsked = false;
}

void CHealthWait::BeginConfirm(const wxString& app, const wxString& version,
                               std::chrono::seconds limit, bool start)
{
    m_bTelling = false;
    m_strText = BuildHealthRequest(version);
    // Kept only for the message that Poll writes when the deadline passes.
    m_nLimitSeconds = static_cast<long>(limit.count());
    m_started = m_nextConnect = std::chrono::steady_clock::now();
    m_deadline = m_started + limit;
    m_eState = STATE_WAITING;
    if (start && !StartChild(app))
        Fail("the new version could not be started: " + m_strReason);
}

void CHealthWait::BeginTell(const wxString& app, const wxString& text)
{
    m_bTelling = true;
    Disconnect();
    m_strText = text;
    m_started = m_nextConnect = std::chrono::steady_clock::now();
    m_deadline = m_started + TELL_LIMIT;
    // A child that cannot be started ends the tell at once, as not told.
    m_eState = StartChild(app) ? STATE_WAITING : STATE_NOT_TOLD;
}

bool CHealthWait::StartChild(const wxString& app)
{
    std::string why;
    if (m_child.Start(std::string(app.utf8_str()), why, {std::string(ENV_UPDATER_WAITS) + "=1"}))
        return true;
    m_strReason = wxString::FromUTF8(why);
    return false;
}

void CHealthWait::Fail(const wxString& reason)
{
    m_strReason = reason;
    m_eState = STATE_FAILED;
}

bool CHealthWait::Linked()
{
    if (m_pLink && m_pLink->is_connected())
        return true;
    // The link has dropped, so the text is sent again once it reconnects.
    m_bAsked = false;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextConnect)
        return false;
    // Within FAST_CONNECTS of the start, a retry comes every POLL_INTERVAL; after that, every
    // SLOW_CONNECT.
    m_nextConnect = now + (now - m_started < FAST_CONNECTS ? POLL_INTERVAL : SLOW_CONNECT);
    // A link's end that carried a session holds that session's pool and
    // stream: only one that never connected may try again.
    if (!m_pLink || m_bLinkUsed)
    {
        m_pLink = std::make_unique<CUpdateClient>();
        m_bLinkUsed = false;
    }
    m_bLinkUsed = m_pLink->connect(IPC_PORT);
    return m_bLinkUsed;
}

CHealthWait::EState CHealthWait::Poll()
{
    if (m_eState != STATE_WAITING)
        return m_eState;
    CChildProcess::SEnd end;
    // The child's end is checked before the deadline, so a child that exits early fails even with
    // time left.
    if (m_child.Reap(end))
    {
        if (m_bTelling)
            m_eState = STATE_NOT_TOLD;
        else if (end.signal != 0)
            Fail(wxString::Format(
                "the new version ended on signal %d before it confirmed its start", end.signal));
        else
            Fail(wxString::Format("the new version exited with status %d before it confirmed its "
                                  "start",
                                  end.status));
        return m_eState;
    }
    if (std::chrono::steady_clock::now() >= m_deadline)
    {
        if (m_bTelling)
            m_eState = STATE_NOT_TOLD;
        else
        {
            // It no longer answers, and its files are about to go back.
            m_child.Stop(STOP_GRACE);
            Fail(wxString::Format("the new version did not confirm its start within %ld s",
                                  m_nLimitSeconds));
        }
        return m_eState;
    }
    if (!m_bAsked && Linked())
    {
        // When telling, a successful send is the outcome. When confirming, the send only asks, and
        // the reply comes through OnAnswer.
        m_bAsked = m_pLink->Send(m_strText);
        if (m_bAsked && m_bTelling)
            m_eState = STATE_TOLD;
    }
    return m_eState;
}

void CHealthWait::OnAnswer(EAnswer answer)
{
    // Once the state has left STATE_WAITING (failed, or past the deadline), a late healthy answer
    // changes nothing.
    if (!m_bTelling && m_eState == STATE_WAITING && answer == ANSWER_IS_HEALTHY)
        m_eState = STATE_CONFIRMED;
}

} // namespace tarnfold
