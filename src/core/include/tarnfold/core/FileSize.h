// FileSize: the size of a local file as it is now, beside its digests
// (CMd5::OfFile, CSha256::OfFile). A plain function; safe on any thread.
#pragma once

#include <wx/string.h>

namespace tarnfold
{

// What FileSize gives when no file exists at the path.
constexpr long long NO_FILE_SIZE = -1;

// Size in bytes (64-bit), or NO_FILE_SIZE when no file exists there (a
// folder is no file).
long long FileSize(const wxString& path);

} // namespace tarnfold
