#include "tarnfold/core/ZstdPatch.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/FileBlock.h"
#include "tarnfold/core/MD5.h"
#include "tarnfold/core/Sha256.h"

// The frame header and buffer sizes: read before zstd allocates, so that a
// frame is refused on what it declares.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnfold
{

namespace
{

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

// What a decode allocates to stream a frame with this window and content
// size: zstd's context and buffers, and the decoder's output block.
long long StreamMemory(unsigned long long windowSize, unsigned long long contentSize,
                       size_t blockSize)
{
    return static_cast<long long>(ZSTD_estimateDCtxSize() + ZSTD_DStreamOutSize() + blockSize +
                                  ZSTD_decodingBufferSize_min(windowSize, contentSize));
}

} // namespace

int CZstdLimits::WindowLogFor(long long referenceBytes, long long outputBytes) const
{
    const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    const int most = std::clamp(m_nMaxWindowLog, bounds.lowerBound, bounds.upperBound);
    if (outputBytes < 0)
        return most;
    const long long covered = std::max(referenceBytes, 0LL) + outputBytes;
    int log = MIN_WINDOW_LOG;
    while (log < most && (1LL << log) < covered)
        ++log;
    return std::clamp(log, bounds.lowerBound, most);
}

long long CZstdLimits::MemoryFor(long long referenceBytes, long long outputBytes) const
{
    // A frame that gives its content size streams through a buffer of that
    // size (a patch's wide window included); one without may use a window
    // of the output's size, and at least MIN_WINDOW_LOG.
    long long window = 1LL << WindowLogFor(referenceBytes, outputBytes);
    if (outputBytes >= 0)
        window = std::min(window, std::max(outputBytes, 1LL << MIN_WINDOW_LOG));
    const long long bound = StreamMemory(static_cast<unsigned long long>(window),
                                         ZSTD_CONTENTSIZE_UNKNOWN, ZSTD_BLOCKSIZE_MAX);
    return m_nMaxMemory >= 0 ? std::min(bound, m_nMaxMemory) : bound;
}

CDecodeBudget::CClaim::CClaim(CClaim&& other) noexcept
    : m_pBudget(other.m_pBudget), m_nBytes(other.m_nBytes)
{
    other.m_pBudget = nullptr;
    other.m_nBytes = 0;
}

CDecodeBudget::CClaim& CDecodeBudget::CClaim::operator=(CClaim&& other) noexcept
{
    if (this != &other)
    {
        Reset();
        std::swap(m_pBudget, other.m_pBudget);
        std::swap(m_nBytes, other.m_nBytes);
    }
    return *this;
}

void CDecodeBudget::CClaim::Reset()
{
    if (m_pBudget)
        m_pBudget->Give(m_nBytes);
    m_pBudget = nullptr;
    m_nBytes = 0;
}

CDecodeBudget::CClaim CDecodeBudget::TryClaim(long long bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bytes < 0 || bytes > m_nTotal - m_nHeld)
        return CClaim();
    m_nHeld += bytes;
    m_nPeak = std::max(m_nPeak, m_nHeld);
    return CClaim(this, bytes);
}

void CDecodeBudget::Give(long long bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nHeld -= bytes;
}

long long CDecodeBudget::GetHeld() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nHeld;
}

long long CDecodeBudget::GetPeak() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nPeak;
}

EDecodeStatus CMappedFile::Open(const wxString& path, long long maxBytes)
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

void CMappedFile::Close()
{
    if (m_pData)
        ::munmap(m_pData, m_nSize);
    m_pData = nullptr;
    m_nSize = 0;
}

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
    // The first bytes of the input, until they make a whole frame header.
    unsigned char m_header[ZSTD_FRAMEHEADERSIZE_MAX] = {};
    size_t m_nHeader = 0;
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
    m_bHeaderChecked = false;
    m_strInputSha256.clear();
    m_strOutputSha256.clear();
    m_strOutputMd5.clear();
    if (!m_pState->m_pContext)
        return Fail(DECODE_NO_MEMORY);
    return DECODE_OK;
}

EDecodeStatus CZstdDecoder::Bound(long long referenceBytes)
{
    m_nWindowLog = m_limits.WindowLogFor(referenceBytes, m_expected.m_nOutputSize);
    m_nMemoryBound = m_limits.MemoryFor(referenceBytes, m_expected.m_nOutputSize);
    // zstd's own check stands behind CheckHeader's.
    if (ZSTD_isError(
            ZSTD_DCtx_setParameter(m_pState->m_pContext, ZSTD_d_windowLogMax, m_nWindowLog)))
        return Fail(DECODE_NO_MEMORY);
    return DECODE_OK;
}

EDecodeStatus CZstdDecoder::StartPlain(Sink sink)
{
    if (Start(std::move(sink)) != DECODE_OK)
        return m_eStatus;
    return Bound(0);
}

EDecodeStatus CZstdDecoder::StartPatch(const wxString& basePath, Sink sink)
{
    if (Start(std::move(sink)) != DECODE_OK)
        return m_eStatus;
    const EDecodeStatus mapped = m_pState->m_base.Open(basePath, m_limits.m_nMaxReferenceBytes);
    if (mapped != DECODE_OK)
        return Fail(mapped);
    if (Bound(static_cast<long long>(m_pState->m_base.GetSize())) != DECODE_OK)
        return m_eStatus;
    const size_t referenced = ZSTD_DCtx_refPrefix(m_pState->m_pContext, m_pState->m_base.GetData(),
                                                  m_pState->m_base.GetSize());
    return ZSTD_isError(referenced) ? Fail(DECODE_NO_MEMORY) : DECODE_OK;
}

// zstd allocates its buffers as soon as it has the whole frame header; the
// same bytes come here first, so a frame is judged on what it declares
// before anything is allocated for it.
EDecodeStatus CZstdDecoder::CheckHeader(const void* data, size_t size)
{
    unsigned char* header = m_pState->m_header;
    const size_t taken = std::min(size, sizeof(m_pState->m_header) - m_pState->m_nHeader);
    std::memcpy(header + m_pState->m_nHeader, data, taken);
    m_pState->m_nHeader += taken;
    ZSTD_frameHeader frame;
    const size_t wanted = ZSTD_getFrameHeader(&frame, header, m_pState->m_nHeader);
    if (ZSTD_isError(wanted))
        return Fail(FromZstdError(wanted));
    if (wanted > 0)
        return DECODE_OK; // zstd waits for the same bytes
    m_bHeaderChecked = true;
    if (frame.frameType != ZSTD_frame)
        return Fail(DECODE_CORRUPT);
    if (frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && m_expected.m_nOutputSize >= 0 &&
        frame.frameContentSize != static_cast<unsigned long long>(m_expected.m_nOutputSize))
        return Fail(DECODE_RESULT_MISMATCH);
    if (frame.windowSize > (1ULL << m_nWindowLog) ||
        StreamMemory(frame.windowSize, frame.frameContentSize, frame.blockSizeMax) > m_nMemoryBound)
        return Fail(DECODE_WINDOW_TOO_LARGE);
    return DECODE_OK;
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
    if (!m_bHeaderChecked && CheckHeader(data, size) != DECODE_OK)
        return m_eStatus;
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
    while ((got = ReadBlock(input, buffer.get(), FILE_BLOCK_SIZE)) > 0)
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

} // namespace tarnfold
