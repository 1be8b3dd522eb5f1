#include "tarnfold/model/Settings.h"

#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/Version.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/ReleaseSelection.h"
#include "tarnfold/model/UntrustedXml.h"
#include "tarnfold/model/XmlFile.h"

#include <wx/filefn.h>

#include <sodium/randombytes.h>
#include <sys/stat.h>

#include <algorithm>

#include <vector>

namespace tarnfold
{

namespace
{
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
} // namespace

CSettings::CSettings(const CUpdateDirectory& directory)
    : m_directory(directory), m_strRunMode(RUN_MODE_FULL)
{
}

wxString CSettings::ReplaceConstants(wxString text) const
{
    return m_directory.ReplaceDirectoryConstants(text);
}

wxString CSettings::GetWorkingCopyPath() const
{
    return m_directory.GetUpdateDirectory() + FILENAME_SETTINGS;
}

bool CSettings::IsWorkingCopy(const wxString& path) const
{
    // The same file, however the path is spelt.
    struct stat file, working;
    return ::stat(path.fn_str(), &file) == 0 &&
           ::stat(GetWorkingCopyPath().fn_str(), &working) == 0 && file.st_dev == working.st_dev &&
           file.st_ino == working.st_ino;
}

bool CSettings::ReadFile(wxString path)
{
    return Load(path, true);
}

bool CSettings::Load(const wxString& path, bool writeBack)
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
        if (IsXmlElement(child, "updater"))
        {
            changed = ParseUpdater(child) || changed;
            seenUpdater = true;
        }
        else if (IsXmlElement(child, "updateinfo"))
            seenUpdateInfo = true;
        else if (IsXmlElement(child, "application"))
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

    // A file that already holds every element is never written by reading
    // it. A completed document goes back only to the file it came from, and
    // only to the working copy: written elsewhere (the old way), the copy
    // shipped in the bundle replaced the working copy and with it the
    // recorded version, so the same update came back on every start.
    if (changed && writeBack && IsWorkingCopy(path))
        CXmlFile::Save(m_document, path, 1);
    return true;
}

template <size_t N> bool CSettings::ParseChildren(wxXmlNode* parent, const ChildValue (&values)[N])
{
    bool found[N] = {};
    for (wxXmlNode* child = parent->GetChildren(); child; child = child->GetNext())
        for (size_t n = 0; n < N; ++n)
            if (IsXmlElement(child, values[n].name))
            {
                wxString text = child->GetNodeContent();
                if (text.empty() && values[n].emptyValue)
                    text = values[n].emptyValue;
                this->*values[n].member =
                    values[n].replaceConstants ? ReplaceConstants(text) : text;
                found[n] = true;
            }
    bool added = false;
    for (size_t n = 0; n < N; ++n)
        if (!found[n])
        {
            AppendElement(parent, values[n].name, values[n].defaultText);
            const wxString text = values[n].defaultText;
            this->*values[n].member = values[n].replaceConstants ? ReplaceConstants(text) : text;
            added = true;
        }
    return added;
}

bool CSettings::ParseUpdater(wxXmlNode* updater)
{
    // An empty logo or header gives an empty path: no default is used.
    static const ChildValue values[] = {
        {"runmode", &CSettings::m_strRunMode, "full", "full", false},
        {"logo", &CSettings::m_strLogoPath, "%updaterres%logo.bmp", nullptr, true},
        {"header", &CSettings::m_strHeaderPath, "%updaterres%header.bmp", nullptr, true},
    };
    ParseReleaseChoices(updater);
    return ParseChildren(updater, values);
}

namespace
{
// "2.1.0.0, 2.2.0.0" -> its versions (blanks and empty pieces dropped).
std::vector<std::string> SplitVersionList(const std::string& text)
{
    std::vector<std::string> versions;
    std::string each;
    for (char c : text + ",")
        if (c == ',')
        {
            if (!each.empty())
                versions.push_back(each);
            each.clear();
        }
        else if (c != ' ')
            each += c;
    return versions;
}
} // namespace

void CSettings::ParseReleaseChoices(wxXmlNode* updater)
{
    // Optional: never added with a default, so a file without them stays
    // as it was until the user makes a choice.
    m_vChannels.clear();
    m_strInstallId.clear();
    m_vSkipped.clear();
    m_vFailed.clear();
    for (wxXmlNode* child = updater->GetChildren(); child; child = child->GetNext())
    {
        const std::string text(child->GetNodeContent().utf8_str());
        if (IsXmlElement(child, "channels") && !ParseChannelList(text, m_vChannels))
            m_vChannels.clear(); // an unreadable choice follows the default channel only
        else if (IsXmlElement(child, "installid"))
            m_strInstallId = text;
        else if (IsXmlElement(child, "skipped"))
            m_vSkipped = SplitVersionList(text);
        else if (IsXmlElement(child, "failed"))
            m_vFailed = SplitVersionList(text);
    }
}

bool CSettings::RecordUpdaterChild(const char* name, const std::string& text)
{
    const wxString path = GetWorkingCopyPath();
    if (!Load(path, false))
        return false;
    wxXmlNode* root = m_document.GetRoot();
    wxXmlNode* updater = nullptr;
    for (wxXmlNode* child = root->GetChildren(); child && !updater; child = child->GetNext())
        if (IsXmlElement(child, "updater"))
            updater = child;
    wxXmlNode* element = nullptr;
    for (wxXmlNode* child = updater ? updater->GetChildren() : nullptr; child && !element;
         child = child->GetNext())
        if (IsXmlElement(child, name))
            element = child;
    if (!updater)
        return false;
    if (element)
        SetElementText(element, wxString::FromUTF8(text));
    else
        AppendElement(updater, name, wxString::FromUTF8(text));
    if (!CXmlFile::Save(m_document, path, 1))
        return false;
    ParseReleaseChoices(updater);
    return true;
}

bool CSettings::RecordChannels(const std::vector<std::string>& channels)
{
    return RecordUpdaterChild("channels", JoinChannelList(channels));
}

bool CSettings::RecordSkippedVersion(const std::string& version)
{
    return RecordVersionIn("skipped", m_vSkipped, version);
}

bool CSettings::RecordFailedVersion(const std::string& version)
{
    return RecordVersionIn("failed", m_vFailed, version);
}

bool CSettings::RecordVersionIn(const char* name, const std::vector<std::string>& list,
                                const std::string& version)
{
    std::vector<std::string> versions = list;
    if (std::find(versions.begin(), versions.end(), version) != versions.end())
        return true;
    // Only the latest few matter: an older one is never newer than what the
    // next update installs.
    versions.push_back(version);
    if (versions.size() > MAX_SKIPPED_VERSIONS)
        versions.erase(versions.begin());
    std::string text;
    for (const std::string& each : versions)
        text += (text.empty() ? "" : ",") + each;
    return RecordUpdaterChild(name, text);
}

bool CSettings::RecordInstallId(const std::string& id)
{
    return RecordUpdaterChild("installid", id);
}

std::string CSettings::EnsureInstallId()
{
    if (!m_strInstallId.empty())
        return m_strInstallId;
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    static const char HEX[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes)
    {
        id += HEX[b >> 4];
        id += HEX[b & 15];
    }
    return RecordUpdaterChild("installid", id) ? m_strInstallId : std::string();
}

bool CSettings::ParseApplication(wxXmlNode* application)
{
    static const ChildValue values[] = {
        {"name", &CSettings::m_strAppName, "tarnfold", "Unknown application", false},
        {"version", &CSettings::m_strAppVersion, "0.0.0.0", "0.0.0.0", false},
    };
    return ParseChildren(application, values);
}

bool CSettings::SaveFile()
{
    return SetVersionElements() && CXmlFile::Save(m_document, GetWorkingCopyPath(), 1);
}

bool CSettings::SetVersionElements()
{
    wxXmlNode* root = m_document.GetRoot();
    if (!root || root->GetName() != "update-settings")
        return false;
    for (wxXmlNode* application = root->GetChildren(); application;
         application = application->GetNext())
    {
        if (!IsXmlElement(application, "application"))
            continue;
        for (wxXmlNode* version = application->GetChildren(); version; version = version->GetNext())
            if (IsXmlElement(version, "version"))
                SetElementText(version, m_strAppVersion);
    }
    return true;
}

bool CSettings::RecordAppVersion(const wxString& version, CFileReplacement::ESync sync)
{
    // Read afresh without the read's own write-back: the one write below
    // saves the completed document with the version.
    const wxString path = GetWorkingCopyPath();
    if (!Load(path, false))
        return false;
    SetAppVersion(version);
    return SetVersionElements() && CXmlFile::Save(m_document, path, 1, sync);
}

int CSettings::Compare(wxString first, wxString second)
{
    if (!wxFileExists(first) || !wxFileExists(second))
        return -2;
    // The second file is not read when the first cannot be. Comparing
    // never writes, not even a completed working copy.
    CSettings firstSettings(m_directory);
    CSettings secondSettings(m_directory);
    if (!firstSettings.Load(first, false) || !secondSettings.Load(second, false))
        return -1;
    return CompareVersions(firstSettings.GetAppVersion(), secondSettings.GetAppVersion()) == 1 ? 1
                                                                                               : 0;
}

} // namespace tarnfold
