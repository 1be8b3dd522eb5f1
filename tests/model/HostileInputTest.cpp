// Input an attacker (a server or a man in the middle) can send: both readers
// must refuse it cleanly, without crashing and without expanding it.
#include "ModelTest.h"

#include "tarnfold/model/Settings.h"
#include "tarnfold/model/UntrustedXml.h"
#include "tarnfold/model/UpdateInfo.h"

#include <string>

namespace tarnfold
{

namespace
{
// Builds depth opening tags followed by the same number of closing ones, so the nesting is depth
// levels deep under whatever root encloses it.
std::string Nested(int depth)
{
    std::string text;
    for (int n = 0; n < depth; ++n)
        text += "<a>";
    for (int n = 0; n < depth; ++n)
        text += "</a>";
    return text;
}

// l0 is three bytes, and each later entity holds ten references to the one before. l9 therefore
// expands to 10^9 copies, about 3 GB, and it is used both in an attribute and in the root's text.
std::string EntityBomb(const std::string& root)
{
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [\n<!ENTITY l0 \"lol\">\n";
    for (int n = 1; n < 10; ++n)
    {
        text += "<!ENTITY l" + std::to_string(n) + " \"";
        for (int k = 0; k < 10; ++k)
            text += "&l" + std::to_string(n - 1) + ";";
        text += "\">\n";
    }
    return text + "]>\n<" + root + " a=\"&l9;\">&l9;</" + root + ">\n";
}

// Each hostile document, for a given root element name.
struct HostileCase
{
    const char* label;
    std::function<std::string(const std::string& root)> content;
};

// Each case is a function of the root name, so one list serves the manifest reader ("update-info")
// and the settings reader ("update-settings"). The binary junk string is built with an explicit
// length of 7 so that its leading NUL byte is kept.
const HostileCase HOSTILE[] = {
    {"entity expansion bomb", EntityBomb},
    {"external entity",
     [](const std::string& r)
     {
         return "<!DOCTYPE " + r + " [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><" + r + ">&x;</" +
                r + ">";
     }},
    {"harmless DOCTYPE", [](const std::string& r) { return "<!DOCTYPE " + r + "><" + r + "/>"; }},
    {"50 MB text",
     [](const std::string& r)
     {
         // 50u << 20 is 52,428,800 bytes of text in one element.
         return "<" + r + "><general><introduction>" + std::string(50u << 20, 'x') +
                "</introduction></general></" + r + ">";
     }},
    {"deep nesting",
     [](const std::string& r) { return "<" + r + ">" + Nested(200000) + "</" + r + ">"; }},
    {"many elements",
     [](const std::string& r)
     {
         std::string text = "<" + r + ">";
         // Five million empty elements, 20,000,000 bytes, inside the root.
         for (int n = 0; n < 5000000; ++n)
             text += "<b/>";
         return text + "</" + r + ">";
     }},
    {"invalid UTF-8", [](const std::string& r)
     { return "<" + r + "><general><version>\xC3\x28\xFF</version></general></" + r + ">"; }},
    {"truncated", [](const std::string& r) { return "<" + r + "><general><version>1.0</vers"; }},
    {"binary junk", [](const std::string&) { return std::string("\0\x01\x02<\xFE\xFF", 7); }},
    {"unknown encoding", [](const std::string& r)
     { return "<?xml version=\"1.0\" encoding=\"x-made-up\"?><" + r + "/>"; }},
};
} // namespace

class HostileInputTest : public ModelTest
{
};

TEST_F(HostileInputTest, ManifestReaderRefusesCleanly)
{
    for (const HostileCase& c : HOSTILE)
    {
        SCOPED_TRACE(c.label);
        // The log is created anew for each case, so the exact comparison below sees only this
        // case's lines.
        CLog::Get()->CreateLog(wxString::FromUTF8(TempFolder() + "update.txt"));
        // A fresh reader for each case, so no state from a refused document carries into the next.
        CUpdateInfo info = NewReader();
        EXPECT_FALSE(info.ReadFile(Write("updatefile.xml", c.content("update-info")), false));
        // A document that cannot be loaded logs only the start line.
        EXPECT_EQ(LogLines(), (std::vector<std::string>{"Start parsing updatefile.xml"}));
        EXPECT_FALSE(info.IsLoaded());
    }
}

TEST_F(HostileInputTest, SettingsReaderRefusesCleanly)
{
    for (const HostileCase& c : HOSTILE)
    {
        SCOPED_TRACE(c.label);
        // A new settings object for each case, on the shared context's directory.
        CSettings settings(m_context.m_directory);
        EXPECT_FALSE(settings.ReadFile(Write("settings.xml", c.content("update-settings"))));
        EXPECT_EQ(settings.GetAppVersion(), "");
        // After a refused read, nothing is loaded, so saving fails as well.
        EXPECT_FALSE(settings.SaveFile());
    }
}

TEST(UntrustedXmlTest, Limits)
{
    // The cases show what these four values mean: 1000 bytes is accepted and 1001 refused, a depth
    // of 4 counting the root is accepted and 5 refused, and 10 elements counting the root are
    // accepted and 11 refused. In the byte cases, "<r>" and "</r>" take 7 bytes, so the filler
    // makes the totals exactly 1000 and 1001.
    const CUntrustedXml::Limits limits{1000, 4, 10, 1000};
    const struct
    {
        const char* label;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"plain", "<r><a><b><c/></b></a></r>", true},
        {"depth 5", "<r><a><b><c><d/></c></b></a></r>", false},
        {"10 elements",
         "<r>" + std::string(9 * 4, ' ') + "<a/><a/><a/><a/><a/><a/><a/><a/><a/></r>", true},
        {"11 elements", "<r><a/><a/><a/><a/><a/><a/><a/><a/><a/><a/></r>", false},
        {"1000 bytes", "<r>" + std::string(1000 - 7, 'x') + "</r>", true},
        {"1001 bytes", "<r>" + std::string(1001 - 7, 'x') + "</r>", false},
        {"predefined entities and character references", "<r a=\"&amp;&#x41;\">&lt;&#66;</r>",
         true},
        {"comments, CDATA, processing instructions",
         "<?xml version=\"1.0\"?><!--c--><r><![CDATA[<x>]]><?pi x?></r>", true},
        {"UTF-16 with byte-order mark", std::string("\xFF\xFE<\0r\0/\0>\0", 10), true},
        {"undeclared entity", "<r>&nope;</r>", false},
        {"empty", "", false},
        {"two roots", "<r/><r/>", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // IsAcceptable and LoadBytes must give the same answer for the same bytes, and LoadBytes
        // must leave the document without a root whenever it refuses.
        EXPECT_EQ(CUntrustedXml::IsAcceptable(c.bytes.data(), c.bytes.size(), limits), c.accepted);
        wxXmlDocument document;
        EXPECT_EQ(CUntrustedXml::LoadBytes(document, c.bytes.data(), c.bytes.size(), limits),
                  c.accepted);
        EXPECT_EQ(document.GetRoot() != nullptr, c.accepted);
    }
}

} // namespace tarnfold
