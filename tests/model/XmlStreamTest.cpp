// The streamed pieces of a document must be the nodes wxXmlDocument builds
// for it, node for node: the manifest reader was written against those.
#include "TestSupport.h"

#include "tarnfold/model/UntrustedXml.h"
#include "tarnfold/model/XmlStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnfold
{

namespace
{
// Every node below node (its children on), with type, name, attributes and
// content, one per line.
void Dump(const wxXmlNode* node, int depth, std::string& out)
{
    for (; node; node = node->GetNext())
    {
        out += std::string(static_cast<size_t>(depth), ' ') + std::to_string(node->GetType()) +
               " <" + node->GetName().utf8_string() + ">";
        for (const wxXmlAttribute* a = node->GetAttributes(); a; a = a->GetNext())
            out += " " + a->GetName().utf8_string() + "=[" + a->GetValue().utf8_string() + "]";
        out += " [" + node->GetContent().utf8_string() + "]\n";
        Dump(node->GetChildren(), depth + 1, out);
    }
}

// Streams the root (and, with streamFiles, a "files" child of it) and dumps
// each piece handed over, as wxXmlDocument's tree would show it.
class CDumpReceiver : public CXmlStream::IReceiver
{
public:
    explicit CDumpReceiver(bool streamFiles) : m_bStreamFiles(streamFiles) {}
    bool OnStart(const wxString& name, int depth) override
    {
        m_text += "start " + name.utf8_string() + " " + std::to_string(depth) + "\n";
        return depth == 0 || (m_bStreamFiles && depth == 1 && name == "files");
    }
    bool OnChild(wxXmlNode& element, int depth) override
    {
        m_text += "child " + std::to_string(depth) + "\n";
        Dump(&element, depth, m_text);
        // Only the piece itself: its siblings are not there yet.
        EXPECT_EQ(element.GetNext(), nullptr);
        return true;
    }
    bool OnEnd(int depth) override
    {
        m_text += "end " + std::to_string(depth) + "\n";
        return true;
    }
    std::string m_text;

private:
    bool m_bStreamFiles;
};

// The same walk over wxXmlDocument's tree.
void DumpLoaded(const wxXmlNode* node, int depth, bool streamFiles, std::string& out)
{
    out += "start " + node->GetName().utf8_string() + " " + std::to_string(depth) + "\n";
    for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
    {
        if (child->GetType() != wxXML_ELEMENT_NODE)
            continue;
        if (streamFiles && depth == 0 && child->GetName() == "files")
        {
            DumpLoaded(child, depth + 1, false, out);
            continue;
        }
        out += "start " + child->GetName().utf8_string() + " " + std::to_string(depth + 1) + "\n";
        out += "child " + std::to_string(depth + 1) + "\n";
        std::string piece;
        const wxXmlNode* next = child->GetNext();
        const_cast<wxXmlNode*>(child)->SetNext(nullptr);
        Dump(child, depth + 1, piece);
        const_cast<wxXmlNode*>(child)->SetNext(const_cast<wxXmlNode*>(next));
        out += piece;
    }
    out += "end " + std::to_string(depth) + "\n";
}

// Compact pieces: the root's children (or, with streamFiles, those of a
// "files" child of the root; the root's other children come as nodes).
void DumpCompact(const CXmlElement& element, int depth, std::string& out)
{
    out += std::string(static_cast<size_t>(depth), ' ') + "<" + element.GetName() + ">";
    for (const auto& attribute : element.GetAttributes())
        out += " " + attribute.first + "=[" + attribute.second + "]";
    out += " [" + element.GetContent() + "]\n";
    for (const CXmlElement& child : element.GetChildren())
        DumpCompact(child, depth + 1, out);
}

class CCompactReceiver : public CDumpReceiver
{
public:
    explicit CCompactReceiver(bool streamFiles) : CDumpReceiver(streamFiles), m_bFiles(streamFiles)
    {
    }
    bool IsCompact(int depth) override { return depth == (m_bFiles ? 1 : 0); }
    bool OnElement(const CXmlElement& element, int depth) override
    {
        m_text += "element " + std::to_string(depth) + "\n";
        DumpCompact(element, depth, m_text);
        return true;
    }

private:
    bool m_bFiles;
};

// What the compact pieces hold, from wxXmlDocument's tree: the elements
// with their attributes and wxXmlNode::GetNodeContent.
void DumpCompactLoaded(const wxXmlNode* node, int depth, std::string& out)
{
    out += std::string(static_cast<size_t>(depth), ' ') + "<" + node->GetName().utf8_string() + ">";
    for (const wxXmlAttribute* a = node->GetAttributes(); a; a = a->GetNext())
        out += " " + a->GetName().utf8_string() + "=[" + a->GetValue().utf8_string() + "]";
    out += " [" + node->GetNodeContent().utf8_string() + "]\n";
    for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
        if (child->GetType() == wxXML_ELEMENT_NODE)
            DumpCompactLoaded(child, depth + 1, out);
}

void DumpLoadedCompact(const wxXmlNode* root, bool streamFiles, std::string& out)
{
    out += "start " + root->GetName().utf8_string() + " 0\n";
    for (const wxXmlNode* child = root->GetChildren(); child; child = child->GetNext())
    {
        if (child->GetType() != wxXML_ELEMENT_NODE)
            continue;
        if (!streamFiles)
        {
            out += "element 1\n";
            DumpCompactLoaded(child, 1, out);
            continue;
        }
        out += "start " + child->GetName().utf8_string() + " 1\n";
        if (child->GetName() != "files")
        {
            out += "child 1\n";
            const wxXmlNode* next = child->GetNext();
            const_cast<wxXmlNode*>(child)->SetNext(nullptr);
            Dump(child, 1, out);
            const_cast<wxXmlNode*>(child)->SetNext(const_cast<wxXmlNode*>(next));
            continue;
        }
        for (const wxXmlNode* file = child->GetChildren(); file; file = file->GetNext())
            if (file->GetType() == wxXML_ELEMENT_NODE)
            {
                out += "element 2\n";
                DumpCompactLoaded(file, 2, out);
            }
        out += "end 1\n";
    }
    out += "end 0\n";
}

std::vector<std::string> Documents()
{
    std::vector<std::string> documents = {
        "<r>  \n  text <b/> more\n text &amp; &#65; <![CDATA[ cdata ]]> after\n</r>",
        "<r><a>  <![CDATA[]]>x</a><a>a<!--c-->b</a><a>a<?pi data?>b</a><a>\n\n  x\n y</a></r>",
        "<r><a x=\"1\" y=\"&lt;2\" z=\"\"/>\n<!-- c --><?pi?>tail</r>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!--before--><r><files> <file n=\"1\"><x/>"
        "</file>text<!--c--><note/><file/></files><after>\xC3\xA9</after></r><!--after-->",
        std::string("\xFF\xFE<\0r\0>\0 \0x\0<\0/\0r\0>\0", 16),
    };
    // Documents longer than the blocks the parser is fed in, with tokens
    // across block boundaries: a long comment, a long start tag, long text
    // whose two-byte characters fall on every boundary, a long CDATA
    // section and many small elements.
    const std::string twoByte = "\xC3\xA9";
    const auto text = [&twoByte](size_t bytes)
    {
        std::string made;
        for (int n = 0; made.size() < bytes; ++n)
            made += (n % 3 ? twoByte : "a") + (n % 1000 ? "" : std::string("\n"));
        return made;
    };
    std::string many = "<r><files>";
    for (int n = 0; many.size() < 600 * 1024; ++n)
        many += "<file n=\"" + std::to_string(n) + "\"><x>" + twoByte + "</x></file>\n";
    documents.push_back("<r><!--" + std::string(700 * 1024, 'c') + "--><a/></r>");
    documents.push_back("<r><a x=\"" + text(700 * 1024) + "\" y=\"" + std::string(300 * 1024, 'y') +
                        "\"/></r>");
    documents.push_back("<r><files><file>" + text(700 * 1024) + "</file><file/></files></r>");
    documents.push_back("<r><a><![CDATA[" + text(400 * 1024) + "]]>" + text(300 * 1024) +
                        "</a></r>");
    documents.push_back(many + "</files><after/></r>");
    const std::string source = tarnfold_test::SourceDir() + "/tests/model/";
    for (const char* folder : {"fuzz/manifest_corpus", "fuzz/settings_corpus", "fixtures"})
        for (const auto& entry : std::filesystem::directory_iterator(source + folder))
            documents.push_back(tarnfold_test::ReadFile(entry.path().string()));
    return documents;
}
} // namespace

// In memory and from a file (both fed to the parser in blocks), as nodes
// and in compact form.
TEST(XmlStreamTest, PiecesAreTheNodesWxXmlDocumentBuilds)
{
    const CUntrustedXml::Limits limits{8u << 20, 64, 1 << 16, 1u << 20};
    const tarnfold_test::TempDir folder;
    const std::string path = folder / "document.xml";
    int compared = 0, longer = 0;
    for (const std::string& document : Documents())
    {
        SCOPED_TRACE(document.substr(0, 200));
        wxXmlDocument loaded;
        if (!CUntrustedXml::LoadBytes(loaded, document.data(), document.size(), limits))
            continue;
        for (bool streamFiles : {false, true})
        {
            std::string expected;
            DumpLoaded(loaded.GetRoot(), 0, streamFiles, expected);
            CDumpReceiver receiver(streamFiles);
            EXPECT_TRUE(CXmlStream::ParseBytes(document.data(), document.size(), receiver));
            EXPECT_EQ(receiver.m_text, expected);
            tarnfold_test::WriteFile(path, document);
            CDumpReceiver fromFile(streamFiles);
            EXPECT_TRUE(CXmlStream::ParseFile(wxString::FromUTF8(path), fromFile));
            EXPECT_EQ(fromFile.m_text, expected);

            std::string compact;
            DumpLoadedCompact(loaded.GetRoot(), streamFiles, compact);
            CCompactReceiver compactReceiver(streamFiles);
            EXPECT_TRUE(CXmlStream::ParseBytes(document.data(), document.size(), compactReceiver));
            EXPECT_EQ(compactReceiver.m_text, compact);
        }
        ++compared;
        longer += document.size() > 512 * 1024;
    }
    EXPECT_GT(compared, 20);
    EXPECT_EQ(longer, 5);
}

TEST(XmlStreamTest, AReceiverEndsTheStream)
{
    struct CStopAtSecond : CXmlStream::IReceiver
    {
        bool OnStart(const wxString&, int depth) override { return depth == 0; }
        bool OnChild(wxXmlNode&, int) override { return ++m_nChildren < 2; }
        bool OnEnd(int) override { return true; }
        int m_nChildren = 0;
    } receiver;
    const std::string document = "<r><a/><b><c/></b><d/></r>";
    EXPECT_FALSE(CXmlStream::ParseBytes(document.data(), document.size(), receiver));
    EXPECT_EQ(receiver.m_nChildren, 2);
}

} // namespace tarnfold
