// Shared pieces of the end-to-end suites: a fresh home folder and bundle per
// case (Installation), nginx on the updater's compiled-in 127.0.0.1:8080, the
// reference client on port 10102, the sample update, and checks of the texts
// and log lines a run leaves. Every suite that includes this holds the
// port and lock resources in tests/e2e/CMakeLists.txt.
#pragma once

#include "Servers.h"
#include "TestSupport.h"

#include "tarnfold/core/Sha256.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnfold
{

namespace tarnfold_e2e
{
using namespace tarnfold_test;
using namespace std::chrono_literals;

inline constexpr int SERVER_PORT = 8080; // the updater's compiled-in update and reachability host
inline constexpr auto RUN_TIMEOUT = 30s;
// The updater's exit status when its toolkit could not start.
inline constexpr int TOOLKIT_FAILED = 255;

// Exit codes of the updater.
inline constexpr int EXIT_RUN_ENDED = 0;
inline constexpr int EXIT_FOLDERS_FAILED = 1;
inline constexpr int EXIT_LOCKED = 2;
inline constexpr int EXIT_REINSTALL_REFUSED = 4;

inline const std::string MANIFEST_PATH = "/Tarnfold2.0/configupdate/Mac/updatefile.xml";

inline std::vector<std::string> Split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos; (pos = text.find(separator, start)) != std::string::npos;
         start = pos + separator.size())
        parts.push_back(text.substr(start, pos - start));
    parts.push_back(text.substr(start));
    return parts;
}

inline std::string Md5(const std::string& path)
{
    std::string out;
    if (FILE* pipe = popen(("md5sum '" + path + "'").c_str(), "r"))
    {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, pipe))
            out.assign(buffer, 32);
        pclose(pipe);
    }
    return out;
}

inline bool IsExecutable(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// A fresh home folder and bundle, the update server's folder, and the
// updater processes started in them. The bundle lies in the root folder, or
// in bundleFolder below it (then the home folder lies outside the bundle's
// parent folder).
class Installation
{
public:
    explicit Installation(bool withUserFolder = true, const std::string& bundleFolder = "")
        : bundle(bundleFolder.empty() ? root / "Client.app" : root / (bundleFolder + "/Client.app"))
    {
        Shell("mkdir -p '" + macos + "' '" + resources + "update' '" + www +
              "/Tarnfold2.0/configupdate/Mac' '" + www + "/files' '" + home + "'");
        if (withUserFolder)
            Shell("mkdir -p '" + home + "/Library/Application Support/Tarnfold2'");
        Shell("cp '" + BinaryDir() + "/src/app/updater' '" + updater + "'");
        WriteClient("1.0.0.0");
        WriteFile(resources + "update/settings.xml", SettingsXml("1.0.0.0"));
        WriteFile(macos + "old.dat", "obsolete");
    }

    static std::string SettingsXml(const std::string& version)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-settings>\n"
               "  <updater>\n    <runmode>full</runmode>\n    <logo>%updaterres%logo.bmp</logo>\n"
               "    <header>%updaterres%header.bmp</header>\n  </updater>\n"
               "  <updateinfo>\n    <servertimeout>5000</servertimeout>\n  </updateinfo>\n"
               "  <application>\n    <name>Tarnfold</name>\n    <version>" +
               version + "</version>\n  </application>\n</update-settings>\n";
    }

    // The stand-in client application: notes its version when started.
    std::string ClientScript(const std::string& version) const
    {
        return "#!/bin/sh\necho " + version + " > '" + marker + "'\n";
    }
    void WriteClient(const std::string& version)
    {
        WriteFile(macos + "Tarnfold", ClientScript(version));
        Shell("chmod 755 '" + macos + "Tarnfold'");
    }

    void PublishManifest(const std::string& xml) { WriteFile(www + MANIFEST_PATH, xml); }
    std::string PublishFile(const std::string& name, const std::string& content)
    {
        WriteFile(www + "/files/" + name, content);
        return Md5(www + "/files/" + name);
    }

    std::string InstalledVersion() const
    {
        const std::string xml = ReadFile(updateDir + "settings.xml");
        const size_t begin = xml.find("<version>");
        const size_t end = xml.find("</version>");
        if (begin == std::string::npos || end == std::string::npos)
            return "";
        return xml.substr(begin + 9, end - begin - 9);
    }

    bool HasLog() const { return Exists(tempDir + "update.txt"); }
    std::string LogText() const { return ReadFile(tempDir + "update.txt"); }
    // The log's entries (each is CR LF + text, so the first piece is empty).
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines = Split(LogText(), "\r\n");
        if (!lines.empty())
            lines.erase(lines.begin());
        return lines;
    }

    ChildProcess StartUpdater(const std::vector<std::string>& args = {},
                              const std::string& output = "")
    {
        std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home, updater};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess(argv, output.empty() ? outputFile : output);
    }
    // Runs the updater to its end; its exit status. A run whose toolkit
    // could not reach the test's X server (it happens now and then to a
    // client in a network namespace of its own on a loaded machine) touched
    // nothing and wrote no log, so it is run again, at most twice.
    int RunUpdater(const std::vector<std::string>& args = {})
    {
        int status = 0;
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            ChildProcess process = StartUpdater(args);
            status = process.Wait(RUN_TIMEOUT);
            if (status != TOOLKIT_FAILED ||
                Output().find("the toolkit could not start (DISPLAY=:") == std::string::npos)
                break;
        }
        return status;
    }
    std::string Output() const { return ReadFile(outputFile); }

    TempDir root;
    const std::string home = root / "home";
    const std::string bundle = root / "Client.app";
    const std::string macos = bundle + "/Contents/MacOS/";
    const std::string resources = bundle + "/Contents/Resources/";
    const std::string updater = macos + "updater";
    const std::string updateDir = home + "/Library/Application Support/Tarnfold2/update/";
    const std::string tempDir = updateDir + "temp/";
    const std::string www = root / "www";
    const std::string marker = root / "restarted.txt";
    const std::string outputFile = root / "updater-output.txt";
};

// The lines of a text between "<!-- NAME: begin -->" and "<!-- NAME: end -->"
// in a document of the source tree, without the code fence around them.
inline std::string CodeBlock(const std::string& document, const std::string& name)
{
    const std::string text = ReadFile(SourceDir() + "/" + document);
    const std::string begin = "<!-- " + name + ": begin -->\n";
    const size_t from = text.find(begin);
    const size_t to = text.find("<!-- " + name + ": end -->");
    if (from == std::string::npos || to == std::string::npos)
        return "";
    std::string block = text.substr(from + begin.size(), to - from - begin.size());
    // The fence lines: "```lang" first, "```" last.
    const size_t firstLine = block.find('\n');
    const size_t fenceEnd = block.rfind("```");
    if (block.rfind("```", 0) != 0 || firstLine == std::string::npos || fenceEnd <= firstLine)
        return "";
    return block.substr(firstLine + 1, fenceEnd - firstLine - 1);
}

inline std::string Sha256Of(const std::string& bytes)
{
    return CSha256::OfBytes(bytes.data(), bytes.size()).ToStdString();
}

// text with the first from replaced by to; a from that is not there fails
// the test.
inline std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// nginx on the updater's compiled-in address (ok() only once it holds the
// listener there itself).
inline std::unique_ptr<NginxServer> StartServer(const Installation& installation,
                                                const std::string& extra = "")
{
    auto server = std::make_unique<NginxServer>(
        NginxServer::Options{installation.www, "", "", extra}, std::vector<int>{SERVER_PORT});
    if (!server->ok())
        return nullptr;
    return server;
}

// The reference client application answering as told; it records every text.
class RefClient
{
public:
    explicit RefClient(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {BinaryDir() + "/tools/refclient/refclient",
                                         "--log",
                                         m_dir / "texts.txt",
                                         "--ready-file",
                                         m_dir / "ready",
                                         "--mmap-dir",
                                         m_dir / "mmap",
                                         "--accept-timeout",
                                         "60"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_process = ChildProcess(argv, m_dir / "output.txt");
        m_ok = WaitUntil([&] { return Exists(m_dir / "ready"); }, 10s);
    }
    bool ok() const { return m_ok; }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts = Split(ReadFile(m_dir / "texts.txt"), "\n");
        if (!texts.empty() && texts.back().empty())
            texts.pop_back();
        return texts;
    }
    std::string Output() const { return ReadFile(m_dir / "output.txt"); }
    int Wait(std::chrono::milliseconds timeout) { return m_process.Wait(timeout); }

private:
    TempDir m_dir;
    ChildProcess m_process;
    bool m_ok = false;
};

inline bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The texts other than progress texts, in order; the progress texts are
// checked for their form and their numbers (done never goes down, never
// passes the total, and the last one reads total-total).
inline std::vector<std::string> CheckProgressAndStrip(const std::vector<std::string>& texts,
                                                      long long total)
{
    std::vector<std::string> others;
    long long lastDone = -1;
    for (const std::string& text : texts)
    {
        if (!StartsWith(text, "Progress: "))
        {
            others.push_back(text);
            continue;
        }
        long long done = 0, sent = 0;
        const bool parsed = ParseProgressText(text, done, sent);
        EXPECT_TRUE(parsed) << text;
        if (!parsed)
            continue;
        EXPECT_EQ(sent, total) << text;
        EXPECT_GE(done, lastDone) << text;
        EXPECT_LE(done, total) << text;
        lastDone = done;
    }
    return others;
}

// Compares a run's log with the expected lines. The version-check worker
// logs its last line after posting the event that moves the main thread on,
// so that line may land anywhere after the worker's previous line: it is
// checked for that alone and then taken out of both lists.
inline void ExpectLog(std::vector<std::string> actual, std::vector<std::string> expected)
{
    const std::string floating = "Check Version Complete!";
    const auto inExpected = std::find(expected.begin(), expected.end(), floating);
    if (inExpected != expected.end() && inExpected != expected.begin())
    {
        const std::string before = *(inExpected - 1);
        EXPECT_EQ(std::count(actual.begin(), actual.end(), floating), 1);
        const auto at = std::find(actual.begin(), actual.end(), floating);
        const auto beforeAt = std::find(actual.begin(), actual.end(), before);
        EXPECT_LT(beforeAt, at) << floating << " is logged after " << before;
        if (at != actual.end())
            actual.erase(at);
        expected.erase(inExpected);
    }
    EXPECT_EQ(actual, expected);
}

// The log's header lines, written by every run that holds the lock.
inline const std::vector<std::string> LOG_TITLE = {
    "UPDATER LOG FILE", "================", "",
    "*****************************************************"};
// The line after them in an updater built without publisher keys (the
// test build's plain updater); updater_signed does not write it.
inline const std::string SIGNATURES_NOT_CHECKED =
    "update signatures are not checked: this updater was built without publisher keys "
    "(TARNFOLD_UPDATE_PUBLIC_KEYS)";
// How every run of the plain updater starts its log.
inline const std::vector<std::string> LOG_HEADER = []
{
    std::vector<std::string> lines = LOG_TITLE;
    lines.push_back(SIGNATURES_NOT_CHECKED);
    return lines;
}();

inline std::vector<std::string> WithHeader(std::vector<std::string> lines)
{
    lines.insert(lines.begin(), LOG_HEADER.begin(), LOG_HEADER.end());
    return lines;
}

// The sample update: a new client executable (copied, then made executable),
// a text file and a 3 MiB data file copied into the resources, and an
// obsolete file deleted; restart mode.
struct SampleUpdate
{
    std::string version = "2.0.0.0";
    std::string introduction = "Tarnfold 2.0: faster start-up.";
    std::string closeMode = "restart";
    bool wrongDigest = false;
};

struct Published
{
    std::string client;
    std::string readme;
    std::string data;
    long long totalSize = 0;
};

inline Published Publish(Installation& at, const SampleUpdate& update = {})
{
    Published p;
    p.client = at.ClientScript(update.version);
    p.readme = "Tarnfold " + update.version + "\nRelease notes.\n";
    std::string data(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    p.data = data;
    p.totalSize = static_cast<long long>(p.client.size() + p.readme.size() + p.data.size());

    const std::string clientHash = at.PublishFile("Tarnfold", p.client);
    const std::string readmeHash = at.PublishFile("readme.txt", p.readme);
    std::string dataHash = at.PublishFile("data.bin", p.data);
    if (update.wrongDigest)
        dataHash = "0123456789abcdef0123456789abcdef";

    const std::string server = "http://127.0.0.1:" + std::to_string(SERVER_PORT) + "/files/";
    auto fileEntry =
        [&](const std::string& name, const std::string& hash, const std::string& target, bool chmod)
    {
        std::string xml = "    <file name=\"" + name + "\" loaction=\"" + target + "\" version=\"" +
                          update.version + "\" hash=\"" + hash +
                          "\" check=\"hash\" section=\"main\">\n"
                          "      <action type=\"download\"><location>%server%" +
                          name + "</location><destination>%updatertemp%" + name +
                          "</destination></action>\n"
                          "      <action type=\"copy\"><oldlocation>%updatertemp%" +
                          name + "</oldlocation><newlocation>" + target +
                          "</newlocation><overwrite>true</overwrite></action>\n";
        if (chmod)
            xml += "      <action type=\"chmod\"><location>" + target + "</location></action>\n";
        return xml + "    </file>\n";
    };
    at.PublishManifest(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>\n"
        "  <constant><constant name=\"%server%\" value=\"" +
        server +
        "\"/></constant>\n"
        "  <general>\n    <version>" +
        update.version + "</version>\n    <closeapplication>" + update.closeMode +
        "</closeapplication>\n    <introduction>" + update.introduction +
        "</introduction>\n  </general>\n  <files>\n" +
        fileEntry("Tarnfold", clientHash, "%app%Tarnfold", true) +
        fileEntry("readme.txt", readmeHash, "%app%../Resources/readme.txt", false) +
        fileEntry("data.bin", dataHash, "%app%../Resources/data.bin", false) +
        "    <file name=\"old.dat\" loaction=\"%app%old.dat\" version=\"\" hash=\"\">\n"
        "      <action type=\"delete\"><location>%app%old.dat</location></action>\n"
        "    </file>\n  </files>\n</update-info>\n");
    return p;
}

// The published sample update's manifest with every download's sha256 and
// size, as the publisher's tool writes them (an updater under keys needs
// them).
inline std::string WithContentChecks(Installation& at, const Published& p)
{
    std::string xml = ReadFile(at.www + MANIFEST_PATH);
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"Tarnfold", p.client}, {"readme.txt", p.readme}, {"data.bin", p.data}})
    {
        const std::string hash = "hash=\"" + Md5(at.www + "/files/" + name) + "\"";
        xml = Replace(xml, hash,
                      hash + " sha256=\"" + Sha256Of(bytes) + "\" size=\"" +
                          std::to_string(bytes.size()) + "\"");
    }
    return xml;
}

class UpdaterE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "the updater is a GUI application: run under an X display (xvfb-run)";
        ASSERT_TRUE(Exists(BinaryDir() + "/src/app/updater"));
        ASSERT_TRUE(Exists(BinaryDir() + "/tools/refclient/refclient"));
        // A network namespace of the program's own, or ctest's resource
        // locks, keep the suites apart; a run started elsewhere in the same
        // network would mix its processes with ours.
        for (int port : {SERVER_PORT, 10102})
            ASSERT_FALSE(WaitForPort(port, 0ms))
                << "something else listens on 127.0.0.1:" << port << " (another test run?)";
    }

    void ExpectInstalled(Installation& at, const Published& p)
    {
        EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), p.client);
        EXPECT_TRUE(IsExecutable(at.macos + "Tarnfold"));
        EXPECT_EQ(ReadFile(at.resources + "readme.txt"), p.readme);
        EXPECT_TRUE(ReadFile(at.resources + "data.bin") == p.data) << "data.bin differs";
        EXPECT_FALSE(Exists(at.macos + "old.dat"));
    }
    void ExpectNothingInstalled(Installation& at)
    {
        EXPECT_EQ(ReadFile(at.macos + "Tarnfold"), at.ClientScript("1.0.0.0"));
        EXPECT_FALSE(Exists(at.resources + "readme.txt"));
        EXPECT_TRUE(Exists(at.macos + "old.dat"));
        EXPECT_EQ(at.InstalledVersion(), "1.0.0.0");
    }
    // The restarted client application writes its version into the marker.
    std::string WaitForRestart(Installation& at)
    {
        WaitUntil([&] { return !ReadFile(at.marker).empty(); }, 5s);
        return ReadFile(at.marker);
    }
};
} // namespace tarnfold_e2e

} // namespace tarnfold
