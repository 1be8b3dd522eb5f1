// CReleaseDelta: the download alternatives of a release's new and changed
// files (tarnfold/core/ZstdPatch.h), for `tarnfold-manifest build
// --delta-from`.
//
// For one new file it makes
//   - its compressed full file (one zstd frame), kept when it is smaller
//     than KEEP_COMPRESSED_PERCENT of the file (data that is compressed
//     already gains nothing and is served plain);
//   - a patch from each distinct older version of it (the file at the same
//     path in each older release folder, when its contents differ), kept
//     only when it is clearly smaller than what it saves the user from
//     fetching: below KEEP_PATCH_PERCENT of the compressed full file (of the
//     file itself when no compressed file is kept). A patch the updater's
//     memory bounds would refuse (CZstdLimits) is not made.
// Every kept alternative is applied once and its result compared with the
// new file before it is listed.
//
// Layout, below the files output folder and the base URL alike (the same
// in the plain and the content-addressed layout), named by contents so
// that releases share them and a name never holds anything else:
//   delta/<sha256>/full.zst               the compressed full file
//   delta/<sha256>/from-<base-sha256>.patch   a patch from an older file
// (<sha256>: the new file's). What an earlier build left there is reused
// when it decodes to the file its name says; anything else there is a
// refusal. New files are made in a scratch folder inside the files output
// folder and renamed into place by Publish, so a refused build adds nothing
// to the tree.
//
// Single-threaded; owns the scratch folder (removed on destruction).
#pragma once

#include <wx/string.h>

#include <memory>
#include <vector>

namespace tarnfold
{

class CReleaseDelta
{
public:
    static constexpr const char* DELTA_FOLDER = "delta/";
    static constexpr const char* COMPRESSED_NAME = "full.zst";
    static constexpr int KEEP_COMPRESSED_PERCENT = 95;
    static constexpr int KEEP_PATCH_PERCENT = 70;

    // One alternative as the manifest lists it.
    struct CAlternative
    {
        wxString m_strRelative;   // below the files output folder and the base URL
        wxString m_strBaseSha256; // a patch's base; empty for a compressed file
        wxString m_strSha256;
        long long m_nSize = -1;
        wxString m_strMade; // where a new one waits for Publish; empty: already in place
    };
    // The alternatives of one new file.
    struct CFileAlternatives
    {
        std::vector<CAlternative> m_patches;
        std::vector<CAlternative> m_compressed; // none or one
    };

    // filesOutput: the folder the delta tree goes into (created when
    // missing); level: the zstd level of patches and compressed files, 0
    // for CZstdEncoder::LevelFor the file's size.
    CReleaseDelta(const wxString& filesOutput, int level);
    ~CReleaseDelta();
    CReleaseDelta(const CReleaseDelta&) = delete;
    CReleaseDelta& operator=(const CReleaseDelta&) = delete;

    // Makes (or finds) the alternatives of the file at source (SHA-256
    // sha256, size bytes) whose older versions are bases (paths; missing
    // ones and ones equal to the file are passed over). False with a reason
    // in error on a failure to read or write, or a tree that holds
    // something else under one of the names.
    bool Make(const wxString& name, const wxString& source, const wxString& sha256, long long size,
              const std::vector<wxString>& bases, CFileAlternatives& made, wxString& error);
    // Renames what Make made into the tree.
    bool Publish(const CFileAlternatives& alternatives, wxString& error) const;
    // Removes the scratch folder and what is left in it (also done on
    // destruction).
    void RemoveScratch();

    // What Make decided, for the tool's report ("a.bin: patch from ... dropped").
    const std::vector<wxString>& GetNotes() const { return m_notes; }
    int GetPatchCount() const { return m_nPatches; }
    int GetDroppedPatchCount() const { return m_nDroppedPatches; }
    int GetCompressedCount() const { return m_nCompressed; }
    long long GetPatchBytes() const { return m_nPatchBytes; }
    long long GetCompressedBytes() const { return m_nCompressedBytes; }

    // "delta/<sha256>/full.zst", "delta/<sha256>/from-<base>.patch".
    static wxString CompressedPath(const wxString& sha256);
    static wxString PatchPath(const wxString& sha256, const wxString& baseSha256);

private:
    // Brings the alternative at relative (made at made, or in the tree) in:
    // checks that it decodes (against base, for a patch) to the file, and
    // records its size and digest. False with error when it does not.
    bool Check(const wxString& file, const wxString& sha256, long long size,
               const wxString& basePath, CAlternative& alternative, wxString& error) const;
    bool Prepare(wxString& error);

    wxString m_strFilesOutput;
    wxString m_strScratch;
    int m_nLevel;
    std::vector<wxString> m_notes;
    int m_nPatches = 0;
    int m_nDroppedPatches = 0;
    int m_nCompressed = 0;
    long long m_nPatchBytes = 0;
    long long m_nCompressedBytes = 0;
};

} // namespace tarnfold
