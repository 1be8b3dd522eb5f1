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
// The input must have passed CUntrustedXml (no DTD, bounded depth): the
// stream adds no checks of its own and builds subtrees recursively.
// Stateless; any thread (one receiver per call).
#pragma once

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <cstddef>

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
        // A complete child element of a streamed element at depth - 1; it
        // is deleted after the call. False ends the stream.
        virtual bool OnChild(wxXmlNode& element, int depth) = 0;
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
