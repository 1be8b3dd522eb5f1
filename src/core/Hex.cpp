#include "tarnfold/core/Hex.h"

#include <sodium/utils.h>

namespace tarnfold
{

std::string LowerHexAscii(const unsigned char* bytes, size_t size)
{
    // sodium_bin2hex runs in constant time and writes a terminating NUL.
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(&hex[0], hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

wxString LowerHex(const unsigned char* bytes, size_t size)
{
    return wxString::FromAscii(LowerHexAscii(bytes, size).c_str());
}

} // namespace tarnfold
