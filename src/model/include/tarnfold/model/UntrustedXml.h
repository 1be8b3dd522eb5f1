// CUntrustedXml: loads XML that comes from outside the program (the update
// manifest from the network, the settings files) into a wxXmlDocument
// without letting the input exhaust memory, time or stack.
//
// wxXmlDocument parses with expat and builds a node tree whose destruction
// and saving recurse once per nesting level, so an attacker-controlled
// document could overflow the stack with deep nesting or blow up memory
// with entity expansion. Before the document is built, the bytes are
// checked by a streaming expat pass that keeps no tree:
//   - the file must not be larger than Limits::nMaxBytes (checked from the
//     file size, before anything is read);
//   - it must be well-formed in an encoding expat knows by itself
//     (UTF-8 unless the document says otherwise);
//   - it must not contain a document type declaration: neither format uses
//     a DTD, and refusing it removes entity expansion ("billion laughs")
//     and external entities altogether;
//   - elements may nest at most nMaxDepth deep and there may be at most
//     nMaxElements of them;
//   - an attribute value, and the text between two tags (entities and
//     character references counted as what they stand for), may be at most
//     nMaxValueBytes long (UTF-8).
// Every rule is checked in one pass, in time linear in the input.
// Load failures are silent: wxWidgets' own log messages are suppressed
// (they would otherwise pop up as dialogs in the updater), and callers log
// what their format asks for.
//
// Stateless; may be called from any thread.
#pragma once

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <cstddef>

namespace tarnfold
{

class CUntrustedXml
{
public:
    struct Limits
    {
        size_t nMaxBytes;
        int nMaxDepth;
        long nMaxElements;
        size_t nMaxValueBytes;
    };

    // A manifest of 100,000 files as the publishing tool writes them takes
    // about 50 MB, a million elements, and nests 5 deep: both bounds leave
    // it more than twice the room (docs/manifest.md).
    // A value longer than a megabyte is no path, address or introduction.
    static constexpr Limits MANIFEST_LIMITS{128u * 1024 * 1024, 64, 4 * 1024 * 1024, 1024 * 1024};
    // A settings file is a dozen elements, 3 deep.
    static constexpr Limits SETTINGS_LIMITS{1024 * 1024, 64, 16 * 1024, 1024 * 1024};

    // Loads the file at path into document (whitespace-only text nodes
    // dropped). On failure returns false and leaves document unchanged.
    static bool LoadFile(wxXmlDocument& document, const wxString& path, const Limits& limits);
    // The same from bytes in memory.
    static bool LoadBytes(wxXmlDocument& document, const char* data, size_t size,
                          const Limits& limits);
    // The pre-check alone: true when the bytes pass every rule above.
    static bool IsAcceptable(const char* data, size_t size, const Limits& limits);
    // The same for the file at path, read in blocks (memory stays small
    // whatever the file's size).
    static bool IsAcceptableFile(const wxString& path, const Limits& limits);
};

// True when node is an element named name (names compare case-sensitively).
inline bool IsXmlElement(const wxXmlNode* node, const char* name)
{
    return node->GetType() == wxXML_ELEMENT_NODE && node->GetName() == name;
}
// The same for a wide name: no conversion through the C library's locale on
// each call (the manifest reader asks this for every element of every file).
inline bool IsXmlElement(const wxXmlNode* node, const wchar_t* name)
{
    return node->GetType() == wxXML_ELEMENT_NODE && node->GetName() == name;
}

// The first element among node and its following siblings, or null. The
// lists of both formats end at the first element with another name;
// comments and stray text between list items are skipped rather than ending
// the list, so a commented-out entry cannot silently cut an update short.
inline wxXmlNode* NextXmlElement(wxXmlNode* node)
{
    while (node && node->GetType() != wxXML_ELEMENT_NODE)
        node = node->GetNext();
    return node;
}

} // namespace tarnfold
