// The directory constants that manifest paths and settings may hold, each
// replaced by a folder of the run's layout
// (CUpdateDirectory::ReplaceDirectoryConstants). Header-only constants.
#pragma once

namespace tarnfold
{

inline constexpr wchar_t DIRECTORY_APP[] = L"%app%";
inline constexpr wchar_t DIRECTORY_UPDATER[] = L"%updater%";
inline constexpr wchar_t DIRECTORY_UPDATERTEMP[] = L"%updatertemp%";
inline constexpr wchar_t DIRECTORY_UPDATERRES[] = L"%updaterres%";
inline constexpr wchar_t DIRECTORY_TARNFOLD_APP[] = L"%tarnfold_app%";
inline constexpr wchar_t DIRECTORY_APPROOT[] = L"%approot%"; // not replaced

// The replaced directory constants, in the order they are replaced.
inline constexpr const wchar_t* DIRECTORY_CONSTANTS[] = {
    DIRECTORY_APP, DIRECTORY_UPDATER, DIRECTORY_UPDATERTEMP, DIRECTORY_UPDATERRES,
    DIRECTORY_TARNFOLD_APP};

} // namespace tarnfold
