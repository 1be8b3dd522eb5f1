// refclient: a reference client application for the Tarnfold updater.
//
// It plays the client application's end of the IPC link: listens with ACE's
// memory-stream acceptor, prints every text the updater sends, answers the
// two requests as its options say and ends when the updater disconnects.
// Single-threaded: one blocking receive after the other.
#include "tarnfold/link/Messages.h"

#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <ace/MEM_Acceptor.h>
#include <ace/MEM_Addr.h>
#include <ace/MEM_Stream.h>
#include <ace/Time_Value.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <getopt.h>
#include <unistd.h>

namespace tarnfold
{

namespace
{
// Acts as the client application's end of the updater's IPC link, for tests. Main parses the
// command line into Options, empties the pool folder, opens an ACE memory-stream acceptor and then
// accepts connections one at a time. Each accepted stream is handed to a Session, whose Run loop
// receives texts, prints and logs them, answers update, install and health requests through
// Answer, and after each text decides whether to quit or close. A connection that yields no text
// is dropped and accepting resumes; the first connection that carried a text ends the program, and
// so does an expired accept deadline.
const char USAGE[] = R"(Usage: refclient [options]
A reference client application for the Tarnfold updater: listens for the
updater on the IPC link, prints every text it receives (one per line, with a
time stamp) and answers its two requests.

  --port N                  port to listen on (default 10102); 0: a free
                            port the system chooses (see --ready-file)
  --update-answer A         answer to "Request: Update ###...":
                              yes (default)  "Update: Yes"
                              now            "Update: Now" (counts as Yes here)
                              dealy          "Update: Dealy" (install later)
                              no             "Update: No" (refuses)
                              none           no answer
                              ask            ask at the terminal
                              text:TEXT      TEXT exactly
  --install-answer A        answer to "Request: Install ###":
                              now (default)  "Update: Now"
                              yes            "Update: Yes" (downloads again)
                              dealy, no, none, ask, text:TEXT as above
  --health-answer A         answer to "Request: Health ###...", which the
                            updater sends to the client it started after a
                            release that asks for a health check:
                              healthy (default)  "Update: Healthy"
                              none, text:TEXT    as above
  --answer-delay MS         wait MS milliseconds before answering (default 0)
  --send-after TEXT         after the first received text that contains TEXT
                            (and after answering it), also send the text
                            given with --send, whatever question is open
  --send TEXT               the text --send-after sends (e.g. "Update: Now"
                            during the download, for fault tests)
  --close-after-text TEXT   close the link after the first received text
                            that contains TEXT (after answering it)
  --close-after-progress N  close the link after the N-th "Progress: " text
  --quit-after-now          quit right after answering "Request: Install ###"
                            with "Update: Now", as a client application whose
                            files the update replaces must (the updater never
                            closes it, and starts it again in restart mode)
  --log FILE                write every received text to FILE, exactly, one
                            per line (no time stamp)
  --pool-size BYTES         size of the shared memory pool (default 1048576,
                            4096 to 67108864: the updater refuses larger
                            pools; the longest text the updater can send is
                            a quarter of it)
  --mmap-dir DIR            folder for the pool files (default
                            ${TMPDIR:-/tmp}/tarnfold-refclient-PORT); its
                            files are removed at start
  --ready-file FILE         create FILE, holding the port, once listening
                            (for scripts: do not probe the port, a probe is
                            taken for the updater)
  --accept-timeout S        give up when no updater connects within S seconds
  --help                    this text

It ends when the updater disconnects, when it closes the link itself or
when it quits after "Update: Now". A connection that closes before sending
any text is not taken for the updater: refclient keeps listening.
Exit status: 0 done, 1 cannot listen, 2 bad options, 3 no updater in time.
)";

// Filled by ParseOptions and read by Main and Session; a value of 0 in answerDelayMs,
// closeAfterProgress or acceptTimeout turns that behaviour off, and an empty string turns off the
// matching text option.
struct Options
{
    unsigned short port = IPC_PORT;
    std::string updateAnswer = "yes";
    std::string installAnswer = "now";
    std::string healthAnswer = "healthy";
    long answerDelayMs = 0;
    std::string sendAfterText;
    std::string sendText;
    std::string closeAfterText;
    long closeAfterProgress = 0;
    bool quitAfterNow = false;
    std::string logFile;
    // Also sizes Session's receive buffer, so one recv can take up to this many bytes.
    long poolSize = 1024 * 1024;
    // Left empty by default; ParseOptions fills it in only after every option is read, so the
    // folder name carries the port as given (0 when the system is to choose it).
    std::string mmapDir;
    std::string readyFile;
    long acceptTimeout = 0;
};

// Copied into std::string so StartsWith can match them as prefixes of received texts.
const std::string UPDATE_REQUEST = TEXT_REQUEST_UPDATE;
const std::string INSTALL_REQUEST = TEXT_REQUEST_INSTALL;
const std::string HEALTH_REQUEST = TEXT_REQUEST_HEALTH;
const std::string PROGRESS = TEXT_PROGRESS_PREFIX;

bool StartsWith(const std::string& text, const std::string& head)
{
    // Compares only the first head.size() characters, so a text shorter than head never matches.
    return text.compare(0, head.size(), head) == 0;
}

bool ValidAnswer(const std::string& answer)
{
    // "text:" is five characters, so "text:" alone is rejected, while "text:Update: Yes" sends
    // "Update: Yes".
    if (StartsWith(answer, "text:"))
        return answer.size() > 5; // an empty message would read as a close
    return answer == "yes" || answer == "now" || answer == "dealy" || answer == "no" ||
           answer == "none" || answer == "ask";
}

// Accepts only a whole decimal number within [low, high]; value is written even on failure, so
// callers rely on the return value alone.
bool ParseNumber(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    // strtol reports overflow only through errno, so errno is cleared first to tell a stale value
    // from a fresh one.
    errno = 0;
    value = std::strtol(text, &end, 10);
    // end != text rejects an empty argument, *end == '\0' rejects trailing characters such as
    // "12x", and the range check rejects, for example, --port 70000.
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// 0: go on, 1: --help shown, 2: bad options.
int ParseOptions(int argc, char** argv, Options& options)
{
    static const option LONG_OPTIONS[] = {{"port", required_argument, nullptr, 'p'},
                                          {"update-answer", required_argument, nullptr, 'u'},
                                          {"install-answer", required_argument, nullptr, 'i'},
                                          {"health-answer", required_argument, nullptr, 'H'},
                                          {"answer-delay", required_argument, nullptr, 'd'},
                                          {"send-after", required_argument, nullptr, 'A'},
                                          {"send", required_argument, nullptr, 'S'},
                                          {"close-after-text", required_argument, nullptr, 't'},
                                          {"close-after-progress", required_argument, nullptr, 'n'},
                                          {"quit-after-now", no_argument, nullptr, 'q'},
                                          {"log", required_argument, nullptr, 'l'},
                                          {"pool-size", required_argument, nullptr, 's'},
                                          {"mmap-dir", required_argument, nullptr, 'm'},
                                          {"ready-file", required_argument, nullptr, 'r'},
                                          {"accept-timeout", required_argument, nullptr, 'a'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    long number = 0;
    int c;
    // The short-option string is empty, so only the long forms are accepted; an unknown option
    // comes back as '?' and falls into the default branch.
    while ((c = getopt_long(argc, argv, "", LONG_OPTIONS, nullptr)) != -1)
    {
        bool ok = true;
        switch (c)
        {
        case 'p':
            ok = ParseNumber(optarg, 0, 65535, number);
            // The cast is harmless when parsing failed, because !ok returns 2 before the port is
            // used.
            options.port = static_cast<unsigned short>(number);
            break;
        case 'u':
            options.updateAnswer = optarg;
            ok = ValidAnswer(options.updateAnswer);
            break;
        case 'i':
            options.installAnswer = optarg;
            ok = ValidAnswer(options.installAnswer);
            break;
        case 'H':
            options.healthAnswer = optarg;
            // Health answers do not allow "ask", "yes", "now", "dealy" or "no", so Answer never
            // prompts at the terminal for a health request.
            ok = options.healthAnswer == "healthy" || options.healthAnswer == "none" ||
                 (StartsWith(options.healthAnswer, "text:") && options.healthAnswer.size() > 5);
            break;
        case 'd':
            ok = ParseNumber(optarg, 0, 3600 * 1000, options.answerDelayMs);
            break;
        case 'A':
            options.sendAfterText = optarg;
            ok = !options.sendAfterText.empty();
            break;
        case 'S':
            options.sendText = optarg;
            ok = !options.sendText.empty(); // an empty message would read as a close
            break;
        case 't':
            options.closeAfterText = optarg;
            ok = !options.closeAfterText.empty();
            break;
        case 'n':
            ok = ParseNumber(optarg, 1, 1L << 30, options.closeAfterProgress);
            break;
        case 'q':
            options.quitAfterNow = true;
            break;
        case 'l':
            options.logFile = optarg;
            break;
        case 's':
            ok = ParseNumber(optarg, 4096, static_cast<long>(IPC_MAX_POOL_BYTES), options.poolSize);
            break;
        case 'm':
            options.mmapDir = optarg;
            break;
        case 'r':
            options.readyFile = optarg;
            break;
        case 'a':
            ok = ParseNumber(optarg, 1, 1L << 20, options.acceptTimeout);
            break;
        case 'h':
            std::fputs(USAGE, stdout);
            return 1;
        default:
            ok = false;
        }
        if (!ok)
        {
            std::fprintf(stderr, "refclient: bad option (see --help)\n");
            return 2;
        }
    }
    // True when exactly one of the two is given: --send-after without --send, or the reverse, is
    // refused.
    if (options.sendAfterText.empty() != options.sendText.empty())
    {
        std::fprintf(stderr, "refclient: --send-after and --send go together (see --help)\n");
        return 2;
    }
    // Any argument that is not an option is an error.
    if (optind < argc)
    {
        std::fprintf(stderr, "refclient: unexpected argument %s (see --help)\n", argv[optind]);
        return 2;
    }
    if (options.mmapDir.empty())
    {
        const char* tmp = std::getenv("TMPDIR");
        // With TMPDIR unset and --port 5000 this gives /tmp/tarnfold-refclient-5000; an empty
        // TMPDIR is treated as unset.
        options.mmapDir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/tarnfold-refclient-" + std::to_string(options.port);
    }
    return 0;
}

std::string TimeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Only the sub-second part is kept: at 1,700,000,123,456 ms since the epoch this yields 456,
    // printed after the local seconds.
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm local{};
    // localtime_r writes into the caller's tm rather than a shared static buffer.
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                  local.tm_sec, millis);
    return text;
}

// The pool files of earlier runs (a crashed run leaves its file behind).
bool PreparePoolFolder(const std::string& dir)
{
    std::error_code error;
    // Succeeds when the folder already exists; only a failure to create it makes this return
    // false.
    std::filesystem::create_directories(dir, error);
    if (error)
        return false;
    // Errors while listing or removing entries are ignored, so leftovers that cannot be removed do
    // not stop the start.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        std::filesystem::remove_all(entry.path(), error);
    return true;
}

// Serves one accepted connection; it borrows the options, stream and log from Main and keeps
// per-connection counters, so Main builds a new Session for each connection.
class Session
{
public:
    Session(const Options& options, ACE_MEM_Stream& stream, std::ofstream& log)
        : m_options(options), m_stream(stream), m_log(log),
          m_buffer(static_cast<size_t>(options.poolSize) + 1)
    {
    }

    // Serves one connection; true when it carried at least one text.
    bool Run()
    {
        bool anyText = false;
        for (;;)
        {
            // Blocks until the updater sends something; a count of 0 (peer closed) or -1 (error)
            // both end the session.
            const ssize_t count = m_stream.recv(m_buffer.data(), m_buffer.size() - 1);
            if (count <= 0)
            {
                Print(anyText ? "(the updater disconnected)"
                              : "(connection closed without a text; still listening)");
                return anyText;
            }
            anyText = true;
            // Built from count bytes, so the text needs no terminator and may contain any bytes.
            const std::string text(m_buffer.data(), static_cast<size_t>(count));
            Receive(text);
            // Checked before ShouldClose, so quitting after "Update: Now" takes precedence over
            // the close options for the same text.
            if (m_bInstallNowSent && m_options.quitAfterNow)
            {
                Print("(quitting: the update replaces this application's files; the updater "
                      "starts it again in restart mode)");
                return true;
            }
            // Runs after Receive, so the text that triggers the close has already been answered.
            if (ShouldClose(text))
            {
                Print("(closing the link)");
                return true;
            }
        }
    }

private:
    void Print(const std::string& line)
    {
        std::printf("%s %s\n", TimeStamp().c_str(), line.c_str());
        std::fflush(stdout);
    }

    // Prints and logs every text before answering it; any text that matches none of the three
    // request prefixes is only printed and logged.
    void Receive(const std::string& text)
    {
        Print(text);
        if (m_log.is_open())
        {
            // The log receives the text without a time stamp and is flushed at once, so a reader
            // sees each line even if the process is killed.
            m_log << text << '\n';
            m_log.flush();
        }
        if (StartsWith(text, UPDATE_REQUEST))
            Answer(m_options.updateAnswer, "Update to the new version?", "Yes");
        else if (StartsWith(text, INSTALL_REQUEST))
            m_bInstallNowSent =
                ClassifyAnswer(
                    Answer(m_options.installAnswer, "Install the update now?", "Now").c_str()) ==
                ANSWER_IS_NOW;
        else if (StartsWith(text, HEALTH_REQUEST))
            Answer(m_options.healthAnswer == "healthy" ? std::string("text:") + ANSWER_HEALTHY
                                                       : m_options.healthAnswer,
                   "Did the new version start well?", "Healthy");
        // The extra text follows any answer to the same text and is sent at most once per Session,
        // whichever question is open.
        if (!m_bExtraSent && !m_options.sendAfterText.empty() &&
            text.find(m_options.sendAfterText) != std::string::npos)
        {
            m_bExtraSent = true;
            SendText(m_options.sendText);
        }
    }

    // True when text went out whole.
    bool SendText(const std::string& text)
    {
        // A short or failed send counts as failure; the caller then treats the answer as not sent.
        if (m_stream.send(text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        {
            Print("(sending the answer failed)");
            return false;
        }
        Print("-> " + text);
        return true;
    }

    // The answer sent; empty when none was.
    std::string Answer(const std::string& choice, const char* question, const char* agree)
    {
        // Stays empty for "none", for an empty or ended terminal input, and for any choice not
        // listed, which all lead to "(no answer)".
        std::string answer;
        if (choice == "ask")
            answer = Ask(question, agree);
        else if (StartsWith(choice, "text:"))
            answer = choice.substr(5);
        else if (choice == "yes")
            answer = ANSWER_YES;
        else if (choice == "now")
            answer = ANSWER_NOW;
        else if (choice == "dealy")
            answer = ANSWER_DEALY;
        else if (choice == "no")
            answer = "Update: No";
        if (answer.empty())
        {
            Print("(no answer)");
            return answer;
        }
        // The delay applies only when something will be sent, and it comes before the send.
        if (m_options.answerDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.answerDelayMs));
        // Returns the empty string on a failed send so the caller can tell that no answer reached
        // the updater.
        return SendText(answer) ? answer : std::string();
    }

    // y: agree ("Update: Yes" or "Update: Now"), d: Dealy, n: No, other
    // text: sent as typed, empty line or end of input: no answer.
    static std::string Ask(const char* question, const char* agree)
    {
        std::printf("%s [y] Update: %s / [d] Update: Dealy / [n] Update: No / other text: sent "
                    "as typed / empty: no answer\n> ",
                    question, agree);
        std::fflush(stdout);
        std::string line;
        // An empty line and end of input both mean no answer; anything else but y, d or n is sent
        // as typed.
        if (!std::getline(std::cin, line) || line.empty())
            return "";
        if (line == "y")
            return std::string("Update: ") + agree;
        if (line == "d")
            return ANSWER_DEALY;
        if (line == "n")
            return "Update: No";
        return line;
    }

    // Called once per received text; the progress counter advances only when
    // --close-after-progress is set.
    bool ShouldClose(const std::string& text)
    {
        if (!m_options.closeAfterText.empty() &&
            text.find(m_options.closeAfterText) != std::string::npos)
            return true;
        if (m_options.closeAfterProgress > 0 && StartsWith(text, PROGRESS))
            return ++m_nProgress >= m_options.closeAfterProgress;
        return false;
    }

    const Options& m_options;
    ACE_MEM_Stream& m_stream;
    std::ofstream& m_log;
    // One byte larger than the pool; recv is asked for at most poolSize bytes.
    std::vector<char> m_buffer;
    long m_nProgress = 0;
    bool m_bInstallNowSent = false;
    bool m_bExtraSent = false;
};
} // namespace

// Returns the process exit status: 0 done or --help, 1 cannot prepare, log or listen, 2 bad
// options, 3 no updater before the deadline.
int Main(int argc, char** argv)
{
    Options options;
    // ParseOptions returns 1 after printing --help, which exits with 0; 2 stays 2.
    if (const int parsed = ParseOptions(argc, argv, options))
        return parsed == 1 ? 0 : 2;

    ACE::init();
    // ACE's debug chatter stays out of the transcript.
    ACE_LOG_MSG->priority_mask(LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                               ACE_Log_Msg::PROCESS);
    // Runs before the acceptor opens, so pool files left by an earlier run cannot clash with the
    // new ones.
    if (!PreparePoolFolder(options.mmapDir))
    {
        std::fprintf(stderr, "refclient: cannot prepare %s\n", options.mmapDir.c_str());
        return 1;
    }
    std::ofstream log;
    if (!options.logFile.empty())
    {
        log.open(options.logFile, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!log)
        {
            std::fprintf(stderr, "refclient: cannot write %s\n", options.logFile.c_str());
            return 1;
        }
    }

    ACE_MEM_Acceptor acceptor;
    // The pool files of every connection are created under this folder with this name prefix.
    const std::string prefix = options.mmapDir + "/MEM_Acceptor";
    acceptor.mmap_prefix(prefix.c_str());
    // Sets the size of the shared memory pool used by the streams this acceptor creates.
    acceptor.init_buffer_size(options.poolSize);
    ACE_MEM_Addr address(options.port);
    if (acceptor.open(address, 1) == -1)
    {
        std::fprintf(stderr, "refclient: cannot listen on port %u: %s\n", options.port,
                     std::strerror(errno));
        return 1;
    }
    ACE_MEM_Addr local;
    // With --port 0 this reads back the port the system chose, so the printed line and the ready
    // file show the real one.
    if (acceptor.get_local_addr(local) == 0)
        options.port = local.get_port_number();
    std::printf("%s (listening on port %u)\n", TimeStamp().c_str(), options.port);
    std::fflush(stdout);
    if (!options.readyFile.empty())
    {
        // Written whole before it appears: a reader never sees it half done.
        const std::string part = options.readyFile + ".part";
        std::ofstream(part) << options.port << '\n';
        std::rename(part.c_str(), options.readyFile.c_str());
    }

    // Computed once before the loop, so time spent on connections that carried no text counts
    // against the same budget; with --accept-timeout 10 and a probe at second 4, the next accept
    // gets about 6 s.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.acceptTimeout);
    int status = 0;
    for (;;)
    {
        // Declared inside the loop, so each attempt starts with a fresh stream.
        ACE_MEM_Stream stream;
        ACE_Time_Value wait;
        // A null timeout makes accept wait without limit, used when --accept-timeout is not given.
        ACE_Time_Value* timeout = nullptr;
        if (options.acceptTimeout > 0)
        {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
            {
                std::fprintf(stderr, "refclient: no updater within %ld s\n", options.acceptTimeout);
                status = 3;
                break;
            }
            // The remaining time is passed as fractional seconds.
            wait.set(std::chrono::duration<double>(left).count());
            timeout = &wait;
        }
        if (acceptor.accept(stream, nullptr, timeout) == -1)
        {
            // A probe that left during the handshake, or the time-out: go
            // on; anything else must not spin.
            if (errno != ETIME && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        int one = 1;
        // Disables Nagle's delay on the underlying TCP socket so each short answer goes out at
        // once.
        stream.set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Session session(options, stream, log);
        // Run returns false only for a connection that closed before sending any text; the loop
        // then accepts again.
        const bool served = session.Run();
        stream.close();
        if (served)
            break;
    }
    // Paired with ACE::init above; reached both after a served connection and after the deadline.
    acceptor.close();
    ACE::fini();
    return status;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
