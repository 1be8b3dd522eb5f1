#include "ManifestVerifier.h"

#include "ReleaseScan.h"

#include "ProgressBar.h"

#include "ReleaseSigner.h"
#include "ScratchLayout.h"

#include "tarnfold/core/FileSize.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/UpdateInfo.h"
#include "tarnfold/transfer/Transfer.h"

#include <wx/ffile.h>
#include <wx/filefn.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace tarnfold
{

struct CManifestVerifier::CLocation
{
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
    long long m_nDeclaredSize = CFileData::NO_SIZE; // the manifest's size attribute
    long long m_nSize = CTransfer::NO_SIZE;         // as probed
    EKind m_eKind = KIND_FILE;
    // A patch or compressed file: its own digest and size, and a patch's base.
    wxString m_strOwnSha256;
    long long m_nOwnSize = CFileData::NO_SIZE;
    wxString m_strBaseSha256;
};

namespace
{
constexpr int BAR_WIDTH = 30;

// UTF-8 whatever the process locale is.
void Print(FILE* out, const wxString& text)
{
    fputs(text.utf8_str(), out);
}

// True when the file at path can be opened for reading; else why not.
bool CanOpen(const wxString& path, wxString& why)
{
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
    return wxString::Format("%.1f MiB", bytes / (1024.0 * 1024.0));
}
} // namespace

CManifestVerifier::CManifestVerifier(FILE* report, bool progressBar, const CProxy* proxy)
    : m_pReport(report), m_bProgressBar(progressBar), m_pProxy(proxy)
{
}

void CManifestVerifier::Problem(const wxString& text)
{
    ClearBar();
    ++m_nProblems;
    Print(m_pReport, "PROBLEM  " + text + "\n");
}

void CManifestVerifier::DrawBar()
{
    if (!m_bProgressBar || m_nTotalBytes <= 0)
        return;
    const long long done = m_nDoneBytes + m_nCurrentBytes;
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
    if (!m_bProgressBar || m_nLastBarPermille < 0)
        return;
    Print(m_pReport, "\r" + wxString(' ', BAR_WIDTH + 40) + "\r");
    m_nLastBarPermille = -1;
}

bool CManifestVerifier::Verify(const wxString& manifest)
{
    m_nProblems = m_nLocations = m_nPatches = m_nAppliedPatches = m_nCompressed = 0;
    m_nTotalBytes = m_nDoneBytes = 0;
    const long long now = m_nNow >= 0 ? m_nNow : static_cast<long long>(std::time(nullptr));
    CScratchLayout scratch;
    if (!scratch.IsReady())
    {
        Problem("cannot create a scratch folder");
        return false;
    }
    CTransfer transfer;
    transfer.SetProxy(m_pProxy);
    if (!m_strCaFile.empty())
        transfer.SetCaFile(m_strCaFile);

    wxString path = manifest;
    wxString why;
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
        Problem("the updater's reader rejects the manifest: " + (why.empty() ? path : why));
        return false;
    }

    const CUpdateInfo& info = scratch.GetInfo();
    if (m_bSigned)
        CheckSignature(manifest, path, info, transfer, scratch.GetRoot(), now);
    else
        Print(m_pReport, "note     signature not checked: give --public-key (an updater built "
                         "with keys refuses a manifest without a good signature)\n");
    for (const wxString& folder : m_skippedFrom)
        CheckUpdateFrom(folder, info);
    std::vector<CLocation> locations;
    for (int f = 0; f < info.GetFileCount(); ++f)
    {
        const CFileData* file = info.GetFileData(f);
        for (int a = 0; a < file->GetActionCount(); ++a)
        {
            const auto* download = ActionAs<CActionDownload>(file->GetAction(a));
            if (!download)
                continue;
            if (download->GetDownloadLocationCount() == 0)
                Problem(file->GetName() + ": a download action without a location");
            CLocation entry;
            entry.m_strName = file->GetName();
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
    if (std::none_of(locations.begin(), locations.end(),
                     [](const CLocation& l) { return l.m_eKind == CLocation::KIND_FILE; }))
        Problem("the manifest lists nothing to download (the updater would fail the run)");

    // All sizes first, as the updater does, so that the bar knows the total.
    CProgressBar probes(m_pReport, m_bProgressBar);
    long long probed = 0;
    for (CLocation& location : locations)
    {
        probes.Show("probing", probed++, static_cast<long long>(locations.size()), "addresses");
        location.m_nSize = transfer.Probe(location.m_strUrl, CONNECT_TIMEOUT_SECONDS);
        if (location.m_nSize <= 0)
            probes.Clear();
        if (location.m_nSize == CTransfer::NO_SIZE)
            Problem(location.m_strName + ": no size: " + transfer.GetLastFailure() + " from " +
                    location.m_strUrl);
        else if (location.m_nSize == 0)
            Problem(location.m_strName + ": size 0 (the updater skips the file) at " +
                    location.m_strUrl);
        else
            m_nTotalBytes += location.m_nSize;
    }
    probes.Clear();
    const wxString scratchFile = scratch.GetRoot() + "fetched.part";
    for (const CLocation& location : locations)
    {
        if (location.m_nSize <= 0)
            continue;
        if (location.m_eKind == CLocation::KIND_FILE)
            ++m_nLocations;
        else if (location.m_eKind == CLocation::KIND_PATCH)
            ++m_nPatches;
        else
            ++m_nCompressed;
        m_nCurrentBytes = 0;
        const bool fetched = transfer.Fetch(location.m_strUrl, scratchFile, CONNECT_TIMEOUT_SECONDS,
                                            [this](long long, long long now)
                                            {
                                                m_nCurrentBytes = now;
                                                DrawBar();
                                                return 0;
                                            });
        m_nCurrentBytes = 0;
        m_nDoneBytes += location.m_nSize;
        if (!fetched)
            Problem(location.m_strName + ": the transfer failed: " + transfer.GetLastFailure() +
                    " from " + location.m_strUrl);
        else if (location.m_eKind == CLocation::KIND_FILE)
            CheckLocation(location, scratchFile);
        else
            CheckAlternative(location, scratchFile);
        if (wxFileExists(scratchFile))
            wxRemoveFile(scratchFile);
        DrawBar();
    }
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
    return m_nProblems == 0;
}

bool CManifestVerifier::CheckLocation(const CLocation& location, const wxString& scratchFile)
{
    const long long received = FileSize(scratchFile);
    if (received != location.m_nSize)
    {
        Problem(wxString::Format("%s: %lld bytes announced, %lld received from ",
                                 location.m_strName, location.m_nSize, received) +
                location.m_strUrl);
        return false;
    }
    if (location.m_nDeclaredSize != CFileData::NO_SIZE && received != location.m_nDeclaredSize)
    {
        Problem(wxString::Format("%s: the manifest's size is %lld bytes, %lld received from ",
                                 location.m_strName, location.m_nDeclaredSize, received) +
                location.m_strUrl);
        return false;
    }
    if (location.m_strHash.empty() && location.m_strSha256.empty())
    {
        Problem(location.m_strName + ": no MD5 digest in the manifest, nothing to check against");
        return false;
    }
    const wxString digest = CMd5::OfFile(scratchFile);
    if (!location.m_strHash.empty() && digest != location.m_strHash)
    {
        Problem(location.m_strName + ": MD5 " + digest + " differs from the manifest's " +
                location.m_strHash + " at " + location.m_strUrl);
        return false;
    }
    const wxString sha256 = CSha256::OfFile(scratchFile);
    if (!location.m_strSha256.empty() && sha256 != location.m_strSha256)
    {
        Problem(location.m_strName + ": SHA-256 " + sha256 + " differs from the manifest's " +
                location.m_strSha256 + " at " + location.m_strUrl);
        return false;
    }
    ClearBar();
    Print(m_pReport, "ok       " + location.m_strName +
                         wxString::Format("  (%lld bytes)\n", location.m_nSize));
    return true;
}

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

bool CManifestVerifier::CheckAlternative(const CLocation& location, const wxString& scratchFile)
{
    const bool patch = location.m_eKind == CLocation::KIND_PATCH;
    const wxString what = location.m_strName + (patch ? ": the patch " : ": the compressed file ");
    const long long received = FileSize(scratchFile);
    if (received != location.m_nSize || received != location.m_nOwnSize)
    {
        Problem(what +
                wxString::Format("is %lld bytes in the manifest, %lld announced, %lld "
                                 "received from ",
                                 location.m_nOwnSize, location.m_nSize, received) +
                location.m_strUrl);
        return false;
    }
    const wxString sha256 = CSha256::OfFile(scratchFile);
    if (sha256 != location.m_strOwnSha256)
    {
        Problem(what + "has the SHA-256 " + sha256 + ", not the manifest's " +
                location.m_strOwnSha256 + ", at " + location.m_strUrl);
        return false;
    }
    if (location.m_strHash.empty() && location.m_strSha256.empty())
    {
        Problem(what + "decodes to a file without a digest in the manifest to check it against");
        return false;
    }
    const wxString base = patch ? FindBase(location.m_strName, location.m_strBaseSha256) : "";
    if (patch && base.empty())
    {
        ClearBar();
        Print(m_pReport, "ok       " + what + "from " + location.m_strBaseSha256.Left(12) +
                             wxString::Format("...  (%lld bytes; not applied: no older release "
                                              "given holds its base)\n",
                                              received));
        return true;
    }
    CZstdExpected expected;
    expected.m_nOutputSize = location.m_nDeclaredSize;
    expected.m_strOutputSha256 = location.m_strSha256;
    expected.m_strOutputMd5 = location.m_strHash;
    const EDecodeStatus status = CZstdPatch::DecodeFile(
        scratchFile, base, [](const void*, size_t) { return true; }, expected);
    if (status != DECODE_OK)
    {
        Problem(what + location.m_strUrl + (patch ? " applied to " + base : wxString()) + ": " +
                DescribeDecodeStatus(status));
        return false;
    }
    if (patch)
        ++m_nAppliedPatches;
    ClearBar();
    Print(m_pReport, "ok       " + what + (patch ? "applied to " + base : wxString("decodes")) +
                         wxString::Format("  (%lld bytes)\n", received));
    return true;
}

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
    if (!info.HasSha256ForEveryDownload(&without))
        Problem(without + ": no sha256 (the updater refuses a manifest under a key where a file "
                          "to download has none)");
}

} // namespace tarnfold
