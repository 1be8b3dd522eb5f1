/*
 * Fetches a file through a patch or a compressed file instead of a plain download.
 * CSourceChain::For keeps only the non-location sources a download lists, and offers none when the
 * file entry lacks a sha256 or a size. GiveUp steps past a failed source and logs what comes next.
 * CDecodeFetch streams one source's body through a decoder into a draft: Prepare opens the draft
 * and starts decoding, OnHeaders caps the body, OnBody feeds each piece, and Complete finishes
 * decoding and renames the draft.
 */
#include "tarnfold/transfer/DeltaSource.h"

#include "tarnfold/core/Log.h"
#include "tarnfold/core/FileSize.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/FileData.h"

#include <algorithm>
#include <cstring>

namespace tarnfold
{

namespace
{
const char* KindName(CDownloadSource::EKind kind)
{
    return kind == CDownloadSource::SOURCE_PATCH ? "patch" : "compressed file";
}

// Why a download that offers patches has none for the installed file.
wxString WhyNoPatch(const CFileData& file, const CActionDownload& download)
{
    // The checks run in order, so each later reason implies the earlier ones passed.
    const wxString replaced = CDownloadSources::FindReplacedFile(file, download);
    if (replaced.empty())
        return "no copy action installs it over a file";
    const long long size = FileSize(replaced);
    if (size == NO_FILE_SIZE)
        return "the file it replaces (" + replaced + ") does not exist";
    if (size > CZstdLimits::MAX_REFERENCE_BYTES)
        return "the file it replaces (" + replaced + ") is larger than a patch may refer to";
    // The file exists and is small enough, yet no listed patch was kept for it.
    return "the file it replaces (" + replaced + ") is no version a patch applies to";
}
} // namespace

// ---------------------------------------------------------------------------
// CSourceChain

CSourceChain::CSourceChain(const std::vector<CDownloadSource>& sources)
{
    // Plain locations are dropped, so the chain holds only alternatives; once it runs out, GiveUp
    // names the locations as what comes next.
    for (const CDownloadSource& source : sources)
        if (source.m_eKind != CDownloadSource::SOURCE_LOCATION)
            m_sources.push_back(source);
}

CSourceChain CSourceChain::For(const CFileData& file, const CActionDownload& download,
                               const wxString& name)
{
    // Nothing is offered, so the chain is empty and nothing is logged.
    if (download.GetPatchCount() == 0 && download.GetCompressedCount() == 0)
        return CSourceChain();
    if (file.GetSha256().empty())
    {
        CLog::Get()->Log("patches and compressed files of " + name +
                         " not used: its file entry gives no sha256");
        return CSourceChain();
    }
    // The size bounds the decode: its window, its memory and its output.
    if (file.GetSize() == CFileData::NO_SIZE)
    {
        CLog::Get()->Log("patches and compressed files of " + name +
                         " not used: its file entry gives no size");
        return CSourceChain();
    }
    CSourceChain chain(CDownloadSources::List(file, download));
    const bool patched = std::any_of(chain.m_sources.begin(), chain.m_sources.end(),
                                     [](const CDownloadSource& s)
                                     { return s.m_eKind == CDownloadSource::SOURCE_PATCH; });
    // A patch was offered but none survived the listing, so the reason is logged.
    if (download.GetPatchCount() > 0 && !patched)
        CLog::Get()->Log("no patch of " + name + " used: " + WhyNoPatch(file, download));
    return chain;
}

long long CSourceChain::GetPlannedBytes(long long plainSize) const
{
    // Example: an alternative with an input size of 4000 plans 4000 bytes for a 10000-byte file;
    // an empty or exhausted chain plans 10000.
    return HasAlternative() ? GetAlternative().m_expected.m_nInputSize : plainSize;
}

void CSourceChain::GiveUp(const wxString& name, const wxString& why)
{
    if (!HasAlternative())
        return;
    const CDownloadSource& failed = GetAlternative();
    // The step comes before the check below, so "next" describes the following source. If it has
    // the same kind, the log says "the next patch"; if it has another kind, it says "the
    // compressed file"; if none is left, it says "its locations".
    ++m_nNext;
    wxString next = "its locations";
    if (HasAlternative())
        next = GetAlternative().m_eKind == failed.m_eKind
                   ? wxString("the next ") + KindName(failed.m_eKind)
                   : wxString("the ") + KindName(GetAlternative().m_eKind);
    CLog::Get()->Log(wxString(KindName(failed.m_eKind)) + " of " + name + " not used: " + why +
                     " (" + failed.m_strUrl + "); trying " + next);
}

// ---------------------------------------------------------------------------
// CDecodeFetch

namespace
{
CZstdLimits WithClaim(CZstdLimits limits, const CDecodeBudget::CClaim& claim)
{
    // A held claim replaces the memory limit, so the decoder stays within what the shared budget
    // granted.
    if (claim)
        limits.m_nMaxMemory = claim.GetBytes();
    return limits;
}
} // namespace

// The decoder reads m_claim after it has been moved in, so this depends on m_claim being declared
// before m_decoder.
CDecodeFetch::CDecodeFetch(const CDownloadSource& source, const wxString& destination,
                           const CZstdLimits& limits, CDecodeBudget::CClaim claim)
    : CTransferRequest(source.m_strUrl), m_source(source), m_draft(destination),
      m_claim(std::move(claim)), m_decoder(WithClaim(limits, m_claim), source.m_expected)
{
}

long long CDecodeFetch::MemoryFor(const CDownloadSource& source, const CZstdLimits& limits)
{
    long long base = 0;
    // A patch's memory grows with its base file. A base size below zero, such as a missing file,
    // counts as 0.
    if (source.m_eKind == CDownloadSource::SOURCE_PATCH)
        base = std::max(FileSize(source.m_strBasePath), 0LL);
    return limits.MemoryFor(base, source.m_expected.m_nOutputSize);
}

CDecodeFetch::~CDecodeFetch() = default;

bool CDecodeFetch::DraftFailed(const char* what)
{
    m_bDraftFailed = true;
    m_strRefusal =
        what + m_draft.GetTarget() + ": " + wxString::FromUTF8(std::strerror(m_draft.GetError()));
    return false;
}

bool CDecodeFetch::Prepare()
{
    // A draft failure sets m_bDraftFailed, which the caller treats differently from a refused
    // source.
    if (!m_draft.Create())
        return DraftFailed("cannot open ");
    const EDecodeStatus started =
        m_source.m_eKind == CDownloadSource::SOURCE_PATCH
            ? m_decoder.StartPatch(m_source.m_strBasePath, CZstdDecoder::SinkInto(m_draft))
            : m_decoder.StartPlain(CZstdDecoder::SinkInto(m_draft));
    if (started == DECODE_OK)
        return true;
    // The decoder refused to start, so the draft is dropped. The refusal is not a draft failure,
    // so the caller may move on to the next source.
    m_draft.Abandon();
    m_strRefusal = DescribeDecodeStatus(started);
    return false;
}

bool CDecodeFetch::OnHeaders()
{
    // A body longer than the alternative's size is not the alternative.
    SetMaxBytes(m_source.m_expected.m_nInputSize);
    return true;
}

bool CDecodeFetch::OnBody(const char* data, size_t size)
{
    const EDecodeStatus status = m_decoder.Feed(data, size);
    if (status == DECODE_OK)
        return true;
    if (status == DECODE_WRITE_FAILED)
    {
        DraftFailed("cannot write ");
        // A write error is a draft failure: a full disk is reported as such, and any other error
        // as a write failure.
        Fail(IsDiskFull() ? CTransfer::FAILURE_DISK_FULL : CTransfer::FAILURE_WRITE, m_strRefusal);
        return false;
    }
    m_strRefusal = DescribeDecodeStatus(status);
    Fail(CTransfer::FAILURE_TRANSFER, m_strRefusal);
    return false;
}

bool CDecodeFetch::Complete()
{
    const EDecodeStatus status = m_decoder.Finish();
    if (status != DECODE_OK)
    {
        // An unfinished or failed decode leaves nothing to keep, so the draft is dropped.
        m_draft.Abandon();
        m_strRefusal = DescribeDecodeStatus(status);
        return false;
    }
    // Not flushed: the install checks the file again, as for a plain download.
    if (!m_draft.Commit(CFileReplacement::SYNC_NONE))
        return DraftFailed("cannot rename ");
    return true;
}

wxString CDecodeFetch::GetRefusal() const
{
    // The decoder's or draft's own reason wins over the transfer's failure text.
    if (!m_strRefusal.empty())
        return m_strRefusal;
    return GetFailureText();
}

long long CDecodeFetch::GetDone() const
{
    const long long size = m_source.m_expected.m_nInputSize;
    // The decoder's count: it includes a piece that it refused.
    const long long received = m_decoder.GetInputSize();
    // Example: with an input size of 4000 and 4100 bytes counted, the result is 4000. When the
    // size is below zero, the raw count is returned.
    return size >= 0 ? std::clamp(received, 0LL, size) : received;
}

} // namespace tarnfold
