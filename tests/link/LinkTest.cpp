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
    EXPECT_LT(SecondsSince(start), 1.0);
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

// Each answer posts exactly one task event: the events arrive one for one,
// in order, and nothing else.
TEST_F(LinkTest, EachAnswerPostsExactlyOneEvent)
{
    CUpdateInfo::Get()->Clear(); // no manifest loaded: "Dealy" saves nothing
    struct Case
    {
        std::string text;
        int type;
        unsigned int code;
        unsigned long long value;
    };
    const std::string longText = std::string(20000, 'x') + "Update: Now";
    const std::vector<Case> cases = {
        {"Update: Yes", EVT_TASK_COMPLETE, TASK_REQUESTUPDATE, 0},
        {"Update: Now", EVT_TASK_CONTROL, CONTROL_GOTO_TASK, TASK_INSTALL},
        {"Update: Dealy", EVT_TASK_CONTROL, CONTROL_ABORT, 0},
        {"Update: Now Update: Yes", EVT_TASK_COMPLETE, TASK_REQUESTUPDATE, 0},
        {"update: yes", EVT_TASK_CONTROL, CONTROL_ABORT, 0},
        {"Hello", EVT_TASK_CONTROL, CONTROL_ABORT, 0},
        {"Ünïcødé — Update: Yes ✓\r\n", EVT_TASK_COMPLETE, TASK_REQUESTUPDATE, 0},
        // Longer than the old 10 240-byte buffer: read whole, as one answer.
        {longText, EVT_TASK_CONTROL, CONTROL_GOTO_TASK, TASK_INSTALL},
        {std::string("Update: Yes\0Update: Now", 23), EVT_TASK_COMPLETE, TASK_REQUESTUPDATE, 0},
        {std::string("Hello\0Update: Yes", 17), EVT_TASK_CONTROL, CONTROL_ABORT, 0},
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
        EXPECT_EQ(events[i].type, cases[i].type) << "case " << i;
        EXPECT_EQ(events[i].code, cases[i].code) << "case " << i;
        EXPECT_EQ(events[i].value, cases[i].value) << "case " << i;
    }
    EXPECT_FALSE(tarnfold_test::Exists(UpdateDir() + "reinstall.xml"));
    EXPECT_TRUE(client.is_connected());
    client.disconnect();
}

TEST_F(LinkTest, DealyWithALoadedManifestSavesItForReinstall)
{
    const std::string manifest = m_home / "updatefile.xml";
    tarnfold_test::WriteFile(manifest, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       "<update-info><general><version>2.1</version>"
                                       "<introduction>Neu: Größe</introduction></general>"
                                       "</update-info>\n");
    CUpdateInfo::Get()->Clear();
    ASSERT_TRUE(CUpdateInfo::Get()->ReadFile(wxString::FromUTF8(manifest), false));

    MemPeer peer;
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
    // Asked before the download: nothing could be installed later, so the
    // answer only postpones.
    ASSERT_EQ(peer.Send("Update: Dealy"), 13);
    ASSERT_EQ(WaitEvents(1).size(), 1u);
    EXPECT_FALSE(tarnfold_test::Exists(UpdateDir() + "reinstall.xml"));
    // Asked at the install request, with every file downloaded.
    client.SetUpdateDownloaded();
    ASSERT_EQ(peer.Send("Update: Dealy"), 13);
    std::vector<RecordedEvent> events = WaitEvents(2);
    client.disconnect();
    CUpdateInfo::Get()->Clear();
    ASSERT_EQ(events.size(), 2u);
    events.erase(events.begin());

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVT_TASK_CONTROL);
    EXPECT_EQ(events[0].code, static_cast<unsigned int>(CONTROL_ABORT));
    wxXmlDocument saved;
    ASSERT_TRUE(saved.Load(wxString::FromUTF8(UpdateDir() + "reinstall.xml")));
    EXPECT_EQ(saved.GetRoot()->GetName(), "update-info");
    EXPECT_NE(tarnfold_test::ReadFile(UpdateDir() + "reinstall.xml").find("Neu: Größe"),
              std::string::npos);
}

TEST_F(LinkTest, ThePeerClosingTakesTheLinkDown)
{
    MemPeer peer;
    CUpdateClient client;
    ASSERT_NO_FATAL_FAILURE(Connect(client, peer));
    ASSERT_TRUE(client.Send("Action: CheckVersion ###"));
    ASSERT_TRUE(peer.WaitMessages(1, 5s));

    peer.Close();
    EXPECT_TRUE(WaitDisconnected(client));
    EXPECT_FALSE(client.Send("Action: Download ###"));
    // A second connect while the handler is closed is allowed (nothing reconnects by itself).
    EXPECT_TRUE(m_events.Events().empty()); // the end of the link is no answer
    client.disconnect();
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
