/*
 * Builds and publishes the zstd alternatives of a release file: a compressed copy and patches from
 * older bases, filed under a folder named by the file's SHA-256. On first use, Make creates a
 * scratch folder inside the output folder. It reuses an alternative already present in the output
 * tree, or else writes it into scratch. Each alternative is decoded back and checked against the
 * file's size and SHA-256, and it is kept only when it is clearly smaller. Publish renames the
 * kept scratch files into the tree, and the destructor removes the scratch folder with whatever
 * was left there. Counters and notes add up over every call.
 */
#include "ReleaseDelta.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/FileSize.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/publish/ZstdEncoder.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace tarnfold
{

namespace
{
bool IsRegularFile(const wxString& path)
{
    struct stat info;
    // lstat does not follow links, so a symbolic link at the path does not count as a regular
    // file.
    return ::lstat(CFileReplacement::NativePath(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

wxString Kibibytes(long long bytes)
{
    // For example, 1536 bytes gives "1.5 KiB".
    return wxString::Format("%.1f KiB", static_cast<double>(bytes) / 1024.0);
}
} // namespace

CReleaseDelta::CReleaseDelta(const wxString& filesOutput, int level)
    : m_strFilesOutput(filesOutput.EndsWith("/") ? filesOutput : filesOutput + "/"), m_nLevel(level)
{
}

CReleaseDelta::~CReleaseDelta()
{
    RemoveScratch();
}

void CReleaseDelta::RemoveScratch()
{
    // Clearing the path makes later calls do nothing; wxLogNull silences the log while the folder
    // is removed.
    if (m_strScratch.empty())
        return;
    wxLogNull quiet;
    wxFileName::Rmdir(m_strScratch, wxPATH_RMDIR_RECURSIVE);
    m_strScratch.clear();
}

wxString CReleaseDelta::CompressedPath(const wxString& sha256)
{
    // The path is relative to the output folder, and every alternative of one file shares the
    // folder of its SHA-256.
    return wxString(DELTA_FOLDER) + sha256 + "/" + COMPRESSED_NAME;
}

wxString CReleaseDelta::PatchPath(const wxString& sha256, const wxString& baseSha256)
{
    // The base's SHA-256 is part of the name, so each base gives a distinct patch path beside the
    // compressed file.
    return wxString(DELTA_FOLDER) + sha256 + "/from-" + baseSha256 + ".patch";
}

bool CReleaseDelta::Prepare(wxString& error)
{
    // The scratch folder is made at most once per object, and every Make call shares it.
    if (!m_strScratch.empty())
        return true;
    wxLogNull quiet;
    // Inside the output folder: what is made there is renamed into place.
    std::string pattern = (m_strFilesOutput + ".tarnfold-delta-XXXXXX").utf8_string();
    if ((!wxDirExists(m_strFilesOutput) &&
         !wxFileName::Mkdir(m_strFilesOutput, 0755, wxPATH_MKDIR_FULL)) ||
        !mkdtemp(pattern.data()))
    {
        error = "cannot create a scratch folder in " + m_strFilesOutput;
        return false;
    }
    m_strScratch = wxString::FromUTF8(pattern.c_str()) + "/";
    return true;
}

bool CReleaseDelta::Check(const wxString& file, const wxString& sha256, long long size,
                          const wxString& basePath, CAlternative& alternative,
                          wxString& error) const
{
    // An empty m_strMade means the alternative was found in the output tree and is checked there;
    // otherwise the scratch copy is checked.
    const wxString path = alternative.m_strMade.empty()
                              ? m_strFilesOutput + alternative.m_strRelative
                              : alternative.m_strMade;
    CZstdExpected expected;
    expected.m_nOutputSize = size;
    expected.m_strOutputSha256 = sha256;
    // The decoded bytes are thrown away; only the size and SHA-256 that DecodeFile is given are
    // checked. An empty basePath is used for a compressed file.
    CZstdDecoder::Sink discard = [](const void*, size_t) { return true; };
    const EDecodeStatus status = CZstdPatch::DecodeFile(path, basePath, discard, expected);
    if (status != DECODE_OK)
    {
        error =
            file + ": " + path + " does not decode to the file: " + DescribeDecodeStatus(status);
        return false;
    }
    // The recorded size and digest are those of the alternative file itself, not of the decoded
    // output.
    alternative.m_nSize = FileSize(path);
    alternative.m_strSha256 = CSha256::OfFile(path);
    return true;
}

bool CReleaseDelta::Make(const wxString& name, const wxString& source, const wxString& sha256,
                         long long size, const std::vector<wxString>& bases,
                         CFileAlternatives& made, wxString& error)
{
    // made starts empty, even when an earlier call filled it.
    made = CFileAlternatives();
    if (!Prepare(error))
        return false;
    // The tree may hold what an earlier build made; a name stands for its
    // contents, so that is reused once it decodes right.
    auto locate = [this](CAlternative& alternative, wxString& error)
    {
        // A regular file already in the tree is reused, and its m_strMade stays empty. Anything
        // else at that path is an error, and a missing one gets a scratch path with its folder
        // created.
        if (IsRegularFile(m_strFilesOutput + alternative.m_strRelative))
            return true;
        if (wxFileExists(m_strFilesOutput + alternative.m_strRelative) ||
            wxDirExists(m_strFilesOutput + alternative.m_strRelative))
        {
            error = "the delta tree holds something else at " + m_strFilesOutput +
                    alternative.m_strRelative;
            return false;
        }
        alternative.m_strMade = m_strScratch + alternative.m_strRelative;
        wxLogNull quiet;
        if (!wxFileName::Mkdir(wxPathOnly(alternative.m_strMade), 0755, wxPATH_MKDIR_FULL))
        {
            error = "cannot create a folder in " + m_strScratch;
            return false;
        }
        return true;
    };

    // A level of zero or below means the encoder picks one by the file's size.
    const int level = m_nLevel > 0 ? m_nLevel : CZstdEncoder::LevelFor(size);
    CAlternative compressed;
    compressed.m_strRelative = CompressedPath(sha256);
    // Only a scratch path is compressed into, but Check runs in both cases, so a reused file must
    // also decode right.
    if (!locate(compressed, error) ||
        (!compressed.m_strMade.empty() &&
         !CZstdEncoder::Compress(source, compressed.m_strMade, level, error)) ||
        !Check(name, sha256, size, wxString(), compressed, error))
        return false;
    long long reference = size;
    // Sizes are multiplied by 100 to compare percents in integers; for example, a 1000-byte file
    // compressed to 850 bytes is kept only when KEEP_COMPRESSED_PERCENT is above 85.
    if (compressed.m_nSize * 100 < size * KEEP_COMPRESSED_PERCENT)
    {
        made.m_compressed.push_back(compressed);
        // Patches are then measured against the smallest form the file is served in.
        reference = compressed.m_nSize;
        ++m_nCompressed;
        m_nCompressedBytes += compressed.m_nSize;
    }
    else if (!compressed.m_strMade.empty())
        wxRemoveFile(compressed.m_strMade);

    // The new file's own digest is seeded here, so a base with identical contents is skipped, and
    // so is any later base with a digest already seen.
    std::set<wxString> seen{sha256};
    for (const wxString& base : bases)
    {
        if (!IsRegularFile(base))
            continue;
        CAlternative patch;
        patch.m_strBaseSha256 = CSha256::OfFile(base);
        // An empty digest, from a base that could not be hashed, skips that base.
        if (patch.m_strBaseSha256.empty() || !seen.insert(patch.m_strBaseSha256).second)
            continue;
        patch.m_strRelative = PatchPath(sha256, patch.m_strBaseSha256);
        if (!locate(patch, error))
            return false;
        // A patch reused from the tree is only checked; it is not made again.
        if (!patch.m_strMade.empty())
        {
            wxString why;
            // Beyond the updater's memory bounds no patch is made; the
            // file is still served whole.
            if (!CZstdEncoder::MakePatch(base, source, patch.m_strMade, level, CZstdLimits(), why))
            {
                // A patch that cannot be made is recorded as a note, and Make continues without
                // it.
                m_notes.push_back(name + ": no patch from " + base + ": " + why);
                continue;
            }
        }
        if (!Check(name, sha256, size, base, patch, error))
            return false;
        // A patch at or above KEEP_PATCH_PERCENT of the reference is dropped; only a scratch copy
        // is deleted, and a patch already in the tree stays where it is.
        if (patch.m_nSize * 100 >= reference * KEEP_PATCH_PERCENT)
        {
            m_notes.push_back(name + ": the patch from " + base + " (" + Kibibytes(patch.m_nSize) +
                              ") is not clearly smaller than " + Kibibytes(reference) +
                              "; dropped");
            ++m_nDroppedPatches;
            if (!patch.m_strMade.empty())
                wxRemoveFile(patch.m_strMade);
            continue;
        }
        made.m_patches.push_back(patch);
        ++m_nPatches;
        m_nPatchBytes += patch.m_nSize;
    }
    return true;
}

bool CReleaseDelta::Publish(const CFileAlternatives& alternatives, wxString& error) const
{
    wxLogNull quiet;
    // Patches come first, then compressed files; alternatives reused from the tree have no scratch
    // copy and are skipped.
    std::vector<CAlternative> all = alternatives.m_patches;
    all.insert(all.end(), alternatives.m_compressed.begin(), alternatives.m_compressed.end());
    for (const CAlternative& alternative : all)
    {
        if (alternative.m_strMade.empty())
            continue;
        const wxString target = m_strFilesOutput + alternative.m_strRelative;
        // Another file of this release with the same contents brought it.
        if (IsRegularFile(target))
            continue;
        ::chmod(CFileReplacement::NativePath(alternative.m_strMade).c_str(), 0644);
        if (!wxFileName::Mkdir(wxPathOnly(target), 0755, wxPATH_MKDIR_FULL) ||
            std::rename(CFileReplacement::NativePath(alternative.m_strMade).c_str(),
                        CFileReplacement::NativePath(target).c_str()) != 0)
        {
            error = "cannot move " + alternative.m_strMade + " to " + target;
            return false;
        }
        // The target's folder is synced after each move, before the next alternative is handled.
        CFileReplacement::SyncFolder(wxPathOnly(target));
    }
    return true;
}

} // namespace tarnfold
