#include "tarnfold/model/UntrustedXml.h"

#include <wx/file.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <expat.h>

#include <climits>
#include <memory>
#include <string>

namespace
{
struct ScanState
{
    XML_Parser parser;
    const CUntrustedXml::Limits* limits;
    int nDepth = 0;
    long nElements = 0;
    bool bRefused = false;
};

void Refuse(ScanState* state)
{
    state->bRefused = true;
    XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL OnStartElement(void* user, const XML_Char*, const XML_Char**)
{
    auto* state = static_cast<ScanState*>(user);
    if (++state->nDepth > state->limits->nMaxDepth ||
        ++state->nElements > state->limits->nMaxElements)
        Refuse(state);
}

void XMLCALL OnEndElement(void* user, const XML_Char*)
{
    --static_cast<ScanState*>(user)->nDepth;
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

struct ParserDeleter
{
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
} // namespace

bool CUntrustedXml::IsAcceptable(const char* data, size_t size, const Limits& limits)
{
    if (size > limits.nMaxBytes || size > static_cast<size_t>(INT_MAX))
        return false;
    // Same parser set-up as wxXmlDocument (encoding taken from the document).
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser)
        return false;
    ScanState state;
    state.parser = parser.get();
    state.limits = &limits;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), OnStartElement, OnEndElement);
    XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
    XML_SetEntityDeclHandler(parser.get(), OnEntity);
    const XML_Status status = XML_Parse(parser.get(), data, static_cast<int>(size), XML_TRUE);
    return status == XML_STATUS_OK && !state.bRefused;
}

bool CUntrustedXml::LoadBytes(wxXmlDocument& document, const char* data, size_t size,
                              const Limits& limits)
{
    if (!IsAcceptable(data, size, limits))
        return false;
    wxLogNull noLog;
    wxMemoryInputStream stream(data, size);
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
    if (length < 0 || static_cast<unsigned long long>(length) > limits.nMaxBytes)
        return false;
    std::string bytes(static_cast<size_t>(length), '\0');
    if (length > 0 && file.Read(&bytes[0], bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return false;
    return LoadBytes(document, bytes.data(), bytes.size(), limits);
}
