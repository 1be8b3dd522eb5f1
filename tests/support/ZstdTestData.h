// Deterministic files for the zstd tests: data that compresses like a mix
// of text and binary, and the edits of a release.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <random>
#include <string>

namespace tarnfold
{

namespace tarnfold_test
{
// Lines of words, with runs of noise between them.
inline std::string MakeData(size_t size, uint32_t seed)
{
    static const char* const words[] = {"update", "manifest", "window",   "frame",    "patch",
                                        "base",   "release",  "tarnfold", "file",     "digest",
                                        "client", "install",  "zstd",     "reference"};
    std::mt19937 engine(seed);
    std::string data;
    while (data.size() < size)
    {
        const uint32_t pick = engine();
        if (pick % 16 == 0)
            for (int i = 0; i < 64; ++i)
                data += static_cast<char>(engine() & 0xff);
        else
        {
            for (int i = 0; i < 8; ++i)
                data += std::string(words[engine() % 14]) + " ";
            data += std::to_string(pick) + "\n";
        }
    }
    data.resize(size);
    return data;
}

// data with a changed run, an insertion and a deletion.
inline std::string EditData(std::string data)
{
    data.replace(data.size() / 3, 100, std::string(100, 'x'));
    data.insert(2 * data.size() / 3, MakeData(1000, 99));
    data.erase(data.size() - 2000, 500);
    return data;
}
// content compressed by libzstd with the given window log, streamed so
// that zstd does not shrink the window to the content, with or without the
// content size in the frame header (a pledged size of declaredSize; -1:
// none). Empty when libzstd refuses a parameter.
inline std::string ZstdFrame(const std::string& content, int windowLog, long long declaredSize)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    bool ok =
        !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declaredSize >= 0));
    if (ok && declaredSize >= 0)
        ok = !ZSTD_isError(
            ZSTD_CCtx_setPledgedSrcSize(context, static_cast<unsigned long long>(declaredSize)));
    std::string frame(ZSTD_compressBound(content.size()) + 1024, '\0');
    ZSTD_outBuffer output = {&frame[0], frame.size(), 0};
    ZSTD_inBuffer input = {content.data(), content.size(), 0};
    size_t left = ok ? ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue) : 1;
    while (ok && !ZSTD_isError(left))
    {
        left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
        if (left == 0)
            break;
    }
    ok = ok && !ZSTD_isError(left);
    ZSTD_freeCCtx(context);
    frame.resize(ok ? output.pos : 0);
    return frame;
}
} // namespace tarnfold_test

} // namespace tarnfold
