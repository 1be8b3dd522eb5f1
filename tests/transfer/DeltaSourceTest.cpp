// The download's alternatives: the source chain of one file (order, the
// bytes each next transfer takes, the fallback lines), the decode request's
// refusals before any transfer, and the download task with patches and
// compressed files against nginx (fallbacks, progress, memory bounds).
#include "TransferFixtures.h"

#include "ZstdTestData.h"
#include "tarnfold/core/Log.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/link/UpdateClient.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/DeltaSource.h"
#include "tarnfold/transfer/Download.h"
#include "tarnfold/publish/ZstdEncoder.h"

#include <gtest/gtest.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
CDownloadSource Source(CDownloadSource::EKind kind, const std::string& url, long long size)
{
    CDownloadSource source;
    source.m_eKind = kind;
    source.m_strUrl = url;
    source.m_expected.m_nInputSize = size;
    return source;
}

std::vector<std::string> LogLinesContaining(const std::string& log, const std::string& part)
{
    std::vector<std::string> found;
    size_t start = 0;
    for (size_t end; (end = log.find("\r\n", start)) != std::string::npos || start < log.size();
         start = end + 2)
    {
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

TEST(SourceChainTest, TriesPatchesThenCompressedFilesThenTheLocations)
{
    UpdaterHome home;
    using S = CDownloadSource;
    CSourceChain chain({Source(S::SOURCE_PATCH, "http://h/p1", 100),
                        Source(S::SOURCE_PATCH, "http://h/p2", 200),
                        Source(S::SOURCE_COMPRESSED, "http://h/c", 300),
                        Source(S::SOURCE_LOCATION, "http://h/f", -1)});
    ASSERT_EQ(chain.GetCount(), 3u) << "the locations stay with the plain download";
    const long long plain = 5000;
    std::vector<long long> planned;
    std::vector<std::string> urls;
    while (chain.HasAlternative())
    {
        planned.push_back(chain.GetPlannedBytes(plain));
        urls.push_back(std::string(chain.GetAlternative().m_strUrl.utf8_str()));
        chain.GiveUp("f.bin", "a reason");
    }
    EXPECT_EQ(planned, (std::vector<long long>{100, 200, 300}));
    EXPECT_EQ(urls, (std::vector<std::string>{"http://h/p1", "http://h/p2", "http://h/c"}));
    EXPECT_EQ(chain.GetPlannedBytes(plain), plain);
    chain.GiveUp("f.bin", "nothing left"); // no alternative: nothing happens
    EXPECT_EQ(
        LogLinesContaining(home.log(), " not used: "),
        (std::vector<std::string>{
            "patch of f.bin not used: a reason (http://h/p1); trying the next patch",
            "patch of f.bin not used: a reason (http://h/p2); trying the compressed file",
            "compressed file of f.bin not used: a reason (http://h/c); trying its locations"}));
}

TEST(SourceChainTest, WithoutAlternativesOnlyThePlainFileIsPlanned)
{
    CSourceChain chain({Source(CDownloadSource::SOURCE_LOCATION, "http://h/f", -1)});
    EXPECT_FALSE(chain.HasAlternative());
    EXPECT_EQ(chain.GetPlannedBytes(42), 42);
}

// A decode that cannot start is refused before any transfer: a missing
// base or one past the reference bound is the alternative's fault (the
// next source is tried), a draft that cannot be made is the disk's.
TEST(DecodeFetchTest, RefusesBeforeAnyTransferWhatCannotStart)
{
    TempDir dir;
    WriteFile(dir / "base", MakeData(64 * 1024, 1));
    CZstdLimits smallReference;
    smallReference.m_nMaxReferenceBytes = 1024;
    struct Case
    {
        const char* name;
        std::string base;
        std::string destination;
        CZstdLimits limits;
        bool draftFailure;
        std::string refusal;
    } cases[] = {
        {"missing base", dir / "gone", dir / "out", CZstdLimits(), false,
         "the file the patch applies to cannot be read"},
        {"base above the bound", dir / "base", dir / "out", smallReference, false,
         "the file the patch applies to is larger than a patch may refer to"},
        {"no folder for the draft", dir / "base", dir / "no/such/folder/out", CZstdLimits(), true,
         "cannot open "},
    };
    for (const Case& c : cases)
    {
        CDownloadSource source = Source(CDownloadSource::SOURCE_PATCH, "http://h/p", 10);
        source.m_strBasePath = wxString::FromUTF8(c.base);
        CDecodeFetch fetch(source, wxString::FromUTF8(c.destination), c.limits);
        EXPECT_FALSE(fetch.Prepare()) << c.name;
        EXPECT_EQ(fetch.IsDraftFailure(), c.draftFailure) << c.name;
        EXPECT_EQ(std::string(fetch.GetRefusal().utf8_str()).rfind(c.refusal, 0), 0u)
            << c.name << ": " << fetch.GetRefusal();
        EXPECT_FALSE(
            Exists(CFileReplacement::DraftPathFor(wxString::FromUTF8(c.destination)).ToStdString()))
            << c.name << ": no draft is left";
    }
}

// The download task with alternatives, against nginx.
class DeltaDownloadTest : public LinkedTaskSuite
{
protected:
    void SetUp() override
    {
        LinkedTaskSuite::SetUp();
        Shell("mkdir -p '" + m_home.updateDir() + "installed'");
        WriteFile(Installed(), m_old);
        WriteFile(m_root / "new", m_new);
        wxString error;
        ASSERT_TRUE(CZstdEncoder::MakePatch(Installed(), m_root / "new", m_root / "good.patch", 19,
                                            CZstdLimits(), error))
            << error;
        ASSERT_TRUE(CZstdEncoder::Compress(m_root / "new", m_root / "new.zst", 19, error)) << error;
        m_patch = ReadFile(m_root / "good.patch");
        m_compressed = ReadFile(m_root / "new.zst");
    }
    std::string Installed() const { return m_home.updateDir() + "installed/assets.pak"; }
    std::string Destination() const { return m_home.tempDir() + "assets.pak"; }
    static std::string Sha(const std::string& bytes)
    {
        return CSha256::OfBytes(bytes.data(), bytes.size()).ToStdString();
    }

    // A manifest whose one file offers the patch listed as patchBytes (served
    // at /served.patch) and the compressed file, then its location.
    void LoadManifest(const std::string& patchBytes, const std::string& location = "/new")
    {
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general><version>2.0"
            "</version></general><files><file name=\"assets.pak\" loaction=\"" +
            Installed() + "\" hash=\"" + Md5Of(m_root / "new") + "\" sha256=\"" + Sha(m_new) +
            "\" size=\"" + std::to_string(m_new.size()) +
            "\"><action type=\"download\"><location>" + m_nginx.url(location) +
            "</location><destination>" + Destination() + "</destination><patch base-sha256=\"" +
            Sha(m_old) + "\" sha256=\"" + Sha(patchBytes) + "\" size=\"" +
            std::to_string(patchBytes.size()) + "\">" + m_nginx.url("/served.patch") +
            "</patch><compressed encoding=\"zstd\" sha256=\"" + Sha(m_compressed) + "\" size=\"" +
            std::to_string(m_compressed.size()) + "\">" + m_nginx.url("/new.zst") +
            "</compressed></action><action type=\"copy\"><oldlocation>" + Destination() +
            "</oldlocation><newlocation>" + Installed() +
            "</newlocation><overwrite>true</overwrite></action></file></files></update-info>\n";
        LinkedTaskSuite::LoadManifest(xml);
    }

    // Runs the task to its end; the progress texts the client received.
    std::vector<std::pair<long long, long long>> Run(CDownload& task)
    {
        EXPECT_EQ(0, RunToEnd(task));
        return ProgressAfterTheTask();
    }

    const std::string m_old = MakeData(128 * 1024, 3);
    const std::string m_new = EditData(m_old);
    std::string m_patch;
    std::string m_compressed;
};

TEST_F(DeltaDownloadTest, APatchThatAppliesIsAllThatIsTransferred)
{
    WriteFile(m_root / "served.patch", m_patch);
    LoadManifest(m_patch, "/absent"); // only the patch can make the file
    CDownload task = m_home.NewDownload(&m_progress);
    const auto texts = Run(task);
    EXPECT_TRUE(ReadFile(Destination()) == m_new);
    EXPECT_EQ(task.GetTotalSize(), static_cast<long long>(m_patch.size()));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), std::make_pair(task.GetTotalSize(), task.GetTotalSize()));
}

// A source given up stays counted with the bytes it transferred; the
// total trades the rest of its size for the next source's; done never
// goes down and ends at the total.
TEST_F(DeltaDownloadTest, AFallbackKeepsTheBytesTransferredInTheTotal)
{
    const std::string truncated = m_patch.substr(0, m_patch.size() / 2);
    WriteFile(m_root / "served.patch", truncated);
    LoadManifest(m_patch);
    CDownload task = m_home.NewDownload(&m_progress);
    const auto texts = Run(task);
    EXPECT_TRUE(ReadFile(Destination()) == m_new);
    const long long total = static_cast<long long>(truncated.size() + m_compressed.size());
    EXPECT_EQ(task.GetTotalSize(), total);
    ASSERT_FALSE(texts.empty());
    long long last = -1;
    for (const auto& [done, sent] : texts)
    {
        EXPECT_GE(done, last);
        EXPECT_LE(done, sent);
        last = done;
    }
    EXPECT_EQ(texts.back(), std::make_pair(total, total));
    EXPECT_FALSE(Exists(CFileReplacement::DraftPathFor(Destination()).ToStdString()));
}

// The memory bounds: a window past them refuses the patch and the
// compressed file alike (each declares its new file's size as its window)
// after their frame header came in, and the locations make the file; a base
// past the reference bound is refused before the patch is even asked for,
// and the compressed file makes the file.
TEST_F(DeltaDownloadTest, APatchPastTheMemoryBoundsIsRefused)
{
    CZstdLimits smallWindow;
    smallWindow.m_nMaxWindowLog = 16; // the file has 131572 bytes
    CZstdLimits smallReference;
    smallReference.m_nMaxReferenceBytes = 4096;
    const std::string why = " (" + m_nginx.url("/served.patch") + "); trying the compressed file";
    struct Case
    {
        const char* name;
        CZstdLimits limits;
        std::vector<std::string> lines;
        bool fromLocation;
    } cases[] = {
        {"window",
         smallWindow,
         {"patch of assets.pak not used: the zstd window is larger than a decode may use" + why,
          "compressed file of assets.pak not used: the zstd window is larger than a decode may "
          "use (" +
              m_nginx.url("/new.zst") + "); trying its locations"},
         true},
        {"reference",
         smallReference,
         {"patch of assets.pak not used: the file the patch applies to is larger than a patch "
          "may refer to" +
          why},
         false},
    };
    WriteFile(m_root / "served.patch", m_patch);
    for (const Case& c : cases)
    {
        Shell("rm -f '" + Destination() + "' '" + m_home.tempDir() + "update.txt'");
        CLog::Get()->CreateLog(m_home.tempDir() + "update.txt");
        LoadManifest(m_patch);
        CDownload task = m_home.NewDownload(&m_progress);
        task.SetDecodeLimits(c.limits);
        Run(task);
        EXPECT_TRUE(ReadFile(Destination()) == m_new) << c.name;
        EXPECT_EQ(LogLinesContaining(m_home.log(), " not used: "), c.lines) << c.name;
        if (c.fromLocation)
            EXPECT_GT(task.GetTotalSize(), static_cast<long long>(m_new.size()))
                << c.name << ": the frame headers were transferred";
        else
            EXPECT_EQ(task.GetTotalSize(), static_cast<long long>(m_compressed.size()))
                << c.name << ": nothing of the patch was transferred";
    }
}
// A hostile mirror's compressed file: a frame asking for a 2 GiB window,
// without a content size, of run-length blocks that would decode far past
// the file's size. It is refused on its header (nothing allocated for its
// window, nothing written), and the file comes from its location.
TEST_F(DeltaDownloadTest, AFrameBeyondTheFilesSizeIsRefusedOnItsHeader)
{
    const std::string hostile = ZstdFrame(std::string(8 * 1024 * 1024, '\0'), 31, -1);
    ASSERT_FALSE(hostile.empty());
    ASSERT_LT(hostile.size(), m_compressed.size());
    WriteFile(m_root / "new.zst", hostile);
    WriteFile(m_root / "served.patch", "");
    LoadManifest(m_patch);
    CDownload task = m_home.NewDownload(&m_progress);
    Run(task);
    EXPECT_TRUE(ReadFile(Destination()) == m_new);
    const auto lines = LogLinesContaining(m_home.log(), "compressed file of assets.pak not used: ");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "compressed file of assets.pak not used: the zstd window is larger than "
                        "a decode may use (" +
                            m_nginx.url("/new.zst") + "); trying its locations");
}

// Many compressed files at once share the decode budget: with room for two
// decodes, the decodes in flight together never hold more than the budget,
// each file still comes from its compressed file, and one decode larger
// than the whole budget gives way to the file's location.
TEST_F(DeltaDownloadTest, DecodesInFlightShareTheMemoryBudget)
{
    const int files = 6;
    std::string entries;
    for (int i = 0; i < files; ++i)
    {
        const std::string name = "f" + std::to_string(i);
        const std::string bytes = m_new + name;
        WriteFile(m_root / name, bytes);
        wxString error;
        ASSERT_TRUE(CZstdEncoder::Compress(m_root / name, m_root / (name + ".zst"), 3, error))
            << error;
        const std::string compressed = ReadFile(m_root / (name + ".zst"));
        entries += "<file name=\"" + name + "\" loaction=\"" + m_home.updateDir() + name +
                   "\" hash=\"" + Md5Of(m_root / name) + "\" sha256=\"" + Sha(bytes) +
                   "\" size=\"" + std::to_string(bytes.size()) +
                   "\"><action type=\"download\"><location>" + m_nginx.url("/" + name) +
                   "</location><destination>" + m_home.tempDir() + name +
                   "</destination><compressed encoding=\"zstd\" sha256=\"" + Sha(compressed) +
                   "\" size=\"" + std::to_string(compressed.size()) + "\">" +
                   m_nginx.url("/" + name + ".zst") + "</compressed></action></file>";
    }
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general>"
                            "<version>2.0</version></general><files>" +
                            entries + "</files></update-info>\n";
    const long long need = CZstdLimits().MemoryFor(0, static_cast<long long>(m_new.size()) + 2);
    struct Case
    {
        const char* name;
        long long budget;
        bool decoded;
    } cases[] = {
        {"room for two", 2 * need + need / 2, true},
        {"room for none", need - 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Shell("rm -f '" + m_home.tempDir() + "'f* '" + m_home.tempDir() + "update.txt'");
        CLog::Get()->CreateLog(m_home.tempDir() + "update.txt");
        LinkedTaskSuite::LoadManifest(xml);
        CDownload task = m_home.NewDownload(&m_progress);
        task.SetDecodeBudget(c.budget);
        Run(task);
        for (int i = 0; i < files; ++i)
            EXPECT_TRUE(ReadFile(m_home.tempDir() + "f" + std::to_string(i)) ==
                        m_new + "f" + std::to_string(i))
                << i;
        EXPECT_LE(task.GetDecodeBudget().GetPeak(), c.budget);
        EXPECT_EQ(task.GetDecodeBudget().GetHeld(), 0);
        const auto refused = LogLinesContaining(m_home.log(), " more than the ");
        if (c.decoded)
        {
            EXPECT_GE(task.GetDecodeBudget().GetPeak(), need);
            EXPECT_TRUE(refused.empty());
        }
        else
        {
            EXPECT_EQ(refused.size(), static_cast<size_t>(files));
            EXPECT_EQ(task.GetDecodeBudget().GetPeak(), 0);
        }
    }
}
} // namespace

} // namespace tarnfold
