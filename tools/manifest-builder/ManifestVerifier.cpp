/*
 * Checks a published manifest end to end: it fetches the manifest or opens a local one, reads it
 * with the updater's own reader under a scratch layout, optionally checks its signature and
 * whether updates from given older folders end with the new release's files, then fetches every
 * download location, patch and compressed alternative and checks their sizes and digests. Verify
 * flattens the manifest into CLocation entries, and CFetchWindow runs CFetch requests for them on
 * one transfer engine, handing each outcome to Check and then to Report in manifest order. The
 * counters and byte totals live in the verifier and are reset by each Verify. Problem and Report
 * clear the progress bar before they print a line.
 */
#include "ManifestVerifier.h"

#include "ReleaseScan.h"
#include "ReleaseSigner.h"
#include "ScratchLayout.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/CurlShare.h"
#include "tarnfold/transfer/Transfer.h"
#include "tarnfold/transfer/TransferEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

namespace tarnfold
{

// One URL to fetch. It carries the digests and size of the file entry it belongs to, so a patch or
// compressed alternative can be decoded and checked against the file it must produce.
struct CManifestVerifier::CLocation
{
    // KIND_FILE is a location of the whole file. KIND_PATCH and KIND_COMPRESSED are alternatives
    // whose own size and digest are checked first; the file's values are then checked on what they
    // decode to.
    enum EKind
    {
        KIND_FILE,
        KIND_PATCH,
        KIND_COMPRESSED
    };
    wxString m_strName;
    wxString m_strHash;
    wxString m_strUrl;
    wxString m_strSha256;
    // NO_SIZE when the entry gives no size; CheckLocation then skips the size comparison and the
    // progress bar leaves the location out of its total.
    long long m_nDeclaredSize = CFileData::NO_SIZE; // the manifest's size attribute
    EKind m_eKind = KIND_FILE;
    // A patch or compressed file: its own digest and size, and a patch's base.
    wxString m_strOwnSha256;
    long long m_nOwnSize = CFileData::NO_SIZE;
    // Set only for patches; FindBase looks for an older file with this SHA-256 to apply the patch
    // to.
    wxString m_strBaseSha256;

    // The size the manifest gives what the location serves (the file's, or
    // the alternative's own); NO_SIZE when it gives none.
    long long GetExpectedSize() const
    {
        return m_eKind == KIND_FILE ? m_nDeclaredSize : m_nOwnSize;
    }
};

namespace
{
// The number of '#' and '-' cells. ClearBar blanks BAR_WIDTH + 40 columns so that the percentage
// and MiB text after the bar are erased too.
constexpr int BAR_WIDTH = 30;

// UTF-8 whatever the process locale is.
void Print(FILE* out, const wxString& text)
{
    fputs(text.utf8_str(), out);
}

// True when the file at path can be opened for reading; else why not.
bool CanOpen(const wxString& path, wxString& why)
{
    // Opened only to test that it can be read, then closed at once. errno is read right after the
    // failure, before any other call can change it.
    FILE* file = std::fopen(path.fn_str(), "rb");
    if (!file)
    {
        why = wxString::FromUTF8(std::strerror(errno));
        return false;
    }
    std::fclose(file);
    return true;
}

wxString Mebibytes(long long bytes)
{
    // For example, 1572864 bytes gives "1.5 MiB".
    return wxString::Format("%.1f MiB", bytes / (1024.0 * 1024.0));
}
} // namespace

// A GET of one location into a scratch file of its own, digesting the body
// as it arrives. Its answer stands in for the updater's size probe: only a
// 200 with a Content-Length gives a size, and a failure before that is a
// location without a size.
class CManifestVerifier::CFetch : public CTransferRequest
{
public:
    // The scratch file is only named here; OnHeaders creates it.
    CFetch(size_t index, const CLocation& location, const wxString& scratchFile)
        : CTransferRequest(location.m_strUrl), m_nIndex(index), m_draft(scratchFile)
    {
        SetConnectTimeout(CONNECT_TIMEOUT_SECONDS);
    }

    size_t GetIndex() const { return m_nIndex; }
    // The Content-Length of a 200 answer; NO_SIZE while none came.
    long long GetAnnounced() const { return m_nAnnounced; }
    // True when the answer gave a size, so that a failure is one of the transfer.
    bool HasSize() const { return m_nAnnounced != CTransfer::NO_SIZE; }
    const wxString& GetScratchFile() const { return m_draft.GetDraft(); }
    // Once the fetch ended: the digests of the body, for the getters below.
    void FinishDigests()
    {
        // Must run once, after the body has ended and before GetMd5 or GetSha256 is read. OnDone
        // calls it before Check.
        m_strMd5 = m_md5.Finish();
        m_strSha256 = m_sha256.Finish();
    }
    const wxString& GetMd5() const { return m_strMd5; }
    const wxString& GetSha256() const { return m_strSha256; }

protected:
    bool OnHeaders() override
    {
        // Any status other than 200 fails the request before a size is recorded, so HasSize stays
        // false and Check reports the location as having no size.
        if (GetStatus() != HTTP_OK)
        {
            Fail(CTransfer::FAILURE_TRANSFER, StatusText(GetStatus()));
            return false;
        }
        if (GetContentLength() == CTransfer::NO_SIZE)
        {
            Fail(CTransfer::FAILURE_TRANSFER, "HTTP 200 OK without a Content-Length header");
            return false;
        }
        // Recorded before the draft is created, so a failure to create the file still counts as a
        // failed transfer of a sized location, not as a missing size.
        m_nAnnounced = GetContentLength();
        // Created only now: the requests waiting in the engine hold no file.
        if (m_draft.Create())
            return true;
        // A full disk is reported as its own failure kind, separate from other write errors.
        Fail(m_draft.IsDiskFull() ? CTransfer::FAILURE_DISK_FULL : CTransfer::FAILURE_WRITE,
             "cannot open " + m_draft.GetDraft() + ": " +
                 wxString::FromUTF8(std::strerror(m_draft.GetError())));
        return false;
    }

    bool OnBody(const char* data, size_t size) override
    {
        // Returning false stops the transfer. The bytes are digested only after they are written.
        if (!m_draft.Write(data, size))
        {
            Fail(m_draft.IsDiskFull() ? CTransfer::FAILURE_DISK_FULL : CTransfer::FAILURE_WRITE,
                 "cannot write " + m_draft.GetDraft() + ": " +
                     wxString::FromUTF8(std::strerror(m_draft.GetError())));
            return false;
        }
        m_md5.Update(data, size);
        m_sha256.Update(data, size);
        return true;
    }

private:
    size_t m_nIndex;
    // Never committed: removed with the object once checked.
    CFileReplacement m_draft;
    CMd5 m_md5;
    CSha256 m_sha256;
    wxString m_strMd5;
    wxString m_strSha256;
    long long m_nAnnounced = CTransfer::NO_SIZE;
};

// Runs the fetches of all locations on one engine, starting them in
// manifest order while they lie within FETCH_WINDOW of the first location
// not yet reported, and hands each outcome to the verifier in that order.
// A slot of the window (index % FETCH_WINDOW) holds a running fetch, then
// its outcome until every earlier one is reported.
class CManifestVerifier::CFetchWindow
{
public:
    // The engine uses the shared connection cache. The fetch and outcome vectors each hold
    // FETCH_WINDOW slots, indexed by location index % FETCH_WINDOW.
    CFetchWindow(CManifestVerifier& verifier, const std::vector<CLocation>& locations,
                 const wxString& scratchFolder, CCurlShare& share)
        : m_verifier(verifier), m_locations(locations), m_strScratchFolder(scratchFolder),
          m_engine(nullptr, &share), m_fetches(FETCH_WINDOW), m_outcomes(FETCH_WINDOW)
    {
        // The same proxy and CA file as the manifest fetch in Verify, so every location is reached
        // the same way.
        m_engine.SetProxy(verifier.m_pProxy);
        if (!verifier.m_strCaFile.empty())
            m_engine.SetCaFile(verifier.m_strCaFile);
    }

    void Run()
    {
        // Fills the window before the engine runs. From then on, OnDone starts more fetches as
        // earlier ones finish, and the second callback redraws the bar.
        StartMore();
        m_engine.Run([this](CTransferRequest& request) { OnDone(static_cast<CFetch&>(request)); },
                     [this]() { ShowProgress(); });
    }

private:
    struct CSlot
    {
        bool m_bReady = false;
        COutcome m_outcome;
    };

    void StartMore()
    {
        // Index i may start only below m_nNextReport + FETCH_WINDOW. The previous user of its
        // slot, index i - FETCH_WINDOW, then has already been reported and reset. For example,
        // with a window of 4 and m_nNextReport at 2, indexes up to 5 may run.
        for (; m_nNextStart < m_locations.size() && m_nNextStart < m_nNextReport + FETCH_WINDOW;
             ++m_nNextStart)
        {
            auto& slot = m_fetches[m_nNextStart % FETCH_WINDOW];
            slot = std::make_unique<CFetch>(m_nNextStart, m_locations[m_nNextStart],
                                            m_strScratchFolder +
                                                wxString::Format("fetched-%zu.part", m_nNextStart));
            // The engine gets a raw pointer; the slot's unique_ptr keeps the fetch alive until
            // OnDone resets it.
            m_engine.Add(slot.get());
        }
    }

    void OnDone(CFetch& fetch)
    {
        const size_t index = fetch.GetIndex();
        const CLocation& location = m_locations[index];
        CSlot& slot = m_outcomes[index % FETCH_WINDOW];
        // The digests are finished before Check reads them. Check may also count the location as
        // fetched.
        fetch.FinishDigests();
        slot.m_outcome = m_verifier.Check(location, fetch);
        slot.m_bReady = true;
        // Its whole share of the total, even when it failed: the bar ends full.
        m_verifier.m_nDoneBytes += ExpectedBytes(location, location.GetExpectedSize());
        // Reported now, so the engine is done with it; its scratch file goes too.
        m_fetches[index % FETCH_WINDOW].reset();
        // Reporting comes before StartMore, because advancing m_nNextReport is what opens room in
        // the window for new fetches.
        ReportReady();
        StartMore();
        ShowProgress();
    }

    void ReportReady()
    {
        // Stops at the first outcome that is not ready, so outcomes come out in manifest order.
        // For example, if 3 and 4 are ready while 2 still runs, nothing is printed until 2 ends;
        // then 2, 3 and 4 are printed together.
        for (; m_nNextReport < m_nNextStart && m_outcomes[m_nNextReport % FETCH_WINDOW].m_bReady;
             ++m_nNextReport)
        {
            CSlot& slot = m_outcomes[m_nNextReport % FETCH_WINDOW];
            m_verifier.Report(slot.m_outcome);
            // Resetting the slot clears m_bReady for the location that reuses it FETCH_WINDOW
            // places later.
            slot = CSlot();
        }
    }

    void ShowProgress()
    {
        if (!m_verifier.m_bProgressBar)
            return;
        // Only running fetches are summed here. Finished ones were already added to m_nDoneBytes
        // and their slots reset, so no bytes are counted twice.
        long long running = 0;
        for (const auto& fetch : m_fetches)
            if (fetch)
                running += ExpectedBytes(m_locations[fetch->GetIndex()], fetch->GetBodyBytes());
        m_verifier.m_nCurrentBytes = running;
        m_verifier.DrawBar();
    }

    // What a location adds to the bar: at most the size the total counts
    // for it (a location without a size in the manifest is not in the total).
    static long long ExpectedBytes(const CLocation& location, long long received)
    {
        const long long expected = location.GetExpectedSize();
        // Capped at the expected size, so a server that sends more than the manifest says cannot
        // push the bar past its total.
        return expected == CFileData::NO_SIZE ? 0 : std::min(received, expected);
    }

    CManifestVerifier& m_verifier;
    const std::vector<CLocation>& m_locations;
    wxString m_strScratchFolder;
    CTransferEngine m_engine;
    std::vector<std::unique_ptr<CFetch>> m_fetches;
    std::vector<CSlot> m_outcomes;
    size_t m_nNextStart = 0;
    size_t m_nNextReport = 0;
};

CManifestVerifier::CManifestVerifier(FILE* report, bool progressBar, const CProxy* proxy)
    : m_pReport(report), m_bProgressBar(progressBar), m_pProxy(proxy)
{
}

// Each problem increments m_nProblems, which decides what Verify returns.
void CManifestVerifier::Problem(const wxString& text)
{
    ClearBar();
    ++m_nProblems;
    Print(m_pReport, "PROBLEM  " + text + "\n");
}

void CManifestVerifier::DrawBar()
{
    // Without a total there is nothing to divide by, so no bar is drawn.
    if (!m_bProgressBar || m_nTotalBytes <= 0)
        return;
    const long long done = m_nDoneBytes + m_nCurrentBytes;
    // For example, 5 MiB done of 20 MiB gives a permille of 250, 7 of 30 cells filled, and "25%".
    // The bar is redrawn only when the permille changes.
    const int permille = static_cast<int>(done * 1000 / m_nTotalBytes);
    if (permille == m_nLastBarPermille)
        return;
    m_nLastBarPermille = permille;
    const int filled = permille * BAR_WIDTH / 1000;
    Print(m_pReport, wxString::Format("\r[%s%s] %3d%%  %s of %s", wxString('#', filled),
                                      wxString('-', BAR_WIDTH - filled), permille / 10,
                                      Mebibytes(done), Mebibytes(m_nTotalBytes)));
    fflush(m_pReport);
}

void CManifestVerifier::ClearBar()
{
    // -1 means no bar is on screen. Setting it back to -1 afterwards makes the next DrawBar draw
    // even at an unchanged permille.
    if (!m_bProgressBar || m_nLastBarPermille < 0)
        return;
    Print(m_pReport, "\r" + wxString(' ', BAR_WIDTH + 40) + "\r");
    m_nLastBarPermille = -1;
}

bool CManifestVerifier::Verify(const wxString& manifest)
{
    m_nProblems = m_nLocations = m_nPatches = m_nAppliedPatches = m_nCompressed = 0;
    m_nTotalBytes = m_nDoneBytes = 0;
    // A preset m_nNow (0 or more) replaces the clock. It is the time against which the signature's
    // bindings and expiry are checked.
    const long long now = m_nNow >= 0 ? m_nNow : static_cast<long long>(std::time(nullptr));
    CScratchLayout scratch;
    if (!scratch.IsReady())
    {
        Problem("cannot create a scratch folder");
        return false;
    }
    // One connection cache for the manifest, its signature and the files.
    CCurlShare share;
    CTransfer transfer(nullptr, &share);
    transfer.SetProxy(m_pProxy);
    if (!m_strCaFile.empty())
        transfer.SetCaFile(m_strCaFile);

    wxString path = manifest;
    wxString why;
    // A fetchable manifest is downloaded into the scratch folder as updatefile.xml. A local path
    // is read where it is.
    if (CTransfer::IsFetchable(manifest))
    {
        path = scratch.GetRoot() + "updatefile.xml";
        if (!transfer.Fetch(manifest, path, CONNECT_TIMEOUT_SECONDS))
        {
            Problem("cannot fetch the manifest: " + manifest + " (" + transfer.GetLastFailure() +
                    ")");
            return false;
        }
    }
    else if (!CanOpen(manifest, why))
    {
        Problem("cannot open " + manifest + ": " + why);
        return false;
    }
    if (!scratch.ReadManifest(path, why))
    {
        // The reader may give no reason; the path is printed then.
        Problem("the updater's reader rejects the manifest: " + (why.empty() ? path : why));
        return false;
    }

    const CUpdateInfo& info = scratch.GetInfo();
    if (m_bSigned)
        CheckSignature(manifest, path, info, transfer, scratch.GetRoot(), now);
    else
        Print(m_pReport, "note     signature not checked: give --public-key (an updater built "
                         "with keys refuses a manifest without a good signature)\n");
    // Each folder in m_skippedFrom is checked for files the update would leave behind.
    for (const wxString& folder : m_skippedFrom)
        CheckUpdateFrom(folder, info);
    // One CLocation per download location, patch and compressed alternative, in manifest order,
    // each a copy of the file entry's values.
    std::vector<CLocation> locations;
    for (int f = 0; f < info.GetFileCount(); ++f)
    {
        const CFileData* file = info.GetFileData(f);
        for (int a = 0; a < file->GetActionCount(); ++a)
        {
            const auto* download = ActionAs<CActionDownload>(file->GetAction(a));
            if (!download)
                continue;
            // Reported as a problem, but the action's patches and compressed files are still
            // collected and fetched.
            if (download->GetDownloadLocationCount() == 0)
                Problem(file->GetName() + ": a download action without a location");
            CLocation entry;
            entry.m_strName = file->GetName();
            // Lowered so that it compares with the fetched body's MD5 text.
            entry.m_strHash = file->GetFileHash().Lower();
            entry.m_strSha256 = file->GetSha256();
            entry.m_nDeclaredSize = file->GetSize();
            for (int l = 0; l < download->GetDownloadLocationCount(); ++l)
            {
                locations.push_back(entry);
                locations.back().m_strUrl = download->GetDownloadLocation(l);
            }
            for (int p = 0; p < download->GetPatchCount(); ++p)
            {
                const CDownloadPatch& patch = download->GetPatch(p);
                locations.push_back(entry);
                locations.back().m_eKind = CLocation::KIND_PATCH;
                locations.back().m_strUrl = patch.GetUrl();
                locations.back().m_strOwnSha256 = patch.GetSha256();
                locations.back().m_nOwnSize = patch.GetSize();
                locations.back().m_strBaseSha256 = patch.GetBaseSha256();
            }
            for (int c = 0; c < download->GetCompressedCount(); ++c)
            {
                const CDownloadCompressed& compressed = download->GetCompressed(c);
                locations.push_back(entry);
                locations.back().m_eKind = CLocation::KIND_COMPRESSED;
                locations.back().m_strUrl = compressed.GetUrl();
                locations.back().m_strOwnSha256 = compressed.GetSha256();
                locations.back().m_nOwnSize = compressed.GetSize();
            }
        }
    }
    // Patches and compressed files alone are not enough: at least one whole-file location must be
    // listed.
    if (std::none_of(locations.begin(), locations.end(),
                     [](const CLocation& l) { return l.m_eKind == CLocation::KIND_FILE; }))
        Problem("the manifest lists nothing to download (the updater would fail the run)");

    // The bar's total: what the manifest says the locations serve.
    for (const CLocation& location : locations)
        if (location.GetExpectedSize() != CFileData::NO_SIZE)
            m_nTotalBytes += location.GetExpectedSize();
    FetchAll(locations, scratch.GetRoot(), share);
    ClearBar();
    const wxString alternatives =
        m_nPatches + m_nCompressed == 0
            ? wxString()
            : wxString::Format(", %d patches (%d applied) and %d compressed files fetched",
                               m_nPatches, m_nAppliedPatches, m_nCompressed);
    Print(m_pReport, wxString::Format("%d file entries, %d download locations fetched",
                                      info.GetFileCount(), m_nLocations) +
                         alternatives + ": " +
                         (m_nProblems == 0 ? wxString("no problems")
                                           : wxString::Format("%d problem%s", m_nProblems,
                                                              m_nProblems == 1 ? "" : "s")) +
                         (m_bSigned ? wxString() : wxString(" (signature not checked)")) + "\n");
    // True only when no check reported a problem, whether from the signature, the older folders or
    // the fetches.
    return m_nProblems == 0;
}

void CManifestVerifier::FetchAll(const std::vector<CLocation>& locations,
                                 const wxString& scratchFolder, CCurlShare& share)
{
    // The window and its engine live only for this run; FetchAll returns once the window's Run
    // returns.
    CFetchWindow window(*this, locations, scratchFolder, share);
    window.Run();
}

void CManifestVerifier::Report(const COutcome& outcome)
{
    if (outcome.m_bProblem)
    {
        Problem(outcome.m_strText);
        return;
    }
    ClearBar();
    Print(m_pReport, "ok       " + outcome.m_strText + "\n");
}

// The size checks come before the counting, so a location without a size, or with size 0, never
// counts as fetched. A later transfer failure does count.
CManifestVerifier::COutcome CManifestVerifier::Check(const CLocation& location, const CFetch& fetch)
{
    // As the updater's probe sees it: no usable size, or size 0, which
    // the download task skips; neither counts as fetched.
    if (!fetch.HasSize())
        return COutcome::Failed(location.m_strName + ": no size: " + fetch.GetFailureText() +
                                " from " + location.m_strUrl);
    if (fetch.GetAnnounced() == 0)
        return COutcome::Failed(location.m_strName + ": size 0 (the updater skips the file) at " +
                                location.m_strUrl);
    if (location.m_eKind == CLocation::KIND_FILE)
        ++m_nLocations;
    else if (location.m_eKind == CLocation::KIND_PATCH)
        ++m_nPatches;
    else
        ++m_nCompressed;
    if (!fetch.Succeeded())
        return COutcome::Failed(location.m_strName + ": the transfer failed: " +
                                fetch.GetFailureText() + " from " + location.m_strUrl);
    return location.m_eKind == CLocation::KIND_FILE ? CheckLocation(location, fetch)
                                                    : CheckAlternative(location, fetch);
}

CManifestVerifier::COutcome CManifestVerifier::CheckLocation(const CLocation& location,
                                                             const CFetch& fetch)
{
    const long long received = fetch.GetBodyBytes();
    // A body shorter or longer than its Content-Length is caught here, before the manifest's own
    // size is compared.
    if (received != fetch.GetAnnounced())
        return COutcome::Failed(wxString::Format("%s: %lld bytes announced, %lld received from ",
                                                 location.m_strName, fetch.GetAnnounced(),
                                                 received) +
                                location.m_strUrl);
    if (location.m_nDeclaredSize != CFileData::NO_SIZE && received != location.m_nDeclaredSize)
        return COutcome::Failed(
            wxString::Format("%s: the manifest's size is %lld bytes, %lld received from ",
                             location.m_strName, location.m_nDeclaredSize, received) +
            location.m_strUrl);
    // Fails only when the entry gives neither an MD5 nor a SHA-256; with one of them, only that
    // one is compared.
    if (location.m_strHash.empty() && location.m_strSha256.empty())
        return COutcome::Failed(location.m_strName +
                                ": no MD5 digest in the manifest, nothing to check against");
    if (!location.m_strHash.empty() && fetch.GetMd5() != location.m_strHash)
        return COutcome::Failed(location.m_strName + ": MD5 " + fetch.GetMd5() +
                                " differs from the manifest's " + location.m_strHash + " at " +
                                location.m_strUrl);
    if (!location.m_strSha256.empty() && fetch.GetSha256() != location.m_strSha256)
        return COutcome::Failed(location.m_strName + ": SHA-256 " + fetch.GetSha256() +
                                " differs from the manifest's " + location.m_strSha256 + " at " +
                                location.m_strUrl);
    return COutcome::Passed(location.m_strName + wxString::Format("  (%lld bytes)", received));
}

// Looks through m_olderReleases in order for folder/name with the given SHA-256, and returns the
// first match or an empty string. Digests are cached by path in m_baseDigests, so each older file
// is hashed at most once per verifier, however many patches name it.
wxString CManifestVerifier::FindBase(const wxString& name, const wxString& sha256)
{
    for (const wxString& folder : m_olderReleases)
    {
        const wxString path = folder + "/" + name;
        auto known = m_baseDigests.find(path);
        if (known == m_baseDigests.end())
            known = m_baseDigests.emplace(path, CSha256::OfFile(path)).first;
        if (known->second == sha256)
            return path;
    }
    return wxString();
}

CManifestVerifier::COutcome CManifestVerifier::CheckAlternative(const CLocation& location,
                                                                const CFetch& fetch)
{
    const bool patch = location.m_eKind == CLocation::KIND_PATCH;
    const wxString what = location.m_strName + (patch ? ": the patch " : ": the compressed file ");
    const long long received = fetch.GetBodyBytes();
    // The alternative's own size must agree three ways: the manifest's value, the Content-Length
    // and the bytes received.
    if (received != fetch.GetAnnounced() || received != location.m_nOwnSize)
        return COutcome::Failed(
            what +
            wxString::Format("is %lld bytes in the manifest, %lld announced, %lld "
                             "received from ",
                             location.m_nOwnSize, fetch.GetAnnounced(), received) +
            location.m_strUrl);
    if (fetch.GetSha256() != location.m_strOwnSha256)
        return COutcome::Failed(what + "has the SHA-256 " + fetch.GetSha256() +
                                ", not the manifest's " + location.m_strOwnSha256 + ", at " +
                                location.m_strUrl);
    if (location.m_strHash.empty() && location.m_strSha256.empty())
        return COutcome::Failed(
            what + "decodes to a file without a digest in the manifest to check it against");
    // A compressed file has no base, so it decodes with an empty base path.
    const wxString base = patch ? FindBase(location.m_strName, location.m_strBaseSha256) : "";
    // A patch whose base is in no given older release passes without being applied. It is still
    // counted in m_nPatches, but not in m_nAppliedPatches.
    if (patch && base.empty())
        return COutcome::Passed(what + "from " + location.m_strBaseSha256.Left(12) +
                                wxString::Format("...  (%lld bytes; not applied: no older release "
                                                 "given holds its base)",
                                                 received));
    CZstdExpected expected;
    // The decode checks its output against the file entry's own size and digests. The sink below
    // only discards the bytes.
    expected.m_nOutputSize = location.m_nDeclaredSize;
    expected.m_strOutputSha256 = location.m_strSha256;
    expected.m_strOutputMd5 = location.m_strHash;
    const EDecodeStatus status = CZstdPatch::DecodeFile(
        fetch.GetScratchFile(), base, [](const void*, size_t) { return true; }, expected);
    if (status != DECODE_OK)
        return COutcome::Failed(what + location.m_strUrl +
                                (patch ? " applied to " + base : wxString()) + ": " +
                                DescribeDecodeStatus(status));
    if (patch)
        ++m_nAppliedPatches;
    return COutcome::Passed(what + (patch ? "applied to " + base : wxString("decodes")) +
                            wxString::Format("  (%lld bytes)", received));
}

// Scans the older folder, then collects the manifest names that have a copy action and those that
// have a delete action. Any scanned file in neither set would be left unchanged by an update from
// that folder.
void CManifestVerifier::CheckUpdateFrom(const wxString& folder, const CUpdateInfo& info)
{
    CReleaseScan scan;
    wxString error;
    if (!scan.Scan(folder, error))
    {
        Problem("--from " + folder + ": " + error);
        return;
    }
    std::set<std::string> listed, deleted;
    for (int f = 0; f < info.GetFileCount(); ++f)
    {
        const CFileData* file = info.GetFileData(f);
        const std::string name = file->GetName().utf8_string();
        for (int a = 0; a < file->GetActionCount(); ++a)
        {
            if (ActionAs<CActionCopy>(file->GetAction(a)))
                listed.insert(name);
            else if (ActionAs<CActionDelete>(file->GetAction(a)))
                deleted.insert(name);
        }
    }
    // The problem count before the loop tells whether this folder added any problems, which
    // decides whether the ok line is printed.
    const int before = m_nProblems;
    for (const auto& entry : scan.GetFiles())
        if (!listed.count(entry.first) && !deleted.count(entry.first))
            Problem("from " + folder + ": " + wxString::FromUTF8(entry.first.c_str()) +
                    " is neither listed nor deleted: an update from there keeps it as it is "
                    "(build with --old " +
                    folder + ")");
    if (m_nProblems == before)
        Print(m_pReport,
              "ok       from " + folder + ": the update ends with the new release's files\n");
}

void CManifestVerifier::CheckSignature(const wxString& manifest, const wxString& manifestPath,
                                       const CUpdateInfo& info, CTransfer& transfer,
                                       const wxString& scratchFolder, long long now)
{
    const wxString suffix = CMinisign::SIGNATURE_SUFFIX;
    // A local manifest's signature sits next to it. For a URL, the signature URL is fetched into
    // the scratch folder next to the manifest's copy.
    wxString signaturePath = manifest + suffix;
    if (CTransfer::IsFetchable(manifest))
    {
        signaturePath = scratchFolder + "updatefile.xml" + suffix;
        if (!transfer.Fetch(manifest + suffix, signaturePath, CONNECT_TIMEOUT_SECONDS))
        {
            Problem("cannot fetch the signature: " + manifest + suffix + " (" +
                    transfer.GetLastFailure() + ")");
            return;
        }
    }
    // Verified with m_keys over the bytes at manifestPath, the same ones the reader accepted.
    const CMinisignVerdict verdict = CMinisign::VerifyFile(m_keys, signaturePath, manifestPath);
    if (!verdict.IsValid())
    {
        Problem("signature refused: " + wxString::FromUTF8(verdict.Describe().c_str()) + " (" +
                manifest + suffix + ")");
        return;
    }
    const CTrustedComment& comment = verdict.m_trustedComment;
    Print(m_pReport, "ok       signature by key " + wxString::FromUTF8(verdict.m_strKeyId.c_str()) +
                         ", trusted comment: " + wxString::FromUTF8(comment.GetText().c_str()) +
                         "\n");
    // CheckBindings returns an empty string when the trusted comment's bindings hold for this
    // version at now, and otherwise a description of what fails. The expiry is printed in days
    // only when the bindings hold and the comment has an expires field.
    const std::string broken = comment.CheckBindings(info.GetNewVersion().utf8_string(), now);
    long long expires = 0;
    if (!broken.empty())
        Problem(wxString::FromUTF8(broken.c_str()));
    else if (comment.GetNumber(CTrustedComment::FIELD_EXPIRES, expires))
        Print(m_pReport,
              wxString::Format("ok       the signature expires in %.1f days\n",
                               static_cast<double>(expires - now) /
                                   static_cast<double>(CReleaseSigner::SECONDS_PER_DAY)));
    wxString without;
    // Reached only after a valid signature. Under a key, every file to download must have a
    // sha256, so the first one without is reported.
    if (!info.HasSha256ForEveryDownload(&without))
        Problem(without + ": no sha256 (the updater refuses a manifest under a key where a file "
                          "to download has none)");
}

} // namespace tarnfold
