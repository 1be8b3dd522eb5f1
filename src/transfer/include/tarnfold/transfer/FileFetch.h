// CFileFetch: the transfer of one file of the download table, run by a
// CTransferEngine: a GET into the draft beside the destination
// (CFileReplacement), whose MD5 digest (the manifest's `hash`) and SHA-256
// digest (`sha256`, when the manifest gives one) are computed as the bytes
// are written, so that a file is checked the moment its last byte is in,
// without reading it back. Only a file whose digests matched is renamed to
// its destination.
//
// Resume: a file of at least RESUME_MIN_BYTES whose answer carries a
// validator gets a CResumeRecord beside its draft as soon as the headers
// are in. When a transfer breaks off (the link, the server, a stop
// request), the draft and its record are kept (Close(true)); a later run of
// the same manifest version, asking the same URL, digests the bytes kept
// (LoadKeptDraft) and asks only for the rest ("Range: bytes=N-" with
// "If-Range: validator"). A 206 from byte N continues the draft; a 200 (a
// server that ignores ranges, or a file changed on the server, whose
// validator no longer matches) replaces it with the whole new file. Either
// way the file is checked whole: the kept bytes were digested first.
//
// Used on the thread that runs the engine; owns its draft.
#pragma once

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/transfer/TransferEngine.h"

#include <functional>
#include <memory>

namespace tarnfold
{

class CFileFetch : public CTransferRequest
{
public:
    // Smaller files are fetched whole again: a record costs a file write
    // per file, and the bytes it would save cost less than a round trip.
    static constexpr long long RESUME_MIN_BYTES = 1024 * 1024;

    // What the manifest and the probe say of the file.
    struct CTarget
    {
        wxString m_strDestination;
        wxString m_strMd5;     // empty: none
        wxString m_strSha256;  // empty: none
        long long m_nSize = 0; // expected (probed, or the manifest's)
        long long m_nCap = CTransfer::NO_LIMIT;
        wxString m_strVersion; // of the manifest, for the resume record
    };

    // What Complete found.
    enum ECheck
    {
        CHECK_OK,     // digests matched, the destination holds the file
        CHECK_MD5,    // the MD5 digest differs from the manifest's
        CHECK_SHA256, // the SHA-256 digest differs from the manifest's
        CHECK_COMMIT  // the draft could not be renamed (IsDiskFull tells why)
    };

    CFileFetch(const CTarget& target, const wxString& url);
    ~CFileFetch() override;

    // Digests the draft an earlier run kept for this destination when its
    // record names this version, this URL and this size (stop is asked
    // between blocks; true from it ends the digest). True when the kept
    // bytes are digested and Prepare will continue them.
    bool LoadKeptDraft(const std::function<bool()>& stop);
    // Readies the request: continues the kept draft when LoadKeptDraft
    // took it and the draft still holds those bytes, else creates a fresh
    // draft (and removes any record). False when no draft can be made
    // (GetFailure: FAILURE_DISK_FULL or FAILURE_WRITE).
    bool Prepare();
    // Forgets a kept draft: the next Prepare starts from zero.
    void DropKeptDraft();
    // True when the draft already holds the whole file (a run ended
    // between the last byte and the rename): Complete it without a request.
    bool HasAllBytes() const;

    // The body is complete: compares the digests, then renames the draft
    // to the destination (not flushed: the install checks it again).
    ECheck Complete();
    // The transfer ended without a file: keeps the draft and its record for
    // a later run when keep is true and the draft can be resumed, else
    // removes both.
    void Close(bool keep);

    const CTarget& GetTarget() const { return m_target; }
    // Bytes of the file that lie in the draft now (kept ones included), at
    // most the expected size: what the progress counts.
    long long GetDone() const;
    // True when this transfer continues bytes kept by an earlier run.
    bool IsResuming() const { return m_nPrefix > 0; }
    long long GetKeptBytes() const { return m_nPrefix; }
    // True when the last failure was a full disk.
    bool IsDiskFull() const { return m_draft.IsDiskFull(); }
    const wxString& GetDraftPath() const { return m_draft.GetDraft(); }

protected:
    bool OnHeaders() override;
    bool OnBody(const char* data, size_t size) override;

private:
    void ResetDigests();
    bool StartOver();
    void DraftFailed(const char* what);
    void Digest(const char* data, size_t size);

    CTarget m_target;
    CFileReplacement m_draft;
    wxString m_strRecord;
    CMd5 m_md5;
    std::unique_ptr<CSha256> m_pSha256; // only when the manifest gives one
    long long m_nPrefix = 0;            // kept bytes this transfer continues
    long long m_nKeptDigested = 0;      // kept bytes LoadKeptDraft digested
    std::string m_strValidator;
    bool m_bRecorded = false; // a record for this draft lies beside it
};

} // namespace tarnfold
