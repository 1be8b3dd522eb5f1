/*
 * Offers a blocking layer over the transfer engine. Each call adds requests and runs the engine
 * until they end or the owning thread is asked to stop. The outcome is then copied into
 * m_eFailure, m_strLastFailure and m_nLastStatus. Probe sends a HEAD for a file's size. Fetch
 * streams a GET body into a draft and, in its destination form, commits it. FetchAll runs many
 * such fetches in one engine run and reports on each job.
 */
#include "tarnfold/transfer/Transfer.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/transfer/TransferEngine.h"

#include <cstring>

namespace tarnfold
{

// A GET whose body goes into a draft, with the caller's progress hook.
struct CTransfer::CDraftRequest : public CTransferRequest
{
    CDraftRequest(const wxString& url, CFileReplacement& draft, ProgressHook hook)
        : CTransferRequest(url), m_draft(draft), m_hook(std::move(hook))
    {
    }

    bool OnBody(const char* data, size_t size) override
    {
        if (!m_draft.Write(data, size))
        {
            // The flag lets Fetch and FetchAll report the disk error instead of the engine's
            // generic "refused by its receiver" text.
            m_bDraftFailed = true;
            return false;
        }
        // TakeBody adds a chunk to GetBodyBytes only after OnBody accepts it, so the chunk is
        // added here: 8192 done plus a 4096-byte chunk reports 12288.
        const long long now = GetBodyBytes() + static_cast<long long>(size);
        const long long total = GetContentLength();
        // The hook sees a total of 0 when no Content-Length came; any nonzero return stops the
        // transfer.
        if (m_hook && m_hook(total == NO_SIZE ? 0 : total, now) != 0)
        {
            Fail(FAILURE_TRANSFER, "aborted by its progress hook");
            return false;
        }
        return true;
    }

    CFileReplacement& m_draft;
    ProgressHook m_hook;
    bool m_bDraftFailed = false;
};

CTransfer::CTransfer(wxThread* owner, CCurlShare* share)
    : m_pEngine(new CTransferEngine(owner, share))
{
}

CTransfer::~CTransfer() = default;

void CTransfer::SetProxy(const CProxy* proxy)
{
    m_pEngine->SetProxy(proxy);
}

void CTransfer::SetShare(CCurlShare* share)
{
    m_pEngine->SetShare(share);
}

void CTransfer::SetCaFile(const wxString& path)
{
    m_pEngine->SetCaFile(path);
}

void CTransfer::SetIdleTimeout(std::chrono::milliseconds timeout)
{
    m_pEngine->SetIdleTimeout(timeout);
}

std::chrono::milliseconds CTransfer::GetIdleTimeout() const
{
    return m_pEngine->GetIdleTimeout();
}

bool CTransfer::IsFetchable(const wxString& url)
{
    return CTransferEngine::IsFetchable(url);
}

void CTransfer::Fail(EFailure failure, const wxString& text)
{
    // Overwrites any earlier failure; Run passes FAILURE_NONE for a successful request, which
    // clears it.
    m_eFailure = failure;
    m_strLastFailure = text;
}

void CTransfer::DraftFailed(const CFileReplacement& draft, const char* what)
{
    Fail(draft.IsDiskFull() ? FAILURE_DISK_FULL : FAILURE_WRITE,
         what + draft.GetTarget() + ": " + wxString::FromUTF8(std::strerror(draft.GetError())));
}

void CTransfer::Run(CTransferRequest& request)
{
    m_pEngine->Add(&request);
    // Blocks until the single request ends; the done handler does nothing because the outcome is
    // read from the request afterwards.
    const bool ran = m_pEngine->Run([](CTransferRequest&) {});
    m_nLastStatus = request.GetStatus();
    if (!ran)
        Fail(FAILURE_TRANSFER, "stopped: the task was asked to end");
    else
        Fail(request.GetFailure(), request.GetFailureText());
}

long long CTransfer::Probe(const wxString& url, long connectTimeoutSeconds)
{
    CTransferRequest request(url, CTransferRequest::METHOD_HEAD);
    request.SetConnectTimeout(connectTimeoutSeconds);
    Run(request);
    if (m_eFailure != FAILURE_NONE)
        return NO_SIZE;
    // Only 200 counts; any other status, even a success, fails with its status text.
    if (m_nLastStatus != CTransferRequest::HTTP_OK)
    {
        Fail(FAILURE_TRANSFER, CTransferRequest::StatusText(m_nLastStatus));
        return NO_SIZE;
    }
    const long long size = request.GetContentLength();
    if (size == NO_SIZE)
        Fail(FAILURE_TRANSFER, "HTTP 200 OK without a Content-Length header");
    return size;
}

bool CTransfer::Fetch(const wxString& url, CFileReplacement& draft, long connectTimeoutSeconds,
                      ProgressHook hook, long long maxBytes)
{
    m_nReceived = 0;
    m_nLastStatus = 0;
    if (!IsFetchable(url))
    {
        Fail(FAILURE_TRANSFER, "not an http or https URL");
        return false;
    }
    // The draft is created before any network traffic, so a file that cannot be opened fails at
    // once.
    if (!draft.Create())
    {
        DraftFailed(draft, "cannot open ");
        return false;
    }
    CDraftRequest request(url, draft, std::move(hook));
    request.SetConnectTimeout(connectTimeoutSeconds);
    request.SetMaxBytes(maxBytes);
    Run(request);
    m_nReceived = request.GetBodyBytes();
    if (request.m_bDraftFailed)
        DraftFailed(draft, "cannot write ");
    return m_eFailure == FAILURE_NONE;
}

bool CTransfer::FetchAll(std::vector<CFetchJob>& jobs, long connectTimeoutSeconds)
{
    // Held by unique_ptr so each request's reference to its draft stays valid as the vectors grow;
    // index i names the same job in all three vectors.
    std::vector<std::unique_ptr<CFileReplacement>> drafts;
    std::vector<std::unique_ptr<CDraftRequest>> requests;
    for (CFetchJob& job : jobs)
    {
        drafts.push_back(std::make_unique<CFileReplacement>(job.m_strDestination));
        requests.push_back(
            std::make_unique<CDraftRequest>(job.m_strUrl, *drafts.back(), ProgressHook()));
        requests.back()->SetConnectTimeout(connectTimeoutSeconds);
        requests.back()->SetMaxBytes(job.m_nMaxBytes);
        // A job whose draft cannot be created is never added; its non-empty m_strFailure marks it
        // to be skipped after the run.
        if (!drafts.back()->Create())
        {
            job.m_eFailure = drafts.back()->IsDiskFull() ? FAILURE_DISK_FULL : FAILURE_WRITE;
            job.m_strFailure = "cannot open " + drafts.back()->GetTarget();
            continue;
        }
        m_pEngine->Add(requests.back().get());
    }
    const bool ran = m_pEngine->Run([](CTransferRequest&) {});
    for (size_t i = 0; i < jobs.size(); ++i)
    {
        CFetchJob& job = jobs[i];
        // A job must come in with an empty m_strFailure, or it is taken for a draft failure and
        // skipped.
        if (!job.m_strFailure.empty())
            continue;
        const CDraftRequest& request = *requests[i];
        job.m_nStatus = request.GetStatus();
        // After a stop, every added job fails with the stop text.
        job.m_eFailure = ran ? request.GetFailure() : FAILURE_TRANSFER;
        job.m_strFailure = ran ? request.GetFailureText() : "stopped: the task was asked to end";
        if (request.m_bDraftFailed)
        {
            job.m_eFailure = drafts[i]->IsDiskFull() ? FAILURE_DISK_FULL : FAILURE_WRITE;
            job.m_strFailure = "cannot write " + drafts[i]->GetTarget();
        }
        // Only a successful job's draft is committed.
        if (job.Succeeded() && !drafts[i]->Commit(CFileReplacement::SYNC_NONE))
        {
            job.m_eFailure = drafts[i]->IsDiskFull() ? FAILURE_DISK_FULL : FAILURE_WRITE;
            job.m_strFailure = "cannot commit " + drafts[i]->GetTarget();
        }
    }
    // Tells only whether the run was stopped; each job's result is in jobs.
    return ran;
}

bool CTransfer::Fetch(const wxString& url, const wxString& destination, long connectTimeoutSeconds,
                      ProgressHook hook, long long maxBytes)
{
    CFileReplacement draft(destination);
    if (!Fetch(url, draft, connectTimeoutSeconds, std::move(hook), maxBytes))
        return false;
    // What is fetched is read or checked at once, and fetched anew by the
    // next run: not worth a flush to the disk.
    if (!draft.Commit(CFileReplacement::SYNC_NONE))
    {
        DraftFailed(draft, "cannot commit ");
        return false;
    }
    return true;
}

} // namespace tarnfold
