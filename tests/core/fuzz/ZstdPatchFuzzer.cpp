// libFuzzer target: the patch apply path. The input is applied as a patch
// to a fixed base and decoded as a compressed full file, fed in two pieces
// split where its first byte says, under a small window bound (so that no
// input makes the decoder allocate more than a few MiB) and with a sink
// that stops after 8 MiB (so that no small input expands for long).
#include "../../support/ZstdTestData.h"

#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
constexpr size_t MAX_OUTPUT = 8 * 1024 * 1024;

// The base of the seed patches in patch_corpus/ (made with
// `zstd --patch-from=BASE` from tarnfold_test::EditData(BASE)).
const wxString& BasePath()
{
    static const wxString path = []
    {
        char pattern[] = "/tmp/tarnfold-patch-fuzz-XXXXXX";
        const int fd = ::mkstemp(pattern);
        const std::string base = tarnfold_test::MakeData(64 * 1024, 11);
        if (fd < 0 || ::write(fd, base.data(), base.size()) != static_cast<ssize_t>(base.size()))
            std::abort();
        ::close(fd);
        static std::string name = pattern;
        std::atexit([] { ::unlink(name.c_str()); });
        return wxString::FromUTF8(pattern);
    }();
    return path;
}

void Decode(const uint8_t* data, size_t size, bool patch)
{
    CZstdLimits limits;
    limits.m_nMaxWindowLog = 22;
    CZstdDecoder decoder(limits);
    CSha256 digest;
    size_t delivered = 0;
    CZstdDecoder::Sink sink = [&](const void* bytes, size_t count)
    {
        delivered += count;
        digest.Update(bytes, count);
        return delivered <= MAX_OUTPUT;
    };
    const EDecodeStatus started =
        patch ? decoder.StartPatch(BasePath(), sink) : decoder.StartPlain(sink);
    if (started != DECODE_OK)
        std::abort();
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    decoder.Feed(data, split);
    decoder.Feed(data + split, size - split);
    const EDecodeStatus status = decoder.Finish();
    // What was decoded is what reached the sink.
    if (status == DECODE_OK && (decoder.GetOutputSize() != static_cast<long long>(delivered) ||
                                decoder.GetOutputSha256() != digest.Finish() ||
                                decoder.GetInputSize() != static_cast<long long>(size)))
        std::abort();
    if (DescribeDecodeStatus(status).empty())
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Decode(data, size, true);
    Decode(data, size, false);
    return 0;
}
