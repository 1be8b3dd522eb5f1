// Patches and compressed files exchanged with the zstd tool, both ways:
// what `zstd --patch-from` makes (at several levels, with several threads,
// without a frame checksum) applies here, and what is made here applies in
// `zstd -d --patch-from`.
#include "TestSupport.h"
#include "ZstdTestData.h"

#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/publish/ZstdEncoder.h"

#include <gtest/gtest.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
wxString Wx(const std::string& path)
{
    return wxString::FromUTF8(path);
}

class ZstdInterop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strTool = FindProgram("zstd");
        ASSERT_FALSE(m_strTool.empty()) << "zstd is missing (scripts/install-deps.sh installs it)";
        m_base = MakeData(512 * 1024, 7);
        m_new = EditData(m_base);
        WriteFile(Path("base"), m_base);
        WriteFile(Path("new"), m_new);
        std::string other = m_base;
        other[4000] ^= 1;
        WriteFile(Path("other-base"), other);
    }
    std::string Path(const std::string& name) const { return m_dir / name; }
    int Zstd(const std::string& arguments)
    {
        return Shell(m_strTool + " -qq -f " + arguments + " 2>&1");
    }
    CZstdExpected Expected() const
    {
        CZstdExpected expected;
        expected.m_nOutputSize = static_cast<long long>(m_new.size());
        expected.m_strOutputSha256 = CSha256::OfBytes(m_new.data(), m_new.size());
        return expected;
    }

    TempDir m_dir;
    std::string m_strTool;
    std::string m_base;
    std::string m_new;
};
} // namespace

TEST_F(ZstdInterop, PatchesOfTheToolApplyHere)
{
    struct Case
    {
        const char* options;
        std::string base;
        EDecodeStatus status;
    };
    const Case cases[] = {
        {"-3", "base", DECODE_OK},
        {"-19", "base", DECODE_OK},
        {"-19 --long=24", "base", DECODE_OK},
        {"-9 -T2", "base", DECODE_OK},
        {"-3 --no-check", "base", DECODE_OK},
        {"-3 --no-check", "other-base", DECODE_RESULT_MISMATCH}, // only the result's digest tells
        {"-3", "other-base", DECODE_RESULT_MISMATCH},            // the frame checksum tells
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.options) + " applied to " + c.base);
        ASSERT_EQ(Zstd(std::string(c.options) + " --patch-from=" + Path("base") + " " +
                       Path("new") + " -o " + Path("patch")),
                  0);
        WriteFile(Path("target"), "installed");
        const EDecodeStatus status = CZstdPatch::DecodeFileTo(Wx(Path("patch")), Wx(Path(c.base)),
                                                              Wx(Path("target")), Expected());
        EXPECT_EQ(status, c.status) << DescribeDecodeStatus(status);
        EXPECT_TRUE(ReadFile(Path("target")) == (c.status == DECODE_OK ? m_new : "installed"));
    }
}

TEST_F(ZstdInterop, PatchesMadeHereApplyInTheTool)
{
    for (int level : {3, CZstdEncoder::LARGE_FILE_LEVEL, CZstdEncoder::SMALL_FILE_LEVEL})
    {
        SCOPED_TRACE(level);
        wxString error;
        ASSERT_TRUE(CZstdEncoder::MakePatch(Wx(Path("base")), Wx(Path("new")), Wx(Path("patch")),
                                            level, CZstdLimits(), error))
            << error;
        ASSERT_EQ(
            Zstd("-d --patch-from=" + Path("base") + " " + Path("patch") + " -o " + Path("out")),
            0);
        EXPECT_TRUE(ReadFile(Path("out")) == m_new);
        // The frame checksum is there: the tool refuses another base.
        EXPECT_NE(Zstd("-d --patch-from=" + Path("other-base") + " " + Path("patch") + " -o " +
                       Path("out")),
                  0);
    }
}

TEST_F(ZstdInterop, CompressedFilesGoBothWays)
{
    wxString error;
    ASSERT_TRUE(CZstdEncoder::Compress(Wx(Path("new")), Wx(Path("ours.zst")),
                                       CZstdEncoder::SMALL_FILE_LEVEL, error))
        << error;
    ASSERT_EQ(Zstd("-d " + Path("ours.zst") + " -o " + Path("out")), 0);
    EXPECT_TRUE(ReadFile(Path("out")) == m_new);

    ASSERT_EQ(Zstd("-19 " + Path("new") + " -o " + Path("theirs.zst")), 0);
    EXPECT_EQ(CZstdPatch::DecodeFileTo(Wx(Path("theirs.zst")), wxString(), Wx(Path("target")),
                                       Expected()),
              DECODE_OK);
    EXPECT_TRUE(ReadFile(Path("target")) == m_new);
}

} // namespace tarnfold
