// CDownloadSources: the ways to get the file of one download action, in
// the order a download tries them, each with what its fetched bytes and
// its result must be:
//   1. the patches whose base is the file that the download's result will
//      replace (the new location of the copy action that installs the
//      download's destination), when that file exists and its SHA-256 is
//      their base-sha256;
//   2. the compressed full files;
//   3. the plain locations.
// A patch or compressed file is fetched as it is and decoded
// (tarnfold/core/ZstdPatch.h) into the destination's draft; a failure of
// any kind moves on to the next source.
//
// The alternatives (1 and 2) are offered only for a file entry that gives
// its sha256: the result of a decode is checked against the entry's own
// size, sha256 and MD5 hash, and MD5 alone cannot stand for a file that
// was put together from pieces.
//
// Stateless; reads (digests) the replaced file. Any thread.
#pragma once

#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/model/FileData.h"

#include <wx/string.h>

#include <vector>

namespace tarnfold
{

struct CDownloadSource
{
    enum EKind
    {
        SOURCE_PATCH,
        SOURCE_COMPRESSED,
        SOURCE_LOCATION
    };
    EKind m_eKind = SOURCE_LOCATION;
    wxString m_strUrl;
    // SOURCE_PATCH: the installed file the patch applies to.
    wxString m_strBasePath;
    // The input (the patch or compressed file as fetched: its size and
    // SHA-256; none for a location) and the result (the file entry's size,
    // sha256 and hash, where given).
    CZstdExpected m_expected;
};

class CDownloadSources
{
public:
    // The file that the download's result replaces at install time: the
    // new location of the copy action of file whose old location is the
    // download's destination; empty when there is none.
    static wxString FindReplacedFile(const CFileData& file, const CActionDownload& download);
    // The sources of download (an action of file), in order.
    static std::vector<CDownloadSource> List(const CFileData& file,
                                             const CActionDownload& download);
};

} // namespace tarnfold
