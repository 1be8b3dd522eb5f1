/*
 * Lists the sources a release file can be fetched from, in the order they are offered: patches
 * against the file installed now, then zstd-compressed forms, then the plain download locations.
 * Each source carries the expected size, SHA-256 and MD5 of the file itself and, for patches and
 * compressed forms, the size and SHA-256 of what is fetched. Patches and compressed forms are
 * offered only when the manifest gives the file a SHA-256.
 */
#include "tarnfold/model/DownloadSources.h"

#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/FileSize.h"
#include "tarnfold/model/DescriptionWords.h"

namespace tarnfold
{

// A patch starts from the place a copy action of this file writes the download to. The first copy
// whose old location equals the download destination wins, and an empty destination never matches.
wxString CDownloadSources::FindReplacedFile(const CFileData& file, const CActionDownload& download)
{
    const wxString destination = download.GetDownloadDestination();
    for (int a = 0; a < file.GetActionCount(); ++a)
    {
        const auto* copy = ActionAs<CActionCopy>(file.GetAction(a));
        if (copy && !destination.empty() && copy->GetOldLocation() == destination)
            return copy->GetNewLocation();
    }
    return wxString();
}

std::vector<CDownloadSource> CDownloadSources::List(const CFileData& file,
                                                    const CActionDownload& download)
{
    CZstdExpected result;
    result.m_nOutputSize = file.GetSize();
    result.m_strOutputSha256 = file.GetSha256();
    result.m_strOutputMd5 = file.GetFileHash();
    std::vector<CDownloadSource> sources;
    auto add = [&](CDownloadSource::EKind kind, const wxString& url, const wxString& sha256,
                   long long size, const wxString& base)
    {
        CDownloadSource source;
        source.m_eKind = kind;
        source.m_strUrl = url;
        source.m_strBasePath = base;
        source.m_expected = result;
        source.m_expected.m_strInputSha256 = sha256;
        source.m_expected.m_nInputSize = size;
        sources.push_back(source);
    };
    if (!file.GetSha256().empty())
    {
        const wxString replaced = FindReplacedFile(file, download);
        // A base past the reference bound would be refused by the decoder;
        // it is not even digested.
        const long long size = replaced.empty() ? NO_FILE_SIZE : FileSize(replaced);
        if (download.GetPatchCount() > 0 && size >= 0 && size <= CZstdLimits::MAX_REFERENCE_BYTES)
            for (const CDownloadPatch* patch : download.FindPatchesFrom(CSha256::OfFile(replaced)))
                add(CDownloadSource::SOURCE_PATCH, patch->GetUrl(), patch->GetSha256(),
                    patch->GetSize(), replaced);
        for (int c = 0; c < download.GetCompressedCount(); ++c)
        {
            const CDownloadCompressed& compressed = download.GetCompressed(c);
            if (compressed.GetEncoding() == COMPRESSED_ENCODING_ZSTD)
                add(CDownloadSource::SOURCE_COMPRESSED, compressed.GetUrl(), compressed.GetSha256(),
                    compressed.GetSize(), wxString());
        }
    }
    // Locations are added even when there is no SHA-256. For example, two matching patches, one
    // zstd form and two locations give five sources, in that order.
    for (int l = 0; l < download.GetDownloadLocationCount(); ++l)
        add(CDownloadSource::SOURCE_LOCATION, download.GetDownloadLocation(l), wxString(), -1,
            wxString());
    return sources;
}

} // namespace tarnfold
