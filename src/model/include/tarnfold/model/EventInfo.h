// Manifest events: actions attached to "a new version has been found"
// (event 0), read from the manifest's "events" element. Stored only; no
// task acts on them.
//
// The run's CEventInfo belongs to the run context: created on the main
// thread at start-up and filled once by the run's manifest reader on the
// version-check worker; tools build their own. CEventData owns its actions.
#pragma once

#include "tarnfold/model/DescriptionWords.h"

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <memory>
#include <vector>

namespace tarnfold
{

class CEventAction
{
public:
    explicit CEventAction(wxString type) : m_strType(type) {}
    virtual ~CEventAction() = default;
    wxString GetType() const { return m_strType; }

private:
    wxString m_strType;
};

class CEventActionSetMode : public CEventAction
{
public:
    explicit CEventActionSetMode(wxString mode) : CEventAction(EVENTACTION_SETMODE), m_strMode(mode)
    {
    }
    wxString GetMode() const { return m_strMode; }

private:
    wxString m_strMode;
};

class CEventData
{
public:
    static constexpr int MAX_ACTIONS = 1024;

    int GetEventActionCount() const { return static_cast<int>(m_actions.size()); }
    CEventAction* GetEventAction(int index) const { return m_actions[index].get(); }
    // Takes ownership; false (and the action is deleted) once MAX_ACTIONS are held.
    bool AddEventAction(CEventAction* action);
    void Clear() { m_actions.clear(); }

private:
    std::vector<std::unique_ptr<CEventAction>> m_actions;
};

class CEventInfo
{
public:
    CEventInfo() = default;
    CEventInfo(const CEventInfo&) = delete;
    CEventInfo& operator=(const CEventInfo&) = delete;

    // Reads the children of "events", given its first child (may be null).
    // Returns false only when event 0 would exceed its bound.
    bool ParseEvents(wxXmlNode* node);
    bool ParseEvent(wxXmlNode* node, CEventData* data);
    // A new set-mode action from the children of one "action" element;
    // the caller owns it.
    CEventActionSetMode* ParseActionSetMode(wxXmlNode* node);

    CEventData* GetEventData(int index) { return index == 0 ? &m_event : nullptr; }

private:
    CEventData m_event;
};

} // namespace tarnfold
