/*
 * Writes zstd files, either a plain compression of one file or a patch that uses a base file as
 * its reference. Both open the input as a regular file and measure it from the same descriptor.
 * Both then configure a compression context with a checksum and stream the input through Encode.
 * Encode writes into a draft that Commit puts in place only once as many bytes were read as were
 * measured.
 */
#include "tarnfold/publish/ZstdEncoder.h"

#include "tarnfold/core/FileBlock.h"
#include "tarnfold/core/FileReplace.h"

#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tarnfold
{

namespace
{

// Owns one compression context and frees it on scope exit; copying is deleted so the context
// cannot be freed twice. m_pContext is null when creation fails, and callers check for that.
struct CCompressContext
{
    CCompressContext() : m_pContext(ZSTD_createCCtx()) {}
    ~CCompressContext() { ZSTD_freeCCtx(m_pContext); }
    CCompressContext(const CCompressContext&) = delete;
    CCompressContext& operator=(const CCompressContext&) = delete;
    ZSTD_CCtx* m_pContext;
};

// Returns true and sets error to "what: zstd's reason" only when result is a zstd error code.
// Otherwise it returns false and leaves error unchanged.
bool ZstdFailed(size_t result, const wxString& what, wxString& error)
{
    if (!ZSTD_isError(result))
        return false;
    error = what + ": " + wxString::FromUTF8(ZSTD_getErrorName(result));
    return true;
}

// Compresses the rest of the open file source (expected to hold size
// bytes) with the prepared context into output, through a draft.
bool Encode(ZSTD_CCtx* context, int source, long long size, const wxString& output, wxString& error)
{
    // The pledged size is recorded in the frame, and zstd refuses input that ends up longer or
    // shorter than pledged.
    if (ZstdFailed(ZSTD_CCtx_setPledgedSrcSize(context, static_cast<unsigned long long>(size)),
                   "zstd", error))
        return false;
    CFileReplacement draft(output);
    if (!draft.Create())
    {
        error = "cannot create a draft of " + output;
        return false;
    }
    std::unique_ptr<char[]> in(new char[FILE_BLOCK_SIZE]);
    const size_t outSize = ZSTD_CStreamOutSize();
    std::unique_ptr<char[]> out(new char[outSize]);
    long long read = 0;
    // The loop ends on the read that returns 0 bytes. That empty read is sent with ZSTD_e_end,
    // which finishes the frame after all data has already been sent with ZSTD_e_continue.
    for (bool last = false; !last;)
    {
        const ssize_t got = ReadBlock(source, in.get(), FILE_BLOCK_SIZE);
        if (got < 0)
        {
            error = "cannot read the file to compress";
            return false;
        }
        read += got;
        last = got == 0;
        ZSTD_inBuffer input = {in.get(), static_cast<size_t>(got), 0};
        for (bool done = false; !done;)
        {
            ZSTD_outBuffer buffer = {out.get(), outSize, 0};
            const size_t left =
                ZSTD_compressStream2(context, &buffer, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            // srcSize_wrong: the file changed its size since it was measured.
            if (ZstdFailed(left, "zstd", error))
                return false;
            if (!draft.Write(out.get(), buffer.pos))
            {
                error = "cannot write " + draft.GetDraft();
                return false;
            }
            // When continuing, the inner loop runs until the block is fully taken in. When ending,
            // it runs until zstd reports nothing left to flush (0).
            done = last ? left == 0 : input.pos == input.size;
        }
    }
    // An early return leaves the draft uncommitted, so output is only replaced after the whole
    // stream succeeded.
    if (read != size || !draft.Commit())
    {
        error =
            read != size ? "the file changed while it was compressed" : "cannot write " + output;
        return false;
    }
    return true;
}

int OpenRegular(const wxString& path, long long& size)
{
    // O_CLOEXEC keeps the descriptor from leaking into child processes.
    const int fd = ::open(CFileReplacement::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    // Refuses directories, pipes and devices. The size is taken from the opened descriptor, so it
    // matches the file that will be read.
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    {
        size = info.st_size;
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}
} // namespace

int CZstdEncoder::WindowLogFor(long long baseBytes, long long newBytes)
{
    const long long total = baseBytes + newBytes;
    int log = MIN_WINDOW_LOG;
    // Finds the smallest power of two that covers base and new file together, starting at
    // MIN_WINDOW_LOG and capped at 62 to keep the shift in range. For example, 100 MiB plus 120
    // MiB gives 28 (256 MiB), as long as MIN_WINDOW_LOG is at most 28.
    while (log < 62 && (1LL << log) < total)
        ++log;
    return log;
}

bool CZstdEncoder::MakePatch(const wxString& basePath, const wxString& newPath,
                             const wxString& patchPath, int level, const CZstdLimits& limits,
                             wxString& error)
{
    CMappedFile base;
    // The base is mapped only up to the reference limit; a larger or unreadable base is refused
    // with its decode status.
    const EDecodeStatus mapped = base.Open(basePath, limits.m_nMaxReferenceBytes);
    if (mapped != DECODE_OK)
    {
        error = basePath + ": " + DescribeDecodeStatus(mapped);
        return false;
    }
    long long size = 0;
    const int source = OpenRegular(newPath, size);
    if (source < 0)
    {
        error = "cannot read " + newPath;
        return false;
    }
    // The window is computed and checked against the limit before any compression, so a too-large
    // patch fails early with both exponents in the message.
    const int windowLog = WindowLogFor(static_cast<long long>(base.GetSize()), size);
    CCompressContext context;
    ZSTD_CCtx* cctx = context.m_pContext;
    bool ok = false;
    if (windowLog > limits.m_nMaxWindowLog)
        error = wxString::Format("the patch would need a window of 2^%d bytes; the updater takes "
                                 "at most 2^%d",
                                 windowLog, limits.m_nMaxWindowLog);
    else if (!cctx)
        error = "out of memory";
    else
        // The window covers base and new file together, so that any part of
        // the new file may refer to any part of the base; long-distance
        // matching finds the matches that lie far back in the base.
        ok = !ZstdFailed(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), "level",
                         error) &&
             !ZstdFailed(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog), "window",
                         error) &&
             !ZstdFailed(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1),
                         "long-distance matching", error) &&
             !ZstdFailed(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "checksum", error) &&
             !ZstdFailed(ZSTD_CCtx_refPrefix(cctx, base.GetData(), base.GetSize()), "reference",
                         error) &&
             Encode(cctx, source, size, patchPath, error);
    ::close(source);
    return ok;
}

bool CZstdEncoder::Compress(const wxString& path, const wxString& output, int level,
                            wxString& error)
{
    long long size = 0;
    const int source = OpenRegular(path, size);
    if (source < 0)
    {
        error = "cannot read " + path;
        return false;
    }
    CCompressContext context;
    ZSTD_CCtx* cctx = context.m_pContext;
    const bool ok =
        cctx &&
        !ZstdFailed(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), "level", error) &&
        !ZstdFailed(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "checksum", error) &&
        Encode(cctx, source, size, output, error);
    // Set after the chain, because a null context skips every other step without giving a reason.
    if (!cctx)
        error = "out of memory";
    ::close(source);
    return ok;
}

} // namespace tarnfold
