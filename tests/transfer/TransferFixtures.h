// Shared pieces of the transfer tests: the fault-injecting HTTP server, an
// updater folder layout in a temp home, manifests written on the fly, a
// stand-in for the client application's end of the IPC link, and running a
// task thread to its end.
#pragma once

#include "Servers.h"
#include "TestContext.h"
#include "TestSupport.h"

#include "tarnfold/app/LinkProgress.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/transfer/CheckVersion.h"
#include "tarnfold/transfer/Download.h"

#include <gtest/gtest.h>

#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnfold
{

namespace tarnfold_test
{
// tools/faultserver/faultserver.py on a port the system chose for it, which
// it reports (see its paths there).
class FaultServer : public OwnServer
{
public:
    FaultServer();
    std::string url(const std::string& path) const;
    // Connections accepted so far.
    int connections() const;
    // /stall answers that have sent their bytes and now hold the connection.
    int stalls() const;
    // Every request so far, "METHOD PATH RANGE" (see /requests there).
    std::vector<std::string> requests() const;
    // Changes the file /res/MODE/name/... serves (and its ETag).
    bool setGeneration(const std::string& name, int generation) const;

private:
    int Counter(const std::string& name) const;
};

// A folder served by nginx over http, and the fault server, shared by the
// tests of one suite.
struct SuiteServers
{
    TempDir root;
    NginxServer nginx{{root.path(), "", "", ""}};
    FaultServer faults;
};

// A test suite whose tests share nginx and the fault server, started once
// for the suite: server start-up is most of a test's time.
class ServerSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_servers = new SuiteServers; }
    static void TearDownTestSuite()
    {
        delete s_servers;
        s_servers = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(m_nginx.ok()) << m_nginx.errorLog();
        ASSERT_TRUE(m_faults.ok());
    }

    static SuiteServers* s_servers;
    TempDir& m_root = s_servers->root;
    NginxServer& m_nginx = s_servers->nginx;
    FaultServer& m_faults = s_servers->faults;
};

// The byte pattern the fault server sends: byte i is (i + shift) % 251.
std::string PatternBytes(size_t size, int shift = 0);

// A home folder with the update directory and its temp folder, a run
// context of its own laid out in it (an empty manifest object, no keys), and
// a fresh log in the temp folder.
class UpdaterHome
{
public:
    UpdaterHome();
    ~UpdaterHome();
    UpdaterHome(const UpdaterHome&) = delete;
    UpdaterHome& operator=(const UpdaterHome&) = delete;

    CTestContext& context() { return m_context; }
    CUpdateInfo& info() { return m_context.m_info; }
    CSettings& settings() { return m_context.m_settings; }
    // The tasks of this home's context, with direct connections of their
    // own; the version check with keys when given, else the context's.
    CCheckVersion NewCheckVersion(bool reinstall, const CUpdateKeys* keys = nullptr);
    CDownload NewDownload(IProgressSink* progress);
    std::string updateDir() const;
    std::string tempDir() const;
    std::string log() const; // what was logged so far

private:
    TempDir m_home;
    CTestContext m_context;
};

// One download action of a manifest file entry.
struct ManifestFile
{
    ManifestFile() = default;
    ManifestFile(std::string name_, std::vector<std::string> locations_, std::string destination_,
                 std::string hash_)
        : name(std::move(name_)), locations(std::move(locations_)),
          destination(std::move(destination_)), hash(std::move(hash_))
    {
    }

    std::string name;
    std::vector<std::string> locations;
    std::string destination;
    std::string hash;
    long long size = -1; // written as the `size` attribute when >= 0
    std::string sha256;  // written as the `sha256` attribute when not empty
};
std::string ManifestXml(const std::string& version, const std::vector<ManifestFile>& files,
                        bool checkSeparately = false);

// The client application's end of the IPC link: accepts one connection on
// a port of its own and records every message it receives.
class LinkPeer
{
public:
    LinkPeer();
    ~LinkPeer();
    int port() const { return m_port; }
    std::vector<std::string> Messages();
    // Waits until the messages received so far satisfy pred.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout);
    // Closes the link from this end, as a client application that quits.
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

// A ServerSuite whose tests run a transfer task in an updater home of their
// own, reporting through a real CUpdateClient to a LinkPeer (connected in
// SetUp; a download's progress through the application's CLinkProgress) and posting its events to
// an EventRecorder.
class LinkedTaskSuite : public ServerSuite
{
protected:
    void SetUp() override;
    void TearDown() override { m_client.disconnect(); }

    // Where the manifest downloads name: the update's temp folder.
    std::string Target(const std::string& name) const { return m_home.tempDir() + name; }
    // A file of size bytes (PatternBytes) served by nginx, with its entry.
    ManifestFile Served(const std::string& name, size_t size);
    // Makes xml, written to the temp folder, the manifest read.
    void LoadManifest(const std::string& xml);
    void LoadManifest(const std::vector<ManifestFile>& files, const std::string& version = "2.0");
    // Every text the client application received. The task has ended: a
    // marker sent now on the same link arrives after every text it sent
    // (and is left out).
    std::vector<std::string> ReceivedAfterTheTask();
    // Of those, the progress texts as (done, total).
    std::vector<std::pair<long long, long long>> ProgressAfterTheTask();

    UpdaterHome m_home;
    LinkPeer m_peer;
    CUpdateClient m_client;
    CLinkProgress m_progress{m_client};
    EventRecorder m_recorder;
};

// Runs a task thread to its end; its exit code (-1 when it could not start).
long RunToEnd(wxThread& thread);

// MD5 of a file as lower-case hex (md5sum).
std::string Md5Of(const std::string& path);
// MD5 of bytes as lower-case hex.
std::string Md5OfBytes(const std::string& bytes);
} // namespace tarnfold_test

} // namespace tarnfold
