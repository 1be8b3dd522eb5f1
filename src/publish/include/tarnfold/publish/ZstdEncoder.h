// Making patches and compressed files for delta updates: the publisher's
// half of ZstdPatch.h (which the updater decodes with). A patch is the new
// file compressed with the old file as a reference prefix, long-distance
// matching on and a window covering both (`zstd --patch-from=OLD NEW`); a
// compressed file is one plain zstd frame. Both carry zstd's frame checksum.
//
// Static functions on caller-owned paths: safe on any thread.
#pragma once

#include "tarnfold/core/ZstdPatch.h"

#include <wx/string.h>

namespace tarnfold
{

class CZstdEncoder
{
public:
    // The zstd levels of patches and compressed files (bench/README.md,
    // "delta"): 19 makes executables' patches and compressed files about a
    // tenth smaller than 9, at 1-2 MB/s. Past LARGE_FILE_BYTES that is
    // minutes per file, and a large file's patch is as small at 9 (the
    // long-distance matches do the work), so larger files get 9.
    static constexpr int SMALL_FILE_LEVEL = 19;
    static constexpr int LARGE_FILE_LEVEL = 9;
    static constexpr long long LARGE_FILE_BYTES = 16LL * 1024 * 1024;
    // The smallest window zstd takes.
    static constexpr int MIN_WINDOW_LOG = 10;

    // The level for a (new) file of bytes.
    static int LevelFor(long long bytes)
    {
        return bytes > LARGE_FILE_BYTES ? LARGE_FILE_LEVEL : SMALL_FILE_LEVEL;
    }

    // The window log a patch needs to refer from any byte of a new file of
    // newBytes to any byte of a base of baseBytes: the base and the new file
    // must fit in the window together.
    static int WindowLogFor(long long baseBytes, long long newBytes);

    // Writes the patch that turns the file at basePath into the one at
    // newPath to patchPath (through a draft and a rename). A base or window
    // beyond limits is refused (the updater would refuse to apply it), as
    // is a base or new file that cannot be read. False with a reason in
    // error.
    static bool MakePatch(const wxString& basePath, const wxString& newPath,
                          const wxString& patchPath, int level, const CZstdLimits& limits,
                          wxString& error);
    // Writes the file at path, compressed as one zstd frame, to output.
    static bool Compress(const wxString& path, const wxString& output, int level, wxString& error);
};

} // namespace tarnfold
