// Lower-case hexadecimal text of bytes, two digits per byte: how digests
// are written in manifests, journals, resume records and draft names.
// Pure functions; safe on any thread.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <string>

namespace tarnfold
{

std::string LowerHexAscii(const unsigned char* bytes, size_t size);
wxString LowerHex(const unsigned char* bytes, size_t size);

} // namespace tarnfold
