// libFuzzer target: public key lines and files, key lists as the build
// setting holds them, and the secret key file's form check.
#include "tarnfold/core/Minisign.h"
#include "tarnfold/core/UpdateKeys.h"
#include "tarnfold/publish/MinisignSecretKey.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarnfold
{

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CMinisignPublicKey key;
    std::string error;
    if (CMinisignPublicKey::Parse(text, key, error))
    {
        // A key read back from its own line and file is the same key.
        CMinisignPublicKey again;
        if (!CMinisignPublicKey::Parse(key.ToBase64(), again, error) ||
            !CMinisignPublicKey::Parse(key.ToFileText(), again, error) ||
            again.ToBase64() != key.ToBase64())
            std::abort();
    }
    else if (error.empty())
        std::abort();
    const CUpdateKeys keys(text);
    if (keys.IsRequired() && keys.GetKeys().IsEmpty() == keys.GetError().empty())
        std::abort();
    volatile bool sink = CMinisignSecretKey::IsEncrypted(text);
    (void)sink;
    return 0;
}

} // namespace tarnfold
