// CManifestVerifier: checks a published manifest the way the updater will
// use it, before users get it. The manifest (a local file, or an http(s)
// URL fetched like the updater fetches it) is read with the updater's own
// reader under a scratch directory layout; then, with the updater's own
// transfer component (CTransfer), every download location of every file is
// probed for its size and fetched, and the fetched bytes are compared with
// the file's MD5 digest.
//
// A problem is: a manifest the reader rejects; a location that does not
// answer or answers without a size (or with size 0, which the download task
// skips); a fetch that fails or brings another number of bytes than probed;
// a digest that is missing or differs. Every location is checked, not just
// the first that answers, because the updater falls back to the next one.
// Each problem names the HTTP status or the cause (libcurl's error text, a
// local file that cannot be opened).
//
// Uses the process-wide directory layout, utility and log objects: for the
// tool process (and tests), one run at a time, on one thread. libcurl must
// be initialised globally by the caller.
#pragma once

#include "tarnfold/core/Proxy.h"

#include <wx/string.h>

#include <cstdio>

class CManifestVerifier
{
public:
    // Connect time-out of every request, as the updater's own tasks use.
    static constexpr long CONNECT_TIMEOUT_SECONDS = 10;

    // report: where the lines of the report go; progressBar: draw a bar
    // there while files are fetched (for a terminal).
    CManifestVerifier(FILE* report, bool progressBar);

    // Not owned; null: direct connections.
    void SetProxy(const CProxy* proxy) { m_pProxy = proxy; }
    // PEM file of CAs trusted for https instead of the build's or the system's.
    void SetCaFile(const wxString& path) { m_strCaFile = path; }

    // Runs every check; true when there was no problem.
    bool Verify(const wxString& manifest);

    int GetProblemCount() const { return m_nProblems; }
    int GetCheckedLocations() const { return m_nLocations; }

private:
    struct CLocation;
    bool CheckLocation(const CLocation& location, const wxString& scratchFile);
    void Problem(const wxString& text);
    void DrawBar();
    void ClearBar();

    FILE* m_pReport;
    bool m_bProgressBar;
    const CProxy* m_pProxy = nullptr;
    wxString m_strCaFile;
    int m_nProblems = 0;
    int m_nLocations = 0;
    long long m_nTotalBytes = 0;
    long long m_nDoneBytes = 0;
    long long m_nCurrentBytes = 0;
    int m_nLastBarPermille = -1;
};
