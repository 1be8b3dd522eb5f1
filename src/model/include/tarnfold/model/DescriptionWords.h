// The words of the update description: the manifest's action, check and
// encoding names, its event actions, the settings file's run modes, and the
// names of the files that hold the settings and the manifest. Header-only
// constants, shared by the readers and the publisher tool that writes them.
#pragma once

namespace tarnfold
{

// File action types of the manifest.
inline constexpr wchar_t ACTION_DOWNLOAD[] = L"download";
inline constexpr wchar_t ACTION_COPY[] = L"copy";
inline constexpr wchar_t ACTION_DELETE[] = L"delete";
inline constexpr wchar_t ACTION_CHMOD[] = L"chmod";

// The encoding of a download's compressed full file that the updater reads:
// one Zstandard frame.
inline constexpr wchar_t COMPRESSED_ENCODING_ZSTD[] = L"zstd";

// Check types of a manifest file entry.
inline constexpr wchar_t CHECK_VERSION[] = L"version";
inline constexpr wchar_t CHECK_HASH[] = L"hash";

// Manifest event actions.
inline constexpr wchar_t EVENTACTION_SETMODE[] = L"setmode";

// Run modes of the settings file.
inline constexpr wchar_t RUN_MODE_FULL[] = L"full";
inline constexpr wchar_t RUN_MODE_SILENT[] = L"silent";
inline constexpr wchar_t RUN_MODE_VERYSILENT[] = L"verysilent";
inline constexpr wchar_t RUN_MODE_HIDDEN[] = L"hidden";
inline constexpr wchar_t FILENAME_SETTINGS[] = L"settings.xml";

// The manifest as fetched into the temp folder, and as stored in the update
// directory when the user postpones the install.
inline constexpr wchar_t FILENAME_MANIFEST[] = L"updatefile.xml";
inline constexpr wchar_t FILENAME_REINSTALL[] = L"reinstall.xml";

} // namespace tarnfold
