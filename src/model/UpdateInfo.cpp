#include "tarnfold/model/UpdateInfo.h"

#include "tarnfold/core/DirectoryConstants.h"
#include "tarnfold/core/Log.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/Version.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/UntrustedXml.h"
#include "tarnfold/model/XmlStream.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace tarnfold
{

namespace
{
std::string ToUtf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

// Updates value when the element carries the attribute; otherwise the value
// of the previous element of the same list lives on.
void CarryAttribute(const wxXmlNode* node, const wchar_t* name, wxString& value)
{
    node->GetAttribute(name, &value);
}
void CarryAttribute(const CXmlElement& node, const char* name, std::string& value)
{
    if (const std::string* found = node.FindAttribute(name))
        value = *found;
}

// An attribute's value, empty when the element has none.
const std::string& AttributeOf(const CXmlElement& node, const char* name)
{
    static const std::string none;
    const std::string* found = node.FindAttribute(name);
    return found ? *found : none;
}

// A UTF-8 text against one of the (ASCII) wide constants of the names.
bool IsText(const std::string& text, const wchar_t* constant)
{
    size_t n = 0;
    for (; constant[n]; ++n)
        if (n >= text.size() ||
            static_cast<unsigned char>(text[n]) != static_cast<unsigned>(constant[n]))
            return false;
    return n == text.size();
}

// CSha256::IsHexDigest of a UTF-8 text (hex digits are single bytes, so 64
// of them are 64 bytes), and its lower-case form.
bool IsHexDigest(const std::string& text)
{
    return text.size() == CSha256::HEX_LENGTH && std::all_of(text.begin(), text.end(),
                                                             [](char c) {
                                                                 return (c >= '0' && c <= '9') ||
                                                                        (c >= 'a' && c <= 'f') ||
                                                                        (c >= 'A' && c <= 'F');
                                                             });
}
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A yes/no value of the manifest is true unless it is exactly "false".
bool IsYes(const wxString& text)
{
    return text != L"false";
}

void ForwardSlashes(std::string& path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
}

// The characters of UTF-8 text before byte end (those of the whole text by
// default): the bytes that do not continue a character.
size_t CharacterCount(const std::string& text, size_t end = std::string::npos)
{
    end = std::min(end, text.size());
    return static_cast<size_t>(std::count_if(text.begin(), text.begin() + static_cast<long>(end),
                                             [](char c) { return (c & 0xC0) != 0x80; }));
}

// wxString::Replace of every occurrence, on UTF-8.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A size attribute (UTF-8): decimal digits only, at most MAX_SIZE_DIGITS
// of them (so that it always fits 64 bits). False for anything else.
bool ParseSize(const std::string& text, long long& size)
{
    long long value = 0;
    bool digits = !text.empty() && text.size() <= CUpdateInfo::MAX_SIZE_DIGITS;
    for (char c : text)
    {
        digits = digits && c >= '0' && c <= '9';
        if (digits)
            value = value * 10 + (c - '0');
    }
    if (digits)
        size = value;
    return digits;
}
} // namespace

// The constants of a manifest in definition order, indexed by name: a value
// is scanned once per constant that applies to it (usually none or one),
// whatever the number of constants, so reading stays linear in the
// manifest's size.
class CUpdateInfo::CConstantIndex
{
public:
    int GetCount() const { return static_cast<int>(m_constants.size()); }

    void Add(const wxString& name, const wxString& value)
    {
        const int index = GetCount();
        m_constants.push_back({name.ToStdWstring(), value});
        const std::wstring& stored = m_constants.back().m_strName;
        m_byName[std::wstring_view(stored)].push_back(index);
        if (std::find(m_lengths.begin(), m_lengths.end(), stored.size()) == m_lengths.end())
        {
            m_lengths.push_back(stored.size());
            std::sort(m_lengths.begin(), m_lengths.end());
        }
        if (m_firstCharacters.find(stored[0]) == std::wstring::npos)
            m_firstCharacters += stored[0];
    }

    // Replaces in text, in definition order, every constant whose name
    // occurs in it (a constant's replacement may bring up the name of a
    // later one). False, with the text as it stood, when a replacement
    // would make it longer than maxLength.
    bool Replace(wxString& text, size_t maxLength) const
    {
        if (m_constants.empty())
            return true; // and no copy of the text made to look for none
        for (int next = FindFirst(text, 0); next >= 0; next = FindFirst(text, next + 1))
        {
            const wxString name = m_constants[next].m_strName;
            const wxString& value = m_constants[next].m_strValue;
            // The length after the replacement, worked out before it is made.
            size_t count = 0;
            for (size_t at = text.find(name); at != wxString::npos;
                 at = text.find(name, at + name.length()))
                ++count;
            if (text.length() - count * name.length() + count * value.length() > maxLength)
                return false;
            text.Replace(name, value);
        }
        return true;
    }

private:
    struct CConstant
    {
        std::wstring m_strName;
        wxString m_strValue;
    };

    // The first constant from index from on whose name occurs in text; -1
    // for none.
    int FindFirst(const wxString& text, int from) const
    {
        const std::wstring& wide = text.ToStdWstring();
        const std::wstring_view view(wide);
        int best = -1;
        for (size_t at = view.find_first_of(m_firstCharacters); at != std::wstring_view::npos;
             at = view.find_first_of(m_firstCharacters, at + 1))
            for (size_t length : m_lengths)
            {
                if (at + length > view.size())
                    break;
                const auto found = m_byName.find(view.substr(at, length));
                if (found == m_byName.end())
                    continue;
                const auto index =
                    std::lower_bound(found->second.begin(), found->second.end(), from);
                if (index != found->second.end() && (best < 0 || *index < best))
                    best = *index;
            }
        return best;
    }

    // A deque keeps the names where they are: the index points into them.
    std::deque<CConstant> m_constants;
    std::unordered_map<std::wstring_view, std::vector<int>> m_byName;
    std::vector<size_t> m_lengths; // of the names, distinct, ascending
    std::wstring m_firstCharacters;
};

// Hands the vetted manifest to the reader element by element: the root's
// children whole, except "files", whose file elements come one at a time.
class CUpdateInfo::CStreamReader : public CXmlStream::IReceiver
{
public:
    explicit CStreamReader(CUpdateInfo& info) : m_info(info) {}

    bool OnStart(const wxString& name, int depth) override
    {
        if (depth == 0)
        {
            m_bUpdateInfo = name == "update-info";
            return true;
        }
        if (!m_bUpdateInfo || depth != 1 || name != "files")
            return false;
        m_carry = CFileCarry();
        m_bListOpen = true;
        return true;
    }

    // The files list (the only element streamed below the root) comes compactly.
    bool IsCompact(int depth) override { return depth == 1; }

    bool OnChild(wxXmlNode& element, int depth) override
    {
        return !m_bUpdateInfo || depth != 1 || m_info.ReadRootChild(&element);
    }

    bool OnElement(const CXmlElement& element, int) override
    {
        if (!m_bUpdateInfo)
            return true;
        // The list ends at the first element that is not a file.
        m_bListOpen = m_bListOpen && element.Is("file");
        return !m_bListOpen || (m_info.ReadFileEntry(element, m_carry) && m_info.CheckTextLength());
    }

    bool OnEnd(int) override { return true; }

    bool IsUpdateInfo() const { return m_bUpdateInfo; }

private:
    CUpdateInfo& m_info;
    bool m_bUpdateInfo = false;
    bool m_bListOpen = false;
    CFileCarry m_carry;
};

CUpdateInfo::CUpdateInfo(CUpdateDirectory& directory, CLog& log, CEventInfo& events)
    : m_directory(directory), m_log(log), m_events(events),
      m_pConstants(std::make_unique<CConstantIndex>())
{
}

int CUpdateInfo::GetConstantCount() const
{
    return m_pConstants->GetCount();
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
    m_terms = CReleaseTerms();
    m_sections.clear();
    m_files.clear();
    m_pConstants = std::make_unique<CConstantIndex>();
    m_strIntroduction.clear();
    m_bTextTooLong = false;
    m_nStoredBytes = 0;
    m_bLoaded = false;
    m_strPath.clear();
    // The events of a manifest belong to it, although they live in an
    // object of their own.
    m_events.GetEventData(0)->Clear();
}

bool CUpdateInfo::ReadFile(wxString path, bool reinstall)
{
    m_bReinstall = reinstall;
    m_bTextTooLong = false;
    m_strPath = path;
    const wxString name = CUpdateDirectory::ExtractFileName(path);
    m_log.Log("Start parsing " + name);
    if (!CUntrustedXml::IsAcceptableFile(path, CUntrustedXml::MANIFEST_LIMITS))
        return false;
    m_bLoaded = true;
    // Read in document order; what was read before a failure stays.
    m_directoryTexts.clear();
    for (const wchar_t* constant : DIRECTORY_CONSTANTS)
        m_directoryTexts.emplace_back(ToStoredText(constant),
                                      ToStoredText(m_directory.GetFolderOf(constant)));
    m_pUpdatePaths =
        std::make_unique<CCachedPathConfinement>(CPathConfinement::ForUpdate(m_directory));
    m_pDownloadPaths =
        std::make_unique<CCachedPathConfinement>(CPathConfinement::ForDownloads(m_directory));
    CStreamReader reader(*this);
    bool read = CXmlStream::ParseFile(path, reader);
    // The folders looked at are those of this read only.
    m_pUpdatePaths.reset();
    m_pDownloadPaths.reset();
    if (read && !reader.IsUpdateInfo())
    {
        m_log.Log("UPDATEFILE PARSE ERROR: updateinfo node not found");
        read = false;
    }
    if (!read)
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

void CUpdateInfo::ReplaceConstants(std::string& text) const
{
    // Custom constants are matched on wide texts (CConstantIndex).
    if (GetConstantCount() > 0)
    {
        text = ToStoredText(ReplaceConstants(FromStoredText(text)));
        return;
    }
    // The steps of the wide ReplaceConstants, ReplaceCustomConstants and
    // CUpdateDirectory::ReplaceDirectoryConstants, in UTF-8 (the constants
    // and the characters looked for are ASCII; lengths count characters).
    if (CharacterCount(text) > MAX_TEXT_LENGTH)
        m_bTextTooLong = true;
    if (m_bTextTooLong)
        return;
    for (const auto& directory : m_directoryTexts)
        if (text.find(directory.first) != std::string::npos)
            ReplaceAll(text, directory.first, directory.second);
    for (;;)
    {
        const size_t pair = text.find("\\\\");
        if (pair == std::string::npos || CharacterCount(text, pair) <= 1)
            break;
        text.erase(pair, 1);
    }
    if (CharacterCount(text) > MAX_TEXT_LENGTH)
        m_bTextTooLong = true;
}

wxString CUpdateInfo::ReplaceCustomConstants(wxString text) const
{
    if (text.length() > MAX_TEXT_LENGTH || !m_pConstants->Replace(text, MAX_TEXT_LENGTH))
        m_bTextTooLong = true;
    return text;
}

bool CUpdateInfo::RejectOverBound(const wxString& what)
{
    m_log.Log("UPDATEFILE PARSE ERROR: more than " + what);
    return false;
}

bool CUpdateInfo::Store(size_t bytes)
{
    m_nStoredBytes += bytes;
    if (m_nStoredBytes <= MAX_STORED_BYTES)
        return true;
    return RejectOverBound(wxString::Format("%zu bytes of values", MAX_STORED_BYTES));
}

bool CUpdateInfo::CheckTextLength()
{
    if (!m_bTextTooLong)
        return true;
    return RejectOverBound(
        wxString::Format("%zu characters in a value after constant replacement", MAX_TEXT_LENGTH));
}

bool CUpdateInfo::ReadRootChild(wxXmlNode* node)
{
    const wxString name = node->GetName();
    bool ok = true;
    if (name == "constant")
        ok = ReadConstants(node);
    else if (name == "general")
        ok = ReadGeneral(node);
    else if (name == "sections")
        ok = ReadSections(node);
    else if (name == "events" && !m_events.ParseEvents(node->GetChildren()))
        ok = RejectOverBound(wxString::Format("%d event actions", CEventData::MAX_ACTIONS));
    return ok && CheckTextLength();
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
        if (!IsXmlElement(child, L"constant"))
            continue;
        CarryAttribute(child, L"name", name);
        CarryAttribute(child, L"value", value);
        // Constants defined so far apply to the value, then the directories.
        const wxString replaced = ReplaceConstants(value);
        if (name.empty() || replaced.empty())
            continue;
        if (GetConstantCount() >= MAX_CONSTANTS)
            return RejectOverBound(wxString::Format("%d constants", MAX_CONSTANTS));
        m_pConstants->Add(name, replaced);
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
        {
            m_bForceUpdate = IsYes(text);
            m_terms.m_bCritical = m_bForceUpdate;
            m_terms.m_strCriticalBelow = ToUtf8(ReplaceConstants(child->GetAttribute("below")));
        }
        else if (name == "introduction")
            m_strIntroduction = text;
        else if (!ReadReleaseTerm(child, name, text))
            return false;
    }
    return true;
}

bool CUpdateInfo::ReadReleaseTerm(wxXmlNode* child, const wxString& name, const wxString& text)
{
    // Whatever decides who takes the release fails closed: a value that
    // cannot be read refuses the manifest rather than reaching everyone.
    if (name == "channel")
    {
        m_terms.m_strChannel = ToUtf8(text);
        if (!IsValidChannelName(m_terms.m_strChannel))
            return RejectTerm("channel \"" + text + "\" is not 1 to 32 of a-z 0-9 . _ -");
    }
    else if (name == "majorfrom")
        m_terms.m_strMajorFrom = ToUtf8(ReplaceConstants(text));
    else if (name == "informational")
    {
        const wxString link = ReplaceConstants(text);
        if (!link.StartsWith("https://") && !link.StartsWith("http://"))
            return RejectTerm("informational link \"" + link + "\" is not an http(s) address");
        m_terms.m_strInfoLink = ToUtf8(link);
    }
    else if (name == "rollout")
        return ReadRollout(child);
    else if (name == "requires")
    {
        CSystemRequirement requirement;
        requirement.m_strOs = ToUtf8(child->GetAttribute("os"));
        requirement.m_strMinVersion = ToUtf8(child->GetAttribute("min"));
        requirement.m_strMaxVersion = ToUtf8(child->GetAttribute("max"));
        if (requirement.m_strOs.empty())
            return RejectTerm("a requires element without os");
        m_terms.m_vRequirements.push_back(requirement);
    }
    else if (name == "recall")
        return ReadRecall(text);
    else if (name == "healthcheck")
        return ReadHealthCheck(child->GetAttribute("timeout"));
    else if (name == "arch")
    {
        std::vector<std::string> archs;
        if (!ParseChannelList(ToUtf8(text), archs) || archs.empty())
            return RejectTerm("arch \"" + text + "\" is not a list of architectures");
        m_terms.m_vArchs.insert(m_terms.m_vArchs.end(), archs.begin(), archs.end());
    }
    return true;
}

bool CUpdateInfo::ReadHealthCheck(const wxString& timeout)
{
    long seconds = 0;
    if (!timeout.ToLong(&seconds) || seconds < HEALTH_CHECK_MIN_SECONDS ||
        seconds > HEALTH_CHECK_MAX_SECONDS || timeout != wxString::Format("%ld", seconds))
        return RejectTerm(wxString::Format("healthcheck timeout=\"%s\" is not %d to %d seconds",
                                           timeout, HEALTH_CHECK_MIN_SECONDS,
                                           HEALTH_CHECK_MAX_SECONDS));
    m_terms.m_nHealthCheckSeconds = static_cast<int>(seconds);
    return true;
}

bool CUpdateInfo::ReadRecall(const wxString& text)
{
    // "2.1.0.0,2.1.1.0": each a plain version, so that no install is moved
    // back by a name that only looks like its version.
    const std::string list = ToUtf8(text);
    size_t start = 0;
    while (start <= list.size())
    {
        const size_t comma = std::min(list.find(',', start), list.size());
        std::string version = list.substr(start, comma - start);
        version.erase(0, version.find_first_not_of(" \t\r\n"));
        version.erase(version.find_last_not_of(" \t\r\n") + 1);
        if (!IsPlainVersion(wxString::FromUTF8(version)))
            return RejectTerm("recall \"" + text + "\" is not a list of versions");
        m_terms.m_vRecalled.push_back(version);
        start = comma + 1;
    }
    return true;
}

bool CUpdateInfo::ReadRollout(wxXmlNode* node)
{
    m_terms.m_vRollout.clear();
    for (wxXmlNode* step = node->GetChildren(); step; step = step->GetNext())
    {
        if (step->GetType() != wxXML_ELEMENT_NODE)
            continue;
        CRolloutStep each;
        const wxString at = step->GetAttribute("at");
        const wxString percent = step->GetAttribute("percent");
        if (step->GetName() != "step" || !ParseUtcTime(ToUtf8(at), each.m_nTime) ||
            !ParsePercent(ToUtf8(percent), each.m_nPermyriad))
            return RejectTerm("rollout step at=\"" + at + "\" percent=\"" + percent +
                              "\" is malformed");
        if (!m_terms.m_vRollout.empty() && each.m_nTime <= m_terms.m_vRollout.back().m_nTime)
            return RejectTerm("rollout steps are not in increasing time");
        m_terms.m_vRollout.push_back(each);
    }
    if (m_terms.m_vRollout.empty())
        return RejectTerm("a rollout without steps");
    return true;
}

bool CUpdateInfo::RejectTerm(const wxString& why)
{
    m_log.Log("UPDATEFILE PARSE ERROR: " + why);
    return false;
}

bool CUpdateInfo::ReadSections(wxXmlNode* node)
{
    wxString name, title, version, description, check, enable;
    for (wxXmlNode* child = NextXmlElement(node->GetChildren());
         child && IsXmlElement(child, L"section"); child = NextXmlElement(child->GetNext()))
    {
        CarryAttribute(child, L"name", name);
        CarryAttribute(child, L"title", title);
        CarryAttribute(child, L"version", version);
        CarryAttribute(child, L"discription", description);
        CarryAttribute(child, L"check", check);
        CarryAttribute(child, L"enable", enable);
        auto section = std::make_unique<CSection>(name, title, version, description, IsYes(check),
                                                  IsYes(enable));
        if (!Store(section->GetTextBytes()))
            return false;
        m_sections.push_back(std::move(section));
    }
    return true;
}

bool CUpdateInfo::ReadFileEntry(const CXmlElement& node, CFileCarry& carry)
{
    CarryAttribute(node, "name", carry.m_strName);
    CarryAttribute(node, "loaction", carry.m_strLocation);
    CarryAttribute(node, "version", carry.m_strVersion);
    CarryAttribute(node, "hash", carry.m_strHash);
    CarryAttribute(node, "check", carry.m_strCheck);
    CarryAttribute(node, "section", carry.m_strSection);
    std::string sha256;
    long long size = CFileData::NO_SIZE;
    if (!ReadContentChecks(node, carry.m_strName, sha256, size))
        return false;
    // The texts go into the entry as they came, but for the location, whose
    // constants are replaced.
    std::string location = carry.m_strLocation;
    ReplaceConstants(location);
    auto file = std::make_unique<CFileData>(
        CFileData::CTexts{carry.m_strName, std::move(location), carry.m_strVersion, carry.m_strHash,
                          carry.m_strCheck, carry.m_strSection, sha256},
        size);
    for (const CXmlElement& action : node.GetChildren())
    {
        if (!action.Is("action"))
            break;
        CarryAttribute(action, "type", carry.m_strType);
        const std::string& type = carry.m_strType;
        bool ok = true;
        if (IsText(type, ACTION_DOWNLOAD))
            ok = m_bReinstall || ReadActionDownload(action, file.get());
        else if (IsText(type, ACTION_COPY))
            ok = ReadActionCopy(action, file.get());
        else if (IsText(type, ACTION_DELETE))
            ok = ReadActionDeleteOrChmod(action, file.get(), true);
        else if (IsText(type, ACTION_CHMOD))
            ok = ReadActionDeleteOrChmod(action, file.get(), false);
        if (!ok)
            return false;
    }
    if (!Store(file->GetTextBytes()))
        return false;
    m_files.push_back(std::move(file));
    return true;
}

bool CUpdateInfo::ReadContentChecks(const CXmlElement& node, const std::string& name,
                                    std::string& sha256, long long& size)
{
    // Unlike the other attributes of a file, these two describe its bytes
    // and nothing else, so they never carry over: the previous file's
    // digest would only fail this one, its size cut this one off. An empty
    // value is the same as none. A malformed one rejects the manifest,
    // since passing over it would drop the check its publisher asked for.
    sha256 = AttributeOf(node, "sha256");
    if (!sha256.empty() && !IsHexDigest(sha256))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: sha256 of file " + FromStoredText(name) +
                  " is not 64 hex digits");
        return false;
    }
    sha256 = Lower(std::move(sha256));
    size = CFileData::NO_SIZE;
    const std::string& text = AttributeOf(node, "size");
    if (!text.empty() && !ParseSize(text, size))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: size of file " + FromStoredText(name) +
                  " is not a number of bytes");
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

bool CUpdateInfo::HasSizeForEveryDownload(wxString* firstWithout) const
{
    for (const auto& file : m_files)
        if (file->HasDownloadAction() && file->GetSize() == CFileData::NO_SIZE)
        {
            if (firstWithout)
                *firstWithout = file->GetName();
            return false;
        }
    return true;
}

bool CUpdateInfo::AddAction(CFileData* file, CAction* action)
{
    file->AddAction(std::unique_ptr<CAction>(action));
    return true;
}

std::string CUpdateInfo::MakeDownloadDestination(const std::string& destination,
                                                 const std::string& firstLocation) const
{
    // Made only when needed (most destinations stand).
    const auto fallBack = [this, &firstLocation]
    {
        return ToStoredText(m_directory.GetUpdaterTempDirectory() +
                            CUpdateDirectory::ExtractFileName(FromStoredText(firstLocation)));
    };
    // A bare file name would land in whatever the current folder is; it is
    // treated like a folder that cannot be created.
    const size_t slash = destination.rfind('/');
    if (destination.empty() || slash == std::string::npos)
        return fallBack();
    // Past the length bound the manifest is refused for that, by Parse.
    if (m_bTextTooLong)
        return destination;
    std::string confined;
    if (!m_pDownloadPaths->Confine(destination, confined))
    {
        m_log.Log("download destination outside the update folder, the temp folder is used "
                  "instead: " +
                  FromStoredText(destination));
        return fallBack();
    }
    // Nothing is created while reading: the download creates the folder
    // when it fetches the file, after the user agreed to the update.
    if (!m_pDownloadPaths->CanMakeFolders(confined.substr(0, confined.rfind('/') + 1)))
        return fallBack();
    return confined;
}

bool CUpdateInfo::ReadActionDownload(const CXmlElement& node, CFileData* file)
{
    std::vector<std::string> locations;
    std::string destination;
    for (const CXmlElement& child : node.GetChildren())
    {
        if (child.Is("location"))
        {
            locations.push_back(child.GetContent());
            ReplaceConstants(locations.back());
        }
        else if (child.Is("destination"))
        {
            std::string text = child.GetContent();
            ReplaceConstants(text);
            ForwardSlashes(text);
            destination = MakeDownloadDestination(text, locations.empty() ? std::string()
                                                                          : locations.front());
        }
    }
    auto action = std::make_unique<CActionDownload>(std::move(destination), true);
    for (std::string& location : locations)
        action->AddDownloadLocation(std::move(location));
    if (!ReadDownloadAlternatives(node, file->GetName(), *action))
        return false;
    return AddAction(file, action.release());
}

bool CUpdateInfo::ReadAlternativeChecks(const CXmlElement& node, const wxString& what,
                                        wxString& url, wxString& sha256, long long& size)
{
    // Each alternative is fetched and checked on its own, so its digest,
    // size and address are required; a malformed one rejects the manifest
    // as a malformed file digest does.
    sha256 = FromStoredText(AttributeOf(node, "sha256"));
    if (!CSha256::IsHexDigest(sha256))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: sha256 of " + what + " is not 64 hex digits");
        return false;
    }
    sha256.MakeLower();
    if (!ParseSize(AttributeOf(node, "size"), size))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: size of " + what + " is not a number of bytes");
        return false;
    }
    url = ReplaceConstants(FromStoredText(node.GetContent()));
    if (url.empty())
    {
        m_log.Log("UPDATEFILE PARSE ERROR: " + what + " has no address");
        return false;
    }
    return true;
}

bool CUpdateInfo::ReadDownloadAlternatives(const CXmlElement& node, const wxString& name,
                                           CActionDownload& action)
{
    for (const CXmlElement& child : node.GetChildren())
    {
        wxString url, sha256;
        long long size = 0;
        if (child.Is("patch"))
        {
            const wxString what = "a patch of file " + name;
            const wxString base = FromStoredText(AttributeOf(child, "base-sha256"));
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
        else if (child.Is("compressed"))
        {
            const wxString what = "a compressed file of file " + name;
            const wxString encoding = FromStoredText(AttributeOf(child, "encoding"));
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

bool CUpdateInfo::ReadPath(const CXmlElement& node, std::string& path) const
{
    path = node.GetContent();
    ReplaceConstants(path);
    if (path.empty())
        return false;
    ForwardSlashes(path);
    // Past the length bound the manifest is refused for that, by Parse.
    if (m_bTextTooLong)
        return true;
    std::string confined;
    if (!m_pUpdatePaths->Confine(path, confined))
    {
        m_log.Log("UPDATEFILE PARSE ERROR: path outside the application and update folders: " +
                  FromStoredText(path));
        return false;
    }
    path = std::move(confined);
    return true;
}

bool CUpdateInfo::ReadActionCopy(const CXmlElement& node, CFileData* file)
{
    std::string oldLocation, newLocation;
    bool overwrite = false;
    for (const CXmlElement& child : node.GetChildren())
    {
        if (child.Is("oldlocation") && !ReadPath(child, oldLocation))
            return false;
        if (child.Is("newlocation") && !ReadPath(child, newLocation))
            return false;
        if (child.Is("overwrite"))
            overwrite = child.GetContent() == "true";
    }
    return AddAction(file,
                     new CActionCopy(std::move(oldLocation), std::move(newLocation), overwrite));
}

bool CUpdateInfo::ReadActionDeleteOrChmod(const CXmlElement& node, CFileData* file, bool isDelete)
{
    std::string location;
    bool askConfirmation = false;
    for (const CXmlElement& child : node.GetChildren())
    {
        if (child.Is("location") && !ReadPath(child, location))
            return false;
        if (child.Is("askuser"))
        {
            const std::string& text = child.GetContent();
            if (text.empty())
                return false;
            // Only a delete action records the answer.
            askConfirmation = isDelete && text == "true";
        }
    }
    CAction* action =
        isDelete ? static_cast<CAction*>(new CActionDelete(std::move(location), askConfirmation))
                 : new CActionChmod(std::move(location), askConfirmation);
    return AddAction(file, action);
}

} // namespace tarnfold
