#include "model/Settings.h"

#include "core/UpdateDirectory.h"
#include "core/UpdaterType.h"
#include "install/Utility.h"
#include "model/UntrustedXml.h"

#include <wx/filefn.h>

#include <vector>

namespace
{
bool IsElement(const wxXmlNode* node, const char* name)
{
    return node->GetType() == wxXML_ELEMENT_NODE && node->GetName() == name;
}

// Appends <name>text</name> to parent (an empty text gives an empty element).
wxXmlNode* AppendElement(wxXmlNode* parent, const char* name, const wxString& text)
{
    auto* element = new wxXmlNode(wxXML_ELEMENT_NODE, name);
    if (!text.empty())
        element->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), text));
    parent->AddChild(element);
    return element;
}

// Replaces the text of element by one text node holding text. An element
// that held no text at all gains one, so the value is always recorded.
void SetElementText(wxXmlNode* element, const wxString& text)
{
    std::vector<wxXmlNode*> texts;
    for (wxXmlNode* child = element->GetChildren(); child; child = child->GetNext())
        if (child->GetType() == wxXML_TEXT_NODE || child->GetType() == wxXML_CDATA_SECTION_NODE)
            texts.push_back(child);
    for (wxXmlNode* child : texts)
    {
        element->RemoveChild(child);
        delete child;
    }
    element->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), text));
}

const char DEFAULT_LOGO[] = "%updaterres%logo.bmp";
const char DEFAULT_HEADER[] = "%updaterres%header.bmp";
const char DEFAULT_APP_NAME[] = "tarnfold";
const char DEFAULT_APP_VERSION[] = "0.0.0.0";
} // namespace

CSettings* CSettings::Get()
{
    static CSettings instance;
    return &instance;
}

CSettings::CSettings() : m_strRunMode(RUN_MODE_FULL) {}

wxString CSettings::ReplaceConstants(wxString text) const
{
    return CUpdateDirectory::Get()->ReplaceDirectoryConstants(text);
}

void CSettings::SaveToUpdateDirectory()
{
    // Whichever file was read, the completed document goes to the working copy.
    m_document.Save(CUpdateDirectory::Get()->GetUpdateDirectory() + FILENAME_SETTINGS, 1);
}

bool CSettings::ReadFile(wxString path)
{
    if (!wxFileExists(path))
        return false;
    if (!CUntrustedXml::LoadFile(m_document, path, CUntrustedXml::SETTINGS_LIMITS))
        return false;
    wxXmlNode* root = m_document.GetRoot();
    if (!root || root->GetName() != "update-settings")
        return false;

    bool seenUpdater = false, seenUpdateInfo = false, seenApplication = false;
    bool changed = false;
    for (wxXmlNode* child = root->GetChildren(); child; child = child->GetNext())
    {
        if (IsElement(child, "updater"))
        {
            changed = ParseUpdater(child) || changed;
            seenUpdater = true;
        }
        else if (IsElement(child, "updateinfo"))
            seenUpdateInfo = true;
        else if (IsElement(child, "application"))
        {
            changed = ParseApplication(child) || changed;
            seenApplication = true;
        }
    }
    // Missing top-level elements are added whole, in this order.
    if (!seenUpdater)
    {
        ParseUpdater(AppendElement(root, "updater", wxString()));
        changed = true;
    }
    if (!seenUpdateInfo)
    {
        AppendElement(AppendElement(root, "updateinfo", wxString()), "servertimeout", "5000");
        changed = true;
    }
    if (!seenApplication)
    {
        ParseApplication(AppendElement(root, "application", wxString()));
        changed = true;
    }

    // A file that already holds every element is never written by reading it.
    if (changed)
        SaveToUpdateDirectory();
    return true;
}

bool CSettings::ParseUpdater(wxXmlNode* updater)
{
    bool runMode = false, logo = false, header = false;
    for (wxXmlNode* child = updater->GetChildren(); child; child = child->GetNext())
    {
        if (IsElement(child, "runmode"))
        {
            const wxString text = child->GetNodeContent();
            m_strRunMode = text.empty() ? wxString(RUN_MODE_FULL) : text;
            runMode = true;
        }
        else if (IsElement(child, "logo"))
        {
            m_strLogoPath = ReplaceConstants(child->GetNodeContent());
            logo = true;
        }
        else if (IsElement(child, "header"))
        {
            m_strHeaderPath = ReplaceConstants(child->GetNodeContent());
            header = true;
        }
    }
    if (!runMode)
    {
        AppendElement(updater, "runmode", RUN_MODE_FULL);
        m_strRunMode = RUN_MODE_FULL;
    }
    if (!logo)
    {
        AppendElement(updater, "logo", DEFAULT_LOGO);
        m_strLogoPath = ReplaceConstants(DEFAULT_LOGO);
    }
    if (!header)
    {
        AppendElement(updater, "header", DEFAULT_HEADER);
        m_strHeaderPath = ReplaceConstants(DEFAULT_HEADER);
    }
    return !runMode || !logo || !header;
}

bool CSettings::ParseApplication(wxXmlNode* application)
{
    bool name = false, version = false;
    for (wxXmlNode* child = application->GetChildren(); child; child = child->GetNext())
    {
        if (IsElement(child, "name"))
        {
            const wxString text = child->GetNodeContent();
            m_strAppName = text.empty() ? wxString("Unknown application") : text;
            name = true;
        }
        else if (IsElement(child, "version"))
        {
            const wxString text = child->GetNodeContent();
            m_strAppVersion = text.empty() ? wxString(DEFAULT_APP_VERSION) : text;
            version = true;
        }
    }
    if (!name)
    {
        AppendElement(application, "name", DEFAULT_APP_NAME);
        m_strAppName = DEFAULT_APP_NAME;
    }
    if (!version)
    {
        AppendElement(application, "version", DEFAULT_APP_VERSION);
        m_strAppVersion = DEFAULT_APP_VERSION;
    }
    return !name || !version;
}

bool CSettings::SaveFile()
{
    wxXmlNode* root = m_document.GetRoot();
    if (!root || root->GetName() != "update-settings")
        return false;
    for (wxXmlNode* application = root->GetChildren(); application;
         application = application->GetNext())
    {
        if (!IsElement(application, "application"))
            continue;
        for (wxXmlNode* version = application->GetChildren(); version; version = version->GetNext())
            if (IsElement(version, "version"))
                SetElementText(version, m_strAppVersion);
    }
    SaveToUpdateDirectory();
    return true;
}

int CSettings::Compare(wxString first, wxString second)
{
    if (!wxFileExists(first) || !wxFileExists(second))
        return -2;
    // The second file is not read when the first cannot be.
    CSettings firstSettings;
    CSettings secondSettings;
    if (!firstSettings.ReadFile(first) || !secondSettings.ReadFile(second))
        return -1;
    return CUtility::CompareVersions(firstSettings.GetAppVersion(),
                                     secondSettings.GetAppVersion()) == 1
               ? 1
               : 0;
}
