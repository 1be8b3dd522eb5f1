/*
 * Vets untrusted XML with a streaming expat pass before wxXmlDocument builds a tree from it. Expat
 * handlers share one ScanState per scan. They count depth, elements, attribute bytes and text-run
 * bytes against the caller's Limits, and stop the parser through Refuse on the first breach or on
 * a DOCTYPE or entity declaration. CScan owns the parser and wires up the handlers. The public
 * checks reject oversize input first, and the Load methods parse into a document only after the
 * scan passes.
 */
#include "tarnfold/model/UntrustedXml.h"

#include "ExpatFeed.h"

#include <wx/file.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace tarnfold
{

namespace
{
// Reached by every handler of one scan through the parser's user data; parser is kept so a handler
// can stop it.
struct ScanState
{
    XML_Parser parser;
    const CUntrustedXml::Limits* limits;
    int nDepth = 0;
    long nElements = 0;
    size_t nTextRun = 0; // bytes of text since the last tag
    bool bRefused = false;
    unsigned long nProgress = 0; // handler calls (see CExpatFeed)
};

// The flag is what the Feed methods test afterwards; XML_FALSE makes the stop final rather than
// resumable.
void Refuse(ScanState* state)
{
    state->bRefused = true;
    XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL OnStartElement(void* user, const XML_Char*, const XML_Char** attributes)
{
    auto* state = static_cast<ScanState*>(user);
    ++state->nProgress;
    state->nTextRun = 0;
    // The || short-circuits, so once depth is over, nElements is not counted; the parse stops
    // either way.
    if (++state->nDepth > state->limits->nMaxDepth ||
        ++state->nElements > state->limits->nMaxElements)
        Refuse(state);
    // attributes holds name/value pairs ending in a null, so value[1] is each value; a 5000-byte
    // value under a 4096-byte limit refuses.
    for (const XML_Char** value = attributes; *value; value += 2)
        if (std::strlen(value[1]) > state->limits->nMaxValueBytes)
            Refuse(state);
}

void XMLCALL OnEndElement(void* user, const XML_Char*)
{
    auto* state = static_cast<ScanState*>(user);
    ++state->nProgress;
    state->nTextRun = 0;
    --state->nDepth;
}

void XMLCALL OnText(void* user, const XML_Char*, int length)
{
    auto* state = static_cast<ScanState*>(user);
    ++state->nProgress;
    // Expat may split one text over several calls, so the run adds up until the next tag resets
    // it: 3000 then 2000 bytes under a 4096 limit refuse on the second call.
    state->nTextRun += static_cast<size_t>(length);
    if (state->nTextRun > state->limits->nMaxValueBytes)
        Refuse(state);
}

void XMLCALL OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    Refuse(static_cast<ScanState*>(user));
}

// Unreachable without a DOCTYPE; kept so that no entity is ever declared
// even if expat reported one some other way.
void XMLCALL OnEntity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*)
{
    Refuse(static_cast<ScanState*>(user));
}

// Tokens no other handler takes: counted only.
void XMLCALL OnOther(void* user, const XML_Char*, int)
{
    ++static_cast<ScanState*>(user)->nProgress;
}

struct ParserDeleter
{
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
} // namespace

namespace
{
// The streaming pass of the checks, fed block by block.
class CScan
{
public:
    explicit CScan(const CUntrustedXml::Limits& limits)
        // Same parser set-up as wxXmlDocument (encoding taken from the document).
        : m_parser(XML_ParserCreate(nullptr))
    {
        // Set before the null check, so the state names the parser even when creation failed.
        m_state.parser = m_parser.get();
        m_state.limits = &limits;
        if (!m_parser)
            return;
        XML_SetUserData(m_parser.get(), &m_state);
        XML_SetElementHandler(m_parser.get(), OnStartElement, OnEndElement);
        XML_SetCharacterDataHandler(m_parser.get(), OnText);
        XML_SetStartDoctypeDeclHandler(m_parser.get(), OnDoctype);
        XML_SetEntityDeclHandler(m_parser.get(), OnEntity);
        XML_SetDefaultHandlerExpand(m_parser.get(), OnOther);
    }
    bool FeedBytes(const char* data, size_t size)
    {
        CExpatFeed feed(m_parser.get(), m_state.nProgress);
        // Both must hold: the feed's own result and no refusal by a handler.
        return feed.FeedBytes(data, size) && !m_state.bRefused;
    }
    bool FeedFile(const wxString& path, size_t maxBytes)
    {
        CExpatFeed feed(m_parser.get(), m_state.nProgress);
        return feed.FeedFile(path, maxBytes) && !m_state.bRefused;
    }

private:
    std::unique_ptr<XML_ParserStruct, ParserDeleter> m_parser;
    ScanState m_state;
};
} // namespace

bool CUntrustedXml::IsAcceptable(const char* data, size_t size, const Limits& limits)
{
    // The size is bounded before any parsing work starts.
    if (size > limits.nMaxBytes)
        return false;
    CScan scan(limits);
    return scan.FeedBytes(data, size);
}

bool CUntrustedXml::IsAcceptableFile(const wxString& path, const Limits& limits)
{
    CScan scan(limits);
    // The file's byte bound is handed to the feed rather than checked here.
    return scan.FeedFile(path, limits.nMaxBytes);
}

bool CUntrustedXml::LoadBytes(wxXmlDocument& document, const char* data, size_t size,
                              const Limits& limits)
{
    if (!IsAcceptable(data, size, limits))
        return false;
    // Silences wx's logging of load errors for the rest of this call.
    wxLogNull noLog;
    wxMemoryInputStream stream(data, size);
    // Loading into a temporary leaves document as it was when Load fails.
    wxXmlDocument loaded;
    if (!loaded.Load(stream, "UTF-8"))
        return false;
    document = loaded;
    return true;
}

bool CUntrustedXml::LoadFile(wxXmlDocument& document, const wxString& path, const Limits& limits)
{
    wxLogNull noLog;
    wxFile file;
    if (!file.Open(path, wxFile::read))
        return false;
    // The size is checked before reading, so a huge file costs nothing.
    const wxFileOffset length = file.Length();
    // A negative length means the size could not be read.
    if (length < 0 || static_cast<unsigned long long>(length) > limits.nMaxBytes)
        return false;
    std::string bytes(static_cast<size_t>(length), '\0');
    // A short read refuses; an empty file skips the read and goes on to LoadBytes.
    if (length > 0 && file.Read(&bytes[0], bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return false;
    // LoadBytes scans the bytes again under the same limits before loading them.
    return LoadBytes(document, bytes.data(), bytes.size(), limits);
}

} // namespace tarnfold
