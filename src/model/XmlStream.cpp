/*
 * Parses XML with expat event by event and gives each element to an IReceiver in one of three
 * forms: streamed as OnStart/OnEnd calls, built as a wxXmlNode subtree handed over by OnChild when
 * it ends, or built as a compact CXmlElement handed over by OnElement. CStream owns the parser and
 * one CStreamState, and the free handler functions route every expat callback through State, which
 * counts it for CExpatFeed. A stack of frames mirrors the open elements, and every event that is
 * not text first closes any open text run. A receiver callback that returns false stops the
 * parser, and the parse then returns false.
 */
#include "tarnfold/model/XmlStream.h"

#include "ExpatFeed.h"

#include <expat.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace tarnfold
{

namespace
{
// A length of wxString::npos means the text runs to its terminating NUL, as for element names.
wxString FromExpat(const XML_Char* text, size_t length = wxString::npos)
{
    // expat hands over valid UTF-8 only.
    return wxString::FromUTF8Unchecked(text, length);
}

// wxXmlDocument drops a text piece made of these characters only, when it
// does not continue a text node.
bool IsWhiteOnly(const XML_Char* text, int length)
{
    // An empty piece (length 0) counts as white only.
    for (int i = 0; i < length; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
            return false;
    return true;
}

// Lets a unique_ptr free the expat parser with XML_ParserFree.
struct ParserDeleter
{
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// One open element: built (node set), built compactly (element set) or
// streamed (neither; compact when its children are built compactly).
struct Frame
{
    // The built element that children are appended to; null for streamed and compact frames.
    wxXmlNode* m_pNode = nullptr;
    // The insertion point for the next child; null puts it first, and each Append advances it, so
    // no child list is walked.
    wxXmlNode* m_pLastChild = nullptr;
    bool m_bStreamed = false;
    CXmlElement* m_pElement = nullptr;
    // Set only on streamed frames, from IsCompact, and makes each child a separate compact piece.
    bool m_bCompact = false;
};
} // namespace

// Builds CXmlElement pieces (its friend).
class CXmlElementBuilder
{
public:
    // expat passes attributes as a null-terminated array of name, value pairs, hence the step of
    // two.
    static void Set(CXmlElement& element, const XML_Char* name, const XML_Char** attributes)
    {
        element.m_strName = name;
        for (const XML_Char** at = attributes; *at; at += 2)
            element.m_attributes.emplace_back(at[0], at[1]);
    }
    // The pointer lives only in the child's frame, which is popped at its End before the parent
    // can gain another child.
    static CXmlElement* AddChild(CXmlElement& parent)
    {
        parent.m_children.emplace_back();
        return &parent.m_children.back();
    }
    // A text or CDATA node starts in element: true when it is the first
    // (its text is the element's content).
    static bool StartText(CXmlElement& element)
    {
        const bool first = !element.m_bContent;
        element.m_bContent = true;
        return first;
    }
    static void AddContent(CXmlElement& element, const XML_Char* text, int length)
    {
        element.m_strContent.append(text, static_cast<size_t>(length));
    }
};

namespace
{

// Holds the parse between expat callbacks: the frame stack, the piece being built and the text
// being gathered.
class CStreamState
{
public:
    CStreamState(XML_Parser parser, CXmlStream::IReceiver& receiver)
        : m_parser(parser), m_receiver(receiver)
    {
    }
    // A stream that ended early leaves its piece behind.
    ~CStreamState() { delete m_pPiece; }
    // Not copyable because it owns m_pPiece and deletes it in its destructor.
    CStreamState(const CStreamState&) = delete;
    CStreamState& operator=(const CStreamState&) = delete;

    // True once any receiver callback has returned false.
    bool IsStopped() const { return m_bStopped; }
    // Counts every handler call (see CExpatFeed).
    const unsigned long& GetProgress() const { return m_nProgress; }
    void Progress() { ++m_nProgress; }

    void Start(const XML_Char* name, const XML_Char** attributes)
    {
        CloseText();
        const int depth = static_cast<int>(m_frames.size());
        Frame* parent = m_frames.empty() ? nullptr : &m_frames.back();
        // Inside a compact piece, or directly below a streamed frame marked compact, elements are
        // always built as CXmlElement with no receiver call.
        if (parent && (parent->m_bCompact || parent->m_pElement))
        {
            // A nested element goes into its parent's element; a direct child of a compact
            // streamed frame starts a new piece owned by m_pCompact.
            CXmlElement* element = parent->m_pElement
                                       ? CXmlElementBuilder::AddChild(*parent->m_pElement)
                                       : (m_pCompact = std::make_unique<CXmlElement>()).get();
            CXmlElementBuilder::Set(*element, name, attributes);
            Frame frame;
            frame.m_pElement = element;
            m_frames.push_back(frame);
            return;
        }
        // For example, if the receiver streams root <a> and declines <b> at depth 1, the whole <b>
        // subtree is built and handed over by OnChild(b, 1) at </b>.
        if (!parent || parent->m_bStreamed)
        {
            const wxString element = FromExpat(name);
            if (m_receiver.OnStart(element, depth))
            {
                Frame frame;
                frame.m_bStreamed = true;
                frame.m_bCompact = m_receiver.IsCompact(depth);
                m_frames.push_back(frame);
                return;
            }
            // A declined element becomes the root of a wxXmlNode piece held in m_pPiece until it
            // ends.
            m_pPiece = MakeElement(element, attributes);
            m_frames.push_back({m_pPiece, nullptr, false});
            return;
        }
        wxXmlNode* node = MakeElement(FromExpat(name), attributes);
        Append(*parent, node);
        m_frames.push_back({node, nullptr, false});
    }

    void End()
    {
        CloseText();
        // Copied, because pop_back destroys the frame.
        const Frame frame = m_frames.back();
        m_frames.pop_back();
        // After the pop, the frame count equals the depth the element had at Start.
        const int depth = static_cast<int>(m_frames.size());
        if (frame.m_bStreamed)
        {
            if (!m_receiver.OnEnd(depth))
                Stop();
            return;
        }
        if (frame.m_pElement)
        {
            // Nested compact elements are complete inside their piece; only the piece's top
            // element is handed over.
            if (frame.m_pElement != m_pCompact.get())
                return;
            // Moving out leaves m_pCompact empty for the next sibling; the piece is freed when
            // OnElement returns, so the receiver must not keep a reference to it.
            const std::unique_ptr<CXmlElement> piece = std::move(m_pCompact);
            if (!m_receiver.OnElement(*piece, depth))
                Stop();
            return;
        }
        if (frame.m_pNode == m_pPiece)
        {
            // The piece is likewise deleted once OnChild returns.
            std::unique_ptr<wxXmlNode> piece(m_pPiece);
            m_pPiece = nullptr;
            if (!m_receiver.OnChild(*piece, depth))
                Stop();
            return;
        }
        // wxXmlDocument carries on after the element that ended.
        m_frames.back().m_pLastChild = frame.m_pNode;
    }

    void Text(const XML_Char* text, int length)
    {
        // Text inside streamed elements or outside the root is dropped.
        if (!IsBuilding())
            return;
        if (CXmlElement* element = m_frames.back().m_pElement)
        {
            // White space that starts a run is skipped; once a run has started, expat's further
            // pieces of it are kept, white or not.
            if (!m_bCompactText && IsWhiteOnly(text, length))
                return;
            if (!m_bCompactText)
                StartCompactText(*element);
            // Only the first text or CDATA run counts as content: in <e>hi<c/>there</e> the
            // content is "hi", because End of c closed the run and StartText then returns false.
            if (m_bCompactFirst)
                CXmlElementBuilder::AddContent(*element, text, length);
            return;
        }
        // expat can split one text run into several calls; they gather in m_text.
        if (m_pText)
        {
            m_text.append(text, static_cast<size_t>(length));
            return;
        }
        if (IsWhiteOnly(text, length))
            return;
        // The node is appended now to keep its place among siblings; its content is set when the
        // run closes.
        OpenText(new wxXmlNode(wxXML_TEXT_NODE, L"text"));
        m_text.assign(text, static_cast<size_t>(length));
    }

    // Unlike plain text, a CDATA section opens a node even when it is empty or white only.
    void StartCdata()
    {
        if (!IsBuilding())
            return;
        CloseText();
        if (CXmlElement* element = m_frames.back().m_pElement)
            StartCompactText(*element);
        else
            OpenText(new wxXmlNode(wxXML_CDATA_SECTION_NODE, L"cdata"));
    }

    // Text after a CDATA section starts a node of its own.
    void EndCdata() { CloseText(); }

    void Comment(const XML_Char* text)
    {
        if (!IsBuilding())
            return;
        // In a compact element, comments and instructions are dropped, but they still end the text
        // run, so in <e>a<!--x-->b</e> the content is "a".
        CloseText();
        if (!m_frames.back().m_pElement)
            Append(m_frames.back(), new wxXmlNode(wxXML_COMMENT_NODE, L"comment", FromExpat(text)));
    }

    void Instruction(const XML_Char* target, const XML_Char* data)
    {
        if (!IsBuilding())
            return;
        CloseText();
        if (!m_frames.back().m_pElement)
            Append(m_frames.back(),
                   new wxXmlNode(wxXML_PI_NODE, FromExpat(target), FromExpat(data)));
    }

private:
    // Compact frames count as building: their m_bStreamed is false.
    bool IsBuilding() const { return !m_frames.empty() && !m_frames.back().m_bStreamed; }

    static wxXmlNode* MakeElement(const wxString& name, const XML_Char** attributes)
    {
        auto* node = new wxXmlNode(wxXML_ELEMENT_NODE, name);
        // Built back to front: appending one by one walks the list each time.
        size_t count = 0;
        // count stops at the terminating null, twice the number of pairs.
        while (attributes[count])
            count += 2;
        wxXmlAttribute* list = nullptr;
        // With count 4, the pair at 2 and 3 is made first and the pair at 0 and 1 is put in front
        // of it, so the list keeps document order.
        for (size_t i = count; i > 0; i -= 2)
            list = new wxXmlAttribute(FromExpat(attributes[i - 2]), FromExpat(attributes[i - 1]),
                                      list);
        node->SetAttributes(list);
        return node;
    }

    // Only called on frames with m_pNode set, that is, nodes built as wxXmlNode.
    static void Append(Frame& frame, wxXmlNode* node)
    {
        frame.m_pNode->InsertChildAfter(node, frame.m_pLastChild);
        frame.m_pLastChild = node;
    }

    void OpenText(wxXmlNode* node)
    {
        Append(m_frames.back(), node);
        m_pText = node;
        m_text.clear();
    }

    // The text gathers in one buffer and goes into its node once: adding
    // piece by piece to the node would copy the whole text each time.
    void StartCompactText(CXmlElement& element)
    {
        m_bCompactText = true;
        m_bCompactFirst = CXmlElementBuilder::StartText(element);
    }

    // Every non-text event calls this first, so a text node gets its content before any sibling
    // follows it, and the compact flags are reset so the next text starts a new run.
    void CloseText()
    {
        m_bCompactText = false;
        m_bCompactFirst = false;
        if (!m_pText)
            return;
        m_pText->SetContent(FromExpat(m_text.data(), m_text.size()));
        m_pText = nullptr;
        m_text.clear();
    }

    void Stop()
    {
        m_bStopped = true;
        // XML_FALSE makes the stop final, so no further handler is called for this parse.
        XML_StopParser(m_parser, XML_FALSE);
    }

    XML_Parser m_parser;
    CXmlStream::IReceiver& m_receiver;
    std::vector<Frame> m_frames;
    // Owned here until its End hands it over; null when no wxXmlNode piece is open.
    wxXmlNode* m_pPiece = nullptr;
    // Not owned: the node already belongs to its parent.
    wxXmlNode* m_pText = nullptr;
    std::unique_ptr<CXmlElement> m_pCompact;
    // A text or CDATA node is open in a compactly built element; it is
    // that element's first one.
    bool m_bCompactText = false;
    bool m_bCompactFirst = false;
    std::string m_text;
    bool m_bStopped = false;
    unsigned long m_nProgress = 0;
};

// Every handler goes through here, so the progress count includes each callback.
CStreamState& State(void* user)
{
    auto& state = *static_cast<CStreamState*>(user);
    state.Progress();
    return state;
}

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** attributes)
{
    State(user).Start(name, attributes);
}
// The end tag's name is ignored because expat itself checks that it matches the start tag.
void XMLCALL OnEnd(void* user, const XML_Char*)
{
    State(user).End();
}
void XMLCALL OnText(void* user, const XML_Char* text, int length)
{
    State(user).Text(text, length);
}
void XMLCALL OnStartCdata(void* user)
{
    State(user).StartCdata();
}
void XMLCALL OnEndCdata(void* user)
{
    State(user).EndCdata();
}
void XMLCALL OnComment(void* user, const XML_Char* text)
{
    State(user).Comment(text);
}
void XMLCALL OnInstruction(void* user, const XML_Char* target, const XML_Char* data)
{
    State(user).Instruction(target, data);
}
// Tokens no other handler takes (declarations, white space outside the
// root): counted only.
void XMLCALL OnOther(void* user, const XML_Char*, int)
{
    State(user);
}

class CStream
{
public:
    // m_parser is declared before m_state, so it is created before m_state receives its pointer.
    explicit CStream(CXmlStream::IReceiver& receiver)
        : m_parser(XML_ParserCreate(nullptr)), m_state(m_parser.get(), receiver)
    {
        if (!m_parser)
            return;
        XML_SetUserData(m_parser.get(), &m_state);
        XML_SetElementHandler(m_parser.get(), OnStart, OnEnd);
        XML_SetCharacterDataHandler(m_parser.get(), OnText);
        XML_SetCdataSectionHandler(m_parser.get(), OnStartCdata, OnEndCdata);
        XML_SetCommentHandler(m_parser.get(), OnComment);
        XML_SetProcessingInstructionHandler(m_parser.get(), OnInstruction);
        // The default handler here leaves expansion of internal entities on, so their text still
        // reaches OnText.
        XML_SetDefaultHandlerExpand(m_parser.get(), OnOther);
    }

    // Each call binds a new feed to the same parser and to the live progress count; a stop by the
    // receiver makes the result false even when the feed succeeds.
    bool ParseBytes(const char* data, size_t size)
    {
        CExpatFeed feed(m_parser.get(), m_state.GetProgress());
        return feed.FeedBytes(data, size) && !m_state.IsStopped();
    }
    bool ParseFile(const wxString& path)
    {
        CExpatFeed feed(m_parser.get(), m_state.GetProgress());
        return feed.FeedFile(path, static_cast<size_t>(-1)) && !m_state.IsStopped();
    }

private:
    std::unique_ptr<XML_ParserStruct, ParserDeleter> m_parser;
    CStreamState m_state;
};
} // namespace

// Each call creates a new parser and state, so nothing carries over between parses, and the
// receiver is called only during this call.
bool CXmlStream::ParseBytes(const char* data, size_t size, IReceiver& receiver)
{
    CStream stream(receiver);
    return stream.ParseBytes(data, size);
}

bool CXmlStream::ParseFile(const wxString& path, IReceiver& receiver)
{
    CStream stream(receiver);
    return stream.ParseFile(path);
}

} // namespace tarnfold
