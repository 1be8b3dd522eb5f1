#include "tarnfold/transfer/Download.h"

#include "tarnfold/model/InPlaceCheck.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Log.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/PathRules.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/TaskEvent.h"
#include "tarnfold/core/UpdateDirectory.h"
#include "tarnfold/core/TaskCodes.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/ResumeRecord.h"
#include "tarnfold/transfer/ProgressSink.h"

#include <wx/filefn.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <set>
#include <unordered_set>

namespace tarnfold
{

namespace
{
// A download replaces files that a stored update (reinstall.xml) would
// install: that update is stale from here on.
void RemoveStoredUpdate(const CUpdateDirectory& directory)
{
    const wxString stored = directory.GetUpdateDirectory() + FILENAME_REINSTALL;
    wxLogNull quiet;
    if (wxFileExists(stored) && wxRemoveFile(stored))
        CLog::Get()->Log("reinstall.xml removed: a new download replaces the stored update");
    const wxString signature = stored + CMinisign::SIGNATURE_SUFFIX;
    if (wxFileExists(signature))
        wxRemoveFile(signature);
}

// The destination must still lie inside the update directory (the manifest
// was read a while ago); its folder is made now, not when it was read.
bool PrepareDestination(const CUpdateDirectory& directory, const wxString& destination)
{
    if (!CPathConfinement::ForDownloads(directory).Allows(destination))
    {
        CLog::Get()->Log("download destination outside the update folder: " + destination);
        return false;
    }
    const size_t slash = destination.rfind('/');
    return slash != wxString::npos &&
           CPathRules::MakeFolders(destination.Left(slash + 1),
                                   CUpdateDirectory::PRIVATE_FOLDER_MODE);
}

// The MD5 and (when wanted) SHA-256 digests of a regular file read in
// blocks, asking stop between blocks; false when it cannot be read to its
// end or stop said so.
bool DigestFile(const wxString& path, bool wantSha256, const std::function<bool()>& stop,
                wxString& md5, wxString& sha256)
{
    const int fd =
        ::open(CFileReplacement::NativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    CMd5 md5State;
    CSha256 shaState;
    std::vector<char> buffer(CFileReplacement::COPY_BLOCK_SIZE);
    bool ok = true;
    for (;;)
    {
        if (stop())
        {
            ok = false;
            break;
        }
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ok = got == 0;
            break;
        }
        md5State.Update(buffer.data(), static_cast<size_t>(got));
        if (wantSha256)
            shaState.Update(buffer.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    if (!ok)
        return false;
    md5 = md5State.Finish();
    sha256 = wantSha256 ? shaState.Finish() : wxString();
    return true;
}

// A header request for one file, walking its locations.
struct CProbe : public CTransferRequest
{
    CProbe(size_t entry, const wxString& url) : CTransferRequest(url, METHOD_HEAD), m_nEntry(entry)
    {
        SetConnectTimeout(CDownload::PROBE_CONNECT_TIMEOUT);
    }
    size_t m_nEntry;
    size_t m_nLocation = 0;
};
} // namespace

// One table entry's transfer and where it stands.
struct CDownload::CJob : public CFileFetch
{
    CJob(const CEntry& entry, const CTarget& target, size_t slot)
        : CFileFetch(target, entry.GetUrl()), m_entry(entry), m_nSlot(slot),
          m_nLocation(entry.m_nUrl)
    {
        SetConnectTimeout(FILE_CONNECT_TIMEOUT);
    }
    // What lies in the draft now (the alternative's bytes while one runs).
    long long Progress() const { return m_pAlternative ? m_pAlternative->GetDone() : GetDone(); }

    const CEntry& m_entry;
    const size_t m_nSlot; // in m_jobs
    size_t m_nLocation;
    bool m_bStartedOver = false; // fetched whole after a resume went wrong
    bool m_bDone = false;
    CSourceChain m_sources; // the alternatives still to try
    std::unique_ptr<CDecodeFetch> m_pAlternative;
};

// The alternative a job fetches now, knowing its job.
struct CDownload::CAlternativeFetch : public CDecodeFetch
{
    CAlternativeFetch(CJob& job, const CZstdLimits& limits, CDecodeBudget::CClaim claim)
        : CDecodeFetch(job.m_sources.GetAlternative(), job.GetTarget().m_strDestination, limits,
                       std::move(claim)),
          m_job(job)
    {
        SetConnectTimeout(FILE_CONNECT_TIMEOUT);
    }
    CJob& m_job;
};

CDownload::CDownload(CUpdateInfo& info, const CUpdateDirectory& directory, IProgressSink* progress,
                     const CProxy* proxy, CCurlShare* share)
    : CThread(wxTHREAD_JOINABLE), m_pUpdateInfo(&info), m_pDirectory(&directory),
      m_pProgress(progress), m_pProxy(proxy), m_pShare(share), m_engine(this),
      m_pDecodeBudget(new CDecodeBudget)
{
}

CDownload::~CDownload() = default;

void CDownload::OnExit()
{
    std::printf("exit download thread\n");
    std::fflush(stdout);
}

wxThread::ExitCode CDownload::Entry()
{
    if (TestDestroy())
        return ExitCodeOf(THREAD_SUCCEEDED);
    m_engine.SetShare(m_pShare);
    m_engine.SetProxy(m_pProxy);
    m_engine.SetStallTimeout(std::min<std::chrono::milliseconds>(
        std::chrono::seconds(STALL_SECONDS), m_engine.GetIdleTimeout()));
    RemoveStoredUpdate(*m_pDirectory);
    CLog::Get()->Log("get download file size");
    if (!InitDownloads() || (m_iTotalSize <= 0 && m_nInPlaceCount == 0))
    {
        if (TestDestroy())
            return ExitCodeOf(THREAD_SUCCEEDED);
        PostEventToParent(EVT_TASK_ERROR, ERROR_FILENOTFOUND, 0);
        return ExitCodeOf(THREAD_FAILED);
    }

    CLog::Get()->Log("begin downlading");
    EOutcome outcome = OUTCOME_FAILED;
    try
    {
        // Every file may be in place already (a release that changed none
        // of this install's files).
        outcome = m_Files.empty() ? OUTCOME_DONE : FetchFiles();
    }
    catch (const std::exception&)
    {
        m_engine.CancelAll();
        PostEventToParent(EVT_TASK_COMPLETE, TASK_DOWNLOAD, 1);
        return ExitCodeOf(THREAD_SUCCEEDED);
    }
    if (outcome == OUTCOME_STOPPED || TestDestroy())
        return ExitCodeOf(THREAD_SUCCEEDED);
    if (outcome == OUTCOME_FAILED)
    {
        PostEventToParent(EVT_TASK_ERROR, m_bDiskFull ? ERROR_NODISKSPACE : ERROR_FILENOTFOUND, 0);
        return ExitCodeOf(THREAD_FAILED);
    }
    SendProgress(true);
    // What patches and compressed files saved; logged only where
    // alternatives were offered (a plain run has nothing to report).
    if (std::any_of(m_Files.begin(), m_Files.end(),
                    [](const CEntry& entry) { return entry.m_sources.GetCount() > 0; }))
        CLog::Get()->Log(wxString::Format(
            "download: %lld bytes transferred for %lld bytes of files (%lld of %zu files from "
            "patches or compressed files)",
            m_iTotalSize - m_nReusedBytes, m_nFilesBytes, m_nAlternativeFiles, m_jobs.size()));
    PostEventToParent(EVT_TASK_COMPLETE, TASK_DOWNLOAD, 0);
    return ExitCodeOf(THREAD_SUCCEEDED);
}

// ---------------------------------------------------------------------------
// The table

wxString CDownload::CEntry::GetName() const
{
    return m_pFile->GetName();
}

wxString CDownload::CEntry::GetDestination() const
{
    return m_pAction->GetDownloadDestination();
}

wxString CDownload::CEntry::GetHash() const
{
    return m_pFile->GetFileHash();
}

wxString CDownload::CEntry::GetSha256() const
{
    return m_pFile->GetSha256();
}

size_t CDownload::CEntry::GetLocationCount() const
{
    return static_cast<size_t>(m_pAction->GetDownloadLocationCount());
}

wxString CDownload::CEntry::GetLocation(size_t index) const
{
    return m_pAction->GetDownloadLocation(static_cast<int>(index));
}

bool CDownload::InitDownloads()
{
    m_iFileCount = 0;
    m_nInPlaceCount = 0;
    m_iTotalSize = 0;
    m_Files.clear();
    std::vector<CEntry> candidates;
    try
    {
        for (int f = 0; f < m_pUpdateInfo->GetFileCount(); ++f)
        {
            CFileData* file = m_pUpdateInfo->GetFileData(f);
            if (!file->IsUpdateFile() || SkipInPlace(*file))
                continue;
            for (int a = 0; a < file->GetActionCount(); ++a)
            {
                const auto* action = ActionAs<CActionDownload>(file->GetAction(a));
                if (!action || action->GetDownloadLocationCount() == 0)
                    continue;
                CEntry entry;
                entry.m_pFile = file;
                entry.m_pAction = action;
                entry.m_nManifestSize = file->GetSize();
                candidates.push_back(std::move(entry));
            }
        }
        // Files already in place need neither a probe nor a transfer; the
        // others may have a patch against the installed file.
        for (CEntry& entry : candidates)
        {
            if (TestDestroy())
                return false;
            entry.m_bReused = ReuseVerifiedFile(entry);
            if (!entry.m_bReused)
                entry.m_sources =
                    CSourceChain::For(*entry.m_pFile, *entry.m_pAction, entry.GetName());
        }
        if (!ProbeSizes(candidates))
            return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
    m_Files.reserve(
        static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(),
                                          [](const CEntry& entry) { return entry.m_nSize > 0; })));
    for (CEntry& entry : candidates)
    {
        if (entry.m_nSize <= 0)
            continue;
        m_Files.push_back(std::move(entry));
        ++m_iFileCount;
        // What will be transferred: a reused file counts with its size.
        const CEntry& added = m_Files.back();
        m_iTotalSize +=
            added.m_bReused ? added.m_nSize : added.m_sources.GetPlannedBytes(added.m_nSize);
    }
    return m_iFileCount > 0 || m_nInPlaceCount > 0;
}

bool CDownload::SkipInPlace(CFileData& file)
{
    if (TestDestroy())
        throw std::runtime_error("stopped");
    wxString why;
    if (!CInPlaceCheck::IsInPlace(
            file, [this] { return TestDestroy(); }, why))
        return false;
    file.MarkInPlace();
    ++m_nInPlaceCount;
    CLog::Get()->Log("already in place, not downloaded: " + file.GetName() + " (" + why + ")");
    return true;
}

bool CDownload::ReuseVerifiedFile(CEntry& entry)
{
    const wxString hash = entry.GetHash();
    const wxString sha256Wanted = entry.GetSha256();
    if (hash.empty() && sha256Wanted.empty())
        return false; // nothing to tell the right file from another
    const wxString destination = entry.GetDestination();
    struct stat info;
    // Nothing there (the common case): no need to confine the path first.
    if (::lstat(CFileReplacement::NativePath(destination).c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode) ||
        !CPathConfinement::ForDownloads(*m_pDirectory).Allows(destination))
        return false;
    const long long size = static_cast<long long>(info.st_size);
    if (entry.m_nManifestSize != CTransfer::NO_SIZE && size != entry.m_nManifestSize)
        return false;
    wxString md5, sha256;
    if (!DigestFile(
            destination, !sha256Wanted.empty(), [this] { return TestDestroy(); }, md5, sha256))
        return false;
    if ((!hash.empty() && !md5.IsSameAs(hash, false)) ||
        (!sha256Wanted.empty() && !sha256.IsSameAs(sha256Wanted, false)))
        return false;
    entry.m_nSize = size;
    return true;
}

bool CDownload::ProbeSizes(std::vector<CEntry>& candidates)
{
    std::vector<std::unique_ptr<CProbe>> probes;
    for (size_t i = 0; i < candidates.size(); ++i)
    {
        CEntry& entry = candidates[i];
        if (entry.m_bReused)
            continue;
        if (entry.m_nManifestSize != CTransfer::NO_SIZE)
        {
            entry.m_nSize = entry.m_nManifestSize;
            continue;
        }
        entry.m_nSize = CTransfer::NO_SIZE;
        probes.emplace_back(new CProbe(i, entry.GetLocation(0)));
        m_engine.Add(probes.back().get());
    }
    if (probes.empty())
        return true;

    bool linkDown = false;
    const bool ran = m_engine.Run(
        [&](CTransferRequest& request)
        {
            auto& probe = static_cast<CProbe&>(request);
            CEntry& entry = candidates[probe.m_nEntry];
            long long size = CTransfer::NO_SIZE;
            wxString why = probe.GetFailureText();
            if (probe.Succeeded() && probe.GetStatus() != CTransferRequest::HTTP_OK)
                why = CTransferRequest::StatusText(probe.GetStatus());
            else if (probe.Succeeded())
            {
                size = probe.GetContentLength();
                why = "HTTP 200 OK without a Content-Length header";
            }
            if (size == CTransfer::NO_SIZE)
                CLog::Get()->Log("size probe failed: " + probe.GetUrl() + " (" + why + ")");
            if (!IsFollowed())
            {
                PostEventToParent(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
                linkDown = true;
                m_engine.CancelAll();
                return;
            }
            // Only a failed probe moves on to the next location; a size of
            // 0 ends the search and the file is left out.
            if (size == CTransfer::NO_SIZE && ++probe.m_nLocation < entry.GetLocationCount())
            {
                probe.SetUrl(entry.GetLocation(probe.m_nLocation));
                m_engine.Add(&probe);
                return;
            }
            entry.m_nSize = size;
            entry.m_nUrl = probe.m_nLocation;
        });
    return ran && !linkDown;
}

long long CDownload::GetSizeCap(const CEntry& entry)
{
    // The manifest's own size, where it gives one, caps as well.
    if (entry.m_nManifestSize >= 0 && entry.m_nManifestSize < entry.m_nSize)
        return entry.m_nManifestSize;
    return entry.m_nSize;
}

// ---------------------------------------------------------------------------
// The transfers

CDownload::EOutcome CDownload::FetchFiles()
{
    m_jobs.clear();
    m_jobEntries.clear();
    m_nHeldJobs = m_nPeakJobs = 0;
    m_active.clear();
    m_budgetWaiting.clear();
    m_nNextJob = 0;
    m_iDoneSize = 0;
    m_nFilesBytes = m_nAlternativeFiles = m_nReusedBytes = 0;
    m_nLastSentTotal = -1;
    m_nPrintedDone = 0;
    m_nLastSentDone = -1;
    m_bFailed = m_bDiskFull = false;
    for (const CEntry& entry : m_Files)
    {
        if (entry.m_bReused)
        {
            m_iDoneSize += entry.m_nSize;
            m_nReusedBytes += entry.m_nSize;
            continue;
        }
        m_jobEntries.push_back(&entry);
    }
    m_jobs.resize(m_jobEntries.size());
    m_nPrintedDone = m_iDoneSize;
    if (!KeepClaimedDrafts())
        return OUTCOME_STOPPED;

    TopUp();
    const bool ran =
        m_engine.Run([this](CTransferRequest& request) { OnRequestDone(request); },
                     [this] { OnTick(); }, std::chrono::milliseconds(PROGRESS_INTERVAL_MS));
    if (!ran || m_bFailed)
    {
        // Cancelled or never started: what lies in their drafts waits for
        // the next run (an alternative's draft does not).
        for (auto& job : m_jobs)
            if (job && !job->m_bDone)
            {
                job->m_pAlternative.reset();
                job->Close(true);
            }
        return ran ? OUTCOME_FAILED : OUTCOME_STOPPED;
    }
    return OUTCOME_DONE;
}

bool CDownload::KeepClaimedDrafts()
{
    std::set<wxString> claimed;
    std::unordered_set<std::string> destinations;
    for (size_t slot = 0; slot < m_jobs.size(); ++slot)
    {
        const CEntry& entry = *m_jobEntries[slot];
        // An alternative comes first and starts a draft of its own; so does
        // a later download to a destination an earlier one fetches.
        if (!destinations.insert(CFileReplacement::NativePath(entry.GetDestination())).second ||
            entry.m_sources.HasAlternative())
            continue;
        // Only a job that claimed a kept draft lives on until its start.
        std::unique_ptr<CJob> job = MakeJob(slot);
        if (job->LoadKeptDraft([this] { return TestDestroy(); }))
        {
            claimed.insert(job->GetDraftPath());
            claimed.insert(CResumeRecord::PathFor(job->GetTarget().m_strDestination));
            Hold(slot, std::move(job));
        }
        if (TestDestroy())
            return false;
    }
    CResumeRecord::RemoveStale(m_pDirectory->GetUpdateDirectory(), claimed);
    return true;
}

std::unique_ptr<CDownload::CJob> CDownload::MakeJob(size_t slot) const
{
    const CEntry& entry = *m_jobEntries[slot];
    CFileFetch::CTarget target;
    target.m_strDestination = entry.GetDestination();
    target.m_strMd5 = entry.GetHash();
    target.m_strSha256 = entry.GetSha256();
    target.m_nSize = entry.m_nSize;
    target.m_nCap = GetSizeCap(entry);
    target.m_strVersion = m_pUpdateInfo->GetNewVersion();
    auto job = std::make_unique<CJob>(entry, target, slot);
    job->m_sources = entry.m_sources;
    return job;
}

void CDownload::TopUp()
{
    // Downloads to one destination share its draft: they run one after the
    // other, in manifest order, as when every file ran alone.
    while (!m_bFailed && m_active.size() < static_cast<size_t>(REQUEST_WINDOW) &&
           m_nNextJob < m_jobs.size() &&
           !IsDestinationBusy(m_jobEntries[m_nNextJob]->GetDestination()))
    {
        const size_t slot = m_nNextJob++;
        if (!m_jobs[slot])
            Hold(slot, MakeJob(slot));
        StartJob(*m_jobs[slot]);
        Release(*m_jobs[slot]);
    }
}

void CDownload::Hold(size_t slot, std::unique_ptr<CJob> job)
{
    m_jobs[slot] = std::move(job);
    m_nPeakJobs = std::max(m_nPeakJobs, ++m_nHeldJobs);
}

void CDownload::Release(CJob& job)
{
    // A finished file needs its job no more (the engine is done with it).
    if (!job.m_bDone)
        return;
    m_jobs[job.m_nSlot].reset();
    --m_nHeldJobs;
}

bool CDownload::IsDestinationBusy(const wxString& destination) const
{
    return std::any_of(m_active.begin(), m_active.end(),
                       [&destination](const CJob* active)
                       { return active->GetTarget().m_strDestination == destination; });
}

void CDownload::StartJob(CJob& job)
{
    if (!PrepareDestination(*m_pDirectory, job.GetTarget().m_strDestination))
    {
        FailRun(false);
        return;
    }
    if (job.m_sources.HasAlternative())
    {
        StartAlternative(job);
        return;
    }
    if (!job.Prepare())
    {
        CLog::Get()->Log("request failed: " + job.GetUrl() + " (" + job.GetFailureText() + ")");
        FailRun(job.GetFailure() == CTransfer::FAILURE_DISK_FULL);
        return;
    }
    if (job.HasAllBytes())
    {
        // The last run ended between the last byte and the rename.
        Verify(job);
        return;
    }
    if (job.IsResuming())
        CLog::Get()->Log(
            wxString::Format("resuming %s from byte %lld", job.GetUrl(), job.GetKeptBytes()));
    m_active.push_back(&job);
    m_engine.Add(&job);
}

void CDownload::OnRequestDone(CTransferRequest& request)
{
    auto* alternative = dynamic_cast<CAlternativeFetch*>(&request);
    CJob& job = alternative ? alternative->m_job : static_cast<CJob&>(request);
    if (alternative)
        OnAlternativeDone(job);
    else
        OnFileDone(job);
    Release(job);
    StartWaitingAlternatives();
    TopUp();
}

// ---------------------------------------------------------------------------
// Patches and compressed files: the seam to DeltaSource.h

void CDownload::StartAlternative(CJob& job, bool waited)
{
    const long long need = CDecodeFetch::MemoryFor(job.m_sources.GetAlternative(), m_decodeLimits);
    if (need > m_pDecodeBudget->GetTotal())
    {
        FallBack(job, wxString::Format("decoding it may need %lld bytes of memory, more than the "
                                       "%lld bytes all decodes share",
                                       need, m_pDecodeBudget->GetTotal()));
        return;
    }
    // First come, first served: a large decode is not passed over for ever.
    CDecodeBudget::CClaim claim;
    if (waited || m_budgetWaiting.empty())
        claim = m_pDecodeBudget->TryClaim(need);
    if (!claim)
    {
        m_active.push_back(&job);
        m_budgetWaiting.push_back(&job);
        return;
    }
    job.m_pAlternative.reset(new CAlternativeFetch(job, m_decodeLimits, std::move(claim)));
    CDecodeFetch& fetch = *job.m_pAlternative;
    if (fetch.Prepare())
    {
        m_active.push_back(&job);
        m_engine.Add(&fetch);
        return;
    }
    if (fetch.IsDraftFailure())
    {
        CLog::Get()->Log("request failed: " + fetch.GetUrl() + " (" + fetch.GetRefusal() + ")");
        FailRun(fetch.IsDiskFull());
        return;
    }
    FallBack(job, fetch.GetRefusal());
}

void CDownload::StartWaitingAlternatives()
{
    while (!m_bFailed && !m_budgetWaiting.empty())
    {
        CJob& job = *m_budgetWaiting.front();
        const long long need =
            CDecodeFetch::MemoryFor(job.m_sources.GetAlternative(), m_decodeLimits);
        if (need <= m_pDecodeBudget->GetTotal() - m_pDecodeBudget->GetHeld())
        {
            m_budgetWaiting.pop_front();
            m_active.erase(std::find(m_active.begin(), m_active.end(), &job));
            StartAlternative(job, true);
        }
        else
            return;
    }
}

void CDownload::OnAlternativeDone(CJob& job)
{
    m_active.erase(std::find(m_active.begin(), m_active.end(), &job));
    if (m_bFailed)
        return;
    CDecodeFetch& fetch = *job.m_pAlternative;
    if (fetch.Succeeded() && fetch.Complete())
    {
        CLog::Get()->Log(wxString::Format(
            "%s: %s of %lld bytes applied for a file of %lld bytes (%s)", job.m_entry.GetName(),
            fetch.GetSource().m_eKind == CDownloadSource::SOURCE_PATCH ? "a patch"
                                                                       : "a compressed file",
            fetch.GetDone(), fetch.GetOutputSize(), fetch.GetUrl()));
        job.m_bDone = true;
        m_iDoneSize += fetch.GetDone();
        m_nFilesBytes += fetch.GetOutputSize();
        ++m_nAlternativeFiles;
        job.m_pAlternative.reset();
    }
    else if (fetch.IsDraftFailure())
    {
        CLog::Get()->Log("request failed: " + fetch.GetUrl() + " (" + fetch.GetRefusal() + ")");
        FailRun(fetch.IsDiskFull());
    }
    else
        FallBack(job, fetch.GetRefusal());
}

// The bytes the given-up source transferred stay counted (done and total);
// the total trades the rest of its size for the next source's.
void CDownload::FallBack(CJob& job, const wxString& why)
{
    const long long spent = job.m_pAlternative ? job.m_pAlternative->GetDone() : 0;
    const long long planned = job.m_sources.GetPlannedBytes(job.m_entry.m_nSize);
    job.m_pAlternative.reset(); // its draft removed, its base unmapped
    job.m_sources.GiveUp(job.m_entry.GetName(), why);
    m_iDoneSize += spent;
    m_iTotalSize += spent - planned + job.m_sources.GetPlannedBytes(job.m_entry.m_nSize);
    StartJob(job);
}

void CDownload::OnFileDone(CJob& job)
{
    m_active.erase(std::find(m_active.begin(), m_active.end(), &job));
    if (m_bFailed)
        return;
    if (job.Succeeded())
        Verify(job);
    else
        OnFileFailed(job);
}

void CDownload::Verify(CJob& job)
{
    const bool resumed = job.IsResuming();
    const CFileFetch::ECheck check = job.Complete();
    if (check == CFileFetch::CHECK_OK)
    {
        job.m_bDone = true;
        m_iDoneSize += job.GetTarget().m_nSize;
        m_nFilesBytes += job.GetTarget().m_nSize;
        return;
    }
    if (check == CFileFetch::CHECK_COMMIT)
    {
        FailRun(job.IsDiskFull());
        return;
    }
    // Kept bytes that a power cut or a changed file spoilt: once more, whole.
    if (resumed && StartOverOnce(job, "the kept bytes do not make up the file"))
        return;
    CLog::Get()->Log(wxString(check == CFileFetch::CHECK_MD5 ? "MD5" : "SHA-256") +
                     " differs from the manifest's: " + job.GetUrl());
    FailRun(false);
}

bool CDownload::StartOverOnce(CJob& job, const wxString& why)
{
    if (job.m_bStartedOver)
        return false;
    job.m_bStartedOver = true;
    CLog::Get()->Log("fetching " + job.GetUrl() + " whole: " + why);
    job.Close(false);
    job.DropKeptDraft();
    StartJob(job);
    return true;
}

void CDownload::OnFileFailed(CJob& job)
{
    const CTransfer::EFailure failure = job.GetFailure();
    // A resumed request the server would not continue: fetch it whole.
    if (failure == CTransfer::FAILURE_TRANSFER && job.IsResuming() &&
        (job.GetStatus() == CTransferRequest::HTTP_RANGE_NOT_SATISFIABLE ||
         job.GetStatus() == CTransferRequest::HTTP_PARTIAL_CONTENT) &&
        StartOverOnce(job, job.GetFailureText()))
        return;
    CLog::Get()->Log("request failed: " + job.GetUrl() + " (" + job.GetFailureText() + ")");
    if (job.IsStalled())
    {
        // A stalled body is reported at once, and again when the task ends:
        // the client learns of it while the other files go on.
        PostEventToParent(EVT_TASK_ERROR, ERROR_FILENOTFOUND, 0);
        job.Close(true);
        FailRun(false);
        return;
    }
    // A connection that broke off (no error status): the bytes so far stay
    // for the next run.
    const bool broken = failure == CTransfer::FAILURE_TRANSFER &&
                        (job.GetStatus() == 0 || CTransferRequest::IsSuccess(job.GetStatus()));
    if (failure == CTransfer::FAILURE_TRANSFER &&
        job.m_nLocation + 1 < job.m_entry.GetLocationCount())
    {
        job.Close(false);
        job.SetUrl(job.m_entry.GetLocation(++job.m_nLocation));
        StartJob(job);
        return;
    }
    job.Close(broken);
    FailRun(failure == CTransfer::FAILURE_DISK_FULL);
}

void CDownload::FailRun(bool diskFull)
{
    if (m_bFailed)
        return;
    m_bFailed = true;
    m_bDiskFull = diskFull;
    m_engine.CancelAll();
    m_active.clear();
    m_budgetWaiting.clear();
}

void CDownload::OnTick()
{
    // The application decides what a lost link means.
    if (!IsFollowed())
        PostEventToParent(EVT_TASK_CONTROL, CONTROL_ABORT, 0);
    SendProgress(false);
    TopUp();
}

bool CDownload::IsFollowed() const
{
    return m_pProgress && m_pProgress->IsListening();
}

// Each finished file counts once, with its size; a running one with what
// lies in its draft, at most its size. The figure sent never goes down (a
// server that ignores a range starts a file over) and reaches the total
// exactly when the last file is in.
void CDownload::SendProgress(bool last)
{
    long long done = m_iDoneSize;
    for (const CJob* job : m_active)
        done += job->Progress();
    // A fallback may shrink the total, never below what was counted.
    const long long total = std::max(m_iTotalSize, m_nLastSentDone);
    done = std::min(std::max(done, m_nLastSentDone), total);
    if (last)
        done = total;
    if (done == m_nLastSentDone && total == m_nLastSentTotal)
        return;
    if (m_iDoneSize > m_nPrintedDone)
    {
        std::printf("total: %lld now: %lld\r\n", m_iDoneSize, m_iDoneSize - m_nPrintedDone);
        std::fflush(stdout);
        m_nPrintedDone = m_iDoneSize;
    }
    m_nLastSentDone = done;
    m_nLastSentTotal = total;
    if (m_pProgress)
        m_pProgress->OnProgress(done, total);
}

} // namespace tarnfold
