// The updater's end of the link over real ACE memory-stream connections to
// an in-process peer: connecting, framing of texts both ways, the answer
// table, the end of the link and the thread rules.
#include "LinkTest.h"

#include "tarnfold/model/UpdateInfo.h"

#include <ace/INET_Addr.h>
#include <ace/MEM_Addr.h>
#include <ace/SOCK_Acceptor.h>

#include <wx/xml/xml.h>

#include <atomic>
#include <set>
#include <thread>

namespace tarnfold
{

using tarnfold_test::RecordedEvent;

namespace
{

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

TEST_F(LinkTest, SendWithoutALinkFailsAndConnectToNoListenerFailsFast)
{
    CClientHandler handler; // a handler with no link yet writes nothing
    EXPECT_EQ(handler.write_ipc("x", 1), 0);
    EXPECT_FALSE(handler.is_connected());

    CUpdateClient client;
    EXPECT_FALSE(client.Send("Action: CheckVersion ###"));

    const tarnfold_test::ClosedPort closed;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(closed.port()));
    // Refused at once: well below the handshake's wait for a silent peer
    // (over 2 s, see below), whatever the machine's load.
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_FALSE(client.is_connected());
    EXPECT_FALSE(client.Send("Action: CheckVersion ###"));
    client.disconnect(); // nothing to close, no thread to join
    client.disconnect();
}

// A program that accepts TCP connections but never speaks the memory
// stream's handshake must not hold up the updater's start-up.
TEST_F(LinkTest, ConnectToAStalledPeerGivesUpWithinTheBound)
{
    ACE_SOCK_Acceptor stalled;
    int port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt)
    {
        const int candidate = tarnfold_test::FreePort();
        ACE_MEM_Addr address(static_cast<u_short>(candidate));
        if (stalled.open(address.get_local_addr(), 1) == 0)
            port = candidate;
    }
    ASSERT_NE(port, 0);

    CUpdateClient client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(port));
    const double seconds = SecondsSince(start);
    EXPECT_GT(seconds, 2.0); // it did wait for the handshake
    EXPECT_LT(seconds, 5.0);
    EXPECT_FALSE(client.is_connected());
    client.disconnect();
}

TEST_F(LinkTest, TextsKeepTheirBoundariesAndEncoding)
{
    MemPeer peer;
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));

    EXPECT_TRUE(client.Send("Action: CheckVersion ###"));
    // An empty text puts nothing on the link: the peer would read a zero-byte
    // message as the end of the link and lose the next text.
    EXPECT_TRUE(client.Send(wxEmptyString));
    EXPECT_TRUE(client.Send(wxString(L"abc\0def ###", 11))); // up to the NUL
    EXPECT_TRUE(client.Send(wxString::FromUTF8("Größe ✓ 日本語 ###")));
    EXPECT_TRUE(client.Send("Action: Download ###"));

    ASSERT_TRUE(peer.WaitMessages(4, 5s));
    EXPECT_EQ(peer.Messages(),
              (std::vector<std::string>{"Action: CheckVersion ###", "abc", "Größe ✓ 日本語 ###",
                                        "Action: Download ###"}));
    EXPECT_TRUE(client.is_connected());
    client.disconnect();
    EXPECT_TRUE(peer.WaitClosed(5s));
}

// Each answer posts exactly one task event, the answer event with what the
// answer stands for: the events arrive one for one, in order, and nothing
// else. What an answer does is the application's to decide.
TEST_F(LinkTest, EachAnswerPostsExactlyOneEvent)
{
    m_context.m_info.Clear();
    struct Case
    {
        std::string text;
        EAnswer answer;
    };
    const std::string longText = std::string(20000, 'x') + "Update: Now";
    const std::vector<Case> cases = {
        {"Update: Yes", ANSWER_IS_YES},
        {"Update: Now", ANSWER_IS_NOW},
        {"Update: Dealy", ANSWER_IS_DEALY},
        {"Update: Now Update: Yes", ANSWER_IS_YES},
        {"update: yes", ANSWER_IS_OTHER},
        {"Hello", ANSWER_IS_OTHER},
        {"Ünïcødé — Update: Yes ✓\r\n", ANSWER_IS_YES},
        // Longer than the old 10 240-byte buffer: read whole, as one answer.
        {longText, ANSWER_IS_NOW},
        {std::string("Update: Yes\0Update: Now", 23), ANSWER_IS_YES},
        {std::string("Hello\0Update: Yes", 17), ANSWER_IS_OTHER},
    };

    MemPeer peer;
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
    for (size_t i = 0; i < cases.size(); ++i)
    {
        ASSERT_EQ(peer.Send(cases[i].text), static_cast<long>(cases[i].text.size()));
        ASSERT_EQ(WaitEvents(i + 1).size(), i + 1) << "no event for case " << i;
    }
    // One more answer: had any case posted twice, its extra event would
    // come before this one.
    ASSERT_EQ(peer.Send("Update: Yes"), 11);
    const std::vector<RecordedEvent> events = WaitEvents(cases.size() + 1);
    ASSERT_EQ(events.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(events[i].type, EVT_TASK_CONTROL) << "case " << i;
        EXPECT_EQ(events[i].code, static_cast<unsigned int>(CONTROL_CLIENT_ANSWER)) << "case " << i;
        EXPECT_EQ(events[i].value, static_cast<unsigned long long>(cases[i].answer))
            << "case " << i;
    }
    EXPECT_TRUE(client.is_connected());
    client.disconnect();
}

// "Update: Dealy" is decided on the main thread, by the open question: the
// handler saves nothing itself, whatever is loaded.
TEST_F(LinkTest, DealyIsOnlyPostedAndTheSaveStoresTheLoadedManifest)
{
    const std::string manifest = m_home / "updatefile.xml";
    tarnfold_test::WriteFile(manifest, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       "<update-info><general><version>2.1</version>"
                                       "<introduction>Neu: Größe</introduction></general>"
                                       "</update-info>\n");
    m_context.m_info.Clear();
    CClientHandler::SaveReinstallManifest(m_context.m_info, m_context.m_directory,
                                          m_context.m_keys); // nothing loaded: nothing saved
    EXPECT_FALSE(tarnfold_test::Exists(UpdateDir() + "reinstall.xml"));
    ASSERT_TRUE(m_context.m_info.ReadFile(wxString::FromUTF8(manifest), false));

    MemPeer peer;
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
    ASSERT_EQ(peer.Send("Update: Dealy"), 13);
    const std::vector<RecordedEvent> events = WaitEvents(1);
    client.disconnect();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, static_cast<unsigned int>(CONTROL_CLIENT_ANSWER));
    EXPECT_EQ(events[0].value, static_cast<unsigned long long>(ANSWER_IS_DEALY));
    EXPECT_FALSE(tarnfold_test::Exists(UpdateDir() + "reinstall.xml"));

    CClientHandler::SaveReinstallManifest(m_context.m_info, m_context.m_directory,
                                          m_context.m_keys);
    m_context.m_info.Clear();
    wxXmlDocument saved;
    ASSERT_TRUE(saved.Load(wxString::FromUTF8(UpdateDir() + "reinstall.xml")));
    EXPECT_EQ(saved.GetRoot()->GetName(), "update-info");
    EXPECT_NE(tarnfold_test::ReadFile(UpdateDir() + "reinstall.xml").find("Neu: Größe"),
              std::string::npos);
    // The bytes as they were read, not the document written out again: a
    // publisher's signature holds only for those.
    EXPECT_EQ(tarnfold_test::ReadFile(UpdateDir() + "reinstall.xml"),
              tarnfold_test::ReadFile(manifest));
    // An updater without publisher keys stores no signature.
    EXPECT_FALSE(tarnfold_test::Exists(UpdateDir() + "reinstall.xml.minisig"));
}

// The end of a link that was up is one event, however ACE reports it; the
// updater's own disconnect and a failed connect post nothing.
TEST_F(LinkTest, ThePeerClosingTakesTheLinkDownAndPostsOneEvent)
{
    MemPeer peer;
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
    ASSERT_TRUE(client.Send("Action: CheckVersion ###"));
    ASSERT_TRUE(peer.WaitMessages(1, 5s));

    peer.Close();
    EXPECT_TRUE(WaitDisconnected(client));
    EXPECT_FALSE(client.Send("Action: Download ###"));
    const std::vector<RecordedEvent> events = WaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVT_TASK_CONTROL);
    EXPECT_EQ(events[0].code, static_cast<unsigned int>(CONTROL_LINK_CLOSED));
    client.disconnect();

    // Our own end of a link, and a link that never came up.
    m_events.Clear();
    {
        MemPeer other;
        CUpdateClient ours;
        ASSERT_NO_FATAL_FAILURE(Connect(ours, other));
        ours.disconnect();
        EXPECT_TRUE(other.WaitClosed(5s));
        CUpdateClient never;
        EXPECT_FALSE(never.connect(tarnfold_test::FreePort()));
    }
    EXPECT_FALSE(m_events.WaitFor([](const auto& e) { return !e.empty(); }, 500ms))
        << "a close that is not the peer's posted an event";
}

TEST_F(LinkTest, ReconnectsAfterDisconnect)
{
    CUpdateClient client;
    {
        MemPeer first;
        ASSERT_TRUE(client.connect(first.port()));
        EXPECT_FALSE(client.connect(first.port())); // already connected: no change
        client.disconnect();
        EXPECT_TRUE(first.WaitClosed(5s));
    }
    MemPeer second;
    ASSERT_NO_FATAL_FAILURE(Connect(client, second));
    EXPECT_TRUE(client.Send("Action: CheckVersion ###"));
    ASSERT_EQ(second.Send("Update: Yes"), 11);
    EXPECT_EQ(WaitEvents(1).size(), 1u);
    EXPECT_TRUE(second.WaitMessages(1, 5s));
    client.disconnect();
}

// The pool is sized by the client application; a text that could exhaust it
// is refused (Send false) instead of killing the updater.
TEST_F(LinkTest, ATextTooLongForThePoolIsRefused)
{
    MemPeer peer(4096); // ACE's default pool size
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));

    EXPECT_FALSE(client.Send(wxString('x', 3600)));
    EXPECT_FALSE(client.Send(wxString('x', 64 * 1024)));
    EXPECT_TRUE(client.is_connected());
    EXPECT_TRUE(client.Send("Progress: 10-100 ###"));
    ASSERT_TRUE(peer.WaitMessages(1, 5s));
    EXPECT_EQ(peer.Messages(), std::vector<std::string>{"Progress: 10-100 ###"});
    client.disconnect();
}

TEST_F(LinkTest, LongTextsFitAGenerousPool)
{
    MemPeer peer; // 1 MiB
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
    const std::string text =
        "Request: Update ###NewVersion2.0###Description" + std::string(200 * 1024, 'd') + "###";
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(client.Send(wxString::FromUTF8(text)));
    ASSERT_TRUE(peer.WaitMessages(5, 5s));
    for (const std::string& message : peer.Messages())
        EXPECT_EQ(message, text);
    EXPECT_FALSE(client.Send(wxString('x', 300 * 1024))); // beyond a quarter of the pool
    client.disconnect();
}

// Progress texts from the download thread and texts from the main thread
// at the same time: every message is one whole text, each thread's in order.
TEST_F(LinkTest, TextsFromTwoThreadsNeverInterleave)
{
    MemPeer peer;
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));

    const int perThread = 300;
    auto sender = [&client](char tag)
    {
        for (int i = 0; i < perThread; ++i)
        {
            const std::string text = std::string(1, tag) + std::to_string(i) + ":" +
                                     std::string(i % 97 + 1, tag) + "###";
            EXPECT_TRUE(client.Send(text));
        }
    };
    std::thread a(sender, 'a');
    std::thread b(sender, 'b');
    a.join();
    b.join();

    ASSERT_TRUE(peer.WaitMessages(2 * perThread, 10s));
    int next[2] = {0, 0};
    for (const std::string& message : peer.Messages())
    {
        const int who = message[0] == 'a' ? 0 : 1;
        const char tag = message[0];
        const int i = next[who]++;
        EXPECT_EQ(message, std::string(1, tag) + std::to_string(i) + ":" +
                               std::string(i % 97 + 1, tag) + "###");
    }
    EXPECT_EQ(next[0], perThread);
    EXPECT_EQ(next[1], perThread);
    client.disconnect();
}

// disconnect while answers keep arriving on the IPC thread: the running
// callback finishes before the handler goes (ASan/TSan watch this one).
TEST_F(LinkTest, DisconnectWhileAnswersArrive)
{
    for (int round = 0; round < 5; ++round)
    {
        m_events.Clear(); // each round waits for answers of its own
        MemPeer peer;
        CUpdateClient client;
        ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
        std::atomic<bool> stop{false};
        std::thread flood(
            [&]
            {
                while (!stop && peer.Send("Hello Update: Yes") > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
        const size_t arrived = WaitEvents(3).size();
        client.disconnect();
        EXPECT_FALSE(client.is_connected());
        stop = true;
        flood.join();
        ASSERT_GE(arrived, 3u) << "no answers arrived: the disconnect raced nothing";
    }
}

} // namespace tarnfold
