// libFuzzer target: the minisign signature file reader, the trusted
// comment's fields, and a whole verification against a fixed key.
#include "tarnfold/core/Minisign.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarnfold
{

namespace
{
// The key of the committed seed signatures (tests/core/fixtures/minisign).
const char KEY[] = "RWQ3JpOZJcA7d5kBj+iesN9ZZnIhgzZXmOj12KfgzIQYcXfrEuiP7R6f";
const char MESSAGE[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update-info><general>"
                       "<version>2.1.0.0</version></general></update-info>\n";

const CMinisignKeySet& Keys()
{
    static const CMinisignKeySet keys = []
    {
        CMinisignKeySet set;
        std::string error;
        if (!CMinisignKeySet::Parse(KEY, set, error))
            std::abort();
        return set;
    }();
    return keys;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CMinisignSignature signature;
    if (CMinisignSignature::Parse(text, signature) == MINISIGN_VALID)
    {
        // What parsed must come out again as a file that parses the same.
        CMinisignSignature again;
        if (CMinisignSignature::Parse(signature.ToFileText(), again) != MINISIGN_VALID ||
            again.GetTrustedComment() != signature.GetTrustedComment() ||
            again.GetKeyId() != signature.GetKeyId())
            std::abort();
    }
    const CTrustedComment comment(text);
    std::string value;
    long long number = 0;
    volatile size_t sink = comment.GetFields().size() +
                           comment.Count(CTrustedComment::FIELD_VERSION) +
                           comment.Get(CTrustedComment::FIELD_VERSION, value) +
                           comment.GetNumber(CTrustedComment::FIELD_EXPIRES, number);
    (void)sink;
    const CMinisignVerdict verdict = CMinisign::Verify(Keys(), text, MESSAGE);
    if (verdict.Describe().empty())
        std::abort();
    return 0;
}

} // namespace tarnfold
