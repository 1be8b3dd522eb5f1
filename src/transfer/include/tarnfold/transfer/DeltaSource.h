// The alternatives a download tries before its plain locations: patches
// against the installed file and compressed full files (the order and the
// checks come from CDownloadSources, tarnfold/model/DownloadSources.h).
//
// CSourceChain: the alternatives of one download table entry, in order,
// and where the download stands among them. Giving one up moves on to the
// next, and once none remains the plain locations are left. It also says
// how many bytes the next transfer of the file takes (the alternative's own
// size, or the plain file's), which is what the progress total counts.
//
// CDecodeFetch: the transfer of one alternative. Its body is decoded as it
// arrives (CZstdDecoder; a patch is applied to the installed file, mapped
// read-only) into the draft beside the download's destination, while the
// decoder checks the alternative against its own size and SHA-256 and the
// decoded file against the file entry's size, SHA-256 and MD5. Only a file
// that passed every check is renamed to the destination; anything else
// leaves no file and says why (GetRefusal). The memory a decode may use is
// bounded by its CZstdLimits: a larger window or a larger base is refused
// before zstd allocates anything for it. A fetch may hold a claim on the
// run's CDecodeBudget: the decode then allocates no more than the claim,
// which goes back when the fetch is destroyed.
//
// Both are used on the thread that runs the download's engine. A
// CDecodeFetch owns its draft and the decoder (with the base's mapping);
// the draft is removed unless Complete renamed it.
#pragma once

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/model/DownloadSources.h"
#include "tarnfold/transfer/TransferEngine.h"

#include <wx/string.h>

#include <memory>
#include <vector>

namespace tarnfold
{

class CActionDownload;
class CFileData;

class CSourceChain
{
public:
    CSourceChain() = default;
    // Keeps the patches and compressed files of sources, in their order.
    explicit CSourceChain(const std::vector<CDownloadSource>& sources);

    // The alternatives of download (an action of file) for the file named
    // name, as CDownloadSources lists them (this digests the installed file
    // a patch would apply to). When the download offers alternatives that
    // cannot be used (no patch for the installed file, no sha256 or no size
    // in the file entry) a log line says why.
    static CSourceChain For(const CFileData& file, const CActionDownload& download,
                            const wxString& name);

    // True while an alternative remains to be tried.
    bool HasAlternative() const { return m_nNext < m_sources.size(); }
    // The alternative to try now; only while HasAlternative.
    const CDownloadSource& GetAlternative() const { return m_sources[m_nNext]; }
    // The bytes the next transfer of the file takes: the current
    // alternative's size, or plainSize once only the locations are left.
    long long GetPlannedBytes(long long plainSize) const;
    // Gives up the current alternative because of why, with a log line
    // naming the file, the alternative and what comes next.
    void GiveUp(const wxString& name, const wxString& why);

    size_t GetCount() const { return m_sources.size(); }

private:
    std::vector<CDownloadSource> m_sources;
    size_t m_nNext = 0;
};

class CDecodeFetch : public CTransferRequest
{
public:
    CDecodeFetch(const CDownloadSource& source, const wxString& destination,
                 const CZstdLimits& limits, CDecodeBudget::CClaim claim = CDecodeBudget::CClaim());
    ~CDecodeFetch() override;

    // The most memory decoding source may take under limits (its base as it
    // is now, the decoded file's size): what a fetch claims of the budget.
    static long long MemoryFor(const CDownloadSource& source, const CZstdLimits& limits);

    // Creates the draft and starts the decoder (a patch maps its base now).
    // False when either failed: GetRefusal says why, IsDraftFailure whether
    // it was the draft (the disk, not the alternative).
    bool Prepare();
    // After a successful transfer: ends the decode and, when every check
    // holds, renames the draft to the destination. False otherwise (the
    // draft removed; GetRefusal, IsDraftFailure).
    bool Complete();

    const CDownloadSource& GetSource() const { return m_source; }
    EDecodeStatus GetDecodeStatus() const { return m_decoder.GetStatus(); }
    // Why the alternative was not used: the decoder's refusal, the
    // transfer's failure or the draft's error.
    wxString GetRefusal() const;
    // True when the draft could not be created, written or renamed (the
    // next source would fare no better); IsDiskFull: for want of space.
    bool IsDraftFailure() const { return m_bDraftFailed; }
    bool IsDiskFull() const { return m_draft.IsDiskFull(); }
    // Bytes of the alternative received, at most its size: what the
    // progress counts.
    long long GetDone() const;
    // The decoded file's size (once Complete succeeded).
    long long GetOutputSize() const { return m_decoder.GetOutputSize(); }

protected:
    bool OnHeaders() override;
    bool OnBody(const char* data, size_t size) override;

private:
    bool DraftFailed(const char* what);

    CDownloadSource m_source;
    CFileReplacement m_draft;
    CDecodeBudget::CClaim m_claim;
    CZstdDecoder m_decoder;
    wxString m_strRefusal;
    bool m_bDraftFailed = false;
};

} // namespace tarnfold
