// The updater's client against the reference client application, a
// separate process: long texts, the answers its options choose, closing
// the link for fault tests, and the default port.
#include "LinkTest.h"

#include <cstdlib>
#include <fstream>

namespace tarnfold
{

using tarnfold_test::ChildProcess;
using tarnfold_test::RecordedEvent;

class RefClientTest : public LinkTest
{
protected:
    // Starts the reference client with the given options (plus its log,
    // ready file and pool folder in the test's home) and waits until it
    // listens. defaultPort: the port it listens on without a --port option;
    // 0: it is told to take a port the system chooses, which its ready file
    // then names. stdinText: what the person at the terminal types.
    void Start(std::vector<std::string> options, int defaultPort = 0,
               const std::string& stdinText = "")
    {
        std::vector<std::string> argv = {REFCLIENT_PATH,
                                         "--log",
                                         m_home / "received.txt",
                                         "--ready-file",
                                         m_home / "ready",
                                         "--mmap-dir",
                                         m_home / "pool",
                                         "--accept-timeout",
                                         "60"};
        if (defaultPort == 0)
            argv.insert(argv.end(), {"--port", "0"});
        argv.insert(argv.end(), options.begin(), options.end());
        if (!stdinText.empty())
        {
            std::string command = "printf '" + stdinText + "' | exec";
            for (const std::string& arg : argv)
                command += " '" + arg + "'";
            argv = {"/bin/sh", "-c", command};
        }
        m_refclient = ChildProcess(argv, m_home / "transcript.txt");
        tarnfold_test::WaitUntil(
            [&] { return tarnfold_test::Exists(m_home / "ready") || !m_refclient.running(); }, 10s);
        ASSERT_TRUE(tarnfold_test::Exists(m_home / "ready"))
            << tarnfold_test::ReadFile(m_home / "transcript.txt");
        m_port = std::atoi(tarnfold_test::ReadFile(m_home / "ready").c_str());
        ASSERT_TRUE(defaultPort == 0 ? m_port > 0 : m_port == defaultPort)
            << tarnfold_test::ReadFile(m_home / "ready");
    }

    std::string Received() { return tarnfold_test::ReadFile(m_home / "received.txt"); }
    std::string Transcript() { return tarnfold_test::ReadFile(m_home / "transcript.txt"); }

    int m_port = 0;
    ChildProcess m_refclient;
};

TEST_F(RefClientTest, ALongIntroductionArrivesWholeAndIsAnswered)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--update-answer", "yes"}));
    CUpdateClient client;
    ASSERT_TRUE(client.connect(m_port));

    std::string introduction;
    while (introduction.size() < 64 * 1024)
        introduction += "Ein größeres Update: Zeile " + std::to_string(introduction.size()) + ". ";
    const std::string request =
        "Request: Update ###NewVersion2.1.0###Description" + introduction + "###";
    ASSERT_TRUE(client.Send("Action: CheckVersion ###"));
    ASSERT_TRUE(client.Send(wxString::FromUTF8(request)));

    const std::vector<RecordedEvent> events = WaitEvents(1);
    ASSERT_EQ(events.size(), 1u) << Transcript();
    EXPECT_TRUE(IsAnswer(events[0], ANSWER_IS_YES));

    client.disconnect();
    EXPECT_EQ(m_refclient.Wait(10s), 0) << Transcript();
    EXPECT_EQ(Received(), "Action: CheckVersion ###\n" + request + "\n");
    // The pool files are removed by the orderly close.
    EXPECT_TRUE(std::filesystem::is_empty(m_home / "pool"));
}

// The answers the options choose, each posting its one event.
TEST_F(RefClientTest, AnswersFollowTheOptions)
{
    struct Case
    {
        std::vector<std::string> options;
        std::string request;
        EAnswer answer;
    };
    const std::string update = "Request: Update ###NewVersion2###Description###";
    const std::vector<Case> cases = {
        {{"--install-answer", "now"}, "Request: Install ###", ANSWER_IS_NOW},
        {{"--install-answer", "dealy"}, "Request: Install ###", ANSWER_IS_DEALY},
        {{"--install-answer", "yes"}, "Request: Install ###", ANSWER_IS_YES},
        {{"--update-answer", "no"}, update, ANSWER_IS_OTHER},
        {{"--update-answer", "now"}, update, ANSWER_IS_NOW},
        {{"--update-answer", "text:OK then, Update: Yes", "--answer-delay", "50"},
         update,
         ANSWER_IS_YES},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options[1]);
        std::filesystem::remove(m_home / "ready");
        m_events.Clear();
        ASSERT_NO_FATAL_FAILURE(Start(c.options));
        CUpdateClient client;
        ASSERT_TRUE(client.connect(m_port));
        ASSERT_TRUE(client.Send(wxString::FromUTF8(c.request)));
        const std::vector<RecordedEvent> events = WaitEvents(1);
        ASSERT_EQ(events.size(), 1u) << Transcript();
        EXPECT_TRUE(IsAnswer(events[0], c.answer)) << events[0].value;
        client.disconnect();
        EXPECT_EQ(m_refclient.Wait(10s), 0);
    }
}

// --send-after/--send: a text sent whatever question is open, after the
// answer to the text that triggers it (for tests of answers out of turn).
TEST_F(RefClientTest, SendsAnExtraTextAfterAGivenText)
{
    ASSERT_NO_FATAL_FAILURE(Start(
        {"--install-answer", "now", "--send-after", "Request: Install", "--send", "Update: Yes"}));
    CUpdateClient client;
    ASSERT_TRUE(client.connect(m_port));
    ASSERT_TRUE(client.Send("Action: Download ###"));
    ASSERT_TRUE(client.Send("Request: Install ###"));
    ASSERT_TRUE(client.Send("Request: Install ###")); // only the first triggers it
    const std::vector<RecordedEvent> events = WaitEvents(3);
    ASSERT_EQ(events.size(), 3u) << Transcript();
    EXPECT_TRUE(IsAnswer(events[0], ANSWER_IS_NOW));
    EXPECT_TRUE(IsAnswer(events[1], ANSWER_IS_YES));
    EXPECT_TRUE(IsAnswer(events[2], ANSWER_IS_NOW));
    client.disconnect();
    EXPECT_EQ(m_refclient.Wait(10s), 0);
}

TEST_F(RefClientTest, RefusesBadOptions)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--send-after", "Action: Download"},                  // without --send
        {"--send", "Update: Now"},                             // without --send-after
        {"--update-answer", "later"},                          // no such answer
        {"--pool-size", std::to_string(64 * 1024 * 1024 + 1)}, // the updater would refuse it
    };
    for (const auto& options : bad)
    {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> argv = {REFCLIENT_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        ChildProcess process(argv, m_home / "bad.txt");
        EXPECT_EQ(process.Wait(10s), 2);
    }
}

TEST_F(RefClientTest, AsksThePersonAtTheTerminal)
{
    ASSERT_NO_FATAL_FAILURE(
        Start({"--update-answer", "ask", "--install-answer", "ask"}, 0, "y\\nd\\n"));
    CUpdateClient client;
    ASSERT_TRUE(client.connect(m_port));
    ASSERT_TRUE(client.Send("Request: Update ###NewVersion2###Description###"));
    ASSERT_EQ(WaitEvents(1).size(), 1u) << Transcript();
    ASSERT_TRUE(client.Send("Request: Install ###"));
    const std::vector<RecordedEvent> events = WaitEvents(2);
    ASSERT_EQ(events.size(), 2u) << Transcript();
    EXPECT_TRUE(IsAnswer(events[0], ANSWER_IS_YES));   // y: "Update: Yes"
    EXPECT_TRUE(IsAnswer(events[1], ANSWER_IS_DEALY)); // d: "Update: Dealy"
    client.disconnect();
    EXPECT_EQ(m_refclient.Wait(10s), 0);
    EXPECT_NE(Transcript().find("-> Update: Dealy"), std::string::npos);
}

TEST_F(RefClientTest, ClosesTheLinkAfterNProgressTexts)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--close-after-progress", "2"}));
    CUpdateClient client;
    ASSERT_TRUE(client.connect(m_port));
    EXPECT_TRUE(client.Send("Action: Download ###"));
    EXPECT_TRUE(client.Send("Progress: 10-1000 ###"));
    EXPECT_TRUE(client.Send("Progress: 20-1000 ###"));
    EXPECT_TRUE(WaitDisconnected(client));
    EXPECT_FALSE(client.Send("Progress: 30-1000 ###"));
    EXPECT_EQ(m_refclient.Wait(10s), 0);
    EXPECT_EQ(Received(), "Action: Download ###\nProgress: 10-1000 ###\nProgress: 20-1000 ###\n");
    client.disconnect();
}

TEST_F(RefClientTest, ClosesTheLinkAfterAGivenText)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--close-after-text", "Action: Download"}));
    CUpdateClient client;
    ASSERT_TRUE(client.connect(m_port));
    EXPECT_TRUE(client.Send("Action: CheckVersion ###"));
    EXPECT_TRUE(client.Send("Action: Download ###"));
    EXPECT_TRUE(WaitDisconnected(client));
    EXPECT_EQ(m_refclient.Wait(10s), 0);
    // No answer; only the end of the link.
    const std::vector<RecordedEvent> events = WaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, static_cast<unsigned int>(CONTROL_LINK_CLOSED));
    client.disconnect();
}

// The one test on the client application's real port.
TEST_F(RefClientTest, ListensOnTheClientPortByDefault)
{
    ASSERT_NO_FATAL_FAILURE(Start({}, IPC_PORT));
    CUpdateClient client;
    ASSERT_TRUE(client.connect(IPC_PORT)) << Transcript();
    ASSERT_TRUE(client.Send("Request: Install ###"));
    const std::vector<RecordedEvent> events = WaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(IsAnswer(events[0], ANSWER_IS_NOW));
    client.disconnect();
    EXPECT_EQ(m_refclient.Wait(10s), 0);
    EXPECT_NE(Transcript().find("-> Update: Now"), std::string::npos);
}

} // namespace tarnfold
