// End-to-end runs of delta updates: the updater fetches a patch against the
// installed file, or the compressed full file, instead of the file itself,
// and falls back (patch -> compressed file -> locations) with a log line
// whenever an alternative cannot be used. nginx's access log shows what
// was fetched; the progress texts count the bytes transferred.
#include "E2EFixture.h"

#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"
#include "ZstdTestData.h"
#include "tarnfold/publish/ZstdEncoder.h"

namespace tarnfold
{

using namespace tarnfold_e2e;

namespace
{
const std::string FILES_URL = "http://127.0.0.1:8080/files/";

// A frame header asking for a window of 2^32 bytes: above any bound a
// decode takes (zstd's own largest window is 2^31).
std::string FrameWithWindowLog32()
{
    std::string frame = "\x28\xb5\x2f\xfd";
    frame += '\0';                              // descriptor: a window descriptor follows
    frame += static_cast<char>((32 - 10) << 3); // exponent 22, mantissa 0
    frame += std::string("\x01\x00\x00", 3);    // last block, raw, 0 bytes
    return frame;
}

// What a case does to the served alternatives and the installed base.
enum class Patch
{
    NONE,      // the manifest lists no patch
    GENUINE,   // the patch from the installed version
    CORRUPTED, // bytes flipped in its middle (the manifest's size and sha256 are the genuine ones)
    TRUNCATED, // served cut in half
    MISSING,   // 404
    WINDOW32,  // a frame asking for a 4 GiB window (the manifest describes it exactly)
};
enum class Base
{
    INSTALLED, // the version the patch applies to
    MISSING,   // removed by the user
    CHANGED,   // edited by the user
};
enum class Fetched
{
    PATCH,
    COMPRESSED,
    PLAIN
};

struct DeltaCase
{
    const char* name;
    Patch patch;
    Base base;
    bool compressed;        // the manifest lists the compressed file
    bool corruptCompressed; // ... and the one served is damaged
    bool renamed;           // downloaded as tool-2.0, installed over %app%tool, chmodded
    Fetched fetched;        // the source that made the file
    std::vector<std::string> fallbackLines; // log lines naming why an alternative was not used
};

void PrintTo(const DeltaCase& c, std::ostream* os)
{
    *os << c.name;
}

// The installed file and its new version (a release's small edits).
const std::string OLD_BYTES = tarnfold_test::MakeData(256 * 1024, 7);
const std::string NEW_BYTES = tarnfold_test::EditData(OLD_BYTES);

class DeltaUpdateE2E : public UpdaterE2E
{
protected:
    // The subject file: its manifest name, download destination and the
    // installed file the copy action replaces.
    struct Subject
    {
        std::string name = "assets.pak";
        std::string destination = "%updatertemp%assets.pak";
        std::string target = "%app%../Resources/assets.pak";
        std::string installed;
        bool chmod = false;
    };

    Subject SubjectFor(const Installation& at, bool renamed) const
    {
        Subject s;
        if (renamed)
        {
            s.name = "tool-2.0";
            s.destination = "%updatertemp%bin/tool-2.0";
            s.target = "%app%tool";
            s.installed = at.macos + "tool";
            s.chmod = true;
        }
        else
            s.installed = at.resources + "assets.pak";
        return s;
    }

    // Lays out the installed base, publishes the new file, its patch and
    // compressed file as the case wants them, and the manifest.
    void PublishRelease(Installation& at, const DeltaCase& c, const Subject& s)
    {
        WriteFile(s.installed, OLD_BYTES);
        Shell("chmod 644 '" + s.installed + "'");
        const std::string folder = at.www + "/files/";
        Shell("mkdir -p '" + folder + "delta'");
        WriteFile(folder + s.name, NEW_BYTES);
        WriteFile(at.root / "old", OLD_BYTES);
        wxString error;
        ASSERT_TRUE(CZstdEncoder::MakePatch(
            at.root / "old", folder + s.name, folder + "delta/" + s.name + ".patch",
            CZstdEncoder::LevelFor(NEW_BYTES.size()), CZstdLimits(), error))
            << error;
        ASSERT_TRUE(CZstdEncoder::Compress(folder + s.name, folder + "delta/" + s.name + ".zst",
                                           CZstdEncoder::LevelFor(NEW_BYTES.size()), error))
            << error;
        m_patch = ReadFile(folder + "delta/" + s.name + ".patch");
        m_compressed = ReadFile(folder + "delta/" + s.name + ".zst");
        ASSERT_LT(m_patch.size() * 10, NEW_BYTES.size());
        ASSERT_LT(m_compressed.size(), NEW_BYTES.size());

        std::string listedPatch = m_patch; // what the manifest describes
        std::string servedPatch = m_patch;
        if (c.patch == Patch::CORRUPTED)
            for (size_t i = servedPatch.size() / 2; i < servedPatch.size() / 2 + 64; ++i)
                servedPatch[i] = static_cast<char>(servedPatch[i] ^ 0x5a);
        if (c.patch == Patch::TRUNCATED)
            servedPatch.resize(servedPatch.size() / 2);
        if (c.patch == Patch::WINDOW32)
            listedPatch = servedPatch = FrameWithWindowLog32();
        if (c.patch == Patch::MISSING)
            Shell("rm '" + folder + "delta/" + s.name + ".patch'");
        else
            WriteFile(folder + "delta/" + s.name + ".patch", servedPatch);
        m_servedPatchSize = c.patch == Patch::MISSING ? 0 : servedPatch.size();
        m_listedPatchSize = listedPatch.size();
        if (c.corruptCompressed)
        {
            std::string damaged = m_compressed;
            damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
            WriteFile(folder + "delta/" + s.name + ".zst", damaged);
        }

        std::string alternatives;
        if (c.patch != Patch::NONE)
            alternatives += "<patch base-sha256=\"" + Sha256Of(OLD_BYTES) + "\" sha256=\"" +
                            Sha256Of(listedPatch) + "\" size=\"" +
                            std::to_string(listedPatch.size()) + "\">%server%delta/" + s.name +
                            ".patch</patch>";
        if (c.compressed)
            alternatives += "<compressed encoding=\"zstd\" sha256=\"" + Sha256Of(m_compressed) +
                            "\" size=\"" + std::to_string(m_compressed.size()) +
                            "\">%server%delta/" + s.name + ".zst</compressed>";
        at.PublishManifest(Manifest(s, alternatives));

        if (c.base == Base::MISSING)
            Shell("rm '" + s.installed + "'");
        if (c.base == Base::CHANGED)
            WriteFile(s.installed, OLD_BYTES + "edited by the user");
    }

    static std::string Manifest(const Subject& s, const std::string& alternatives)
    {
        const std::string entry =
            "<file name=\"" + s.name + "\" loaction=\"" + s.target +
            "\" version=\"2.0.0.0\" hash=\"" + Md5Of(NEW_BYTES) + "\" sha256=\"" +
            Sha256Of(NEW_BYTES) + "\" size=\"" + std::to_string(NEW_BYTES.size()) +
            "\" check=\"hash\" section=\"main\">"
            "<action type=\"download\"><location>%server%" +
            s.name + "</location><destination>" + s.destination + "</destination>" + alternatives +
            "</action><action type=\"copy\"><oldlocation>" + s.destination +
            "</oldlocation><newlocation>" + s.target +
            "</newlocation><overwrite>true</overwrite></action>" +
            (s.chmod ? "<action type=\"chmod\"><location>" + s.target + "</location></action>"
                     : std::string()) +
            "</file>";
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info>"
               "<constant><constant name=\"%server%\" value=\"" +
               FILES_URL +
               "\"/></constant><general><version>2.0.0.0</version>"
               "<closeapplication>false</closeapplication><introduction>Delta</introduction>"
               "</general><files>" +
               entry + "</files></update-info>\n";
    }

    static std::string Md5Of(const std::string& bytes)
    {
        TempDir dir;
        WriteFile(dir / "f", bytes);
        return Md5(dir / "f");
    }

    std::unique_ptr<NginxServer> StartLoggingServer(Installation& at)
    {
        m_accessLog = at.root / "access.log";
        return StartServer(at, "access_log " + m_accessLog + ";");
    }
    // GET requests of a file below /files/ in nginx's access log.
    int Requests(const std::string& path) const
    {
        int count = 0;
        for (const std::string& line : Split(ReadFile(m_accessLog), "\n"))
            if (line.find("\"GET /files/" + path + " ") != std::string::npos)
                ++count;
        return count;
    }

    // Every progress text: done never goes down nor passes its total; the
    // last reads total-total. Returns that total.
    static long long FinalTotal(const std::vector<std::string>& texts)
    {
        long long lastDone = -1, done = 0, total = -1;
        for (const std::string& text : texts)
        {
            if (!StartsWith(text, "Progress: "))
                continue;
            EXPECT_TRUE(ParseProgressText(text, done, total)) << text;
            EXPECT_GE(done, lastDone) << text;
            EXPECT_LE(done, total) << text;
            lastDone = done;
        }
        EXPECT_EQ(lastDone, total) << "the last progress text reads total-total";
        return total;
    }

    // Runs the updater answering yes and now; the texts the client got.
    std::vector<std::string> RunUpdate(Installation& at,
                                       const std::vector<std::string>& answers = {
                                           "--update-answer", "yes", "--install-answer", "now"})
    {
        RefClient client(answers);
        EXPECT_TRUE(client.ok());
        EXPECT_EQ(at.RunUpdater(), EXIT_RUN_ENDED) << at.Output() << client.Output();
        EXPECT_EQ(client.Wait(10s), 0) << client.Output();
        return client.Texts();
    }

    std::string m_accessLog;
    std::string m_patch;
    std::string m_compressed;
    size_t m_servedPatchSize = 0;
    size_t m_listedPatchSize = 0;
};

class DeltaSources : public DeltaUpdateE2E, public ::testing::WithParamInterface<DeltaCase>
{
protected:
    // The expected line with INSTALLED standing for the installed file's path.
    static std::string Expand(std::string line, const Subject& s)
    {
        const size_t at = line.find("INSTALLED");
        if (at != std::string::npos)
            line.replace(at, 9, s.installed);
        return line;
    }
};

// line equals pattern, where one "*" in pattern stands for any text.
bool Matches(const std::string& line, const std::string& pattern)
{
    const size_t star = pattern.find('*');
    if (star == std::string::npos)
        return line == pattern;
    const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    return line.size() >= head.size() + tail.size() && StartsWith(line, head) &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> LinesContaining(const std::vector<std::string>& lines,
                                         const std::string& part)
{
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

TEST_P(DeltaSources, InstallsTheNewFileFromTheFirstSourceThatWorks)
{
    const DeltaCase& c = GetParam();
    Installation at;
    const Subject s = SubjectFor(at, c.renamed);
    PublishRelease(at, c, s);
    auto server = StartLoggingServer(at);
    ASSERT_TRUE(server);

    const std::vector<std::string> texts = RunUpdate(at);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Request: Install ###"), texts.end());
    EXPECT_TRUE(ReadFile(s.installed) == NEW_BYTES) << "the installed file is not the new one";
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_EQ(IsExecutable(s.installed), s.chmod);

    const std::vector<std::string> log = at.LogLines();
    // What was fetched, and what was not.
    const bool patchListed = c.patch != Patch::NONE;
    EXPECT_EQ(Requests("delta/" + s.name + ".patch"),
              patchListed && c.base == Base::INSTALLED ? 1 : 0);
    EXPECT_EQ(Requests("delta/" + s.name + ".zst"),
              c.compressed && c.fetched != Fetched::PATCH ? 1 : 0);
    EXPECT_EQ(Requests(s.name), c.fetched == Fetched::PLAIN ? 1 : 0);

    // The log says why each alternative was not used, and which one made the file.
    std::vector<std::string> why = LinesContaining(log, " not used: ");
    const std::vector<std::string> none = LinesContaining(log, "no patch of ");
    why.insert(why.begin(), none.begin(), none.end());
    ASSERT_EQ(why.size(), c.fallbackLines.size()) << at.LogText();
    for (size_t i = 0; i < why.size(); ++i)
        EXPECT_TRUE(Matches(why[i], Expand(c.fallbackLines[i], s)))
            << why[i] << "\n  expected: " << Expand(c.fallbackLines[i], s);
    const std::vector<std::string> applied = LinesContaining(log, " applied for a file of ");
    long long transferred = NEW_BYTES.size();
    if (c.fetched == Fetched::PATCH)
    {
        transferred = m_patch.size();
        EXPECT_EQ(applied, (std::vector<std::string>{
                               s.name + ": a patch of " + std::to_string(m_patch.size()) +
                               " bytes applied for a file of " + std::to_string(NEW_BYTES.size()) +
                               " bytes (" + FILES_URL + "delta/" + s.name + ".patch)"}));
    }
    else if (c.fetched == Fetched::COMPRESSED)
    {
        transferred = m_compressed.size();
        EXPECT_EQ(applied,
                  (std::vector<std::string>{
                      s.name + ": a compressed file of " + std::to_string(m_compressed.size()) +
                      " bytes applied for a file of " + std::to_string(NEW_BYTES.size()) +
                      " bytes (" + FILES_URL + "delta/" + s.name + ".zst)"}));
    }
    else
        EXPECT_TRUE(applied.empty());

    // Progress counts the bytes transferred: the source that made the file,
    // plus what each source given up had transferred (a damaged one is
    // refused where the damage is decoded, or at its end).
    long long least = transferred, most = transferred;
    if (patchListed && c.base == Base::INSTALLED && c.fetched != Fetched::PATCH)
    {
        least += c.patch == Patch::CORRUPTED ? 1 : static_cast<long long>(m_servedPatchSize);
        most += static_cast<long long>(m_servedPatchSize);
    }
    if (c.corruptCompressed)
    {
        least += 1;
        most += static_cast<long long>(m_compressed.size());
    }
    const long long total = FinalTotal(texts);
    EXPECT_GE(total, least);
    EXPECT_LE(total, most);
    // Without alternatives there is no saving to log.
    EXPECT_EQ(LinesContaining(log, "download: ").size(), patchListed || c.compressed ? 1u : 0u)
        << at.LogText();
}

// A postponed update whose file came from a patch is installed later by
// Reinstall, without the network.
TEST_F(DeltaUpdateE2E, AReinstallInstallsAPatchedDownload)
{
    Installation at;
    const DeltaCase c{"", Patch::GENUINE, Base::INSTALLED, true, false, false, Fetched::PATCH, {}};
    const Subject s = SubjectFor(at, false);
    PublishRelease(at, c, s);
    {
        auto server = StartLoggingServer(at);
        ASSERT_TRUE(server);
        RunUpdate(at, {"--update-answer", "yes", "--install-answer", "dealy"});
        EXPECT_EQ(Requests("delta/assets.pak.patch"), 1);
        EXPECT_EQ(Requests("delta/assets.pak.zst") + Requests("assets.pak"), 0);
    }
    ASSERT_TRUE(Exists(at.updateDir + "reinstall.xml"));
    EXPECT_TRUE(ReadFile(s.installed) == OLD_BYTES) << "nothing is installed before the reinstall";
    EXPECT_TRUE(ReadFile(at.tempDir + "assets.pak") == NEW_BYTES);

    EXPECT_EQ(at.RunUpdater({"Reinstall"}), EXIT_RUN_ENDED) << at.Output() << at.LogText();
    EXPECT_TRUE(ReadFile(s.installed) == NEW_BYTES) << "the patched file is installed";
    EXPECT_EQ(at.InstalledVersion(), "2.0.0.0");
    EXPECT_FALSE(Exists(at.updateDir + "reinstall.xml"));
}

const std::string PATCH_URL = FILES_URL + "delta/assets.pak.patch";
const std::string ZST_URL = FILES_URL + "delta/assets.pak.zst";

INSTANTIATE_TEST_SUITE_P(
    Table, DeltaSources,
    ::testing::Values(
        DeltaCase{
            "PatchUsed", Patch::GENUINE, Base::INSTALLED, true, false, false, Fetched::PATCH, {}},
        DeltaCase{"BaseMissing",
                  Patch::GENUINE,
                  Base::MISSING,
                  true,
                  false,
                  false,
                  Fetched::COMPRESSED,
                  {"no patch of assets.pak used: the file it replaces (INSTALLED) does not exist"}},
        DeltaCase{"BaseChangedByTheUser",
                  Patch::GENUINE,
                  Base::CHANGED,
                  true,
                  false,
                  false,
                  Fetched::COMPRESSED,
                  {"no patch of assets.pak used: the file it replaces (INSTALLED) is no version a "
                   "patch applies to"}},
        DeltaCase{
            "PatchCorrupted",
            Patch::CORRUPTED,
            Base::INSTALLED,
            true,
            false,
            false,
            Fetched::COMPRESSED,
            {"patch of assets.pak not used: *(" + PATCH_URL + "); trying the compressed file"}},
        DeltaCase{"PatchTruncated",
                  Patch::TRUNCATED,
                  Base::INSTALLED,
                  true,
                  false,
                  false,
                  Fetched::COMPRESSED,
                  {"patch of assets.pak not used: it ends before its zstd frame does (" +
                   PATCH_URL + "); trying the compressed file"}},
        DeltaCase{"PatchMissingOnTheServer",
                  Patch::MISSING,
                  Base::INSTALLED,
                  true,
                  false,
                  false,
                  Fetched::COMPRESSED,
                  {"patch of assets.pak not used: HTTP 404 Not Found (" + PATCH_URL +
                   "); trying the compressed file"}},
        DeltaCase{"WindowAboveTheMemoryBound",
                  Patch::WINDOW32,
                  Base::INSTALLED,
                  true,
                  false,
                  false,
                  Fetched::COMPRESSED,
                  {"patch of assets.pak not used: the zstd window is larger than a decode may use "
                   "(" +
                   PATCH_URL + "); trying the compressed file"}},
        DeltaCase{
            "PatchAndCompressedFileDamaged",
            Patch::TRUNCATED,
            Base::INSTALLED,
            true,
            true,
            false,
            Fetched::PLAIN,
            {"patch of assets.pak not used: it ends before its zstd frame does (" + PATCH_URL +
                 "); trying the compressed file",
             "compressed file of assets.pak not used: *(" + ZST_URL + "); trying its locations"}},
        DeltaCase{"ChmoddedAndRenamed",
                  Patch::GENUINE,
                  Base::INSTALLED,
                  true,
                  false,
                  true,
                  Fetched::PATCH,
                  {}},
        DeltaCase{"PatchWithoutACompressedFile",
                  Patch::TRUNCATED,
                  Base::INSTALLED,
                  false,
                  false,
                  false,
                  Fetched::PLAIN,
                  {"patch of assets.pak not used: it ends before its zstd frame does (" +
                   PATCH_URL + "); trying its locations"}},
        DeltaCase{"CompressedFileOnly",
                  Patch::NONE,
                  Base::INSTALLED,
                  true,
                  false,
                  false,
                  Fetched::COMPRESSED,
                  {}},
        DeltaCase{"OldManifestWithoutAlternatives",
                  Patch::NONE,
                  Base::INSTALLED,
                  false,
                  false,
                  false,
                  Fetched::PLAIN,
                  {}}),
    [](const ::testing::TestParamInfo<DeltaCase>& info) { return std::string(info.param.name); });
} // namespace

} // namespace tarnfold
