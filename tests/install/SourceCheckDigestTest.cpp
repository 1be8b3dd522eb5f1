// The digests a copy source is checked against: the entry's MD5 and its
// SHA-256, each where the manifest gives it, both where it gives both (a
// file crafted to keep its MD5 fails on its SHA-256).
#include "TestSupport.h"

#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/install/SourceCheck.h"
#include "tarnfold/model/FileData.h"

#include <gtest/gtest.h>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
TEST(SourceCheckDigests, EveryDigestTheEntryGivesMustMatch)
{
    TempDir dir;
    const std::string path = dir / "b.bin";
    WriteFile(path, "new b");
    const wxString md5 = CMd5::OfFile(wxString::FromUTF8(path));
    const wxString sha = CSha256::OfBytes("new b", 5);
    const wxString otherSha = CSha256::OfBytes("old b", 5);
    struct Case
    {
        const char* name;
        wxString md5;
        wxString sha256;
        bool matches;
        const char* why; // the reason's tail
    } cases[] = {
        {"both right", md5, sha, true, ""},
        {"both right, upper-case hex", md5.Upper(), sha.Upper(), true, ""},
        {"MD5 right, SHA-256 wrong", md5, otherSha, false,
         "does not match the SHA-256 digest of b.bin"},
        {"MD5 wrong, SHA-256 right", "0123456789abcdef0123456789abcdef", sha, false,
         "does not match the MD5 digest of b.bin"},
        {"only a SHA-256, right", "", sha, true, ""},
        {"only a SHA-256, wrong", "", otherSha, false,
         "does not match the SHA-256 digest of b.bin"},
        {"no digest", "", "", true, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CFileData file("b.bin", "%app%b.bin", "2.0", c.md5, "hash", "", c.sha256);
        EXPECT_EQ(CSourceCheck::HasDigest(file), !c.md5.empty() || !c.sha256.empty());
        wxString why;
        EXPECT_EQ(CSourceCheck::Matches(file, wxString::FromUTF8(path), why), c.matches);
        EXPECT_TRUE(why.EndsWith(c.why)) << why;
    }
}
} // namespace

} // namespace tarnfold
