// CManifestVerifier: checks a published manifest the way the updater will
// use it, before users get it. The manifest (a local file, or an http(s)
// URL fetched like the updater fetches it) is read with the updater's own
// reader under a scratch directory layout; then, with the updater's own
// transfer engine (CTransferEngine, the one the updater downloads with),
// every download location of every file is fetched, and the fetched bytes
// are compared with the size the answer announces (its Content-Length),
// the file's MD5 digest, its SHA-256 and its size where the manifest gives
// them.
//
// The locations are fetched in parallel, as the updater fetches them (the
// engine's limits per server: connections over HTTP/1.x, streams over
// HTTP/2), in manifest order and at most FETCH_WINDOW past the first one
// not yet reported; each goes into a scratch file of its own, which is
// checked and removed as soon as its fetch ends. Lines are printed in
// manifest order whatever order the fetches end in, so the report is the
// same from run to run; memory and scratch files stay bounded by the
// window, not by the manifest.
//
// The download alternatives of a file are fetched too: a patch or a
// compressed file must have the size and SHA-256 the manifest gives it, and
// a compressed file must decode to the file (its size, sha256 and hash). A
// patch is applied, and its result checked the same way, when one of the
// older release folders given (AddOlderRelease) holds its base at the
// file's path (the file entry's name); otherwise it is reported as not
// applied, which is no problem.
//
// With public keys (SetPublicKeys) the signature is checked as the updater
// will check it: "<manifest>.minisig" (beside the file, or at the URL +
// ".minisig") must be a minisign signature by one of the keys over the
// manifest's exact bytes, with a valid trusted comment whose "version:"
// (when present) equals the manifest's version and whose "expires:" (when
// present) has not passed; and every file to download must carry sha256.
//
// Without keys the report says that the signature was not checked, in its
// last line too: an updater built with keys refuses a manifest whose
// signature is missing.
//
// Given folders of older releases still installed somewhere
// (AddSkippedFrom), it tells for each whether an update from it ends with
// the new release's files: a file the older release has that the manifest
// neither lists nor deletes would stay as it is. File entries are matched
// to the folder by their names, which are the files' paths below the
// install folder (as build writes them).
//
// A problem is: a manifest the reader rejects; a location that does not
// answer or answers without a size (anything but 200 with a Content-Length,
// as the updater's size probe requires; or with size 0, which the download
// task skips); a fetch that fails or brings another number of bytes than
// announced or than the file's size says; no digest at all, or one that differs (the
// first check a location fails is its problem); with keys, a signature that
// is missing or refused, a version or expiry it does not pass, a file to
// download without sha256. Every location is checked, not just
// the first that answers, because the updater falls back to the next one.
// Each problem names the HTTP status or the cause (libcurl's error text, a
// local file that cannot be opened).
//
// Reads the manifest through a layout of its own (CScratchLayout) and uses
// the stateless utility services and the log: for the tool process (and
// tests), one run at a time, on one thread (the engine runs on the thread
// that calls Verify). libcurl must be initialised
// globally by the caller.
#pragma once

#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/Proxy.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <vector>

namespace tarnfold
{

class CCurlShare;
class CTransfer;
class CUpdateInfo;

class CManifestVerifier
{
public:
    // Connect time-out of every request, as the updater's own tasks use.
    static constexpr long CONNECT_TIMEOUT_SECONDS = 10;
    // Locations fetched (or waiting in the engine) at once, counted from
    // the first one not yet reported: more than the engine runs at once
    // over HTTP/2, so that a slow location does not stall the others.
    static constexpr size_t FETCH_WINDOW = 256;

    // report: where the lines of the report go; progressBar: draw a bar
    // there while files are fetched (for a terminal); proxy: the proxy
    // record every request goes through (not owned, must outlive the
    // object; null: direct connections).
    CManifestVerifier(FILE* report, bool progressBar, const CProxy* proxy);

    // PEM file of CAs trusted for https instead of the build's or the system's.
    void SetCaFile(const wxString& path) { m_strCaFile = path; }
    // Checks the signature against these keys too.
    void SetPublicKeys(const CMinisignKeySet& keys)
    {
        m_keys = keys;
        m_bSigned = true;
    }
    // The time expiry is judged at (seconds since 1970); by default the
    // time Verify starts.
    void SetNow(long long now) { m_nNow = now; }
    // A folder of an older release whose files patches are applied to.
    void AddOlderRelease(const wxString& folder) { m_olderReleases.push_back(folder); }
    // A folder of an older release an update may start from.
    void AddSkippedFrom(const wxString& folder) { m_skippedFrom.push_back(folder); }

    // Runs every check; true when there was no problem.
    bool Verify(const wxString& manifest);

    int GetProblemCount() const { return m_nProblems; }
    int GetCheckedLocations() const { return m_nLocations; }
    int GetCheckedPatches() const { return m_nPatches; }
    int GetAppliedPatches() const { return m_nAppliedPatches; }
    int GetCheckedCompressed() const { return m_nCompressed; }

private:
    struct CLocation;
    class CFetch;
    class CFetchWindow;
    // What the checks of one location found: a problem, or the text of its
    // "ok" line.
    struct COutcome
    {
        static COutcome Failed(const wxString& problem) { return {true, problem}; }
        static COutcome Passed(const wxString& text) { return {false, text}; }
        bool m_bProblem = false;
        wxString m_strText;
    };
    // Every location, fetched in parallel and reported in manifest order.
    void FetchAll(const std::vector<CLocation>& locations, const wxString& scratchFolder,
                  CCurlShare& share);
    COutcome Check(const CLocation& location, const CFetch& fetch);
    COutcome CheckLocation(const CLocation& location, const CFetch& fetch);
    COutcome CheckAlternative(const CLocation& location, const CFetch& fetch);
    void Report(const COutcome& outcome);
    // The file of an older release at the file's path whose SHA-256 is
    // sha256; empty when none is.
    wxString FindBase(const wxString& name, const wxString& sha256);
    void CheckSignature(const wxString& manifest, const wxString& manifestPath,
                        const CUpdateInfo& info, CTransfer& transfer, const wxString& scratchFolder,
                        long long now);
    void CheckUpdateFrom(const wxString& folder, const CUpdateInfo& info);
    void Problem(const wxString& text);
    void DrawBar();
    void ClearBar();

    FILE* m_pReport;
    bool m_bProgressBar;
    const CProxy* m_pProxy;
    wxString m_strCaFile;
    CMinisignKeySet m_keys;
    bool m_bSigned = false;
    long long m_nNow = -1;
    std::vector<wxString> m_olderReleases;
    std::vector<wxString> m_skippedFrom;
    std::map<wxString, wxString> m_baseDigests; // path -> SHA-256
    int m_nProblems = 0;
    int m_nLocations = 0;
    int m_nPatches = 0;
    int m_nAppliedPatches = 0;
    int m_nCompressed = 0;
    long long m_nTotalBytes = 0;
    long long m_nDoneBytes = 0;
    long long m_nCurrentBytes = 0;
    int m_nLastBarPermille = -1;
};

} // namespace tarnfold
