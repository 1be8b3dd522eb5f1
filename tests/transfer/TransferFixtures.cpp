#include "TransferFixtures.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/UpdateInfo.h"

#include <ace/Init_ACE.h>
#include <ace/MEM_Acceptor.h>
#include <ace/MEM_Addr.h>
#include <ace/MEM_Stream.h>

#include <sys/mount.h>

#include <cstdio>
#include <sstream>

namespace tarnfold_test
{
namespace
{
constexpr auto START_TIMEOUT = std::chrono::seconds(10);
}

FaultServer::FaultServer()
{
    m_port = FreePort();
    m_process =
        ChildProcess({FindProgram("python3"), SourceDir() + "/tools/faultserver/faultserver.py",
                      std::to_string(m_port)},
                     "/dev/null");
    m_ok = WaitForPort(m_port, START_TIMEOUT);
}

SuiteServers* ServerSuite::s_servers = nullptr;

std::string FaultServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int FaultServer::connections() const
{
    TempDir dir;
    if (Shell("curl -s -o '" + (dir / "n") + "' " + url("/connections")) != 0)
        return -1;
    return std::stoi(ReadFile(dir / "n"));
}

std::string PatternBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

UpdaterHome::UpdaterHome()
{
    Shell("mkdir -p '" + (m_home / "Library/Application Support/Tarnfold2") + "'");
    CUpdateDirectory* dir = CUpdateDirectory::Get();
    dir->Init("/opt/client/updater", m_home.path());
    dir->CreateUpdateDirectory();
    CLog::Get()->CreateLog(tempDir() + "update.txt");
    CUpdateInfo::Get()->Clear();
}

UpdaterHome::~UpdaterHome()
{
    CLog::Get()->CloseLog();
    CUpdateInfo::Get()->Clear();
}

std::string UpdaterHome::updateDir() const
{
    return std::string(CUpdateDirectory::Get()->GetUpdateDirectory().utf8_str());
}

std::string UpdaterHome::tempDir() const
{
    return std::string(CUpdateDirectory::Get()->GetUpdaterTempDirectory().utf8_str());
}

std::string UpdaterHome::log() const
{
    return ReadFile(tempDir() + "update.txt");
}

std::string ManifestXml(const std::string& version, const std::vector<ManifestFile>& files,
                        bool checkSeparately)
{
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>\n<general>\n"
        << "<version>" << version << "</version>\n"
        << "<checkseparately>" << (checkSeparately ? "true" : "false") << "</checkseparately>\n"
        << "</general>\n<files>\n";
    for (const ManifestFile& f : files)
    {
        xml << "<file name=\"" << f.name << "\" loaction=\"/opt/" << f.name << "\" hash=\""
            << f.hash << "\">\n<action type=\"download\">\n";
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
    std::atomic<bool> stop{false};
    bool closed = false;
    std::mutex mutex;
    std::vector<std::string> messages;

    void Serve()
    {
        ACE_Time_Value acceptWait(5);
        if (acceptor.accept(stream, nullptr, &acceptWait) == -1)
            return;
        std::vector<char> buffer(64 * 1024);
        while (!stop)
        {
            ACE_Time_Value wait(0, 50 * 1000);
            const ssize_t n = stream.recv(buffer.data(), buffer.size(), &wait);
            if (n == 0)
                return;
            if (n > 0)
            {
                std::lock_guard<std::mutex> lock(mutex);
                messages.emplace_back(buffer.data(), n);
            }
            else if (errno != ETIME && errno != EWOULDBLOCK && errno != EAGAIN)
                return;
        }
    }
};

LinkPeer::LinkPeer() : m_impl(new Impl)
{
    ACE::init();
    m_port = FreePort();
    m_impl->acceptor.init_buffer_size(1024 * 1024);
    ACE_MEM_Addr address(static_cast<u_short>(m_port));
    if (m_impl->acceptor.open(address, 1) == -1)
    {
        m_port = 0;
        return;
    }
    m_impl->thread = std::thread([this] { m_impl->Serve(); });
}

LinkPeer::~LinkPeer()
{
    Close();
    ACE::fini();
}

std::vector<std::string> LinkPeer::Messages()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->messages;
}

void LinkPeer::Close()
{
    if (m_impl->closed)
        return;
    m_impl->closed = true;
    m_impl->stop = true;
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    m_impl->stream.close();
    m_impl->acceptor.close();
}

SmallDisk::SmallDisk(const std::string& folder, size_t bytes) : m_folder(folder)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    m_ok = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
    if (m_ok)
        ::umount2(m_folder.c_str(), MNT_DETACH);
}

long RunToEnd(wxThread& thread)
{
    if (thread.Run() != wxTHREAD_NO_ERROR)
        return -1;
    return static_cast<long>(reinterpret_cast<intptr_t>(thread.Wait()));
}

std::string Md5Of(const std::string& path)
{
    TempDir dir;
    Shell("md5sum '" + path + "' | cut -c1-32 > '" + (dir / "sum") + "'");
    std::string sum = ReadFile(dir / "sum");
    while (!sum.empty() && (sum.back() == '\n' || sum.back() == '\r'))
        sum.pop_back();
    return sum;
}
} // namespace tarnfold_test
