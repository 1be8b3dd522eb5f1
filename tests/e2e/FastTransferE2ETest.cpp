// End-to-end runs of the download's transfers: many files at once over
// http and over https with HTTP/2, a failure in the middle, sizes from the
// manifest, and downloads resumed after a lost connection and after the
// updater was killed. The real updater (updater_testca for https: it
// trusts the CA these tests write to TARNFOLD_TEST_CA_FILE), nginx on
// 127.0.0.1:8080 for the manifest, the fault server for files that break
// off, and the reference client.
#include "E2EFixture.h"
#include "TransferFixtures.h"

#include <sys/stat.h>

#include <csignal>
#include <sstream>

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
const std::string SERVER = "http://127.0.0.1:" + std::to_string(SERVER_PORT);

// One file of an update: fetched from location, installed into the
// bundle's resources.
struct UpdateFile
{
    std::string name;
    std::string location;
    std::string content;
    bool withSize = false; // the manifest gives its size
};

std::string ManifestOf(const std::vector<UpdateFile>& files)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>\n"
                      "  <general>\n    <version>2.0.0.0</version>\n"
                      "    <closeapplication>none</closeapplication>\n"
                      "    <introduction>Tarnfold 2.0</introduction>\n  </general>\n  <files>\n";
    for (const UpdateFile& f : files)
    {
        const std::string target = "%app%../Resources/" + f.name;
        xml += "    <file name=\"" + f.name + "\" loaction=\"" + target +
               "\" version=\"2.0.0.0\" hash=\"" + tarnfold_test::Md5OfBytes(f.content) +
               "\" check=\"hash\" section=\"main\"" +
               (f.withSize ? " size=\"" + std::to_string(f.content.size()) + "\"" : "") +
               ">\n      <action type=\"download\"><location>" + f.location +
               "</location><destination>%updatertemp%" + f.name +
               "</destination></action>\n      <action type=\"copy\"><oldlocation>%updatertemp%" +
               f.name + "</oldlocation><newlocation>" + target +
               "</newlocation><overwrite>true</overwrite></action>\n    </file>\n";
    }
    return xml + "  </files>\n</update-info>\n";
}

long long TotalOf(const std::vector<UpdateFile>& files)
{
    long long total = 0;
    for (const UpdateFile& f : files)
        total += static_cast<long long>(f.content.size());
    return total;
}

long long FileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return StartsWith(l, prefix); }));
}

class FastTransferE2E : public UpdaterE2E
{
protected:
    void SetUp() override
    {
        UpdaterE2E::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(Exists(BinaryDir() + "/tests/e2e/updater_testca"));
        m_server = StartServer(m_at);
        ASSERT_TRUE(m_server);
        ASSERT_TRUE(m_faults.ok());
        m_nSeen = m_faults.requests().size();
    }

    // n files of different sizes published on the manifest's nginx.
    std::vector<UpdateFile> PublishMany(int n, const std::string& base)
    {
        std::vector<UpdateFile> files;
        for (int i = 0; i < n; ++i)
        {
            const std::string name = "f" + std::to_string(i) + ".dat";
            std::string content = tarnfold_test::PatternBytes(1000 + 97 * i, i);
            m_at.PublishFile(name, content);
            files.push_back({name, base + "/files/" + name, content});
        }
        return files;
    }
    // A file of the fault server's /res/ family.
    UpdateFile Resumable(const std::string& mode, const std::string& name, long long cut,
                         long long size)
    {
        return {name,
                m_faults.url("/res/" + mode + "/" + name + "/" + std::to_string(cut) + "/" +
                             std::to_string(size)),
                tarnfold_test::PatternBytes(static_cast<size_t>(size)), true};
    }

    // One run with a client that answers yes and now; the texts it got.
    std::vector<std::string> Run(int expectedExit, const std::vector<std::string>& env = {})
    {
        RefClient client({"--update-answer", "yes", "--install-answer", "now"});
        EXPECT_TRUE(client.ok());
        std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + m_at.home};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(m_at.updater);
        ChildProcess updater(argv, m_at.outputFile);
        EXPECT_EQ(updater.Wait(RUN_TIMEOUT), expectedExit) << m_at.Output() << m_at.LogText();
        EXPECT_EQ(client.Wait(10s), 0) << client.Output();
        return client.Texts();
    }
    std::vector<std::string> NewRequests()
    {
        std::vector<std::string> all = m_faults.requests();
        std::vector<std::string> fresh(all.begin() + std::min(m_nSeen, all.size()), all.end());
        m_nSeen = all.size();
        return fresh;
    }
    void ExpectInstalled(const std::vector<UpdateFile>& files)
    {
        for (const UpdateFile& f : files)
            EXPECT_TRUE(ReadFile(m_at.resources + f.name) == f.content) << f.name;
        EXPECT_EQ(m_at.InstalledVersion(), "2.0.0.0");
    }
    void ExpectNothingInstalled(const std::vector<UpdateFile>& files)
    {
        for (const UpdateFile& f : files)
            EXPECT_FALSE(Exists(m_at.resources + f.name)) << f.name;
        EXPECT_EQ(m_at.InstalledVersion(), "1.0.0.0");
    }

    Installation m_at;
    std::unique_ptr<NginxServer> m_server;
    tarnfold_test::FaultServer m_faults;
    size_t m_nSeen = 0;
};

const std::vector<std::string> FULL_RUN = {"Action: CheckVersion ###",
                                           "Request: Update ###NewVersion2.0.0.0###"
                                           "DescriptionTarnfold 2.0###",
                                           "Action: Download ###", "Request: Install ###"};

// 150 files over plain http (several connections) and over https where
// nginx offers HTTP/2 (streams on one connection): all installed, the
// progress texts keep their rules and end at total-total.
TEST_F(FastTransferE2E, ManyFilesOverHttpAndOverHttp2AreInstalledWithProgressRules)
{
    tarnfold_test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    NginxServer::Options options{m_at.www, certs.certificate(), certs.key(), ""};
    options.http2 = true;
    NginxServer https(options);
    ASSERT_TRUE(https.ok()) << https.errorLog();
    Shell("cp '" + certs.caFile() + "' '" TARNFOLD_TEST_CA_FILE "'");
    Shell("cp '" + BinaryDir() + "/tests/e2e/updater_testca' '" + m_at.updater + "'");

    struct Case
    {
        const char* name;
        std::string base;
    } cases[] = {
        {"http", SERVER},
        {"https with HTTP/2", https.httpsUrl("localhost", "")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(m_at.updateDir + "settings.xml", Installation::SettingsXml("1.0.0.0"));
        Shell("rm -rf '" + m_at.resources + "'f*.dat '" + m_at.tempDir + "'f*.dat");
        const std::vector<UpdateFile> files = PublishMany(150, c.base);
        m_at.PublishManifest(ManifestOf(files));
        const auto texts = Run(EXIT_RUN_ENDED);
        EXPECT_EQ(CheckProgressAndStrip(texts, TotalOf(files)), FULL_RUN);
        const std::string last = "Progress: " + std::to_string(TotalOf(files)) + "-" +
                                 std::to_string(TotalOf(files)) + " ###";
        EXPECT_EQ(std::count(texts.begin(), texts.end(), last), 1);
        ExpectInstalled(files);
    }
}

// A file that breaks off in the middle of many ends the run with the
// file's failure, whether its size was probed or given by the manifest;
// the running files are cancelled, nothing is installed and the version
// stays.
TEST_F(FastTransferE2E, AFailureInTheMiddleInstallsNothing)
{
    std::vector<UpdateFile> files = PublishMany(40, SERVER);
    const std::string broken =
        m_faults.url("/close/100/" + std::to_string(files[20].content.size()));
    files[20].location = broken;
    for (bool sized : {false, true})
    {
        SCOPED_TRACE(sized ? "sizes from the manifest" : "sizes probed");
        for (UpdateFile& f : files)
            f.withSize = sized;
        m_at.PublishManifest(ManifestOf(files));
        const auto texts = Run(EXIT_RUN_ENDED);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Error: FileNotFound ###");
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Request: Install ###"), 0);
        ExpectNothingInstalled(files);
        EXPECT_NE(m_at.LogText().find("request failed: " + broken), std::string::npos)
            << m_at.LogText();
    }
}

// With every size in the manifest the server sees no HEAD, only one GET
// per file.
TEST_F(FastTransferE2E, SizesFromTheManifestMeanNoHeaderRequest)
{
    std::vector<UpdateFile> files;
    for (int i = 0; i < 12; ++i)
        files.push_back(Resumable("ranges", "s" + std::to_string(i), 0, 5000 + i));
    m_at.PublishManifest(ManifestOf(files));
    EXPECT_EQ(CheckProgressAndStrip(Run(EXIT_RUN_ENDED), TotalOf(files)), FULL_RUN);
    ExpectInstalled(files);
    const auto requests = NewRequests();
    EXPECT_EQ(CountPrefix(requests, "HEAD "), 0u) << ::testing::PrintToString(requests);
    EXPECT_EQ(CountPrefix(requests, "GET "), files.size());
}

// One line of the fault server's /requests: what was asked and answered.
struct Answered
{
    std::string range, ifRange;
    int status = 0;
    long long bytes = -1; // -1: not checked
};

std::vector<Answered> ParseRequests(const std::vector<std::string>& lines)
{
    std::vector<Answered> answered;
    for (const std::string& line : lines)
    {
        std::istringstream fields(line);
        std::string method, path;
        Answered a;
        fields >> method >> path >> a.range >> a.ifRange >> a.status >> a.bytes;
        answered.push_back(a);
    }
    return answered;
}

// A connection lost in the middle of a large file: the run fails and
// installs nothing, the draft stays; the next run asks only for the rest
// with the validator of the kept bytes and gets exactly the rest in a 206;
// from a server that ignores ranges, or whose file changed, it gets the
// whole file; a 206 that starts at another byte than the one asked for is
// never spliced onto the kept bytes: the file is fetched again whole. Each
// installs the update, checked whole.
TEST_F(FastTransferE2E, ADownloadCutOffByALostConnectionIsResumedByTheNextRun)
{
    constexpr long long SIZE = 4 * 1024 * 1024, CUT = SIZE / 2;
    const std::string rest = "bytes=" + std::to_string(CUT) + "-";
    const auto tag = [](const std::string& name) { return "\"" + name + "-0\""; };
    struct Case
    {
        const char* mode;
        bool changed;
        std::vector<Answered> answered; // by the second run
    } cases[] = {
        {"ranges", false, {{rest, tag("big0"), 206, SIZE - CUT}}},
        {"noranges", false, {{rest, tag("big1"), 200, SIZE}}},
        {"ranges", true, {{rest, tag("big2"), 200, SIZE}}},
        {"ranges-shifted", false, {{rest, tag("big3"), 206, -1}, {"-", "-", 200, SIZE}}},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string name = "big" + std::to_string(n++);
        SCOPED_TRACE(name + " " + c.mode + (c.changed ? " changed" : ""));
        WriteFile(m_at.updateDir + "settings.xml", Installation::SettingsXml("1.0.0.0"));
        std::vector<UpdateFile> files = {Resumable(c.mode, name, CUT, SIZE)};
        m_at.PublishManifest(ManifestOf(files));
        const auto first = Run(EXIT_RUN_ENDED);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.back(), "Error: FileNotFound ###");
        ExpectNothingInstalled(files);
        EXPECT_EQ(FileSize(m_at.tempDir + "." + name + ".tarnfold-draft"), CUT);
        NewRequests();

        if (c.changed)
        {
            ASSERT_TRUE(m_faults.setGeneration(name, 2));
            files[0].content = tarnfold_test::PatternBytes(SIZE, 2);
            m_at.PublishManifest(ManifestOf(files));
        }
        const auto texts = Run(EXIT_RUN_ENDED);
        if (c.answered.size() == 1)
        {
            EXPECT_EQ(CheckProgressAndStrip(texts, SIZE), FULL_RUN);
        }
        ExpectInstalled(files);
        const auto requests = NewRequests();
        const std::vector<Answered> answered = ParseRequests(requests);
        ASSERT_EQ(answered.size(), c.answered.size()) << ::testing::PrintToString(requests);
        for (size_t i = 0; i < answered.size(); ++i)
        {
            SCOPED_TRACE(requests[i]);
            EXPECT_EQ(answered[i].range, c.answered[i].range);
            EXPECT_EQ(answered[i].ifRange, c.answered[i].ifRange);
            EXPECT_EQ(answered[i].status, c.answered[i].status);
            if (c.answered[i].bytes >= 0)
            {
                EXPECT_EQ(answered[i].bytes, c.answered[i].bytes);
            }
        }
        if (c.answered.size() > 1)
        {
            EXPECT_NE(m_at.LogText().find("fetching " + files[0].location +
                                          " whole: a part from byte " + std::to_string(CUT - 1000) +
                                          " where byte " + std::to_string(CUT) + " was asked for"),
                      std::string::npos)
                << m_at.LogText();
        }
        EXPECT_FALSE(Exists(m_at.tempDir + "." + name + ".tarnfold-draft"));
        EXPECT_FALSE(Exists(m_at.tempDir + "." + name + ".tarnfold-resume"));
    }
}

// The updater killed (SIGKILL) in the middle of a large file: the next run
// takes up the kept bytes, and the files complete before the kill are
// neither asked for again nor probed.
TEST_F(FastTransferE2E, ADownloadInterruptedByAKillIsResumedAndFinishedFilesAreReused)
{
    constexpr long long SIZE = 4 * 1024 * 1024, CUT = SIZE / 2;
    std::vector<UpdateFile> files = {Resumable("ranges-hold", "held", CUT, SIZE)};
    for (int i = 0; i < 3; ++i)
        files.push_back(Resumable("ranges", "small" + std::to_string(i), 0, 20000 + i));
    m_at.PublishManifest(ManifestOf(files));
    {
        RefClient client({"--update-answer", "yes", "--install-answer", "now"});
        ASSERT_TRUE(client.ok());
        ChildProcess updater = m_at.StartUpdater();
        const std::string draft = m_at.tempDir + ".held.tarnfold-draft";
        const bool reached = WaitUntil(
            [&]
            {
                return FileSize(draft) == CUT && Exists(m_at.tempDir + "small0") &&
                       Exists(m_at.tempDir + "small1") && Exists(m_at.tempDir + "small2");
            },
            60s);
        updater.Kill(SIGKILL);
        ASSERT_TRUE(reached) << FileSize(draft) << "\n"
                             << Shell("ls -la '" + m_at.tempDir + "' >&2") << m_at.LogText();
        updater.Wait(10s);
    }
    ExpectNothingInstalled(files);
    NewRequests();

    EXPECT_EQ(CheckProgressAndStrip(Run(EXIT_RUN_ENDED), TotalOf(files)), FULL_RUN);
    ExpectInstalled(files);
    const auto requests = NewRequests();
    ASSERT_EQ(requests.size(), 1u) << ::testing::PrintToString(requests);
    EXPECT_TRUE(StartsWith(requests[0], "GET /res/ranges-hold/held/")) << requests[0];
    EXPECT_NE(requests[0].find(" bytes=" + std::to_string(CUT) + "- \"held-0\" 206 " +
                               std::to_string(SIZE - CUT)),
              std::string::npos)
        << requests[0];
}
} // namespace

} // namespace tarnfold
