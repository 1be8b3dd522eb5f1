// When a listed file counts as already installed: the entry asks for it
// (check="hash", a size, a digest, a download copied to its place), and the
// installed place holds a regular file of that size whose SHA-256 (when the
// entry gives one, else MD5) matches.
#include "TestSupport.h"

#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/FileData.h"
#include "tarnfold/model/InPlaceCheck.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// Written to the installed place in every case before any change that case makes.
const std::string CONTENT = "the installed file";

wxString Wx(const std::string& text)
{
    return wxString::FromUTF8(text);
}

// The defaults describe an entry that is in place: check="hash", both digests and the size of
// CONTENT, and a copy whose source is the download's destination. Each case changes only one of
// these fields.
struct Entry
{
    std::string check = "hash";
    std::string md5 = CMd5::OfBytes(CONTENT.data(), CONTENT.size()).utf8_string();
    std::string sha256 = CSha256::OfBytes(CONTENT.data(), CONTENT.size()).utf8_string();
    long long size = static_cast<long long>(CONTENT.size());
    bool copiesTheDownload = true; // the copy's source is the download's destination
    bool download = true;          // false: as a stored update is read
    bool copiedTwice = false;
};

// Either hook may be null, meaning the default entry or the unchanged installed file. The field
// why holds the text expected back from IsInPlace, empty when the file is not in place.
struct Case
{
    const char* label;
    std::function<void(Entry&)> entry;
    std::function<void(const std::string& installed)> place; // after CONTENT is written there
    bool inPlace;
    const char* why;
};

// Builds an entry named app.bin at version 2.0. It has an optional download to the downloaded
// path, then a copy from that path, or from a path beside it, to the installed place. With
// copiedTwice, a second copy goes from the same source to installed + "2".
std::unique_ptr<CFileData> Make(const Entry& e, const std::string& installed,
                                const std::string& downloaded)
{
    auto file = std::make_unique<CFileData>(Wx("app.bin"), Wx(installed), Wx("2.0"), Wx(e.md5),
                                            Wx(e.check), wxString(), Wx(e.sha256), e.size);
    if (e.download)
    {
        auto download = std::make_unique<CActionDownload>(Wx(downloaded), false);
        download->AddDownloadLocation(Wx("http://127.0.0.1/app.bin"));
        file->AddAction(std::move(download));
    }
    // The ".other" suffix breaks the link between copy and download while keeping everything else
    // the same.
    const std::string source = e.copiesTheDownload ? downloaded : downloaded + ".other";
    file->AddAction(std::make_unique<CActionCopy>(Wx(source), Wx(installed), true));
    if (e.copiedTwice)
        file->AddAction(std::make_unique<CActionCopy>(Wx(source), Wx(installed + "2"), true));
    return file;
}
} // namespace

TEST(InPlaceCheck, TellsAFileInPlaceFromEveryOtherCase)
{
    // Same length as CONTENT, so only a digest can tell the two apart.
    const std::string other(CONTENT.size(), 'x'); // same size, other bytes
    const Case cases[] = {
        {"same size and SHA-256", nullptr, nullptr, true, "size and SHA-256 match"},
        {"SHA-256 decides over a wrong MD5", [](Entry& e) { e.md5 = std::string(32, '0'); },
         nullptr, true, "size and SHA-256 match"},
        {"MD5 without SHA-256", [](Entry& e) { e.sha256.clear(); }, nullptr, true,
         "size and MD5 match"},
        {"digests in upper case",
         [](Entry& e)
         {
             for (char& c : e.sha256)
                 c = static_cast<char>(std::toupper(c));
         },
         nullptr, true, "size and SHA-256 match"},
        {"other bytes of the same size", nullptr,
         [&](const std::string& path) { WriteFile(path, other); }, false, ""},
        {"MD5 only, other bytes", [](Entry& e) { e.sha256.clear(); },
         [&](const std::string& path) { WriteFile(path, other); }, false, ""},
        {"another size", nullptr, [](const std::string& path) { WriteFile(path, CONTENT + "!"); },
         false, ""},
        {"nothing installed", nullptr, [](const std::string& path) { Shell("rm '" + path + "'"); },
         false, ""},
        {"a link to the right file", nullptr,
         [](const std::string& path) {
             // The link points at a file with the right bytes and size, and the case still expects
             // false, so only a regular file at the place counts.
             Shell("mv '" + path + "' '" + path + ".real' && ln -s '" + path + ".real' '" + path +
                   "'");
         },
         false, ""},
        {"the entry does not ask (check=\"version\")", [](Entry& e) { e.check = "version"; },
         nullptr, false, ""},
        {"no check type", [](Entry& e) { e.check.clear(); }, nullptr, false, ""},
        {"no size", [](Entry& e) { e.size = CFileData::NO_SIZE; }, nullptr, false, ""},
        {"no digest",
         [](Entry& e)
         {
             e.md5.clear();
             e.sha256.clear();
         },
         nullptr, false, ""},
        {"a copy of something else than the download",
         [](Entry& e) { e.copiesTheDownload = false; }, nullptr, false, ""},
        {"a stored update (read without its download)", [](Entry& e) { e.download = false; },
         nullptr, true, "size and SHA-256 match"},
        {"installed at two places", [](Entry& e) { e.copiedTwice = true; }, nullptr, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A fresh directory for each case, so no file from an earlier case remains.
        TempDir dir;
        const std::string installed = dir / "app.bin";
        WriteFile(installed, CONTENT);
        if (c.place)
            c.place(installed);
        Entry entry;
        if (c.entry)
            c.entry(entry);
        const auto file = Make(entry, installed, dir / "downloaded.bin");
        wxString why;
        // A null stop callback lets the digest run to its end.
        EXPECT_EQ(CInPlaceCheck::IsInPlace(*file, nullptr, why), c.inPlace);
        EXPECT_EQ(why.utf8_string(), c.why);
    }
}

TEST(InPlaceCheck, AStoppedDigestIsNotInPlace)
{
    TempDir dir;
    WriteFile(dir / "app.bin", CONTENT);
    const auto file = Make(Entry(), dir / "app.bin", dir / "downloaded.bin");
    wxString why;
    // A stop callback that returns true ends the digest, and the file is then not in place. One
    // that returns false lets it finish, and the same entry counts as in place.
    EXPECT_FALSE(CInPlaceCheck::IsInPlace(
        *file, [] { return true; }, why));
    EXPECT_TRUE(CInPlaceCheck::IsInPlace(
        *file, [] { return false; }, why));
}

} // namespace tarnfold
