/*
 * Downloads one target file into a draft of its destination. Every body byte is hashed with MD5,
 * and also with SHA-256 when the target names one. Bytes kept by an earlier run can be resumed.
 * LoadKeptDraft checks the resume record against the target and URL and re-hashes the kept bytes;
 * Prepare then asks for the rest under the recorded validator, or starts a new draft. OnHeaders
 * accepts a matching partial answer or restarts from zero and writes a record, OnBody appends and
 * hashes, and Complete checks the digests and commits or abandons the draft.
 */
#include "tarnfold/transfer/FileFetch.h"

#include "tarnfold/transfer/ResumeRecord.h"

#include <algorithm>
#include <cstring>

namespace tarnfold
{

CFileFetch::CFileFetch(const CTarget& target, const wxString& url)
    : CTransferRequest(url), m_target(target), m_draft(target.m_strDestination),
      m_strRecord(CResumeRecord::PathFor(target.m_strDestination))
{
    ResetDigests();
}

CFileFetch::~CFileFetch() = default;

void CFileFetch::ResetDigests()
{
    m_md5.Reset();
    if (m_target.m_strSha256.empty())
        m_pSha256.reset();
    else
        m_pSha256.reset(new CSha256);
}

void CFileFetch::Digest(const char* data, size_t size)
{
    m_md5.Update(data, size);
    if (m_pSha256)
        m_pSha256->Update(data, size);
}

bool CFileFetch::LoadKeptDraft(const std::function<bool()>& stop)
{
    // Cleared first, so every early false below leaves nothing kept and the digests empty.
    DropKeptDraft();
    CResumeRecord record;
    // Kept bytes are used only when the record matches the target's version and size and this
    // request's URL.
    if (!record.Read(m_strRecord) || record.m_strVersion != m_target.m_strVersion ||
        record.m_strUrl != GetUrl() || record.m_nSize != m_target.m_nSize)
        return false;
    long long kept = 0;
    if (!m_draft.Reopen(kept))
        return false;
    // Only a prefix of 1 to m_nSize bytes is re-hashed; with a 1000-byte target, 0 or 1200 kept
    // bytes fail here.
    bool digested = kept > 0 && kept <= m_target.m_nSize;
    if (digested)
    {
        digested = m_draft.ReadBack(kept,
                                    [&](const char* data, size_t size)
                                    {
                                        // False ends ReadBack early, so a stop request fails the
                                        // load instead of finishing the hashing.
                                        if (stop())
                                            return false;
                                        Digest(data, size);
                                        return true;
                                    });
    }
    // Closed again until the engine is about to run the request: a run may
    // hold many kept drafts.
    m_draft.Keep();
    if (!digested)
    {
        ResetDigests();
        return false;
    }
    m_nKeptDigested = kept;
    m_strValidator = record.m_strValidator;
    m_bRecorded = true;
    return true;
}

void CFileFetch::DropKeptDraft()
{
    m_nKeptDigested = 0;
    m_strValidator.clear();
    m_bRecorded = false;
    ResetDigests();
}

bool CFileFetch::HasAllBytes() const
{
    return m_nPrefix > 0 && m_nPrefix == m_target.m_nSize;
}

bool CFileFetch::Prepare()
{
    // A request run before (a resume that went wrong) may have been capped
    // at the rest of the file: each run starts at the whole file's cap.
    SetMaxBytes(m_target.m_nCap);
    m_nPrefix = 0;
    long long kept = 0;
    // The draft is reused only if it reopens at exactly the length that was hashed, so the digests
    // and the file agree.
    if (m_nKeptDigested > 0 && m_draft.Reopen(kept) && kept == m_nKeptDigested)
    {
        m_nPrefix = kept;
        // With 600 of 1000 bytes kept, the rest is asked from byte 600 under the kept validator;
        // with all 1000 kept, 0 is passed, which sends no Range header.
        SetRange(m_nPrefix < m_target.m_nSize ? m_nPrefix : 0, m_strValidator);
        return true;
    }
    // Anything else starts from zero: no record may describe the new draft
    // until its own answer is in.
    DropKeptDraft();
    SetRange(0, std::string());
    CResumeRecord::Remove(m_strRecord);
    if (!m_draft.Create())
    {
        DraftFailed("cannot open ");
        return false;
    }
    return true;
}

bool CFileFetch::StartOver()
{
    DropKeptDraft();
    m_nPrefix = 0;
    CResumeRecord::Remove(m_strRecord);
    if (m_draft.Create())
        return true;
    DraftFailed("cannot open ");
    return false;
}

void CFileFetch::DraftFailed(const char* what)
{
    Fail(m_draft.IsDiskFull() ? CTransfer::FAILURE_DISK_FULL : CTransfer::FAILURE_WRITE,
         what + m_draft.GetTarget() + ": " + wxString::FromUTF8(std::strerror(m_draft.GetError())));
}

bool CFileFetch::OnHeaders()
{
    const bool askedRange = GetRangeFrom() > 0;
    if (GetStatus() == HTTP_PARTIAL_CONTENT)
    {
        // A 206 passes only for a range that was asked for and that starts at the kept prefix:
        // asked from 4096, an answer from byte 0 fails.
        if (!askedRange || GetRangeStart() != m_nPrefix)
        {
            Fail(CTransfer::FAILURE_TRANSFER,
                 wxString::Format("a part from byte %lld where byte %lld was asked for",
                                  GetRangeStart(), askedRange ? m_nPrefix : 0LL));
            return false;
        }
        // The cap is for the whole file, so the partial body may bring only the rest: a cap of
        // 1000 with 600 kept leaves 400, and never less than 0.
        if (m_target.m_nCap != CTransfer::NO_LIMIT)
            SetMaxBytes(std::max(0LL, m_target.m_nCap - m_nPrefix));
        return true;
    }
    // The whole file: from a server that ignores ranges, or a newer file
    // whose validator no longer matches the kept bytes.
    if (askedRange && !StartOver())
        return false;
    SetMaxBytes(m_target.m_nCap);
    m_strValidator = CResumeRecord::ValidatorOf(*this);
    // A record is written only for files of at least RESUME_MIN_BYTES whose answer has a
    // validator; m_bRecorded then lets Close keep the draft.
    if (m_target.m_nSize >= RESUME_MIN_BYTES && !m_strValidator.empty())
    {
        CResumeRecord record;
        record.m_strVersion = m_target.m_strVersion;
        record.m_strUrl = GetUrl();
        record.m_nSize = m_target.m_nSize;
        record.m_strValidator = m_strValidator;
        m_bRecorded = record.Write(m_strRecord);
    }
    return true;
}

bool CFileFetch::OnBody(const char* data, size_t size)
{
    if (!m_draft.Write(data, size))
    {
        DraftFailed("cannot write ");
        return false;
    }
    Digest(data, size);
    return true;
}

long long CFileFetch::GetDone() const
{
    return std::clamp(m_nPrefix + GetBodyBytes(), 0LL, m_target.m_nSize);
}

CFileFetch::ECheck CFileFetch::Complete()
{
    const wxString md5 = m_md5.Finish();
    const wxString sha256 = m_pSha256 ? m_pSha256->Finish() : wxString();
    ResetDigests();
    ECheck check = CHECK_OK;
    // Digests compare without regard to letter case, an empty expected digest skips its check, and
    // MD5 is checked before SHA-256.
    if (!m_target.m_strMd5.empty() && !md5.IsSameAs(m_target.m_strMd5, false))
        check = CHECK_MD5;
    else if (!m_target.m_strSha256.empty() && !sha256.IsSameAs(m_target.m_strSha256, false))
        check = CHECK_SHA256;
    CResumeRecord::Remove(m_strRecord);
    m_bRecorded = false;
    m_nKeptDigested = 0;
    if (check != CHECK_OK)
    {
        m_draft.Abandon();
        return check;
    }
    if (!m_draft.Commit(CFileReplacement::SYNC_NONE))
        return CHECK_COMMIT;
    return CHECK_OK;
}

void CFileFetch::Close(bool keep)
{
    if (keep && m_bRecorded)
    {
        m_draft.Keep();
        return;
    }
    // Also a draft that was never reopened (a request that never ran).
    m_draft.Abandon();
    CResumeRecord::Remove(m_draft.GetDraft());
    CResumeRecord::Remove(m_strRecord);
    m_bRecorded = false;
}

} // namespace tarnfold
