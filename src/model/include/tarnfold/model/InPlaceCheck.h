// CInPlaceCheck: whether a listed file is already installed as the manifest
// describes it, so that the updater neither downloads nor copies it.
//
// A manifest lists every file of a release (an install that skipped
// releases must end with all of them), and most are unchanged since the
// release before. The check is asked for by the entry: check="hash", a
// size, a digest (SHA-256 or MD5), and one copy action (whose source is
// the download's destination where the entry has a download, as it has but
// in a stored update); its target is the installed place looked at.
// That place holds the file when it is a regular file (no link followed)
// of the entry's size whose digest matches: SHA-256 when the entry gives
// one, else MD5. The size is compared first, so a changed file usually
// costs one stat.
//
// Stateless; any thread. The result is marked on the entry (MarkInPlace)
// by whoever asks, the download task for the install task of the same run.
#pragma once

#include <wx/string.h>

#include <functional>

namespace tarnfold
{

class CFileData;

class CInPlaceCheck
{
public:
    // The installed place the entry would be checked at; empty when the
    // entry does not ask for the check.
    static wxString TargetOf(const CFileData& file);
    // True when the entry asks for the check and its installed place holds
    // the file. stop is asked between blocks of the digest (null: never);
    // a stopped check answers false. why names what matched, for the log
    // ("size and SHA-256 match").
    static bool IsInPlace(const CFileData& file, const std::function<bool()>& stop, wxString& why);
};

} // namespace tarnfold
