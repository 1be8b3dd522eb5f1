/*
 * Starts and queries the fault server over HTTP by running python3 and curl, lays out an updater
 * home with its own context and log, and writes update manifests as XML text. It also plays the
 * client application's end of the IPC link, using an ACE memory-stream acceptor served by a
 * background thread. LinkedTaskSuite ties these together. Its SetUp checks the shared servers,
 * connects the real client to the LinkPeer and clears the event recorder; after a task ends,
 * ReceivedAfterTheTask sends a marker and waits for it, so that everything sent before it has
 * arrived. Each fixture binds references through the static s_servers, so SetUpTestSuite must have
 * filled it before any fixture is built.
 */
#include "TransferFixtures.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/UpdateInfo.h"

#include <ace/Init_ACE.h>
#include <ace/MEM_Acceptor.h>
#include <ace/MEM_Addr.h>
#include <ace/MEM_Stream.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tarnfold
{

namespace tarnfold_test
{
namespace
{
// Bound on waiting for the fault server to write its port file, or to exit, at start-up.
constexpr auto START_TIMEOUT = std::chrono::seconds(10);
}

FaultServer::FaultServer()
{
    // Port 0: the server binds a port the system chooses and writes it to
    // the port file once it listens.
    const std::string portFile = m_dir / "port";
    // The arguments are the port to bind (0) and the file where the server reports the port it
    // got; its output goes to faultserver.log in this server's folder.
    m_process = ChildProcess(
        {FindProgram("python3"), SourceDir() + "/tools/faultserver/faultserver.py", "0", portFile},
        m_dir / "faultserver.log");
    // Waiting also ends as soon as the process exits, so a server that fails at start does not
    // cost the full timeout.
    WaitUntil([&] { return Exists(portFile) || !m_process.running(); }, START_TIMEOUT);
    // With no port file, or text atoi cannot read, the port stays 0.
    m_port = Exists(portFile) ? std::atoi(ReadFile(portFile).c_str()) : 0;
    // Ready only with a port above zero and a process still running, so a server that wrote its
    // port and then died is not ok.
    m_ok = m_port > 0 && m_process.running();
}

// Created by SetUpTestSuite and deleted by TearDownTestSuite; it is null between suites.
SuiteServers* ServerSuite::s_servers = nullptr;

std::string FaultServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int FaultServer::connections() const
{
    return Counter("connections");
}

int FaultServer::stalls() const
{
    return Counter("stalls");
}

// Fetches /name into a file that lasts only for this call and reads its body as a number. The
// result is -1 when curl fails, and 0 when the body is not a number; without -f, an HTTP error
// page still counts as success.
int FaultServer::Counter(const std::string& name) const
{
    TempDir dir;
    if (Shell("curl -s -o '" + (dir / "n") + "' " + url("/" + name)) != 0)
        return -1;
    return std::atoi(ReadFile(dir / "n").c_str());
}

std::vector<std::string> FaultServer::requests() const
{
    TempDir dir;
    std::vector<std::string> lines;
    // On a curl failure the list is empty; otherwise each line of the body becomes one entry, in
    // the server's order.
    if (Shell("curl -s -o '" + (dir / "r") + "' " + url("/requests")) != 0)
        return lines;
    std::istringstream in(ReadFile(dir / "r"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool FaultServer::setGeneration(const std::string& name, int generation) const
{
    // -f makes an HTTP error status fail curl, so true means the server accepted the new
    // generation.
    return Shell("curl -sf -o /dev/null " +
                 url("/setgen/" + name + "/" + std::to_string(generation))) == 0;
}

std::string PatternBytes(size_t size, int shift)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i + static_cast<size_t>(shift)) % 251);
    return bytes;
}

UpdaterHome::UpdaterHome()
{
    // The folder under the temp home is made before Init and CreateUpdateDirectory run against
    // that home.
    Shell("mkdir -p '" + (m_home / "Library/Application Support/Tarnfold2") + "'");
    CUpdateDirectory& dir = m_context.m_directory;
    dir.Init("/opt/client/updater", m_home.path());
    dir.CreateUpdateDirectory();
    // Each home starts a fresh log in its own temp folder; log() reads it back and the destructor
    // closes it.
    CLog::Get()->CreateLog(tempDir() + "update.txt");
}

UpdaterHome::~UpdaterHome()
{
    CLog::Get()->CloseLog();
}

CCheckVersion UpdaterHome::NewCheckVersion(bool reinstall, const CUpdateKeys* keys)
{
    // A given keys object replaces the context's keys for this check only.
    return CCheckVersion(m_context.m_info, m_context.m_directory, m_context.m_settings,
                         keys ? *keys : m_context.m_keys, nullptr, nullptr, reinstall);
}

CDownload UpdaterHome::NewDownload(IProgressSink* progress)
{
    return CDownload(m_context.m_info, m_context.m_directory, progress, nullptr, nullptr);
}

std::string UpdaterHome::updateDir() const
{
    return std::string(m_context.m_directory.GetUpdateDirectory().utf8_str());
}

std::string UpdaterHome::tempDir() const
{
    return std::string(m_context.m_directory.GetUpdaterTempDirectory().utf8_str());
}

std::string UpdaterHome::log() const
{
    // Everything logged since the constructor created the file.
    return ReadFile(tempDir() + "update.txt");
}

std::string ManifestXml(const std::string& version, const std::vector<ManifestFile>& files,
                        bool checkSeparately)
{
    std::ostringstream xml;
    // Element text and attribute values are written as given, with no escaping, so names, hashes
    // and locations must not hold XML special characters.
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>\n<general>\n"
        << "<version>" << version << "</version>\n"
        << "<checkseparately>" << (checkSeparately ? "true" : "false") << "</checkseparately>\n"
        << "</general>\n<files>\n";
    for (const ManifestFile& f : files)
    {
        xml << "<file name=\"" << f.name << "\" loaction=\"/opt/" << f.name << "\" hash=\""
            << f.hash << "\"";
        // A size of -1 (the default) leaves the attribute out; 0 is written.
        if (f.size >= 0)
            xml << " size=\"" << f.size << "\"";
        if (!f.sha256.empty())
            xml << " sha256=\"" << f.sha256 << "\"";
        xml << ">\n<action type=\"download\">\n";
        // Each location becomes its own element, in order; an empty list writes none.
        for (const std::string& l : f.locations)
            xml << "<location>" << l << "</location>\n";
        xml << "<destination>" << f.destination << "</destination>\n</action>\n</file>\n";
    }
    xml << "</files>\n</update-info>\n";
    return xml.str();
}

struct LinkPeer::Impl
{
    ACE_MEM_Acceptor acceptor;
    ACE_MEM_Stream stream;
    std::thread thread;
    // Set by Close; Serve checks it between reads.
    std::atomic<bool> stop{false};
    // Used only by Close, so a second call neither joins nor closes again.
    bool closed = false;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex; changed is notified after each append.
    std::vector<std::string> messages;

    void Serve()
    {
        // A peer that does not connect within 5 seconds ends the thread, and no messages are ever
        // recorded.
        ACE_Time_Value acceptWait(5);
        if (acceptor.accept(stream, nullptr, &acceptWait) == -1)
            return;
        std::vector<char> buffer(64 * 1024);
        while (!stop)
        {
            // Each read waits at most 50 ms, so a stop request is seen within about that time.
            ACE_Time_Value wait(0, 50 * 1000);
            // Timeouts (ETIME, EWOULDBLOCK, EAGAIN) loop again; any other error ends serving.
            const ssize_t n = stream.recv(buffer.data(), buffer.size(), &wait);
            // 0 bytes means the other end closed the link.
            if (n == 0)
                return;
            if (n > 0)
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Each read becomes one message, so message boundaries are whatever the reads
                // return.
                messages.emplace_back(buffer.data(), n);
                changed.notify_all();
            }
            else if (errno != ETIME && errno != EWOULDBLOCK && errno != EAGAIN)
                return;
        }
    }
};

LinkPeer::LinkPeer() : m_impl(new Impl)
{
    // Paired with ACE::fini in the destructor.
    ACE::init();
    // Set to 1 MiB before any open.
    m_impl->acceptor.init_buffer_size(1024 * 1024);
    // A port taken by another process in between fails the open: try another.
    for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt)
    {
        const int port = FreePort();
        ACE_MEM_Addr address(static_cast<u_short>(port));
        if (m_impl->acceptor.open(address, 1) == 0)
            m_port = port;
    }
    // If all 20 tries fail, the port stays 0 and no thread starts; LinkedTaskSuite::SetUp asserts
    // on that port.
    if (m_port != 0)
        m_impl->thread = std::thread([this] { m_impl->Serve(); });
}

LinkPeer::~LinkPeer()
{
    // Close runs before fini, so the thread and the streams are gone before ACE shuts down.
    Close();
    ACE::fini();
}

std::vector<std::string> LinkPeer::Messages()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Returns a copy taken under the lock, so the serving thread can keep appending.
    return m_impl->messages;
}

bool LinkPeer::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                       std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    // The predicate is checked first and after each wake-up, always under the lock; false means it
    // still did not hold when the timeout ran out.
    return m_impl->changed.wait_for(lock, timeout, [&] { return pred(m_impl->messages); });
}

void LinkPeer::Close()
{
    if (m_impl->closed)
        return;
    m_impl->closed = true;
    // The thread is stopped and joined before the stream and acceptor close, so Serve never reads
    // from a closed stream.
    m_impl->stop = true;
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    m_impl->stream.close();
    m_impl->acceptor.close();
}

long RunToEnd(wxThread& thread)
{
    if (thread.Run() != wxTHREAD_NO_ERROR)
        return -1;
    // Wait blocks until the thread ends, and its exit code pointer becomes the value; an Entry
    // returning (ExitCode)2 gives 2.
    return static_cast<long>(reinterpret_cast<intptr_t>(thread.Wait()));
}

std::string Md5Of(const std::string& path)
{
    TempDir dir;
    // md5sum prints the hex sum and then the name, and cut keeps the first 32 characters. A file
    // md5sum cannot read leaves an empty result.
    Shell("md5sum '" + path + "' | cut -c1-32 > '" + (dir / "sum") + "'");
    std::string sum = ReadFile(dir / "sum");
    // Strips the newline that cut leaves.
    while (!sum.empty() && (sum.back() == '\n' || sum.back() == '\r'))
        sum.pop_back();
    return sum;
}
} // namespace tarnfold_test

namespace tarnfold_test
{
std::string Md5OfBytes(const std::string& bytes)
{
    TempDir dir;
    // md5sum needs a file, so the bytes are written to one first.
    WriteFile(dir / "bytes", bytes);
    return Md5Of(dir / "bytes");
}
void LinkedTaskSuite::SetUp()
{
    // The base checks run first. A fatal assertion returns from SetUp only, and gtest then skips
    // the test body.
    ServerSuite::SetUp();
    // Port 0 means the LinkPeer found no port to listen on.
    ASSERT_NE(0, m_peer.port());
    ASSERT_TRUE(m_client.connect(m_peer.port()));
    // Drops events recorded before this test's task.
    m_recorder.Clear();
}

ManifestFile LinkedTaskSuite::Served(const std::string& name, size_t size)
{
    WriteFile(m_root / name, PatternBytes(size));
    // The hash comes from md5sum of the served file; the target lies in this home's temp folder.
    return {name, {m_nginx.url("/" + name)}, Target(name), Md5Of(m_root / name)};
}

void LinkedTaskSuite::LoadManifest(const std::string& xml)
{
    // Cleared first, so entries from an earlier manifest do not stay.
    m_home.info().Clear();
    WriteFile(m_home.tempDir() + "updatefile.xml", xml);
    ASSERT_TRUE(m_home.info().ReadFile(m_home.tempDir() + "updatefile.xml", false));
}

void LinkedTaskSuite::LoadManifest(const std::vector<ManifestFile>& files,
                                   const std::string& version)
{
    LoadManifest(ManifestXml(version, files));
}

std::vector<std::string> LinkedTaskSuite::ReceivedAfterTheTask()
{
    // The marker goes over the same client link after the task, so it arrives after all the task's
    // texts.
    const std::string marker = "Sync ###";
    EXPECT_TRUE(m_client.Send(marker));
    EXPECT_TRUE(m_peer.WaitFor([&](const std::vector<std::string>& m)
                               { return !m.empty() && m.back() == marker; },
                               std::chrono::seconds(10)));
    std::vector<std::string> messages = m_peer.Messages();
    // The marker is removed only when it is last, so after a timed-out wait every message is
    // returned as it is.
    if (!messages.empty() && messages.back() == marker)
        messages.pop_back();
    return messages;
}

std::vector<std::pair<long long, long long>> LinkedTaskSuite::ProgressAfterTheTask()
{
    std::vector<std::pair<long long, long long>> texts;
    for (const std::string& m : ReceivedAfterTheTask())
    {
        long long done = 0, total = 0;
        // Texts that ParseProgressText does not accept are skipped.
        if (ParseProgressText(m, done, total))
            texts.emplace_back(done, total);
    }
    return texts;
}
} // namespace tarnfold_test

} // namespace tarnfold
