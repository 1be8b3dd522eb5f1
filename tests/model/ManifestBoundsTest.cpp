// The manifest's documented hostile-input bounds (docs/manifest.md), each
// with a manifest just under it (read) and just over it (refused, with the
// log line the bound gives), and the lists that have no bound of their own.
#include "ModelTest.h"

#include "tarnfold/model/UntrustedXml.h"
#include "tarnfold/model/UpdateInfo.h"

#include <functional>
#include <string>

namespace tarnfold
{

namespace
{
const std::string START = "Start parsing updatefile.xml";
const std::string REFUSED = "updatefile.xml NOT succesfully parsed";
constexpr size_t MIB = 1024 * 1024;

std::string Repeat(long count, const std::string& item)
{
    std::string text;
    text.reserve(static_cast<size_t>(count) * item.size());
    for (long n = 0; n < count; ++n)
        text += item;
    return text;
}

// A valid manifest whose root holds body after its general part.
std::string WithBody(const std::string& body)
{
    return "<update-info><general><version>2.0</version></general>" + body + "</update-info>";
}

// A valid manifest of exactly size bytes (a comment fills it up).
std::string OfSize(size_t size)
{
    const std::string empty = WithBody("<!---->");
    return WithBody("<!--" + std::string(size - empty.size(), 'c') + "-->");
}

std::string Nested(int depth)
{
    // The root and general are two levels already.
    return WithBody(Repeat(depth - 1, "<n>") + Repeat(depth - 1, "</n>"));
}

// A manifest of exactly count elements.
std::string Elements(long count)
{
    return WithBody(Repeat(count - 3, "<x/>"));
}

// Files whose carried-over names add up to bytes of stored values: each
// name is at most the value bound, the rest goes into one last name.
std::string StoredNames(size_t bytes)
{
    const size_t name = MIB;
    std::string files = "<file name=\"" + std::string(name, 'n') + "\"/>" +
                        Repeat(static_cast<long>(bytes / name) - 1, "<file/>");
    if (bytes % name)
        files += "<file name=\"" + std::string(bytes % name, 'm') + "\"/>";
    return WithBody("<files>" + files + "</files>");
}

struct BoundCase
{
    const char* label;
    std::function<std::string(bool over)> manifest;
    // What the log shows after the start line when the manifest is over.
    std::vector<std::string> overLines;
};
} // namespace

class ManifestBoundsTest : public ModelTest
{
protected:
    bool Read(const std::string& xml)
    {
        CLog::Get()->CreateLog(wxString::FromUTF8(TempFolder() + "update.txt"));
        m_info.Clear();
        return m_info.ReadFile(wxString::FromUTF8(Write("updatefile.xml", xml)), false);
    }
    CUpdateInfo& m_info = m_context.m_info;
};

TEST_F(ManifestBoundsTest, EachBoundTakesAManifestJustUnderItAndRefusesOneJustOver)
{
    const CUntrustedXml::Limits& limits = CUntrustedXml::MANIFEST_LIMITS;
    const BoundCase cases[] = {
        {"128 MiB", [&](bool over) { return OfSize(limits.nMaxBytes + over); }, {}},
        {"64 levels", [&](bool over) { return Nested(limits.nMaxDepth + over); }, {}},
        {"4 Mi elements", [&](bool over) { return Elements(limits.nMaxElements + over); }, {}},
        {"an attribute of 1 MiB",
         [&](bool over)
         {
             return WithBody("<sections><section title=\"" +
                             std::string(limits.nMaxValueBytes + over, 't') + "\"/></sections>");
         },
         {}},
        {"a text of 1 MiB (character references count as what they stand for)",
         [&](bool over)
         {
             return WithBody("<general><introduction>&#233;" +
                             std::string(limits.nMaxValueBytes - 2 + over, 'i') +
                             "</introduction></general>");
         },
         {}},
        {"256 MiB of stored values",
         [&](bool over) { return StoredNames(CUpdateInfo::MAX_STORED_BYTES + over); },
         {"UPDATEFILE PARSE ERROR: more than 268435456 bytes of values", REFUSED}},
        {"4096 constants",
         [&](bool over)
         {
             std::string constants;
             for (int n = 0; n < CUpdateInfo::MAX_CONSTANTS + over; ++n)
                 constants += "<constant name=\"%c" + std::to_string(n) + "%\" value=\"v\"/>";
             return WithBody("<constant>" + constants + "</constant>");
         },
         {"UPDATEFILE PARSE ERROR: more than 4096 constants", REFUSED}},
    };
    for (const BoundCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(Read(c.manifest(false)));
        EXPECT_EQ(LogLines(),
                  (std::vector<std::string>{START, "updatefile.xml succesfully parsed"}));
        EXPECT_FALSE(Read(c.manifest(true)));
        std::vector<std::string> lines{START};
        lines.insert(lines.end(), c.overLines.begin(), c.overLines.end());
        EXPECT_EQ(LogLines(), lines);
    }
}

// Sections, files, actions and locations have no capacity of their own:
// well past the 1024 (and 100 locations) they once had, all are read.
TEST_F(ManifestBoundsTest, ListsGrowAsTheManifestNeeds)
{
    constexpr long COUNT = 3000;
    ASSERT_TRUE(Read(WithBody(
        "<sections>" + Repeat(COUNT, "<section name=\"s\"/>") + "</sections><files>" +
        Repeat(COUNT - 1, "<file name=\"f\"/>") + "<file name=\"big\"><action type=\"chmod\">" +
        "<location>%app%x</location></action>" + Repeat(COUNT - 2, "<action/>") +
        "<action type=\"download\">" + Repeat(COUNT, "<location>http://h/x</location>") +
        "<destination>%updatertemp%x</destination></action></file></files>")));
    EXPECT_EQ(m_info.GetSectionCount(), COUNT);
    ASSERT_EQ(m_info.GetFileCount(), COUNT);
    const CFileData* big = m_info.GetFileData(COUNT - 1);
    ASSERT_EQ(big->GetActionCount(), COUNT);
    const auto* download = ActionAs<CActionDownload>(big->GetAction(COUNT - 1));
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->GetDownloadLocationCount(), COUNT);
}

// Constant replacement looks each value up in an index: many constants and
// many values stay linear, and the definition order still decides.
TEST_F(ManifestBoundsTest, ConstantsApplyInDefinitionOrderThroughTheIndex)
{
    std::string constants;
    for (int n = 0; n < CUpdateInfo::MAX_CONSTANTS - 3; ++n)
        constants += "<constant name=\"%c" + std::to_string(n) + "%\" value=\"v" +
                     std::to_string(n) + "\"/>";
    // A replacement that brings up the name of a later constant, a value
    // replaced when it is defined, and a name that starts others.
    constants += "<constant name=\"%later%\" value=\"%c%\"/><constant name=\"%c%\" "
                 "value=\"[%c0%]\"/><constant name=\"%c\" value=\"never\"/>";
    ASSERT_TRUE(Read(
        WithBody("<constant>" + constants + "</constant><files>" +
                 Repeat(2000, "<file name=\"f\" loaction=\"%app%%c17%/%later%/%c4092%/%c\"/>") +
                 "</files>")));
    ASSERT_EQ(m_info.GetFileCount(), 2000);
    const wxString app = m_context.m_directory.ReplaceDirectoryConstants("%app%");
    EXPECT_EQ(m_info.GetFileData(1999)->GetFullPath().utf8_string(),
              (app + "v17/[v0]/v4092/never").utf8_string());
}

} // namespace tarnfold
