/*
 * Builds an update manifest for a release and checks it before keeping it. Build resets the shared
 * state (m_plan, m_releasePaths, m_pDelta, the three counters and m_manifest) and then runs five
 * steps in order. CheckOptions validates and normalises a copy of the options. Plan scans the new
 * and older release folders into a list of downloads and deletions. MakeAlternatives optionally
 * adds patches and compressed copies. Render turns the plan into XML, and ReadBack parses that
 * text with the updater's own reader and compares every field with what was meant. Write and
 * WriteContentTree run later on the kept state, and Write refuses to run unless a Build has
 * succeeded.
 */
#include "ManifestBuilder.h"

#include "ReleaseScan.h"
#include "ScratchLayout.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/PathRules.h"

#include "tarnfold/core/Version.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/DirectoryConstants.h"
#include "tarnfold/link/Messages.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/Transfer.h"

#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/tokenzr.h>
#include <wx/xml/xml.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace tarnfold
{

namespace
{
// What the reader logs for a path outside the folders an update may touch.
const char OUTSIDE_LINE[] = "path outside the application and update folders";

// The update request as the application sends it to the client application.
wxString UpdateRequest(const CReleaseOptions& options)
{
    // Only the version and the introduction go into the request, so CheckOptions can measure its
    // UTF-8 length against m_nMaxRequestBytes before anything is scanned.
    return BuildUpdateRequest(options.m_strVersion, options.m_strIntroduction);
}

// The node is owned by the parent once added, so callers never delete it. They only use the
// returned pointer to add attributes and children.
wxXmlNode* AddElement(wxXmlNode* parent, const wxString& name)
{
    // The constructor that takes a parent puts the node first; AddChild appends.
    auto* node = new wxXmlNode(wxXML_ELEMENT_NODE, name);
    parent->AddChild(node);
    return node;
}

// With an empty text the element gets no text child and is saved as an empty element.
void AddTextElement(wxXmlNode* parent, const wxString& name, const wxString& text)
{
    wxXmlNode* node = AddElement(parent, name);
    if (!text.empty())
        node->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), text));
}

// An output stream into a string. wxMemoryOutputStream grows its buffer by
// what each write needs, copying it every time: quadratic in a manifest of
// many files.
class CStringOutput : public wxOutputStream
{
public:
    // Only a reference is held, so the string must outlive the stream. Render keeps both on the
    // stack until Save returns.
    explicit CStringOutput(std::string& text) : m_text(text) {}

protected:
    // Every write is appended whole and reports its full size, so the stream never sees a short
    // write. std::string grows geometrically, which keeps the whole save linear.
    size_t OnSysWrite(const void* buffer, size_t size) override
    {
        m_text.append(static_cast<const char*>(buffer), size);
        return size;
    }

private:
    std::string& m_text;
};

// Every parent folder of a relative path ("a/b/c" -> "a", "a/b").
std::vector<std::string> ParentsOf(const std::string& path)
{
    // Each slash ends one more prefix. For "a/b/c" the slash at 1 gives "a", the slash at 3 gives
    // "a/b", and then find returns npos. A name with no slash gives an empty vector.
    std::vector<std::string> parents;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        parents.push_back(path.substr(0, slash));
    return parents;
}

// A path that is a file in one version and a folder in the other cannot be
// installed in one pass: the copy into the folder would meet the old file
// (or the new file the old folder) before the delete runs.
bool FindFileFolderClash(const std::set<std::string>& files, const std::set<std::string>& others,
                         std::string& clash)
{
    // The first clash found stops the search. Plan calls this in both directions, for example with
    // files {"lib/x.so"} and others {"lib"}, which reports "lib".
    for (const std::string& file : files)
        for (const std::string& parent : ParentsOf(file))
            if (others.count(parent))
            {
                clash = parent;
                return true;
            }
    return false;
}

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

// Used only to compare two rollout lists as one text. Each step becomes time=permyriad followed by
// a comma, so a step at time 100 with 2500 gives "100=2500,".
std::string RolloutText(const std::vector<CRolloutStep>& steps)
{
    std::string text;
    for (const CRolloutStep& step : steps)
        text += std::to_string(step.m_nTime) + "=" + std::to_string(step.m_nPermyriad) + ",";
    return text;
}

// The reader rewrites directory constants and backslashes wherever they
// stand in a path; a file name holding one would be installed elsewhere.
// (The read-back catches these too; this says it plainly.)
bool CheckName(const std::string& relative, wxString& error)
{
    // Each directory constant is searched anywhere in the name, not only at the start, because the
    // reader rewrites it wherever it stands. The first constant found is the one reported.
    const wxString name = Utf8(relative);
    for (const wchar_t* constant : DIRECTORY_CONSTANTS)
        if (name.Contains(constant))
        {
            error = "a file name contains the directory constant " + wxString(constant) +
                    ", which the updater would replace: " + name;
            return false;
        }
    if (name.Contains("\\"))
    {
        error = "a file name contains a backslash, which the updater turns into '/': " + name;
        return false;
    }
    return true;
}
} // namespace

// Only the request limit gets a non-default value here.
CReleaseOptions::CReleaseOptions() : m_nMaxRequestBytes(CManifestBuilder::DEFAULT_MAX_REQUEST_BYTES)
{
}

// The mode is the index of the matching text in CLOSE_MODE_TEXTS, and mode is left unchanged when
// nothing matches. Render indexes the same table, so a parsed mode always renders back as the text
// it came from.
bool CManifestBuilder::ParseCloseMode(const wxString& text, int& mode)
{
    for (int i = 0; i < CLOSE_MODE_COUNT; ++i)
        if (text == CLOSE_MODE_TEXTS[i])
        {
            mode = i;
            return true;
        }
    return false;
}

// Every byte except the RFC 3986 unreserved characters and '/' becomes %XX. Each byte of a
// multi-byte UTF-8 character is encoded on its own. For example, "my file" becomes "my%20file",
// and '/' is kept so the folder structure stays in the URL.
wxString CManifestBuilder::EncodeUrlPath(const std::string& relativeUtf8)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : relativeUtf8)
    {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved || c == '/')
            encoded += static_cast<char>(c);
        else
        {
            encoded += '%';
            // The high four bits give the first hex digit and the low four bits the second, so the
            // space byte 0x20 becomes "%20".
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return Utf8(encoded);
}

// Empty fields mean "not set" and pass. Only an informational release needs a fetchable link.
bool CManifestBuilder::CheckTerms(const CReleaseTerms& terms, wxString& error)
{
    if (!terms.m_strChannel.empty() && !IsValidChannelName(terms.m_strChannel))
    {
        error = "a channel name is 1 to 32 of a-z 0-9 . _ - : " + Utf8(terms.m_strChannel);
        return false;
    }
    for (const std::string& version : {terms.m_strCriticalBelow, terms.m_strMajorFrom})
        if (!version.empty() && !IsPlainVersion(Utf8(version)))
        {
            error = "a version such as 2.0.0.0 is needed: " + Utf8(version);
            return false;
        }
    if (terms.IsInformational() && !CTransfer::IsFetchable(Utf8(terms.m_strInfoLink)))
    {
        error = "the informational link must start with http:// or https://: " +
                Utf8(terms.m_strInfoLink);
        return false;
    }
    return true;
}

bool CManifestBuilder::CheckOptions(CReleaseOptions& options, wxString& error) const
{
    // Besides checking, this rewrites the options: it adds a trailing slash to the base URL,
    // rebuilds the sub-folder and normalises the introduction's line endings. Build passes a copy,
    // so the caller's options stay as given.
    if (!CheckTerms(options.m_terms, error))
        return false;
    if (options.m_terms.IsInformational())
    {
        // Nothing is downloaded: the folders and the base URL would say
        // otherwise.
        if (!options.m_strNewFolder.empty() || !options.m_oldFolders.empty() ||
            !options.m_strBaseUrl.empty() || !options.m_deltaFrom.empty() ||
            options.m_bContentAddressed)
        {
            error = "an informational release has no files: give no folders, base URL or "
                    "layout with --informational";
            return false;
        }
    }
    else if (options.m_strNewFolder.empty())
    {
        error = "the folder of the new version is needed (--new)";
        return false;
    }
    else if (!CTransfer::IsFetchable(options.m_strBaseUrl))
    {
        error = "the base URL must start with http:// or https://: " + options.m_strBaseUrl;
        return false;
    }
    if (!options.m_terms.IsInformational() && !options.m_strBaseUrl.EndsWith("/"))
        options.m_strBaseUrl += "/";

    // %updatertemp% is where downloads land and is emptied by nobody; it is
    // no place to install to.
    static const wxString installable[] = {DIRECTORY_APP, DIRECTORY_UPDATER, DIRECTORY_UPDATERRES,
                                           DIRECTORY_TARNFOLD_APP};
    // The install folder must match one of the four constants exactly; any other text, including
    // an empty one, is refused.
    if (std::find(std::begin(installable), std::end(installable), options.m_strInstallDirectory) ==
        std::end(installable))
    {
        error = "the install folder must be one of %app%, %updater%, %updaterres%, "
                "%tarnfold_app%: " +
                options.m_strInstallDirectory;
        return false;
    }
    wxString sub;
    // wxTOKEN_STRTOK drops empty tokens, so "/a//b/" becomes "a/b/". The result is either empty or
    // ends with "/", ready to be put between the install folder and a file name.
    wxStringTokenizer segments(options.m_strSubFolder, "/", wxTOKEN_STRTOK);
    while (segments.HasMoreTokens())
    {
        const wxString segment = segments.GetNextToken();
        if (segment == "." || segment == ".." || segment.Contains("\\"))
        {
            error = "the sub-folder must be a plain relative path: " + options.m_strSubFolder;
            return false;
        }
        sub += segment + "/";
    }
    options.m_strSubFolder = sub;

    // XML reads CR LF as LF; normalising here keeps the read-back exact.
    options.m_strIntroduction.Replace("\r\n", "\n");
    options.m_strIntroduction.Replace("\r", "\n");
    if (options.m_strVersion.empty())
    {
        error = "the new version is empty";
        return false;
    }
    // The updater compares versions by the digits each component starts
    // with; "2.1 beta" or "v2.1" would compare as something else than
    // meant, and a version of zeros is never newer than an installed one.
    if (!IsPlainVersion(options.m_strVersion))
    {
        error = "the version must be one to ten numbers joined by one separator (. , _ | - or "
                "space), such as 2.1.0.0: " +
                options.m_strVersion;
        return false;
    }
    // CompareVersions is the same comparison the updater uses, so any version it rates equal to
    // "0" is refused here.
    if (CompareVersions(options.m_strVersion, "0") == 0)
    {
        error = "the version must be greater than 0 (a version of zeros is never newer than the "
                "installed one): " +
                options.m_strVersion;
        return false;
    }
    // END_MARKER ends the fields of the update request; the client
    // application would cut the text there.
    if (options.m_strVersion.Contains(END_MARKER) || options.m_strIntroduction.Contains(END_MARKER))
    {
        error =
            wxString("the version and the introduction must not contain \"") + END_MARKER + "\"";
        return false;
    }
    // A files output folder is required exactly when something is laid out. --delta-from without
    // --files-output fails, and so does --files-output alone.
    const bool laidOut = options.m_bContentAddressed || !options.m_deltaFrom.empty();
    if (laidOut != !options.m_strFilesOutput.empty())
    {
        error = "a content-addressed layout and patches need the folder to lay their files out "
                "in, and only they do (--content-addressed or --delta-from, with --files-output)";
        return false;
    }
    // Only existence is checked here. Plan scans these folders as older releases and
    // MakeAlternatives reads them as patch bases.
    for (const wxString& folder : options.m_deltaFrom)
        if (!wxDirExists(folder))
        {
            error = "not a folder of an older release: " + folder;
            return false;
        }
    // The size is measured after the introduction is normalised, so it counts the bytes that are
    // actually sent.
    const size_t requestBytes = UpdateRequest(options).utf8_str().length();
    if (requestBytes > options.m_nMaxRequestBytes)
    {
        error = wxString::Format("the update request (version and introduction) takes %zu bytes; "
                                 "one IPC message may take at most %zu (--max-request-bytes)",
                                 requestBytes, options.m_nMaxRequestBytes);
        return false;
    }
    return true;
}

// The new folder is scanned first and then every older folder. The first scan that fails ends the
// plan with its error. m_plan gets one entry per new file, followed by one per deleted path.
bool CManifestBuilder::Plan(const CReleaseOptions& options, wxString& error)
{
    CReleaseScan next;
    if (!next.Scan(options.m_strNewFolder, error, options.m_pProgress))
        return false;
    // Every older release given, patch bases too: an install of any of them
    // must end with exactly the new release's files.
    std::vector<wxString> olderFolders = options.m_oldFolders;
    // A folder given both as an old folder and as a patch base is scanned twice. That is harmless,
    // because a removed path enters a set.
    olderFolders.insert(olderFolders.end(), options.m_deltaFrom.begin(), options.m_deltaFrom.end());
    std::vector<CReleaseScan> older(olderFolders.size());
    for (size_t i = 0; i < older.size(); ++i)
        if (!older[i].Scan(olderFolders[i], error, options.m_pProgress))
            return false;
    // Progress is cleared only after all scans have succeeded.
    if (options.m_pProgress)
        options.m_pProgress->Clear();

    // Each planned file gets its download destination below the updater's temp download folder and
    // its install target below the install folder plus the sub-folder.
    const wxString installed = options.m_strInstallDirectory + options.m_strSubFolder;
    const wxString downloads = wxString(DIRECTORY_UPDATERTEMP) + DOWNLOAD_FOLDER;
    std::set<std::string> nextPaths, removedPaths;
    for (const auto& [relative, file] : next.GetFiles())
    {
        nextPaths.insert(relative);
        m_releasePaths.insert(relative);
        // The count says what changed since the older releases given; the
        // file is listed either way.
        bool same = !older.empty();
        for (const CReleaseScan& scan : older)
        {
            const auto old = scan.GetFiles().find(relative);
            same = same && old != scan.GetFiles().end() &&
                   old->second.m_strHash == file.m_strHash &&
                   old->second.m_bExecutable == file.m_bExecutable;
        }
        // The conditional picks which counter to increment.
        ++(same ? m_nUnchanged : m_nChanged);
        // The download task skips a file whose size probe answers 0, and the
        // copy would then find nothing to install.
        if (file.m_nSize == 0)
        {
            error = "empty file (the updater does not download empty files): " + Utf8(relative);
            return false;
        }
        if (!CheckName(relative, error))
            return false;
        CPlannedFile planned;
        planned.m_strName = Utf8(relative);
        planned.m_strHash = file.m_strHash;
        planned.m_strSha256 = file.m_strSha256;
        planned.m_nSize = file.m_nSize;
        planned.m_strSource = file.m_strPath;
        planned.m_bExecutable = file.m_bExecutable;
        // In the plain layout the URL is the base URL plus the encoded relative path, for example
        // base + "bin/my%20tool". In the content-addressed layout it is the base URL plus the
        // encoded ContentPath, built from the file's digest and its last name component.
        planned.m_strLocation =
            options.m_strBaseUrl +
            (options.m_bContentAddressed
                 ? EncodeUrlPath(ContentPath(file.m_strSha256, relative).utf8_string())
                 : EncodeUrlPath(relative));
        planned.m_strDestination = downloads + planned.m_strName;
        planned.m_strTarget = installed + planned.m_strName;
        m_plan.push_back(planned);
    }
    // Deletions in byte order of their paths, whichever release had them.
    for (const CReleaseScan& scan : older)
        for (const auto& entry : scan.GetFiles())
            if (!nextPaths.count(entry.first))
                removedPaths.insert(entry.first);
    for (const std::string& relative : removedPaths)
    {
        if (!CheckName(relative, error))
            return false;
        // A deletion carries only its name and target; hash, size, source and location stay empty.
        CPlannedFile planned;
        planned.m_strName = Utf8(relative);
        planned.m_bDelete = true;
        planned.m_strTarget = installed + planned.m_strName;
        m_plan.push_back(planned);
        ++m_nDeleted;
    }

    // Both directions are checked. If an old release had a file "data" and the new one has
    // "data/x", the first call reports "data"; the reverse case is caught by the second call.
    std::string clash;
    if (FindFileFolderClash(nextPaths, removedPaths, clash) ||
        FindFileFolderClash(removedPaths, nextPaths, clash))
    {
        error = "a file of one version is a folder in the other: " + Utf8(clash);
        return false;
    }
    if (nextPaths.empty())
    {
        // The download task fails a run that has nothing to download.
        error = "no file in the new release: the updater needs at least one file to download";
        return false;
    }
    return true;
}

// m_pDelta is reset first, so a build without --delta-from leaves no delta state for
// WriteContentTree. Each new file gets one candidate base per patch folder, and Make fills its
// alternatives.
bool CManifestBuilder::MakeAlternatives(const CReleaseOptions& options, wxString& error)
{
    m_pDelta.reset();
    if (options.m_deltaFrom.empty())
        return true;
    m_pDelta = std::make_unique<CReleaseDelta>(options.m_strFilesOutput, options.m_nLevel);
    for (CPlannedFile& planned : m_plan)
    {
        if (planned.m_bDelete)
            continue;
        std::vector<wxString> bases;
        for (const wxString& folder : options.m_deltaFrom)
            bases.push_back(folder + "/" + planned.m_strName);
        if (!m_pDelta->Make(planned.m_strName, planned.m_strSource, planned.m_strSha256,
                            planned.m_nSize, bases, planned.m_alternatives, error))
            return false;
        // In the plain layout the release's own files are served below the
        // base URL too.
        std::vector<CReleaseDelta::CAlternative> all = planned.m_alternatives.m_patches;
        all.insert(all.end(), planned.m_alternatives.m_compressed.begin(),
                   planned.m_alternatives.m_compressed.end());
        // Only the plain layout serves release files at their own names below the base URL, so
        // only there can a patch or compressed name collide with a release path.
        for (const CReleaseDelta::CAlternative& alternative : all)
            if (!options.m_bContentAddressed &&
                m_releasePaths.count(alternative.m_strRelative.utf8_string()))
            {
                error = "a file of the release has the name of a patch or compressed file: " +
                        alternative.m_strRelative;
                return false;
            }
    }
    return true;
}

// Each element is written only when its term is set. The reader can therefore tell an absent term
// from an empty one, and CompareTerms checks the round trip.
void CManifestBuilder::RenderTerms(const CReleaseTerms& terms, wxXmlNode* general)
{
    if (!terms.m_strChannel.empty())
        AddTextElement(general, "channel", Utf8(terms.m_strChannel));
    if (terms.m_bCritical)
    {
        // The flag the manifest has always had, so that an older reader
        // sees the same thing.
        auto* force = new wxXmlNode(wxXML_ELEMENT_NODE, "forceupdate");
        general->AddChild(force);
        if (!terms.m_strCriticalBelow.empty())
            force->AddAttribute("below", Utf8(terms.m_strCriticalBelow));
        force->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(), "true"));
    }
    if (!terms.m_strMajorFrom.empty())
        AddTextElement(general, "majorfrom", Utf8(terms.m_strMajorFrom));
    if (!terms.m_vRollout.empty())
        RenderRollout(terms.m_vRollout, general);
    for (const CSystemRequirement& system : terms.m_vRequirements)
    {
        wxXmlNode* need = AddElement(general, "requires");
        need->AddAttribute("os", Utf8(system.m_strOs));
        if (!system.m_strMinVersion.empty())
            need->AddAttribute("min", Utf8(system.m_strMinVersion));
        if (!system.m_strMaxVersion.empty())
            need->AddAttribute("max", Utf8(system.m_strMaxVersion));
    }
    if (!terms.m_vArchs.empty())
    {
        wxString archs;
        for (const std::string& arch : terms.m_vArchs)
            archs += (archs.empty() ? "" : ",") + Utf8(arch);
        AddTextElement(general, "arch", archs);
    }
    if (terms.IsInformational())
        AddTextElement(general, "informational", Utf8(terms.m_strInfoLink));
}

// Each step becomes one step element. Its "at" attribute is the step time as UTC text and its
// "percent" attribute is the permyriad value formatted as a percentage.
void CManifestBuilder::RenderRollout(const std::vector<CRolloutStep>& steps, wxXmlNode* general)
{
    wxXmlNode* rollout = AddElement(general, "rollout");
    for (const CRolloutStep& step : steps)
    {
        wxXmlNode* node = AddElement(rollout, "step");
        node->AddAttribute("at", Utf8(FormatUtcTime(step.m_nTime)));
        node->AddAttribute("percent", Utf8(FormatPercent(step.m_nPermyriad)));
    }
}

// The general section comes first and always carries version, close mode and introduction. An
// informational release stops there with no files element. Otherwise each planned file, in plan
// order, becomes one file element with its actions.
std::string CManifestBuilder::Render(const CReleaseOptions& options) const
{
    auto* root = new wxXmlNode(wxXML_ELEMENT_NODE, "update-info");
    wxXmlNode* general = AddElement(root, "general");
    AddTextElement(general, "version", options.m_strVersion);
    // m_nCloseMode is used as an index into CLOSE_MODE_TEXTS, the same table ParseCloseMode reads.
    AddTextElement(general, "closeapplication", CLOSE_MODE_TEXTS[options.m_nCloseMode]);
    AddTextElement(general, "introduction", options.m_strIntroduction);
    RenderTerms(options.m_terms, general);
    if (options.m_terms.IsInformational())
    {
        wxXmlDocument document;
        // The document takes ownership of the root and frees the whole tree when it goes out of
        // scope.
        document.SetRoot(root);
        document.SetFileEncoding("UTF-8");
        std::string bytes;
        CStringOutput stream(bytes);
        document.Save(stream, 2);
        return bytes;
    }

    wxXmlNode* files = AddElement(root, "files");
    // Appending walks the list of children: the files are put after the
    // last one instead, so that a release of many files renders in linear time.
    wxXmlNode* last = nullptr;
    for (const CPlannedFile& planned : m_plan)
    {
        // Every attribute is written, empty ones too: a missing attribute
        // would take the value of the previous file.
        auto* file = new wxXmlNode(wxXML_ELEMENT_NODE, "file");
        // With last null the node goes in as the first child. After that each file follows the
        // previous one, which keeps plan order.
        files->InsertChildAfter(file, last);
        last = file;
        file->AddAttribute("name", planned.m_strName);
        file->AddAttribute("loaction", planned.m_strTarget);
        // A deletion writes an empty version and check. Because every attribute is written, it
        // cannot inherit them from the file before it.
        file->AddAttribute("version", planned.m_bDelete ? wxString() : options.m_strVersion);
        file->AddAttribute("hash", planned.m_strHash);
        file->AddAttribute("check", planned.m_bDelete ? wxString() : wxString(CHECK_HASH));
        file->AddAttribute("section", wxString());
        // These two never carry over, so a deletion needs neither.
        if (!planned.m_bDelete)
        {
            file->AddAttribute("sha256", planned.m_strSha256);
            file->AddAttribute("size", wxString::Format("%lld", planned.m_nSize));
        }
        // A deletion has a single action, so CheckFile expects one action for it.
        if (planned.m_bDelete)
        {
            wxXmlNode* action = AddElement(file, "action");
            action->AddAttribute("type", ACTION_DELETE);
            AddTextElement(action, "location", planned.m_strTarget);
            continue;
        }
        // A file that is not deleted gets a download into the temp folder and then a copy to its
        // target. An executable file also gets a chmod, so it has three actions and any other file
        // has two, which is what CheckFile expects.
        wxXmlNode* download = AddElement(file, "action");
        download->AddAttribute("type", ACTION_DOWNLOAD);
        AddTextElement(download, "location", planned.m_strLocation);
        AddTextElement(download, "destination", planned.m_strDestination);
        for (const CReleaseDelta::CAlternative& patch : planned.m_alternatives.m_patches)
        {
            wxXmlNode* node = AddElement(download, "patch");
            node->AddAttribute("base-sha256", patch.m_strBaseSha256);
            node->AddAttribute("sha256", patch.m_strSha256);
            node->AddAttribute("size", wxString::Format("%lld", patch.m_nSize));
            // Patch and compressed URLs are the base URL plus the relative name from the delta.
            // They are not percent-encoded, and CheckAlternatives expects the same plain
            // concatenation.
            node->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(),
                                         options.m_strBaseUrl + patch.m_strRelative));
        }
        for (const CReleaseDelta::CAlternative& compressed : planned.m_alternatives.m_compressed)
        {
            wxXmlNode* node = AddElement(download, "compressed");
            node->AddAttribute("encoding", COMPRESSED_ENCODING_ZSTD);
            node->AddAttribute("sha256", compressed.m_strSha256);
            node->AddAttribute("size", wxString::Format("%lld", compressed.m_nSize));
            node->AddChild(new wxXmlNode(wxXML_TEXT_NODE, wxString(),
                                         options.m_strBaseUrl + compressed.m_strRelative));
        }
        wxXmlNode* copy = AddElement(file, "action");
        copy->AddAttribute("type", ACTION_COPY);
        AddTextElement(copy, "oldlocation", planned.m_strDestination);
        AddTextElement(copy, "newlocation", planned.m_strTarget);
        // Overwrite is always true, so an existing installed file is replaced by the new one.
        AddTextElement(copy, "overwrite", "true");
        if (planned.m_bExecutable)
        {
            wxXmlNode* chmod = AddElement(file, "action");
            chmod->AddAttribute("type", ACTION_CHMOD);
            AddTextElement(chmod, "location", planned.m_strTarget);
        }
    }

    wxXmlDocument document;
    document.SetRoot(root);
    document.SetFileEncoding("UTF-8");
    std::string bytes;
    CStringOutput stream(bytes);
    document.Save(stream, 2);
    return bytes;
}

namespace
{
// A written path with its directory constant replaced as in the scratch
// layout (the file's "loaction" reads back so).
wxString Resolve(const CScratchLayout& scratch, const wxString& path)
{
    // A constant is replaced only at the start of the path, and the first constant that matches
    // wins. A path with no leading constant is returned unchanged.
    for (const wchar_t* constant : DIRECTORY_CONSTANTS)
    {
        wxString rest;
        if (path.StartsWith(constant, &rest))
            return scratch.FolderOf(constant) + rest;
    }
    return path;
}

// A written action path as the reader gives it back: resolved, then
// normalised (the reader normalises every path an action touches).
wxString ResolvePath(const CScratchLayout& scratch, const wxString& path)
{
    // File locations are compared after Resolve only, while action paths also go through
    // normalisation, matching how the reader treats each.
    return CPathRules::Normalise(Resolve(scratch, path));
}

// Compares what the reader gives back with what was meant, collecting the
// differences.
class CReadBackCheck
{
public:
    // The texts must match exactly. The message quotes both texts, so whitespace differences show
    // up in it.
    void Expect(const wxString& what, const wxString& got, const wxString& want)
    {
        if (got != want)
            m_problems.push_back(what + " reads back as \"" + got + "\" instead of \"" + want +
                                 "\"");
    }
    // Numbers are compared through their decimal text, which gives the same report format as for
    // strings.
    void Expect(const wxString& what, long long got, long long want)
    {
        Expect(what, wxString::Format("%lld", got), wxString::Format("%lld", want));
    }
    bool Ok() const { return m_problems.empty(); }
    const std::vector<wxString>& Problems() const { return m_problems; }
    void Add(const wxString& problem) { m_problems.push_back(problem); }
    // At most five problems are listed. With eight differences, only the first five appear in the
    // error.
    wxString Report() const
    {
        wxString report = "the updater's reader would not read the manifest as written:";
        for (size_t i = 0; i < m_problems.size() && i < 5; ++i)
            report += "\n  " + m_problems[i];
        return report;
    }

private:
    std::vector<wxString> m_problems;
};

// An index past the last action gives nullptr. Callers turn a null action into an empty text, so
// it is reported as a mismatch rather than dereferenced.
template <typename T> const T* ActionAt(const CFileData* file, int index)
{
    return index < file->GetActionCount() ? ActionAs<T>(file->GetAction(index)) : nullptr;
}

void CheckAlternatives(CReadBackCheck& check, const wxString& what, const wxString& baseUrl,
                       const CReleaseDelta::CFileAlternatives& planned,
                       const CActionDownload* download)
{
    // With no download action both counts are 0, so any planned patch or compressed file shows up
    // as a count mismatch.
    const int patches = download ? download->GetPatchCount() : 0;
    const int compressed = download ? download->GetCompressedCount() : 0;
    check.Expect(what + "patch count", patches, static_cast<long long>(planned.m_patches.size()));
    check.Expect(what + "compressed count", compressed,
                 static_cast<long long>(planned.m_compressed.size()));
    // The loop stops at the smaller of the two counts, so a count mismatch already recorded never
    // leads to indexing past either list.
    for (int p = 0; p < patches && p < static_cast<int>(planned.m_patches.size()); ++p)
    {
        const CDownloadPatch& read = download->GetPatch(p);
        const CReleaseDelta::CAlternative& meant = planned.m_patches[p];
        check.Expect(what + "patch", read.GetUrl(), baseUrl + meant.m_strRelative);
        check.Expect(what + "patch base", read.GetBaseSha256(), meant.m_strBaseSha256);
        check.Expect(what + "patch sha256", read.GetSha256(), meant.m_strSha256);
        check.Expect(what + "patch size", read.GetSize(), meant.m_nSize);
    }
    for (int c = 0; c < compressed && c < static_cast<int>(planned.m_compressed.size()); ++c)
    {
        const CDownloadCompressed& read = download->GetCompressed(c);
        const CReleaseDelta::CAlternative& meant = planned.m_compressed[c];
        check.Expect(what + "compressed file", read.GetUrl(), baseUrl + meant.m_strRelative);
        check.Expect(what + "compressed encoding", read.GetEncoding(), COMPRESSED_ENCODING_ZSTD);
        check.Expect(what + "compressed sha256", read.GetSha256(), meant.m_strSha256);
        check.Expect(what + "compressed size", read.GetSize(), meant.m_nSize);
    }
}

// The reader must give back every written field of one planned file. The action count is 1 for a
// deletion, 3 for an executable and 2 otherwise, and each action is looked for at its fixed index.
void CheckFile(CReadBackCheck& check, const CScratchLayout& scratch, const wxString& baseUrl,
               const CManifestBuilder::CPlannedFile& planned, const CFileData* file)
{
    const wxString what = "file " + planned.m_strName + ": ";
    check.Expect(what + "name", file->GetName(), planned.m_strName);
    check.Expect(what + "hash", file->GetFileHash(), planned.m_strHash);
    check.Expect(what + "sha256", file->GetSha256(), planned.m_strSha256);
    check.Expect(what + "size", file->GetSize(), planned.m_nSize);
    check.Expect(what + "location", file->GetFullPath(), Resolve(scratch, planned.m_strTarget));
    const int actions = planned.m_bDelete ? 1 : planned.m_bExecutable ? 3 : 2;
    check.Expect(what + "action count", file->GetActionCount(), actions);
    if (planned.m_bDelete)
    {
        const auto* remove = ActionAt<CActionDelete>(file, 0);
        check.Expect(what + "delete", remove ? remove->GetLocation() : "",
                     ResolvePath(scratch, planned.m_strTarget));
        return;
    }
    const auto* download = ActionAt<CActionDownload>(file, 0);
    // Exactly one download location is expected; zero or several read back as an empty text and
    // are reported.
    const bool oneLocation = download && download->GetDownloadLocationCount() == 1;
    check.Expect(what + "download location", oneLocation ? download->GetDownloadLocation(0) : "",
                 planned.m_strLocation);
    check.Expect(what + "download destination", download ? download->GetDownloadDestination() : "",
                 ResolvePath(scratch, planned.m_strDestination));
    CheckAlternatives(check, what, baseUrl, planned.m_alternatives, download);
    const auto* copy = ActionAt<CActionCopy>(file, 1);
    check.Expect(what + "copy source", copy ? copy->GetOldLocation() : "",
                 ResolvePath(scratch, planned.m_strDestination));
    check.Expect(what + "copy target", copy ? copy->GetNewLocation() : "",
                 ResolvePath(scratch, planned.m_strTarget));
    check.Expect(what + "overwrite", copy && copy->IsOverwrite() ? "true" : "false", "true");
    if (planned.m_bExecutable)
    {
        const auto* chmod = ActionAt<CActionChmod>(file, 2);
        check.Expect(what + "chmod", chmod ? chmod->GetLocation() : "",
                     ResolvePath(scratch, planned.m_strTarget));
    }
}
} // namespace

// Requirements and architectures are joined into one text, so a difference in their order also
// counts as a problem. The critical flag is compared as 0 or 1.
void CManifestBuilder::CompareTerms(const CReleaseTerms& got, const CReleaseTerms& want,
                                    std::vector<wxString>& problems)
{
    CReadBackCheck check;
    check.Expect("channel", Utf8(got.m_strChannel), Utf8(want.m_strChannel));
    check.Expect("critical", static_cast<long long>(got.m_bCritical),
                 static_cast<long long>(want.m_bCritical));
    check.Expect("critical below", Utf8(got.m_strCriticalBelow), Utf8(want.m_strCriticalBelow));
    check.Expect("major upgrade from", Utf8(got.m_strMajorFrom), Utf8(want.m_strMajorFrom));
    check.Expect("informational link", Utf8(got.m_strInfoLink), Utf8(want.m_strInfoLink));
    check.Expect("rollout", Utf8(RolloutText(got.m_vRollout)), Utf8(RolloutText(want.m_vRollout)));
    auto systems = [](const CReleaseTerms& terms)
    {
        std::string text;
        for (const CSystemRequirement& system : terms.m_vRequirements)
            text += system.m_strOs + ">=" + system.m_strMinVersion + "<=" + system.m_strMaxVersion +
                    ";";
        for (const std::string& arch : terms.m_vArchs)
            text += arch + ";";
        return Utf8(text);
    };
    check.Expect("requirements", systems(got), systems(want));
    problems = check.Problems();
}

// The manifest is written to a scratch layout as "updatefile.xml" and parsed by the updater's
// reader. Every value is then compared with the options and the plan, and every difference is
// collected before reporting.
bool CManifestBuilder::ReadBack(const CReleaseOptions& options, const std::string& manifest,
                                wxString& error) const
{
    CScratchLayout scratch;
    const wxString path = scratch.GetRoot() + "updatefile.xml";
    wxFFile file;
    if (!scratch.IsReady() || !file.Open(path, "wb") ||
        file.Write(manifest.data(), manifest.size()) != manifest.size() || !file.Close())
    {
        error = "cannot prepare a scratch folder to read the manifest back";
        return false;
    }

    wxString why;
    if (!scratch.ReadManifest(path, why))
    {
        // A path outside the allowed folders is recognised only by the reader's log text
        // containing OUTSIDE_LINE; any other reason gets the general message.
        if (why.Contains(OUTSIDE_LINE))
            error = "a path of the manifest lies outside the application and update folders, "
                    "where the updater never writes (it would refuse the whole manifest): " +
                    why;
        else
            error = "the updater's reader rejects the manifest (for instance a character that "
                    "XML cannot carry in a file name): " +
                    why;
        return false;
    }

    const CUpdateInfo& info = scratch.GetInfo();
    CReadBackCheck check;
    check.Expect("version", info.GetNewVersion(), options.m_strVersion);
    check.Expect("introduction", info.GetIntroduction(), options.m_strIntroduction);
    check.Expect("close mode", info.GetAppCloseMode(), options.m_nCloseMode);
    std::vector<wxString> problems;
    CompareTerms(info.GetReleaseTerms(), options.m_terms, problems);
    for (const wxString& problem : problems)
        check.Add(problem);
    check.Expect("file count", info.GetFileCount(), static_cast<long long>(m_plan.size()));
    // Files are matched by position, so the reader must return them in the order they were
    // rendered. Extra or missing files were already reported by the count check.
    for (int i = 0; i < info.GetFileCount() && i < static_cast<int>(m_plan.size()); ++i)
        CheckFile(check, scratch, options.m_strBaseUrl, m_plan[i], info.GetFileData(i));
    if (!check.Ok())
        error = check.Report();
    return check.Ok();
}

// Everything from an earlier build is cleared first, so a failed build leaves no half-kept plan or
// manifest behind.
bool CManifestBuilder::Build(const CReleaseOptions& given, wxString& error)
{
    m_plan.clear();
    m_releasePaths.clear();
    m_pDelta.reset();
    m_manifest.clear();
    m_nChanged = m_nDeleted = m_nUnchanged = 0;
    CReleaseOptions options = given;
    if (!CheckOptions(options, error))
        return false;
    // An informational release skips planning, so m_plan stays empty and Render writes no files
    // element.
    if (!options.m_terms.IsInformational() &&
        (!Plan(options, error) || !MakeAlternatives(options, error)))
        return false;
    // These two are kept for WriteContentTree, which runs after Build without the options.
    m_bContentAddressed = options.m_bContentAddressed;
    m_strFilesOutput = options.m_strFilesOutput;
    const std::string manifest = Render(options);
    if (!ReadBack(options, manifest, error))
        return false;
    // The manifest is stored only after the read-back passes, so on any failure m_manifest stays
    // empty and Write refuses.
    m_manifest = manifest;
    return true;
}

bool CManifestBuilder::Write(const wxString& path, wxString& error) const
{
    // The reason goes into error; wx's own message would only repeat it.
    wxLogNull quiet;
    // A failure of Mkdir is not reported here; Create then fails, and the error names the path.
    const wxString folder = wxPathOnly(path);
    if (!folder.empty() && !wxDirExists(folder))
        wxFileName::Mkdir(folder, 0777, wxPATH_MKDIR_FULL);
    // Readers of the published folder never see a half-written manifest.
    CFileReplacement replacement(path);
    // An empty m_manifest means no Build has succeeded, so nothing is written.
    if (m_manifest.empty() || !replacement.Create() ||
        !replacement.Write(m_manifest.data(), m_manifest.size()) || !replacement.Commit())
    {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Only the last path component is kept. For relative "bin/tool" the result is CONTENT_FOLDER +
// sha256 + "/tool", so identical contents under different folders share one path.
wxString CManifestBuilder::ContentPath(const wxString& sha256, const std::string& relativeUtf8)
{
    const size_t slash = relativeUtf8.rfind('/');
    const std::string name =
        slash == std::string::npos ? relativeUtf8 : relativeUtf8.substr(slash + 1);
    return wxString(CONTENT_FOLDER) + sha256 + "/" + Utf8(name);
}

// Delta alternatives are published first and the delta's scratch files are removed only after all
// of them succeed. In the content-addressed layout each file that is not deleted is then copied
// into the tree and checked by its digest.
bool CManifestBuilder::WriteContentTree(wxString& error) const
{
    if (m_pDelta)
    {
        for (const CPlannedFile& planned : m_plan)
            if (!m_pDelta->Publish(planned.m_alternatives, error))
                return false;
        m_pDelta->RemoveScratch();
    }
    if (!m_bContentAddressed)
        return true;
    wxLogNull quiet;
    for (const CPlannedFile& planned : m_plan)
    {
        if (planned.m_bDelete)
            continue;
        const wxString target = m_strFilesOutput + "/" +
                                ContentPath(planned.m_strSha256, planned.m_strName.utf8_string());
        // The digest names the contents: what is there already is either
        // this file or damage.
        if (wxFileExists(target))
        {
            if (CSha256::OfFile(target) == planned.m_strSha256)
                continue;
            error = "a file of the content-addressed tree has other contents than its name says: " +
                    target;
            return false;
        }
        if (!wxFileName::Mkdir(wxPathOnly(target), 0755, wxPATH_MKDIR_FULL))
        {
            error = "cannot create the folder of " + target;
            return false;
        }
        // A failed open gives -1, which makes copied false without attempting the copy.
        const int source =
            ::open(CFileReplacement::NativePath(planned.m_strSource).c_str(), O_RDONLY | O_CLOEXEC);
        CFileReplacement replacement(target);
        replacement.SetMode(0644);
        const bool copied = source >= 0 && replacement.Create() &&
                            replacement.CopyFrom(source, planned.m_nSize) && replacement.Commit();
        // The descriptor is closed whatever the outcome of the copy.
        if (source >= 0)
            ::close(source);
        // The release folder may have changed since it was scanned.
        if (!copied || CSha256::OfFile(target) != planned.m_strSha256)
        {
            // A committed copy whose digest does not match is removed. Otherwise the next run
            // would find it and fail it as damage instead of copying again.
            if (copied)
                wxRemoveFile(target);
            error = "cannot copy " + planned.m_strSource + " to " + target +
                    " (or it changed since it was read)";
            return false;
        }
    }
    return true;
}

} // namespace tarnfold
