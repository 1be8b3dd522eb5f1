// Zstandard patches and compressed files: what decodes, what is refused and
// why, that a refused decode never replaces its target, and the bounds on
// the memory a patch may use.
#include "TestSupport.h"
#include "ZstdTestData.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/publish/ZstdEncoder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
wxString Wx(const std::string& path)
{
    return wxString::FromUTF8(path);
}

std::string Md5Of(const std::string& data)
{
    return CMd5::OfBytes(data.data(), data.size()).ToStdString();
}

std::string Sha256Of(const std::string& data)
{
    return CSha256::OfBytes(data.data(), data.size()).ToStdString();
}

// A frame header asking for a window of 2^windowLog bytes (no content size,
// no checksum), then an empty last block.
std::string FrameWithWindowLog(int windowLog)
{
    std::string frame = "\x28\xb5\x2f\xfd";
    frame += '\0';                                     // descriptor: window descriptor follows
    frame += static_cast<char>((windowLog - 10) << 3); // exponent, mantissa 0
    frame += std::string("\x01\x00\x00", 3);           // last block, raw, 0 bytes
    return frame;
}

class ZstdPatchTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<TempDir>();
        s_base = MakeData(256 * 1024, 1);
        s_new = EditData(s_base);
        WriteFile(Path("base"), s_base);
        WriteFile(Path("new"), s_new);
        // Another base of the same size: what a user's own edit makes of it.
        std::string other = s_base;
        other.replace(1000, 50, std::string(50, '#'));
        WriteFile(Path("other-base"), other);
        WriteFile(Path("empty"), "");
        wxString error;
        ASSERT_TRUE(CZstdEncoder::MakePatch(Wx(Path("base")), Wx(Path("new")), Wx(Path("patch")),
                                            CZstdEncoder::SMALL_FILE_LEVEL, CZstdLimits(), error))
            << error;
        ASSERT_TRUE(CZstdEncoder::Compress(Wx(Path("new")), Wx(Path("compressed")),
                                           CZstdEncoder::SMALL_FILE_LEVEL, error))
            << error;
        ASSERT_TRUE(CZstdEncoder::MakePatch(Wx(Path("empty")), Wx(Path("new")),
                                            Wx(Path("patch-from-empty")), 3, CZstdLimits(), error))
            << error;
        ASSERT_TRUE(CZstdEncoder::MakePatch(Wx(Path("base")), Wx(Path("empty")),
                                            Wx(Path("patch-to-empty")), 3, CZstdLimits(), error))
            << error;
        s_patch = ReadFile(Path("patch"));
        WriteFile(Path("patch.truncated"), s_patch.substr(0, s_patch.size() - 10));
        WriteFile(Path("patch.header-only"), s_patch.substr(0, 6));
        WriteFile(Path("patch.bad-magic"), "\x29" + s_patch.substr(1));
        std::string badChecksum = s_patch;
        badChecksum.back() ^= 0x55;
        WriteFile(Path("patch.bad-checksum"), badChecksum);
        WriteFile(Path("patch.trailing"), s_patch + "more");
        WriteFile(Path("patch.twice"), s_patch + s_patch);
        WriteFile(Path("window32"), FrameWithWindowLog(32));
        ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
        // 2 GiB + 1 byte, sparse: above the default reference bound.
        const int fd = ::open(Path("huge-base").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, CZstdLimits::MAX_REFERENCE_BYTES + 1), 0);
        ::close(fd);
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    static std::string Path(const std::string& name) { return *s_dir / name; }

    // What the manifest says of the patch and of the new file.
    static CZstdExpected PatchExpected()
    {
        CZstdExpected expected;
        expected.m_nInputSize = static_cast<long long>(s_patch.size());
        expected.m_strInputSha256 = Sha256Of(s_patch);
        expected.m_nOutputSize = static_cast<long long>(s_new.size());
        expected.m_strOutputSha256 = wxString(Sha256Of(s_new)).Upper();
        expected.m_strOutputMd5 = Md5Of(s_new);
        return expected;
    }

    static std::unique_ptr<TempDir> s_dir;
    static std::string s_base;
    static std::string s_new;
    static std::string s_patch;
};
std::unique_ptr<TempDir> ZstdPatchTest::s_dir;
std::string ZstdPatchTest::s_base;
std::string ZstdPatchTest::s_new;
std::string ZstdPatchTest::s_patch;
} // namespace

TEST_F(ZstdPatchTest, PatchAndCompressedFileReproduceTheNewFile)
{
    const std::string compressed = ReadFile(Path("compressed"));
    EXPECT_LT(s_patch.size() * 10, compressed.size())
        << "a patch of a few edits is a small part of the compressed file";
    EXPECT_LT(compressed.size(), s_new.size());

    CZstdExpected plain;
    plain.m_nInputSize = static_cast<long long>(compressed.size());
    plain.m_strInputSha256 = Sha256Of(compressed);
    plain.m_nOutputSize = static_cast<long long>(s_new.size());
    plain.m_strOutputSha256 = Sha256Of(s_new);
    plain.m_strOutputMd5 = wxString(Md5Of(s_new)).Upper();
    CZstdExpected fromEmpty;
    fromEmpty.m_strOutputSha256 = Sha256Of(s_new);
    CZstdExpected toEmpty;
    toEmpty.m_nOutputSize = 0;
    toEmpty.m_strOutputSha256 = Sha256Of("");
    struct Case
    {
        const char* label;
        std::string input, base;
        CZstdExpected expected;
        std::string result;
    };
    const Case cases[] = {
        {"patch", "patch", "base", PatchExpected(), s_new},
        {"compressed full file", "compressed", "", plain, s_new},
        {"patch against an empty base", "patch-from-empty", "empty", fromEmpty, s_new},
        {"patch to an empty file", "patch-to-empty", "base", toEmpty, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        WriteFile(Path("target"), "installed");
        const EDecodeStatus status =
            CZstdPatch::DecodeFileTo(Wx(Path(c.input)), c.base.empty() ? "" : Wx(Path(c.base)),
                                     Wx(Path("target")), c.expected);
        EXPECT_EQ(status, DECODE_OK) << DescribeDecodeStatus(status);
        EXPECT_TRUE(ReadFile(Path("target")) == c.result);
    }
}

TEST_F(ZstdPatchTest, StreamsInPiecesOfAnySize)
{
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), s_patch.size()})
    {
        SCOPED_TRACE(piece);
        std::string out;
        CZstdDecoder decoder(CZstdLimits(), PatchExpected());
        ASSERT_EQ(decoder.StartPatch(Wx(Path("base")),
                                     [&out](const void* data, size_t size)
                                     {
                                         out.append(static_cast<const char*>(data), size);
                                         return true;
                                     }),
                  DECODE_OK);
        for (size_t at = 0; at < s_patch.size(); at += piece)
            ASSERT_EQ(decoder.Feed(s_patch.data() + at, std::min(piece, s_patch.size() - at)),
                      DECODE_OK);
        EXPECT_EQ(decoder.Finish(), DECODE_OK);
        EXPECT_TRUE(out == s_new);
        EXPECT_EQ(decoder.GetOutputSize(), static_cast<long long>(s_new.size()));
        EXPECT_EQ(decoder.GetOutputSha256(), Sha256Of(s_new));
        EXPECT_EQ(decoder.GetOutputMd5(), Md5Of(s_new));
        EXPECT_EQ(decoder.GetInputSha256(), Sha256Of(s_patch));
    }
}

TEST_F(ZstdPatchTest, RefusesAndLeavesTheTargetAsItWas)
{
    auto with = [](std::function<void(CZstdExpected&)> change)
    {
        CZstdExpected expected = PatchExpected();
        change(expected);
        return expected;
    };
    CZstdLimits smallReference;
    smallReference.m_nMaxReferenceBytes = static_cast<long long>(s_base.size()) - 1;
    CZstdLimits smallWindow;
    smallWindow.m_nMaxWindowLog = 17; // the patch declares its 256 KiB file as its window
    const CZstdExpected none;
    struct Case
    {
        const char* label;
        std::string input, base;
        CZstdExpected expected;
        CZstdLimits limits;
        EDecodeStatus status;
    };
    const Case cases[] = {
        {"truncated", "patch.truncated", "base", none, CZstdLimits(), DECODE_TRUNCATED},
        {"frame header only", "patch.header-only", "base", none, CZstdLimits(), DECODE_TRUNCATED},
        {"empty", "empty", "base", none, CZstdLimits(), DECODE_TRUNCATED},
        {"not a zstd frame", "patch.bad-magic", "base", none, CZstdLimits(), DECODE_CORRUPT},
        {"damaged frame checksum", "patch.bad-checksum", "base", none, CZstdLimits(),
         DECODE_RESULT_MISMATCH},
        {"bytes after the frame", "patch.trailing", "base", none, CZstdLimits(), DECODE_CORRUPT},
        {"a second frame", "patch.twice", "base", none, CZstdLimits(), DECODE_CORRUPT},
        {"a patch without its base", "patch", "", none, CZstdLimits(), DECODE_CORRUPT},
        {"another base", "patch", "other-base", none, CZstdLimits(), DECODE_RESULT_MISMATCH},
        {"no base", "patch", "missing", none, CZstdLimits(), DECODE_BASE_UNREADABLE},
        {"a folder as base", "patch", "folder", none, CZstdLimits(), DECODE_BASE_UNREADABLE},
        {"no input", "missing", "base", none, CZstdLimits(), DECODE_INPUT_UNREADABLE},
        {"reference above the bound", "patch", "base", none, smallReference, DECODE_BASE_TOO_LARGE},
        {"reference above the default bound", "patch", "huge-base", none, CZstdLimits(),
         DECODE_BASE_TOO_LARGE},
        {"window above the bound", "patch", "base", none, smallWindow, DECODE_WINDOW_TOO_LARGE},
        {"window above the default bound", "window32", "", none, CZstdLimits(),
         DECODE_WINDOW_TOO_LARGE},
        {"patch larger than said", "patch", "base",
         with([](CZstdExpected& e) { e.m_nInputSize -= 1; }), CZstdLimits(), DECODE_INPUT_MISMATCH},
        {"patch smaller than said", "patch", "base",
         with([](CZstdExpected& e) { e.m_nInputSize += 1; }), CZstdLimits(), DECODE_INPUT_MISMATCH},
        {"patch digest differs", "patch", "base",
         with([](CZstdExpected& e) { e.m_strInputSha256 = Sha256Of("x"); }), CZstdLimits(),
         DECODE_INPUT_MISMATCH},
        {"result longer than said", "patch", "base",
         with([](CZstdExpected& e) { e.m_nOutputSize -= 1; }), CZstdLimits(),
         DECODE_RESULT_MISMATCH},
        {"result shorter than said", "patch", "base",
         with([](CZstdExpected& e) { e.m_nOutputSize += 1; }), CZstdLimits(),
         DECODE_RESULT_MISMATCH},
        {"result SHA-256 differs", "patch", "base",
         with([](CZstdExpected& e) { e.m_strOutputSha256 = Sha256Of("x"); }), CZstdLimits(),
         DECODE_RESULT_MISMATCH},
        {"result MD5 differs", "patch", "base",
         with([](CZstdExpected& e) { e.m_strOutputMd5 = Md5Of("x"); }), CZstdLimits(),
         DECODE_RESULT_MISMATCH},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        WriteFile(Path("target"), "installed");
        const wxString base = c.base.empty() ? wxString() : Wx(Path(c.base));
        const EDecodeStatus status = CZstdPatch::DecodeFileTo(
            Wx(Path(c.input)), base, Wx(Path("target")), c.expected, c.limits);
        EXPECT_EQ(status, c.status) << DescribeDecodeStatus(status);
        EXPECT_EQ(ReadFile(Path("target")), "installed");
        EXPECT_FALSE(Exists(CFileReplacement::DraftPathFor(Wx(Path("target"))).ToStdString()));
    }
}

TEST_F(ZstdPatchTest, StopsAtTheFirstByteBeyondTheBounds)
{
    // Output past the expected size never reaches the sink, nor input past
    // the expected size the decoder.
    CZstdExpected expected;
    expected.m_nOutputSize = 1000;
    size_t delivered = 0;
    EXPECT_EQ(CZstdPatch::DecodeFile(
                  Wx(Path("patch")), Wx(Path("base")),
                  [&delivered](const void*, size_t size)
                  {
                      delivered += size;
                      return true;
                  },
                  expected),
              DECODE_RESULT_MISMATCH);
    EXPECT_LE(delivered, 1000u);

    CZstdDecoder decoder(CZstdLimits(), PatchExpected());
    ASSERT_EQ(decoder.StartPatch(Wx(Path("base")), [](const void*, size_t) { return true; }),
              DECODE_OK);
    EXPECT_EQ(decoder.Feed(s_patch.data(), s_patch.size()), DECODE_OK);
    EXPECT_EQ(decoder.Feed("x", 1), DECODE_INPUT_MISMATCH);
    EXPECT_EQ(decoder.Finish(), DECODE_INPUT_MISMATCH) << "a refusal stays";

    CZstdDecoder refusing;
    ASSERT_EQ(refusing.StartPatch(Wx(Path("base")), [](const void*, size_t) { return false; }),
              DECODE_OK);
    EXPECT_EQ(refusing.Feed(s_patch.data(), s_patch.size()), DECODE_WRITE_FAILED);

    CZstdDecoder unstarted;
    EXPECT_EQ(unstarted.Feed("x", 1), DECODE_NOT_STARTED);
    EXPECT_EQ(unstarted.Finish(), DECODE_NOT_STARTED);
}

// A hostile mirror's frames, for a file the manifest says has 64 KiB:
// each is refused on its header, before zstd allocates its window and
// before a byte reaches the sink; and a frame that keeps decoding past the
// expected size stops there. Honest frames without a content size decode.
TEST_F(ZstdPatchTest, RefusesFramesBeyondWhatTheExpectedSizeAllows)
{
    const std::string file = MakeData(64 * 1024, 7);
    const std::string zeros(4 * 1024 * 1024, '\0'); // run-length blocks
    CZstdLimits tight;
    tight.m_nMaxMemory = 256 * 1024; // less than zstd's context and buffers take
    struct Case
    {
        const char* label;
        std::string frame;
        CZstdLimits limits;
        EDecodeStatus status;
        size_t mostDelivered;
    };
    const Case cases[] = {
        {"window 2^31, no content size, run-length blocks", ZstdFrame(zeros, 31, -1), CZstdLimits(),
         DECODE_WINDOW_TOO_LARGE, 0},
        {"window 2^27, no content size", ZstdFrame(zeros, 27, -1), CZstdLimits(),
         DECODE_WINDOW_TOO_LARGE, 0},
        {"a content size beyond the file's", ZstdFrame(zeros, 22, 4 * 1024 * 1024), CZstdLimits(),
         DECODE_RESULT_MISMATCH, 0},
        {"a content size below the file's", ZstdFrame(file.substr(1), 17, file.size() - 1),
         CZstdLimits(), DECODE_RESULT_MISMATCH, 0},
        {"output beyond the file's size", ZstdFrame(zeros, 17, -1), CZstdLimits(),
         DECODE_RESULT_MISMATCH, file.size()},
        {"more memory than the budget gave", ZstdFrame(file, 17, file.size()), tight,
         DECODE_WINDOW_TOO_LARGE, 0},
        {"no content size, a window of the file's size", ZstdFrame(file, 16, -1), CZstdLimits(),
         DECODE_OK, file.size()},
        {"no content size, the smallest window allowed",
         ZstdFrame(file, CZstdLimits::MIN_WINDOW_LOG, -1), CZstdLimits(), DECODE_OK, file.size()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        CZstdExpected expected;
        expected.m_nOutputSize = static_cast<long long>(file.size());
        size_t delivered = 0;
        CZstdDecoder decoder(c.limits, expected);
        ASSERT_EQ(decoder.StartPlain(
                      [&delivered](const void*, size_t size)
                      {
                          delivered += size;
                          return true;
                      }),
                  DECODE_OK);
        // In small pieces: the header arrives in several.
        for (size_t at = 0; at < c.frame.size() && decoder.GetStatus() == DECODE_OK; at += 3)
            decoder.Feed(c.frame.data() + at, std::min<size_t>(3, c.frame.size() - at));
        EXPECT_EQ(decoder.Finish(), c.status) << DescribeDecodeStatus(decoder.GetStatus());
        EXPECT_LE(delivered, c.mostDelivered);
    }
}

// The window and memory a decode allows follow the file's size.
TEST_F(ZstdPatchTest, BoundsFollowTheExpectedSizes)
{
    const CZstdLimits limits;
    struct Case
    {
        long long base, output;
        int log;
    };
    const Case cases[] = {
        {0, 0, CZstdLimits::MIN_WINDOW_LOG},
        {0, 1000, CZstdLimits::MIN_WINDOW_LOG},
        {0, (1LL << 20) + 1, 21},
        {1LL << 26, 1LL << 26, 27},
        {0, -1, CZstdLimits::MAX_WINDOW_LOG},
        {1LL << 40, 1, CZstdLimits::MAX_WINDOW_LOG},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(limits.WindowLogFor(c.base, c.output), c.log) << c.base << " + " << c.output;
        if (c.output >= 0 && c.log < CZstdLimits::MAX_WINDOW_LOG)
        {
            EXPECT_GE(c.log, CZstdEncoder::WindowLogFor(c.base, c.output))
                << "a patch the encoder makes decodes";
        }
    }
    // Memory: about the file's size (at least 1 MiB), whatever the base.
    const long long slack = 1024 * 1024;
    EXPECT_LT(limits.MemoryFor(0, 1000), (1LL << CZstdLimits::MIN_WINDOW_LOG) + slack);
    EXPECT_LT(limits.MemoryFor(1LL << 30, 100LL << 20), (100LL << 20) + slack);
    EXPECT_GT(limits.MemoryFor(1LL << 30, 100LL << 20), 100LL << 20);
    CZstdLimits capped;
    capped.m_nMaxMemory = 12345;
    EXPECT_EQ(capped.MemoryFor(0, 100LL << 20), 12345);

    CDecodeBudget budget(100);
    CDecodeBudget::CClaim first = budget.TryClaim(60);
    EXPECT_TRUE(first);
    EXPECT_FALSE(budget.TryClaim(41));
    {
        CDecodeBudget::CClaim second = budget.TryClaim(40);
        EXPECT_TRUE(second);
        EXPECT_EQ(budget.GetHeld(), 100);
    }
    CDecodeBudget::CClaim moved = std::move(first);
    EXPECT_EQ(budget.GetHeld(), 60);
    moved.Reset();
    EXPECT_EQ(budget.GetHeld(), 0);
    EXPECT_EQ(budget.GetPeak(), 100);
}

TEST_F(ZstdPatchTest, WindowCoversBaseAndNewFile)
{
    struct Case
    {
        long long base, next;
        int log;
    };
    const Case cases[] = {
        {0, 1, 10},
        {512, 512, 10},
        {513, 512, 11},
        {1LL << 20, 1, 21},
        {1LL << 30, 1LL << 30, 31},
        {1LL << 31, 1, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CZstdEncoder::WindowLogFor(c.base, c.next), c.log) << c.base << " + " << c.next;
}

TEST_F(ZstdPatchTest, MakesNoPatchTheUpdaterWouldRefuse)
{
    CZstdLimits smallWindow;
    smallWindow.m_nMaxWindowLog = 18;
    CZstdLimits smallReference;
    smallReference.m_nMaxReferenceBytes = 1000;
    struct Case
    {
        const char* label;
        std::string base, next;
        CZstdLimits limits;
        const char* error;
    };
    const Case cases[] = {
        {"window above the bound", "base", "new", smallWindow, "window of 2^20 bytes"},
        {"reference above the bound", "base", "new", smallReference, "larger than a patch"},
        {"reference above the default bound", "huge-base", "new", CZstdLimits(),
         "larger than a patch"},
        {"no base", "missing", "new", CZstdLimits(), "cannot be read"},
        {"no new file", "base", "missing", CZstdLimits(), "cannot read"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        wxString error;
        EXPECT_FALSE(CZstdEncoder::MakePatch(Wx(Path(c.base)), Wx(Path(c.next)),
                                             Wx(Path("refused")), 3, c.limits, error));
        EXPECT_TRUE(error.Contains(c.error)) << error;
        EXPECT_FALSE(Exists(Path("refused")));
    }
}

TEST_F(ZstdPatchTest, DescribesEveryStatus)
{
    std::set<wxString> texts;
    for (int status = DECODE_OK; status <= DECODE_NOT_STARTED; ++status)
        texts.insert(DescribeDecodeStatus(static_cast<EDecodeStatus>(status)));
    EXPECT_EQ(texts.size(), static_cast<size_t>(DECODE_NOT_STARTED) + 1);
}

} // namespace tarnfold
