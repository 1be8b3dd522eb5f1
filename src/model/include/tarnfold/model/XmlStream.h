// CXmlStream: reads an XML file with expat in one pass and hands its
// document over piece by piece, as wxXmlNode subtrees built the way
// wxXmlDocument builds its nodes: whitespace-only text dropped, adjacent
// text merged into one node, CDATA sections, comments and processing
// instructions as nodes of their own. Code written against wxXmlNode reads a
// streamed document as it read a loaded one, while memory holds one piece
// at a time, so a document of any size costs time and memory in proportion
// to its largest piece plus what the receiver keeps.
//
// The receiver decides, as each element starts whose parent is not built
// (the root, or a child of a streamed element), whether that element is
// streamed: a streamed element is not built; each of its element children
// is built whole, handed over (OnChild) as soon as it ends, and deleted
// afterwards. Text, comments and processing instructions directly inside a
// streamed element are dropped.
//
// A receiver may ask for the children of a streamed element in compact
// form instead (CXmlElement: UTF-8 as expat gives it, no wxString and no
// wxXmlNode per part), for long lists read in a single pass.
//
// The input must have passed CUntrustedXml (no DTD, bounded depth): the
// stream adds no checks of its own and builds subtrees recursively.
// Stateless; any thread (one receiver per call).
#pragma once

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarnfold
{

// One element in compact form, texts in UTF-8: its name, its attributes in
// document order, its content as wxXmlNode::GetNodeContent gives it for the
// node wxXmlDocument builds (the text of its first text or CDATA node, by
// the node rules above), and its element children in order. Comments,
// processing instructions and later text are not kept.
class CXmlElement
{
public:
    const std::string& GetName() const { return m_strName; }
    // The attribute's value, or null when the element has none of that name.
    const std::string* FindAttribute(const char* name) const
    {
        for (const auto& attribute : m_attributes)
            if (attribute.first == name)
                return &attribute.second;
        return nullptr;
    }
    const std::vector<std::pair<std::string, std::string>>& GetAttributes() const
    {
        return m_attributes;
    }
    const std::string& GetContent() const { return m_strContent; }
    const std::vector<CXmlElement>& GetChildren() const { return m_children; }
    // True when this is an element named name.
    bool Is(const char* name) const { return m_strName == name; }

private:
    friend class CXmlElementBuilder;

    std::string m_strName;
    std::vector<std::pair<std::string, std::string>> m_attributes;
    std::string m_strContent;
    bool m_bContent = false; // a text or CDATA node came (the first one is the content)
    std::vector<CXmlElement> m_children;
};

class CXmlStream
{
public:
    class IReceiver
    {
    public:
        virtual ~IReceiver() = default;
        // An element named name starts at depth (0: the root) whose parent
        // is streamed (or which is the root). True streams it.
        virtual bool OnStart(const wxString& name, int depth) = 0;
        // Asked once a streamed element at depth started: true hands its
        // children over compactly (OnElement), false as wxXmlNode
        // (OnChild, the default).
        virtual bool IsCompact(int /*depth*/) { return false; }
        // A complete child element of a streamed element at depth - 1; it
        // is deleted after the call. False ends the stream.
        virtual bool OnChild(wxXmlNode& element, int depth) = 0;
        // The same in compact form.
        virtual bool OnElement(const CXmlElement& /*element*/, int /*depth*/) { return true; }
        // A streamed element at depth ends. False ends the stream.
        virtual bool OnEnd(int depth) = 0;
    };

    // Streams the file at path (read in blocks: memory holds a block, not
    // the file). False when it cannot be read, is not well-formed or the
    // receiver ended the stream.
    static bool ParseFile(const wxString& path, IReceiver& receiver);
    // The same from bytes in memory.
    static bool ParseBytes(const char* data, size_t size, IReceiver& receiver);
};

} // namespace tarnfold
