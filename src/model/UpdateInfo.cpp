#include "tarnfold/model/UpdateInfo.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/UntrustedXml.h"

namespace
{
// Updates value when the element carries the attribute; otherwise the value
// of the previous element of the same list lives on.
void CarryAttribute(const wxXmlNode* node, const char* name, wxString& value)
{
    node->GetAttribute(name, &value);
}

// A yes/no value of the manifest is true unless it is exactly "false".
bool IsYes(const wxString& text)
{
    return text != "false";
}

wxString ForwardSlashes(wxString path)
{
    path.Replace("\\", "/");
    return path;
}

// A size attribute: decimal digits only, at most MAX_SIZE_DIGITS of them
// (so that it always fits 64 bits). False for anything else.
bool ParseSize(const wxString& text, long long& size)
{
    long long value = 0;
    bool digits = !text.empty() && text.length() <= CUpdateInfo::MAX_SIZE_DIGITS;
    for (wxUniChar c : text)
    {
        digits = digits && c >= '0' && c <= '9';
        if (digits)
            value = value * 10 + (c.GetValue() - '0');
    }
    if (digits)
        size = value;
    return digits;
}
} // namespace

CUpdateInfo* CUpdateInfo::Get()
{
    static CUpdateInfo instance;
    return &instance;
}

CUpdateInfo::CUpdateInfo(CUpdateDirectory& directory, CLog& log, CEventInfo& events)
    : m_directory(directory), m_log(log), m_events(events)
{
}

CUpdateInfo::~CUpdateInfo() = default;

void CUpdateInfo::Clear()
{
    m_strNewVersion.clear();
    m_nAppCloseMode = CLOSE_MODE_KEEP;
    m_bCheckSeparately = false;
    m_bShowErrors = false;
    m_bSelfUpdate = true;
    m_bForceUpdate = false;
    m_bReinstall = false;
    m_sections.clear();
    m_files.clear();
    m_constants.clear();
    m_strIntroduction.clear();
    m_bTextTooLong = false;
    m_document = wxXmlDocument();
    m_strPath.clear();
    // The events of a manifest belong to it, although they live in the
    // process-wide events object.
    m_events.GetEventData(0)->Clear();
}

bool CUpdateInfo::ReadFile(wxString path, bool reinstall)
{
    m_bReinstall = reinstall;
    m_bTextTooLong = false;
    m_strPath = path;
    const wxString name = CUpdateDirectory::ExtractFileName(path);
    m_log.Log("Start parsing " + name);
    if (!CUntrustedXml::LoadFile(m_document, path, CUntrustedXml::MANIFEST_LIMITS))
        return false;
    if (!Parse())
    {
        m_log.Log(name + " NOT succesfully parsed");
        return false;
    }
    m_log.Log(name + " succesfully parsed");
    return true;
}

wxString CUpdateInfo::ReplaceConstants(wxString text) const
{
    text = ReplaceCustomConstants(text);
    if (m_bTextTooLong)
        return text;
    // Directory constants grow a text of bounded length by a bounded factor.
    text = m_directory.ReplaceDirectoryConstants(text);
    if (text.length() > MAX_TEXT_LENGTH)
        m_bTextTooLong = true;
    return text;
}

wxString CUpdateInfo::ReplaceCustomConstants(wxString text) const
{
    if (text.length() > MAX_TEXT_LENGTH)
    {
        m_bTextTooLong = true;
        return text;
    }
    for (const auto& constant : m_constants)
    {
        const wxString& name = constant.first;
        const wxString& value = constant.second;
        // The length after the replacement, worked out before it is made.
        size_t count = 0;
        for (size_t at = text.find(name); at != wxString::npos;
             at = text.find(name, at + name.length()))
            ++count;
        if (count == 0)
            continue;
        if (text.length() - count * name.length() + count * value.length() > MAX_TEXT_LENGTH)
        {
            m_bTextTooLong = true;
            return text;
        }
        text.Replace(name, value);
    }
    return text;
}

bool CUpdateInfo::RejectOverBound(const wxString& what)
{
    m_log.Log("UPDATEFILE PARSE ERROR: more than " + what);
    return false;
}

bool CUpdateInfo::Parse()
{
    // Parsing only reads the document: it is kept as loaded for reinstall.xml.
    const wxXmlNode* root = m_document.GetRoot();
    if (!root || root->GetName() != "update-info")
    {
        m_log.Log("UPDATEFILE PARSE ERROR: updateinfo node not found");
        return false;
    }
    for (wxXmlNode* node = root->GetChildren(); node; node = node->GetNext())
    {
        if (node->GetType() != wxXML_ELEMENT_NODE)
            continue;
        const wxString name = node->GetName();
        bool ok = true;
        if (name == "constant")
            ok = ReadConstants(node);
        else if (name == "general")
            ok = ReadGeneral(node);
        else if (name == "sections")
            ok = ReadSections(node);
        else if (name == "files")
            ok = ReadFiles(node);
        else if (name == "events" && !m_events.ParseEvents(node->GetChildren()))
            ok = RejectOverBound(wxString::Format("%d event actions", CEventData::MAX_ACTIONS));
        if (ok && m_bTextTooLong)
            ok = RejectOverBound(wxString::Format(
                "%zu characters in a value after constant replacement", MAX_TEXT_LENGTH));
        if (!ok)
            return false;
    }
    return true;
}

bool CUpdateInfo::ReadConstants(wxXmlNode* node)
{
    if (!node->GetChildren())
        return false;
    wxString name;
    wxString value;
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
    {
        // Unlike the other lists, foreign children are skipped here.
        if (!IsXmlElement(child, "constant"))
            continue;
        CarryAttribute(child, "name", name);
        CarryAttribute(child, "value", value);
        // Constants defined so far apply to the value, then the directories.
        const wxString replaced = ReplaceConstants(value);
        if (name.empty() || replaced.empty())
            continue;
        if (GetConstantCount() >= MAX_CONSTANTS)
            return RejectOverBound(wxString::Format("%d constants", MAX_CONSTANTS));
        m_constants.emplace_back(name, replaced);
    }
    return true;
}

bool CUpdateInfo::ReadGeneral(wxXmlNode* node)
{
    if (!node->GetChildren())
    {
        m_log.Log("UPDATEFILE PARSE ERROR: general information node not found");
        return false;
    }
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
    {
        if (child->GetType() != wxXML_ELEMENT_NODE)
            continue;
        const wxString name = child->GetName();
        const wxString text = child->GetNodeContent();
        if (name == "version")
            m_strNewVersion = ReplaceConstants(text);
        else if (name == "closeapplication")
        {
            // Any other text leaves the mode as it was.
            for (int mode = 0; mode < CLOSE_MODE_COUNT; ++mode)
                if (text == CLOSE_MODE_TEXTS[mode])
                    m_nAppCloseMode = mode;
        }
        else if (name == "checkseparately")
            m_bCheckSeparately = IsYes(text);
        else if (name == "showerrors")
            m_bShowErrors = IsYes(text);
        else if (name == "selfupdate")
            m_bSelfUpdate = IsYes(text);
        else if (name == "forceupdate")
            m_bForceUpdate = IsYes(text);
        else if (name == "introduction")
            m_strIntroduction = text;
    }
    return true;
}

bool CUpdateInfo::ReadSections(wxXmlNode* node)
{
    wxString name, title, version, description, check, enable;
    for (wxXmlNode* child = NextXmlElement(node->GetChildren());
         child && IsXmlElement(child, "section"); child = NextXmlElement(child->GetNext()))
    {
        CarryAttribute(child, "name", name);
        CarryAttribute(child, "title", title);
        CarryAttribute(child, "version", version);
        CarryAttribute(child, "discription", description);
        CarryAttribute(child, "check", check);
        CarryAttribute(child, "enable", enable);
        if (GetSectionCount() >= MAX_SECTIONS)
            return RejectOverBound(wxString::Format("%d sections", MAX_SECTIONS));
        m_sections.push_back(std::make_unique<CSection>(name, title, version, description,
                                                        IsYes(check), IsYes(enable)));
    }
    return true;
}

bool CUpdateInfo::ReadFiles(wxXmlNode* node)
{
    wxString name, location, version, hash, check, section;
    // The action type lives on across all files of this list.
    wxString type;
    for (wxXmlNode* child = NextXmlElement(node->GetChildren());
         child && IsXmlElement(child, "file"); child = NextXmlElement(child->GetNext()))
    {
        CarryAttribute(child, "name", name);
        CarryAttribute(child, "loaction", location);
        CarryAttribute(child, "version", version);
        CarryAttribute(child, "hash", hash);
        CarryAttribute(child, "check", check);
        CarryAttribute(child, "section", section);
        if (GetFileCount() >= MAX_FILES)
            return RejectOverBound(wxString::Format("%d files", MAX_FILES));
        wxString sha256;
        long long size = CFileData::NO_SIZE;
        if (!ReadContentChecks(child, name, sha256, size))
            return false;
        auto file = std::make_unique<CFileData>(name, ReplaceConstants(location), version, hash,
                                                check, section, sha256, size);
        for (wxXmlNode* action = NextXmlElement(child->GetChildren());
             action && IsXmlElement(action, "action"); action = NextXmlElement(action->GetNext()))
        {
            CarryAttribute(action, "type", type);
            bool ok = true;
            if (type == ACTION_DOWNLOAD)
                ok = m_bReinstall || ReadActionDownload(action, file.get());
            else if (type == ACTION_COPY)
                ok = ReadActionCopy(action, file.get());
            else if (type == ACTION_DELETE)
                ok = ReadActionDeleteOrChmod(action, file.get(), true);
            else if (type == ACTION_CHMOD)
                ok = ReadActionDeleteOrChmod(action, file.get(), false);
            if (!ok)
                return false;
        }
        m_files.push_back(std::move(file));
    }
    return true;
}

bool CUpdateInfo::ReadContentChecks(const wxXmlNode* node, const wxString& name, wxString& sha256,
                                    long long& size)
{
    // Unlike the other attributes of a file, these two describe its bytes
    // and nothing else, so they never carry over: the previous file's
    // digest would only fail this one, its size cut this one off. An empty
    // value is the same as none. A malformed one rejects the manifest,
    // since passing over it would drop the check its publisher asked for.
    sha256 = node->GetAttribute("sha256", wxString());
    if (!sha256.empty() && !CSha256::IsHexDigest(sha256))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: sha256 of file " + name + " is not 64 hex digits");
        return false;
    }
    sha256.MakeLower();
    size = CFileData::NO_SIZE;
    const wxString text = node->GetAttribute("size", wxString());
    if (!text.empty() && !ParseSize(text, size))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: size of file " + name + " is not a number of bytes");
        return false;
    }
    return true;
}

bool CUpdateInfo::HasSha256ForEveryDownload(wxString* firstWithout) const
{
    for (const auto& file : m_files)
        if (file->HasDownloadAction() && file->GetSha256().empty())
        {
            if (firstWithout)
                *firstWithout = file->GetName();
            return false;
        }
    return true;
}

bool CUpdateInfo::AddAction(CFileData* file, CAction* action)
{
    if (file->AddAction(action))
        return true;
    return RejectOverBound(wxString::Format("%d actions in file ", CFileData::MAX_ACTIONS) +
                           file->GetName());
}

wxString CUpdateInfo::MakeDownloadDestination(const wxString& destination,
                                              const wxString& firstLocation) const
{
    const wxString fallBack =
        m_directory.GetUpdaterTempDirectory() + CUpdateDirectory::ExtractFileName(firstLocation);
    // A bare file name would land in whatever the current folder is; it is
    // treated like a folder that cannot be created.
    const size_t slash = destination.rfind('/');
    if (destination.empty() || slash == wxString::npos)
        return fallBack;
    // Past the length bound the manifest is refused for that, by Parse.
    if (m_bTextTooLong)
        return destination;
    wxString confined;
    if (!CPathConfinement::ForDownloads(m_directory).Confine(destination, confined))
    {
        m_log.Log("download destination outside the update folder, the temp folder is used "
                  "instead: " +
                  destination);
        return fallBack;
    }
    // Nothing is created while reading: the download creates the folder
    // when it fetches the file, after the user agreed to the update.
    if (!CPathRules::CanMakeFolders(confined.Left(confined.rfind('/') + 1)))
        return fallBack;
    return confined;
}

bool CUpdateInfo::ReadActionDownload(wxXmlNode* node, CFileData* file)
{
    std::vector<wxString> locations;
    wxString destination;
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
    {
        if (IsXmlElement(child, "location"))
        {
            if (static_cast<int>(locations.size()) >= CActionDownload::MAX_LOCATIONS)
                return RejectOverBound(
                    wxString::Format("%d locations in a download action of file ",
                                     CActionDownload::MAX_LOCATIONS) +
                    file->GetName());
            locations.push_back(ReplaceConstants(child->GetNodeContent()));
        }
        else if (IsXmlElement(child, "destination"))
        {
            destination =
                MakeDownloadDestination(ForwardSlashes(ReplaceConstants(child->GetNodeContent())),
                                        locations.empty() ? wxString() : locations.front());
        }
    }
    auto action = std::make_unique<CActionDownload>(destination, true);
    for (const wxString& location : locations)
        action->AddDownloadLocation(location);
    if (!ReadDownloadAlternatives(node, file->GetName(), *action))
        return false;
    return AddAction(file, action.release());
}

bool CUpdateInfo::ReadAlternativeChecks(const wxXmlNode* node, const wxString& what, wxString& url,
                                        wxString& sha256, long long& size)
{
    // Each alternative is fetched and checked on its own, so its digest,
    // size and address are required; a malformed one rejects the manifest
    // as a malformed file digest does.
    sha256 = node->GetAttribute("sha256", wxString());
    if (!CSha256::IsHexDigest(sha256))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: sha256 of " + what + " is not 64 hex digits");
        return false;
    }
    sha256.MakeLower();
    if (!ParseSize(node->GetAttribute("size", wxString()), size))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: size of " + what + " is not a number of bytes");
        return false;
    }
    url = ReplaceConstants(node->GetNodeContent());
    if (url.empty())
    {
        m_log.Log("UPDATEFILE PARSE ERROR: " + what + " has no address");
        return false;
    }
    return true;
}

bool CUpdateInfo::ReadDownloadAlternatives(const wxXmlNode* node, const wxString& name,
                                           CActionDownload& action)
{
    for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
    {
        wxString url, sha256;
        long long size = 0;
        if (IsXmlElement(child, "patch"))
        {
            const wxString what = "a patch of file " + name;
            wxString base = child->GetAttribute("base-sha256", wxString());
            if (!CSha256::IsHexDigest(base))
            {
                m_log.Log("UPDATEFILE PARSE ERROR: base-sha256 of " + what +
                          " is not 64 hex digits");
                return false;
            }
            if (!ReadAlternativeChecks(child, what, url, sha256, size))
                return false;
            if (!action.AddPatch(CDownloadPatch(url, base.Lower(), sha256, size)))
                return RejectOverBound(wxString::Format("%d patches in a download action of file ",
                                                        CActionDownload::MAX_PATCHES) +
                                       name);
        }
        else if (IsXmlElement(child, "compressed"))
        {
            const wxString what = "a compressed file of file " + name;
            const wxString encoding = child->GetAttribute("encoding", wxString());
            if (encoding.empty())
            {
                m_log.Log("UPDATEFILE PARSE ERROR: " + what + " has no encoding");
                return false;
            }
            // An encoding of a later updater: this one does without it.
            if (encoding != COMPRESSED_ENCODING_ZSTD)
            {
                m_log.Log("Skipped " + what + " in the unknown encoding " + encoding);
                continue;
            }
            if (!ReadAlternativeChecks(child, what, url, sha256, size))
                return false;
            if (!action.AddCompressed(CDownloadCompressed(url, encoding, sha256, size)))
                return RejectOverBound(
                    wxString::Format("%d compressed files in a download action of file ",
                                     CActionDownload::MAX_COMPRESSED) +
                    name);
        }
    }
    return true;
}

bool CUpdateInfo::ReadPath(const wxXmlNode* node, wxString& path) const
{
    path = ReplaceConstants(node->GetNodeContent());
    if (path.empty())
        return false;
    path = ForwardSlashes(path);
    // Past the length bound the manifest is refused for that, by Parse.
    if (m_bTextTooLong)
        return true;
    wxString confined;
    if (!CPathConfinement::ForUpdate(m_directory).Confine(path, confined))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: path outside the application and update folders: " +
                  path);
        return false;
    }
    path = confined;
    return true;
}

bool CUpdateInfo::ReadActionCopy(wxXmlNode* node, CFileData* file)
{
    wxString oldLocation, newLocation;
    bool overwrite = false;
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
    {
        if (IsXmlElement(child, "oldlocation") && !ReadPath(child, oldLocation))
            return false;
        if (IsXmlElement(child, "newlocation") && !ReadPath(child, newLocation))
            return false;
        if (IsXmlElement(child, "overwrite"))
            overwrite = child->GetNodeContent() == "true";
    }
    return AddAction(file, new CActionCopy(oldLocation, newLocation, overwrite));
}

bool CUpdateInfo::ReadActionDeleteOrChmod(wxXmlNode* node, CFileData* file, bool isDelete)
{
    wxString location;
    bool askConfirmation = false;
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
    {
        if (IsXmlElement(child, "location") && !ReadPath(child, location))
            return false;
        if (IsXmlElement(child, "askuser"))
        {
            const wxString text = child->GetNodeContent();
            if (text.empty())
                return false;
            // Only a delete action records the answer.
            askConfirmation = isDelete && text == "true";
        }
    }
    CAction* action = isDelete ? static_cast<CAction*>(new CActionDelete(location, askConfirmation))
                               : new CActionChmod(location, askConfirmation);
    return AddAction(file, action);
}
