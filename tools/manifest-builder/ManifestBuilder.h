// CManifestBuilder: writes the update manifest of a release, so that nobody
// writes one by hand.
//
// From the folder of the new version it lists one file entry per file of
// the release (unchanged ones too: an install that skipped releases must
// end with exactly these files; the updater leaves alone what is already in
// place), with its MD5,
// SHA-256 and size, a download action (base URL + the file's relative path,
// each segment URL-encoded, or with a content-addressed layout base URL +
// "files/<sha256>/<name>"; destination under %updatertemp%), a copy action to its
// installed place with overwrite on, and a chmod action when the file is
// executable; then one entry with a delete action for every file that any
// older release given (m_oldFolders and m_deltaFrom) had and the new one has
// not. The release's files come
// first (so that a failed download never leaves the application with files
// already deleted), each group in byte order of its UTF-8 path, so the same
// inputs always give the same bytes.
//
// With older release folders to make patches from (m_deltaFrom), each new
// or changed file's download action also lists its compressed full file and
// its patches from the older versions of it (see CReleaseDelta for what is
// kept and where it goes); they are written below m_strFilesOutput.
//
// Before anything is written, the manifest is read back with the updater's
// own reader (CUpdateInfo) under a scratch directory layout and compared
// value by value with what was meant; a release the reader rejects, reads
// differently or that exceeds one of the updater's bounds is refused.
//
// Reads the manifest back through a layout of its own (CScratchLayout) and
// uses the stateless utility services and the log: for the tool process
// (and tests), one build at a time, on one thread.
#pragma once

#include "ProgressBar.h"
#include "ReleaseDelta.h"

#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/model/ReleaseSelection.h"

#include <wx/string.h>

class wxXmlNode;

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tarnfold
{

struct CReleaseOptions
{
    wxString m_strNewFolder;
    // Older release folders (--old, repeatable): what they have and the new
    // one has not is deleted; the counts compare with them.
    std::vector<wxString> m_oldFolders;
    wxString m_strVersion;
    wxString m_strIntroduction;
    wxString m_strBaseUrl;                    // http or https; the files are served below it
    wxString m_strInstallDirectory = "%app%"; // a directory constant
    wxString m_strSubFolder;                  // relative to it; may be empty
    int m_nCloseMode = 0;                     // 0 false, 1 true, 2 restart
    // The update request that carries the version and the introduction to
    // the client application must fit one IPC message; see DEFAULT_MAX_REQUEST_BYTES.
    size_t m_nMaxRequestBytes;
    // Content-addressed layout: every file is served at
    // "files/<sha256>/<name>" below the base URL (name: the file's last path
    // segment), and WriteContentTree lays that tree out in this folder.
    bool m_bContentAddressed = false;
    // The folder WriteContentTree lays out the content-addressed files and
    // the delta tree in; needed by either, and only then.
    wxString m_strFilesOutput;
    // Older release folders to make patches from (--delta-from); their
    // files the new one has not are deleted too.
    std::vector<wxString> m_deltaFrom;
    // The zstd level of patches and compressed files; 0: by each file's
    // size (CZstdEncoder::LevelFor).
    int m_nLevel = 0;
    // Shows how far the release folders are read (not owned); null: no bar.
    CProgressBar* m_pProgress = nullptr;
    // Who is offered the release (all optional). An informational release
    // has no folders, base URL or files: only the version, the
    // introduction and the link.
    CReleaseTerms m_terms;

    CReleaseOptions();
};

class CManifestBuilder
{
public:
    // A message on the IPC link may take a quarter of the shared pool that
    // the client application sets up. Client applications are asked for a
    // pool of at least 1 MiB (docs/ipc.md); one that keeps ACE's default
    // 4 KiB pool takes 1024 bytes (--max-request-bytes).
    static constexpr size_t DEFAULT_MAX_REQUEST_BYTES = 256 * 1024;
    // Downloads land in this folder of %updatertemp%, keeping the release's
    // own sub-folders, so that they can never collide with the updater's
    // own files there (its log, the fetched manifest).
    static constexpr const char* DOWNLOAD_FOLDER = "release/";
    // The folder of a content-addressed layout, below the base URL.
    static constexpr const char* CONTENT_FOLDER = "files/";

    // Builds and checks the manifest in memory. False with a reason in
    // error; then GetManifest is empty.
    bool Build(const CReleaseOptions& options, wxString& error);
    // The built manifest, UTF-8.
    const std::string& GetManifest() const { return m_manifest; }
    // Writes the built manifest to path through a draft file and a rename,
    // so that a failed write never leaves a half manifest in place.
    bool Write(const wxString& path, wxString& error) const;
    // With a content-addressed layout: copies every file to download into
    // m_strFilesOutput/files/<sha256>/<name> (each through a draft and a
    // rename). A file already there with the same contents is left alone
    // (the folder may hold earlier releases); one with other contents is a
    // refusal. With older releases to make patches from, moves the delta
    // tree into m_strFilesOutput/delta/ as well. Does nothing else for the
    // plain layout.
    bool WriteContentTree(wxString& error) const;
    // The alternatives made by the last Build; null without --delta-from.
    const CReleaseDelta* GetDelta() const { return m_pDelta.get(); }
    // The path of a file below the base URL in a content-addressed layout.
    static wxString ContentPath(const wxString& sha256, const std::string& relativeUtf8);

    int GetChangedCount() const { return m_nChanged; }
    int GetDeletedCount() const { return m_nDeleted; }
    int GetUnchangedCount() const { return m_nUnchanged; }

    // Appends a rollout element of these steps to a manifest's general
    // element, as Build writes it.
    static void RenderRollout(const std::vector<CRolloutStep>& steps, wxXmlNode* general);
    // Compares the terms a manifest reads back with with those meant; the
    // differences go to problems ("channel reads back as ...").
    static void CompareTerms(const CReleaseTerms& got, const CReleaseTerms& want,
                             std::vector<wxString>& problems);

    // "false", "true", "restart" -> 0, 1, 2; false for any other text.
    static bool ParseCloseMode(const wxString& text, int& mode);
    // The relative path with every '/'-separated segment percent-encoded
    // (RFC 3986: all but unreserved characters, on the UTF-8 bytes).
    static wxString EncodeUrlPath(const std::string& relativeUtf8);

    // One file entry as the builder means it; the paths are as written
    // (constants not replaced).
    struct CPlannedFile
    {
        wxString m_strName;     // relative path
        wxString m_strHash;     // empty for a deletion
        wxString m_strSha256;   // empty for a deletion
        long long m_nSize = -1; // bytes; -1 for a deletion
        wxString m_strSource;   // the file in the new release; empty for a deletion
        bool m_bDelete = false;
        bool m_bExecutable = false;
        wxString m_strLocation;                          // download URL
        wxString m_strDestination;                       // download destination
        wxString m_strTarget;                            // installed place
        CReleaseDelta::CFileAlternatives m_alternatives; // below the base URL
    };

private:
    bool CheckOptions(CReleaseOptions& options, wxString& error) const;
    static bool CheckTerms(const CReleaseTerms& terms, wxString& error);
    static void RenderTerms(const CReleaseTerms& terms, wxXmlNode* general);
    bool Plan(const CReleaseOptions& options, wxString& error);
    bool MakeAlternatives(const CReleaseOptions& options, wxString& error);
    std::string Render(const CReleaseOptions& options) const;
    bool ReadBack(const CReleaseOptions& options, const std::string& manifest,
                  wxString& error) const;

    std::vector<CPlannedFile> m_plan;
    std::set<std::string> m_releasePaths; // the new release's files, relative
    std::unique_ptr<CReleaseDelta> m_pDelta;
    bool m_bContentAddressed = false;
    wxString m_strFilesOutput;
    std::string m_manifest;
    int m_nChanged = 0;
    int m_nDeleted = 0;
    int m_nUnchanged = 0;
};

} // namespace tarnfold
