// CUpdateInfo: the update manifest of this run ("update-info" XML).
//
// The run's instance belongs to the run context. ReadFile fills it once, on
// the version-check worker, before any other task starts; afterwards every
// thread only reads it. It owns its sections and file entries. The manifest is read in one
// streaming pass after CUntrustedXml vetted it (no document is kept: time
// and memory grow with the number of entries, not faster), and the file it
// came from is remembered: a postponed update stores that file's bytes,
// unchanged, as "reinstall.xml".
// Every copy, delete and chmod path must lie inside the folders an update
// may touch (CPathConfinement), or the manifest is refused; download
// destinations outside the update directory fall back to its temp folder.
// A read checks its paths through one CCachedPathConfinement per set of
// roots (each folder resolved once): the answers are those of the file
// system at the time of the read, and the install confines every path
// again right before it acts on it.
// Reading creates nothing on disk.
// Other instances (tests, tools) may be built directly.
#pragma once

#include "tarnfold/core/Log.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/model/EventInfo.h"
#include "tarnfold/model/FileData.h"
#include "tarnfold/model/ReleaseSelection.h"
#include "tarnfold/model/Section.h"

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnfold
{

class CUpdateDirectory;
class CCachedPathConfinement;
class CXmlElement;
class CLog;
class CEventInfo;

// The manifest's close modes ("closeapplication"): what happens to the
// running client application.
enum ECloseMode
{
    CLOSE_MODE_KEEP = 0,    // "false": left alone
    CLOSE_MODE_CLOSE = 1,   // "true": closed before the install
    CLOSE_MODE_RESTART = 2, // "restart": closed, and started again at the end
    CLOSE_MODE_COUNT
};
// The manifest texts of the close modes, indexed by mode.
inline constexpr const char* CLOSE_MODE_TEXTS[CLOSE_MODE_COUNT] = {"false", "true", "restart"};

// The bounds of a release's health check, in seconds: long enough for a
// slow machine to start a client, short enough that a user never waits
// minutes for a release that does not start.
inline constexpr int HEALTH_CHECK_MIN_SECONDS = 5;
inline constexpr int HEALTH_CHECK_MAX_SECONDS = 600;

class CUpdateInfo
{
public:
    // Hostile-input bounds (the sizes of the lists themselves are not
    // bounded beyond what CUntrustedXml::MANIFEST_LIMITS allows):
    // Constants are a manifest's own vocabulary, not one per file; each
    // value is matched against them (through an index, not one by one).
    static constexpr int MAX_CONSTANTS = 4096;
    // The bytes of text the sections and file entries may hold in all,
    // once constants are replaced and attributes carried over: carrying a
    // long attribute over many short elements could otherwise make a small
    // manifest fill the memory. A 100,000-file release stores about 60 MiB.
    static constexpr size_t MAX_STORED_BYTES = 256u * 1024 * 1024;
    // Longest text (in characters) that goes into or comes out of constant
    // replacement. Constants defined from constants could otherwise grow a
    // value exponentially, an expansion bomb of their own.
    static constexpr size_t MAX_TEXT_LENGTH = 65536;
    // Longest "size" attribute of a file (digits); 18 always fit 64 bits.
    static constexpr size_t MAX_SIZE_DIGITS = 18;

    // The reader resolves directory constants through directory, logs to
    // log and stores the manifest's events in events. All three must
    // outlive the instance.
    CUpdateInfo(CUpdateDirectory& directory, CLog& log, CEventInfo& events);
    ~CUpdateInfo();
    CUpdateInfo(const CUpdateInfo&) = delete;
    CUpdateInfo& operator=(const CUpdateInfo&) = delete;

    // Vets and reads the manifest at path; true when it is valid. With
    // reinstall set, no download actions are created. Appends to the lists.
    bool ReadFile(wxString path, bool reinstall);
    // Back to the initial state (tests and tools; a run reads one manifest).
    void Clear();

    // Past MAX_TEXT_LENGTH the replacement stops, the text is returned as
    // it stands and the manifest being read becomes invalid.
    wxString ReplaceConstants(wxString text) const;
    wxString ReplaceCustomConstants(wxString text) const;

    wxString GetNewVersion() const { return m_strNewVersion; }
    int GetAppCloseMode() const { return m_nAppCloseMode; }
    bool IsCheckSeparately() const { return m_bCheckSeparately; }
    bool IsShowErrors() const { return m_bShowErrors; }
    bool IsSelfUpdate() const { return m_bSelfUpdate; }
    bool IsForceUpdate() const { return m_bForceUpdate; }
    bool IsReinstall() const { return m_bReinstall; }
    wxString GetIntroduction() const { return m_strIntroduction; }
    // Who takes the release: channel, rollout, critical, informational,
    // requirements, major upgrade (defaults when the manifest names none).
    // The critical flag is IsForceUpdate's.
    const CReleaseTerms& GetReleaseTerms() const { return m_terms; }

    int GetSectionCount() const { return static_cast<int>(m_sections.size()); }
    CSection* GetSection(int index) const { return m_sections[index].get(); }
    int GetFileCount() const { return static_cast<int>(m_files.size()); }
    CFileData* GetFileData(int index) const { return m_files[index].get(); }
    int GetConstantCount() const;
    // True when every file with a download action carries a "sha256"
    // attribute (a manifest signed by the publisher must: MD5 alone cannot
    // stand behind a signature). Otherwise false, with the first such
    // file's name in firstWithout when given.
    bool HasSha256ForEveryDownload(wxString* firstWithout = nullptr) const;
    // The same for the "size" attribute (a signed manifest must give it: it
    // bounds the download and the decode of its patches and compressed
    // files).
    bool HasSizeForEveryDownload(wxString* firstWithout = nullptr) const;

    // True once a file passed CUntrustedXml's checks (even when its
    // contents were then refused); false before and after Clear.
    bool IsLoaded() const { return m_bLoaded; }
    // The file ReadFile read (empty before): its bytes are what a postponed
    // update stores, unchanged, so that its signature still holds.
    const wxString& GetPath() const { return m_strPath; }

private:
    class CStreamReader;
    class CConstantIndex;

    // One child element of the root (files: one file element at a time).
    bool ReadRootChild(wxXmlNode* node);
    bool ReadConstants(wxXmlNode* node);
    bool ReadGeneral(wxXmlNode* node);
    bool ReadSections(wxXmlNode* node);
    // One child of "general" about who takes the release (channel,
    // majorfrom, informational, rollout, requires, arch, recall); other names are
    // ignored. False (logged) when its value cannot be read.
    bool ReadReleaseTerm(wxXmlNode* child, const wxString& name, const wxString& text);
    bool ReadRollout(wxXmlNode* node);
    // "recall": versions joined by commas; several elements add up.
    bool ReadRecall(const wxString& text);
    // <healthcheck timeout="S"/>: S a whole number of seconds within the
    // bounds; anything else refuses the manifest.
    bool ReadHealthCheck(const wxString& timeout);
    bool RejectTerm(const wxString& why);
    // The values carried from one element of a files list to the next
    // (UTF-8, as the entries hold them).
    struct CFileCarry
    {
        std::string m_strName, m_strLocation, m_strVersion, m_strHash, m_strCheck, m_strSection;
        std::string m_strType; // of actions, across all files of the list
    };
    // A file element and its actions, handed over compactly (a list may hold
    // a hundred thousand of them).
    bool ReadFileEntry(const CXmlElement& node, CFileCarry& carry);
    // After a value: false (logged) once one was past MAX_TEXT_LENGTH.
    bool CheckTextLength();
    // Counts bytes towards MAX_STORED_BYTES; false (logged) past it.
    bool Store(size_t bytes);
    // The optional "sha256" and "size" attributes of a file element; false
    // (logged) when one is malformed.
    bool ReadContentChecks(const CXmlElement& node, const std::string& name, std::string& sha256,
                           long long& size);
    bool ReadActionDownload(const CXmlElement& node, CFileData* file);
    // The "patch" and "compressed" children of a download action; false
    // (logged) when one is malformed or past its bound.
    bool ReadDownloadAlternatives(const CXmlElement& node, const wxString& name,
                                  CActionDownload& action);
    // The address, "sha256" and "size" an alternative must have; what names
    // it in the log line of a malformed one.
    bool ReadAlternativeChecks(const CXmlElement& node, const wxString& what, wxString& url,
                               wxString& sha256, long long& size);
    bool ReadActionCopy(const CXmlElement& node, CFileData* file);
    bool ReadActionDeleteOrChmod(const CXmlElement& node, CFileData* file, bool isDelete);
    // Adds action to file; true.
    bool AddAction(CFileData* file, CAction* action);
    // A path child of an action, constants replaced, backslashes turned
    // into slashes, then normalised (CPathRules). False when it is empty, or
    // (with a log line naming it) when it lies outside the application and
    // update folders (CPathConfinement::ForUpdate, through the read's cache).
    bool ReadPath(const CXmlElement& node, std::string& path) const;
    // The download destination, normalised; or the temp folder + the first
    // location's file name when it has no folder part, lies outside the
    // update directory (logged) or its folder neither exists nor could be
    // created. Creates nothing: the download makes the folder when it
    // fetches the file.
    std::string MakeDownloadDestination(const std::string& destination,
                                        const std::string& firstLocation) const;
    // ReplaceConstants for a UTF-8 text, in place: without custom constants
    // (the usual manifest) the text stays UTF-8 throughout.
    void ReplaceConstants(std::string& text) const;
    // Logs which bound ("more than ...") the manifest exceeds and returns
    // false, which rejects the manifest.
    bool RejectOverBound(const wxString& what);

    CUpdateDirectory& m_directory;
    CLog& m_log;
    CEventInfo& m_events;
    wxString m_strNewVersion;
    int m_nAppCloseMode = CLOSE_MODE_KEEP;
    bool m_bCheckSeparately = false;
    bool m_bShowErrors = false;
    bool m_bSelfUpdate = true;
    bool m_bForceUpdate = false;
    bool m_bReinstall = false;
    std::vector<std::unique_ptr<CSection>> m_sections;
    std::vector<std::unique_ptr<CFileData>> m_files;
    std::unique_ptr<CConstantIndex> m_pConstants;
    wxString m_strIntroduction;
    CReleaseTerms m_terms;
    mutable bool m_bTextTooLong = false;
    size_t m_nStoredBytes = 0;
    bool m_bLoaded = false;
    wxString m_strPath;
    // The confinement of the read under way (ForUpdate, ForDownloads), one
    // of each per read: they remember the folders they looked at.
    std::unique_ptr<CCachedPathConfinement> m_pUpdatePaths;
    std::unique_ptr<CCachedPathConfinement> m_pDownloadPaths;
    // The directory constants and their folders in UTF-8, in replacement
    // order, for the read under way.
    std::vector<std::pair<std::string, std::string>> m_directoryTexts;
};

} // namespace tarnfold
