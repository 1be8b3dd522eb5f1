#include "tarnfold/core/ZstdPatch.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/FileBlock.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace
{
// A regular file mapped read-only for the life of the object: a patch's
// base is referred to in place, so a large base costs page cache, which the
// system may reclaim, rather than memory of the process's own.
class CMappedFile
{
public:
    CMappedFile() = default;
    ~CMappedFile() { Close(); }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // DECODE_OK, DECODE_BASE_UNREADABLE or DECODE_BASE_TOO_LARGE.
    EDecodeStatus Open(const wxString& path, long long maxBytes)
    {
        Close();
        const int fd = ::open(CFileReplacement::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return DECODE_BASE_UNREADABLE;
        struct stat info;
        EDecodeStatus status = DECODE_OK;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
            status = DECODE_BASE_UNREADABLE;
        else if (info.st_size > maxBytes)
            status = DECODE_BASE_TOO_LARGE;
        else if (info.st_size > 0)
        {
            void* data =
                ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED)
                status = DECODE_BASE_UNREADABLE;
            else
            {
                m_pData = data;
                m_nSize = static_cast<size_t>(info.st_size);
            }
        }
        ::close(fd);
        return status;
    }
    void Close()
    {
        if (m_pData)
            ::munmap(m_pData, m_nSize);
        m_pData = nullptr;
        m_nSize = 0;
    }
    const void* GetData() const { return m_pData; }
    size_t GetSize() const { return m_nSize; }

private:
    void* m_pData = nullptr;
    size_t m_nSize = 0;
};

EDecodeStatus FromZstdError(size_t code)
{
    switch (ZSTD_getErrorCode(code))
    {
    case ZSTD_error_frameParameter_windowTooLarge:
        return DECODE_WINDOW_TOO_LARGE;
    case ZSTD_error_memory_allocation:
        return DECODE_NO_MEMORY;
    // The frame's checksum covers the decoded bytes: a patch that is
    // whole but meets another base ends here.
    case ZSTD_error_checksum_wrong:
        return DECODE_RESULT_MISMATCH;
    default:
        return DECODE_CORRUPT;
    }
}

// Reads up to size bytes; the count, 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, void* buffer, size_t size)
{
    ssize_t got;
    do
        got = ::read(fd, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}

struct CCompressContext
{
    CCompressContext() : m_pContext(ZSTD_createCCtx()) {}
    ~CCompressContext() { ZSTD_freeCCtx(m_pContext); }
    CCompressContext(const CCompressContext&) = delete;
    CCompressContext& operator=(const CCompressContext&) = delete;
    ZSTD_CCtx* m_pContext;
};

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
    for (bool last = false; !last;)
    {
        const ssize_t got = ReadSome(source, in.get(), FILE_BLOCK_SIZE);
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
            done = last ? left == 0 : input.pos == input.size;
        }
    }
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
    const int fd = ::open(CFileReplacement::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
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

wxString DescribeDecodeStatus(EDecodeStatus status)
{
    switch (status)
    {
    case DECODE_OK:
        return "decoded as expected";
    case DECODE_INPUT_UNREADABLE:
        return "the patch or compressed file cannot be read";
    case DECODE_BASE_UNREADABLE:
        return "the file the patch applies to cannot be read";
    case DECODE_BASE_TOO_LARGE:
        return "the file the patch applies to is larger than a patch may refer to";
    case DECODE_WINDOW_TOO_LARGE:
        return "the zstd window is larger than a decode may use";
    case DECODE_CORRUPT:
        return "not one well-formed zstd frame";
    case DECODE_TRUNCATED:
        return "it ends before its zstd frame does";
    case DECODE_INPUT_MISMATCH:
        return "its size or SHA-256 differs from the manifest's";
    case DECODE_RESULT_MISMATCH:
        return "the decoded file is not the one expected (another base, or damaged data)";
    case DECODE_WRITE_FAILED:
        return "the decoded file cannot be written";
    case DECODE_NO_MEMORY:
        return "out of memory";
    case DECODE_NOT_STARTED:
        break;
    }
    return "the decode was not started";
}

struct CZstdDecoder::CState
{
    CState() : m_pContext(ZSTD_createDCtx()), m_nBufferSize(ZSTD_DStreamOutSize())
    {
        m_pBuffer.reset(new unsigned char[m_nBufferSize]);
    }
    ~CState() { ZSTD_freeDCtx(m_pContext); }
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;

    ZSTD_DCtx* m_pContext;
    CMappedFile m_base;
    Sink m_sink;
    CSha256 m_inputDigest;
    CSha256 m_outputDigest;
    CMd5 m_md5;
    std::unique_ptr<unsigned char[]> m_pBuffer;
    size_t m_nBufferSize;
};

CZstdDecoder::CZstdDecoder(const CZstdLimits& limits, const CZstdExpected& expected)
    : m_limits(limits), m_expected(expected)
{
}

CZstdDecoder::~CZstdDecoder() = default;

CZstdDecoder::Sink CZstdDecoder::SinkInto(CFileReplacement& draft)
{
    return [&draft](const void* data, size_t size) { return draft.Write(data, size); };
}

EDecodeStatus CZstdDecoder::Fail(EDecodeStatus status)
{
    m_eStatus = status;
    // The context's buffers and the base's mapping go at once.
    m_pState.reset();
    return status;
}

EDecodeStatus CZstdDecoder::Start(Sink sink)
{
    m_pState.reset(new CState);
    m_pState->m_sink = std::move(sink);
    m_eStatus = DECODE_OK;
    m_nInputSize = m_nOutputSize = 0;
    m_bFrameDone = false;
    m_strInputSha256.clear();
    m_strOutputSha256.clear();
    m_strOutputMd5.clear();
    if (!m_pState->m_pContext)
        return Fail(DECODE_NO_MEMORY);
    // zstd refuses a frame whose window exceeds this before it allocates
    // the window's buffer.
    const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    const int windowLog =
        std::clamp(m_limits.m_nMaxWindowLog, bounds.lowerBound, bounds.upperBound);
    if (ZSTD_isError(ZSTD_DCtx_setParameter(m_pState->m_pContext, ZSTD_d_windowLogMax, windowLog)))
        return Fail(DECODE_NO_MEMORY);
    return DECODE_OK;
}

EDecodeStatus CZstdDecoder::StartPlain(Sink sink)
{
    return Start(std::move(sink));
}

EDecodeStatus CZstdDecoder::StartPatch(const wxString& basePath, Sink sink)
{
    if (Start(std::move(sink)) != DECODE_OK)
        return m_eStatus;
    const EDecodeStatus mapped = m_pState->m_base.Open(basePath, m_limits.m_nMaxReferenceBytes);
    if (mapped != DECODE_OK)
        return Fail(mapped);
    const size_t referenced = ZSTD_DCtx_refPrefix(m_pState->m_pContext, m_pState->m_base.GetData(),
                                                  m_pState->m_base.GetSize());
    return ZSTD_isError(referenced) ? Fail(DECODE_NO_MEMORY) : DECODE_OK;
}

EDecodeStatus CZstdDecoder::Deliver(const void* data, size_t size)
{
    m_nOutputSize += static_cast<long long>(size);
    if (m_expected.m_nOutputSize >= 0 && m_nOutputSize > m_expected.m_nOutputSize)
        return Fail(DECODE_RESULT_MISMATCH);
    m_pState->m_outputDigest.Update(data, size);
    m_pState->m_md5.Update(data, size);
    if (!m_pState->m_sink(data, size))
        return Fail(DECODE_WRITE_FAILED);
    return DECODE_OK;
}

EDecodeStatus CZstdDecoder::Feed(const void* data, size_t size)
{
    if (m_eStatus != DECODE_OK || size == 0)
        return m_eStatus;
    m_nInputSize += static_cast<long long>(size);
    if (m_expected.m_nInputSize >= 0 && m_nInputSize > m_expected.m_nInputSize)
        return Fail(DECODE_INPUT_MISMATCH);
    // One frame per patch or file: a second frame would be decoded without
    // the base, and anything else after the first is damage.
    if (m_bFrameDone)
        return Fail(DECODE_CORRUPT);
    m_pState->m_inputDigest.Update(data, size);
    ZSTD_inBuffer input = {data, size, 0};
    for (;;)
    {
        ZSTD_outBuffer output = {m_pState->m_pBuffer.get(), m_pState->m_nBufferSize, 0};
        const size_t hint = ZSTD_decompressStream(m_pState->m_pContext, &output, &input);
        if (ZSTD_isError(hint))
            return Fail(FromZstdError(hint));
        if (output.pos > 0 && Deliver(output.dst, output.pos) != DECODE_OK)
            return m_eStatus;
        if (hint == 0)
        {
            m_bFrameDone = true;
            return input.pos < input.size ? Fail(DECODE_CORRUPT) : DECODE_OK;
        }
        // A full buffer may hide more output; otherwise zstd wants input.
        if (input.pos == input.size && output.pos < output.size)
            return DECODE_OK;
    }
}

EDecodeStatus CZstdDecoder::Finish()
{
    if (m_eStatus != DECODE_OK)
        return m_eStatus;
    if (!m_bFrameDone)
        return Fail(DECODE_TRUNCATED);
    m_strInputSha256 = m_pState->m_inputDigest.Finish();
    m_strOutputSha256 = m_pState->m_outputDigest.Finish();
    m_strOutputMd5 = m_pState->m_md5.Finish();
    m_pState.reset();
    if ((m_expected.m_nInputSize >= 0 && m_nInputSize != m_expected.m_nInputSize) ||
        (!m_expected.m_strInputSha256.empty() &&
         !m_strInputSha256.IsSameAs(m_expected.m_strInputSha256, false)))
        return Fail(DECODE_INPUT_MISMATCH);
    if ((m_expected.m_nOutputSize >= 0 && m_nOutputSize != m_expected.m_nOutputSize) ||
        (!m_expected.m_strOutputSha256.empty() &&
         !m_strOutputSha256.IsSameAs(m_expected.m_strOutputSha256, false)) ||
        (!m_expected.m_strOutputMd5.empty() &&
         !m_strOutputMd5.IsSameAs(m_expected.m_strOutputMd5, false)))
        return Fail(DECODE_RESULT_MISMATCH);
    return DECODE_OK;
}

int CZstdPatch::WindowLogFor(long long baseBytes, long long newBytes)
{
    const long long total = baseBytes + newBytes;
    int log = MIN_WINDOW_LOG;
    while (log < 62 && (1LL << log) < total)
        ++log;
    return log;
}

bool CZstdPatch::MakePatch(const wxString& basePath, const wxString& newPath,
                           const wxString& patchPath, int level, const CZstdLimits& limits,
                           wxString& error)
{
    CMappedFile base;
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

bool CZstdPatch::Compress(const wxString& path, const wxString& output, int level, wxString& error)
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
    if (!cctx)
        error = "out of memory";
    ::close(source);
    return ok;
}

EDecodeStatus CZstdPatch::DecodeFile(const wxString& inputPath, const wxString& basePath,
                                     const CZstdDecoder::Sink& sink, const CZstdExpected& expected,
                                     const CZstdLimits& limits)
{
    CZstdDecoder decoder(limits, expected);
    const EDecodeStatus started =
        basePath.empty() ? decoder.StartPlain(sink) : decoder.StartPatch(basePath, sink);
    if (started != DECODE_OK)
        return started;
    const int input = ::open(CFileReplacement::NativePath(inputPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return DECODE_INPUT_UNREADABLE;
    std::unique_ptr<char[]> buffer(new char[FILE_BLOCK_SIZE]);
    ssize_t got;
    while ((got = ReadSome(input, buffer.get(), FILE_BLOCK_SIZE)) > 0)
        if (decoder.Feed(buffer.get(), static_cast<size_t>(got)) != DECODE_OK)
            break;
    ::close(input);
    if (got < 0)
        return DECODE_INPUT_UNREADABLE;
    return decoder.Finish();
}

EDecodeStatus CZstdPatch::DecodeFileTo(const wxString& inputPath, const wxString& basePath,
                                       const wxString& target, const CZstdExpected& expected,
                                       const CZstdLimits& limits)
{
    CFileReplacement draft(target);
    if (!draft.Create())
        return DECODE_WRITE_FAILED;
    const EDecodeStatus status =
        DecodeFile(inputPath, basePath, CZstdDecoder::SinkInto(draft), expected, limits);
    if (status == DECODE_OK && !draft.Commit())
        return DECODE_WRITE_FAILED;
    return status;
}
