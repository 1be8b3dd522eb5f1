// CExpatFeed: hands a document to an expat parser in blocks, through the
// parser's own buffer, so that memory holds one block (or the longest
// token) rather than the document: handing expat the whole document in one
// call makes it copy all of it into its buffer first (it keeps context
// bytes), and a mapped file then costs its size twice.
//
// expat 2.5 tokenises a token that spans two calls again from its start on
// every call; with blocks of a fixed size a long token (a comment, a start
// tag) would cost time quadratic in its length. A block after which the
// parser made no progress is therefore followed by one twice as large, so
// that a token of any length costs time linear in it.
//
// The parser's handlers report their calls in the progress counter (also
// for the tokens no handler of theirs takes: a default handler that only
// counts, set with XML_SetDefaultHandlerExpand so that entities still
// expand). Private to the model; one feed per parser, on one thread.
#pragma once

#include <wx/string.h>

#include <expat.h>

#include <cstddef>
#include <functional>

namespace tarnfold
{

class CExpatFeed
{
public:
    CExpatFeed(XML_Parser parser, const unsigned long& progress);

    // Parses size bytes at data as the whole document. False when expat
    // refused it or a handler stopped the parser.
    bool FeedBytes(const char* data, size_t size);
    // The same for the file at path, read block by block; false too when it
    // cannot be read, is no regular file or holds more than maxBytes (the
    // size is checked before anything is read).
    bool FeedFile(const wxString& path, size_t maxBytes);

private:
    // fill(buffer, room) puts up to room bytes into buffer and returns how
    // many (0 at the end, -1 on an error).
    bool Feed(const std::function<long(char*, size_t)>& fill);

    XML_Parser m_parser;
    const unsigned long& m_progress;
};

} // namespace tarnfold
