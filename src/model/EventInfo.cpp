#include "tarnfold/model/EventInfo.h"

#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/UntrustedXml.h"

namespace tarnfold
{

bool CEventData::AddEventAction(CEventAction* action)
{
    std::unique_ptr<CEventAction> owned(action);
    if (GetEventActionCount() >= MAX_ACTIONS)
        return false;
    m_actions.push_back(std::move(owned));
    return true;
}

bool CEventInfo::ParseEvents(wxXmlNode* node)
{
    // Several "onnewversion" elements all add to event 0, in document order.
    for (; node; node = node->GetNext())
        if (IsXmlElement(node, "onnewversion") && !ParseEvent(node->GetChildren(), &m_event))
            return false;
    return true;
}

bool CEventInfo::ParseEvent(wxXmlNode* node, CEventData* data)
{
    // The type of an action without one carries over from the previous
    // action of this "onnewversion".
    wxString type;
    for (node = NextXmlElement(node); node && IsXmlElement(node, "action");
         node = NextXmlElement(node->GetNext()))
    {
        node->GetAttribute("type", &type);
        if (type == EVENTACTION_SETMODE &&
            !data->AddEventAction(ParseActionSetMode(node->GetChildren())))
            return false;
    }
    return true;
}

CEventActionSetMode* CEventInfo::ParseActionSetMode(wxXmlNode* node)
{
    // Only the very first child node counts.
    const bool hasMode = node && IsXmlElement(node, "mode");
    return new CEventActionSetMode(hasMode ? node->GetNodeContent() : wxString());
}

} // namespace tarnfold
