// libFuzzer target: the patch apply path. The input is applied as a patch
// to a fixed base and decoded as a compressed full file, fed in two pieces
// split where its first byte says, under a small window bound (so that no
// input makes the decoder allocate more than a few MiB) and with a sink
// that stops after 8 MiB (so that no small input expands for long).
#include "../../support/ZstdTestData.h"
#include "FuzzEnvironment.h"

#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace tarnfold
{

namespace
{
constexpr size_t MAX_OUTPUT = 8 * 1024 * 1024;

// The base of the seed patches in patch_corpus/ (made with
// `zstd --patch-from=BASE` from tarnfold_test::EditData(BASE)).
wxString& BasePath()
{
    static wxString path;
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
    tarnfold_fuzz::Check(started == DECODE_OK, "a decode starts");
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    decoder.Feed(data, split);
    decoder.Feed(data + split, size - split);
    const EDecodeStatus status = decoder.Finish();
    if (status == DECODE_OK)
        tarnfold_fuzz::Check(decoder.GetOutputSize() == static_cast<long long>(delivered) &&
                                 decoder.GetOutputSha256() == digest.Finish() &&
                                 decoder.GetInputSize() == static_cast<long long>(size),
                             "what was decoded is what reached the sink");
    tarnfold_fuzz::Check(!DescribeDecodeStatus(status).empty(), "every status has a text");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tarnfold_fuzz::SetUp();
    const std::string path = tarnfold_fuzz::Home() + "/base";
    const std::string base = tarnfold_test::MakeData(64 * 1024, 11);
    std::ofstream(path, std::ios::binary).write(base.data(), static_cast<long>(base.size()));
    BasePath() = wxString::FromUTF8(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Decode(data, size, true);
    Decode(data, size, false);
    return 0;
}

} // namespace tarnfold
