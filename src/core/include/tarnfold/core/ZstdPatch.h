// Zstandard "patch from" and plain zstd over libzstd: the decoding half of
// the codec of delta updates (the publisher's tools make patches and
// compressed files with CZstdEncoder, tarnfold/publish/ZstdEncoder.h).
//
// A patch is one zstd frame: the new file compressed with the old file (its
// base) as a reference prefix, long-distance matching on and a window that
// covers the base and the new file together. That is the format of
// `zstd --patch-from=OLD NEW`, so the zstd tool may make what this code
// applies and apply what the encoder makes (`zstd -d --patch-from=OLD`). A
// compressed full file is one plain zstd frame.
//
// Decoding streams: CZstdDecoder takes a patch or a compressed file piece by
// piece as it arrives (from a transfer's write callback, or read from a
// file) and hands the decoded bytes to a sink (a CFileReplacement draft, or
// anything else), while it computes the size, SHA-256 and MD5 of what it
// reads and writes and checks them against what the manifest says.
//
// Memory is bounded (CZstdLimits): the base is mapped read-only, never
// copied, and may be at most MAX_REFERENCE_BYTES. The decoder reads the
// frame header itself before zstd sees it and refuses, before zstd
// allocates anything, a frame whose window exceeds 2^MAX_WINDOW_LOG or what
// the expected sizes allow (WindowLogFor), a frame whose content size is not
// the expected output size, and a frame whose buffers would exceed
// MemoryFor (about the expected output size, at least 2^MIN_WINDOW_LOG,
// plus some 400 KiB): a frame without a content size may use a window no
// larger than that. Output beyond the expected size never reaches the sink.
// A patch or file beyond any bound is refused with its own status, never
// half-applied. CDecodeBudget bounds the decodes of a run together.
//
// A base file must not be cut short by another program while a patch
// refers to it (the mapping would fault); the updater's own installs
// replace files by renaming, which leaves a mapped file intact.
//
// Threads: one CZstdDecoder per decode, used on one thread. The static
// helpers of CZstdPatch may run on any thread.
#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>
#include <mutex>

namespace tarnfold
{

class CFileReplacement;

// How a decode ended. Every status but DECODE_OK is a refusal: the sink may
// have received bytes, which must then be thrown away (an uncommitted
// draft).
enum EDecodeStatus
{
    DECODE_OK = 0,
    DECODE_INPUT_UNREADABLE, // the patch or compressed file cannot be read
    DECODE_BASE_UNREADABLE,  // the base is missing, not a regular file, or cannot be mapped
    DECODE_BASE_TOO_LARGE,   // the base is larger than a patch may refer to
    DECODE_WINDOW_TOO_LARGE, // the frame asks for a window or buffers above the bounds
    DECODE_CORRUPT,          // not one well-formed zstd frame (damaged, or bytes after its end)
    DECODE_TRUNCATED,        // the input ended before its frame did
    DECODE_INPUT_MISMATCH,   // the input's size or SHA-256 differs from the expected
    DECODE_RESULT_MISMATCH,  // the output's size, SHA-256, MD5 or frame checksum differs
    DECODE_WRITE_FAILED,     // the sink refused the decoded bytes
    DECODE_NO_MEMORY,        // zstd could not allocate its buffers
    DECODE_NOT_STARTED,      // Feed or Finish before StartPlain or StartPatch
};

// A short English text for a status ("the zstd window is larger than a
// decode may use"), for log lines.
wxString DescribeDecodeStatus(EDecodeStatus status);

// The memory bounds of a decode (and of what CZstdEncoder makes).
struct CZstdLimits
{
    // 2 GiB on 64-bit systems (mapped), 512 MiB where the address space is
    // 32-bit.
    static constexpr long long MAX_REFERENCE_BYTES =
        sizeof(void*) >= 8 ? 2LL * 1024 * 1024 * 1024 : 512LL * 1024 * 1024;
    // zstd's own largest window: 2 GiB on 64-bit, 1 GiB on 32-bit systems.
    static constexpr int MAX_WINDOW_LOG = sizeof(void*) >= 8 ? 31 : 30;

    // The window a decode allows whatever its file's size (1 MiB, what
    // zstd's fast levels use), so that a small file compressed without a
    // content size still decodes.
    static constexpr int MIN_WINDOW_LOG = 20;

    long long m_nMaxReferenceBytes = MAX_REFERENCE_BYTES;
    int m_nMaxWindowLog = MAX_WINDOW_LOG;
    // The most memory one decode may allocate; -1: what MemoryFor allows.
    long long m_nMaxMemory = -1;

    // The largest window log a frame may declare when it decodes to
    // outputBytes (-1: unknown) with a reference of referenceBytes: enough
    // for a window over both (as CZstdEncoder makes it), at least
    // MIN_WINDOW_LOG, at most m_nMaxWindowLog.
    int WindowLogFor(long long referenceBytes, long long outputBytes) const;
    // The most memory a decode with these sizes may allocate (its context,
    // input block and window buffer), and never more than m_nMaxMemory.
    long long MemoryFor(long long referenceBytes, long long outputBytes) const;
};

// The memory all decodes of a run may hold at once, claimed by each decode
// for its MemoryFor before it starts and given back when it ends. The
// download task holds one for its run (docs/architecture.md, "Decoding
// bounds"). Thread-safe; claims are move-only and release on destruction.
class CDecodeBudget
{
public:
    static constexpr long long DEFAULT_BYTES = 256LL * 1024 * 1024;

    class CClaim
    {
    public:
        CClaim() = default;
        ~CClaim() { Reset(); }
        CClaim(CClaim&& other) noexcept;
        CClaim& operator=(CClaim&& other) noexcept;
        CClaim(const CClaim&) = delete;
        CClaim& operator=(const CClaim&) = delete;
        explicit operator bool() const { return m_pBudget != nullptr; }
        long long GetBytes() const { return m_nBytes; }
        void Reset();

    private:
        friend class CDecodeBudget;
        CClaim(CDecodeBudget* budget, long long bytes) : m_pBudget(budget), m_nBytes(bytes) {}
        CDecodeBudget* m_pBudget = nullptr;
        long long m_nBytes = 0;
    };

    explicit CDecodeBudget(long long totalBytes = DEFAULT_BYTES) : m_nTotal(totalBytes) {}
    CDecodeBudget(const CDecodeBudget&) = delete;
    CDecodeBudget& operator=(const CDecodeBudget&) = delete;

    // A claim of bytes, or an empty one when the claims held leave less.
    // The budget must outlive its claims.
    CClaim TryClaim(long long bytes);
    long long GetTotal() const { return m_nTotal; }
    long long GetHeld() const;
    // The most held at once since the budget was made.
    long long GetPeak() const;

private:
    void Give(long long bytes);

    const long long m_nTotal;
    mutable std::mutex m_mutex;
    long long m_nHeld = 0;
    long long m_nPeak = 0;
};

// What the input and the output of a decode must be; a field left empty
// (or at -1) is not checked. Digests are hex, either case.
struct CZstdExpected
{
    long long m_nInputSize = -1;
    wxString m_strInputSha256;
    long long m_nOutputSize = -1;
    wxString m_strOutputSha256;
    wxString m_strOutputMd5;
};

class CZstdDecoder
{
public:
    // Receives the decoded bytes in order; false stops the decode
    // (DECODE_WRITE_FAILED).
    using Sink = std::function<bool(const void* data, size_t size)>;

    explicit CZstdDecoder(const CZstdLimits& limits = CZstdLimits(),
                          const CZstdExpected& expected = CZstdExpected());
    ~CZstdDecoder();
    CZstdDecoder(const CZstdDecoder&) = delete;
    CZstdDecoder& operator=(const CZstdDecoder&) = delete;

    // Starts decoding a compressed full file into sink.
    EDecodeStatus StartPlain(Sink sink);
    // Starts applying a patch to the file at basePath (mapped until the
    // decoder is destroyed or started again) into sink.
    EDecodeStatus StartPatch(const wxString& basePath, Sink sink);
    // Decodes the next size bytes of the input. DECODE_OK while all is
    // well; after a refusal every call returns the same status. Input
    // beyond the expected input size, or output beyond the expected output
    // size, is refused at once.
    EDecodeStatus Feed(const void* data, size_t size);
    // After the last piece: DECODE_OK when the frame was complete and the
    // input and output match every expected value.
    EDecodeStatus Finish();

    EDecodeStatus GetStatus() const { return m_eStatus; }
    long long GetInputSize() const { return m_nInputSize; }
    long long GetOutputSize() const { return m_nOutputSize; }
    // Lower-case hex digests, set by Finish once the frame was complete.
    const wxString& GetInputSha256() const { return m_strInputSha256; }
    const wxString& GetOutputSha256() const { return m_strOutputSha256; }
    const wxString& GetOutputMd5() const { return m_strOutputMd5; }

    // A sink that appends to a created draft.
    static Sink SinkInto(CFileReplacement& draft);

private:
    struct CState;
    EDecodeStatus Start(Sink sink);
    EDecodeStatus Fail(EDecodeStatus status);
    EDecodeStatus Deliver(const void* data, size_t size);
    EDecodeStatus Bound(long long referenceBytes);
    EDecodeStatus CheckHeader(const void* data, size_t size);

    CZstdLimits m_limits;
    CZstdExpected m_expected;
    std::unique_ptr<CState> m_pState;
    EDecodeStatus m_eStatus = DECODE_NOT_STARTED;
    long long m_nInputSize = 0;
    long long m_nOutputSize = 0;
    bool m_bFrameDone = false;
    bool m_bHeaderChecked = false;
    int m_nWindowLog = 0;
    long long m_nMemoryBound = 0;
    wxString m_strInputSha256;
    wxString m_strOutputSha256;
    wxString m_strOutputMd5;
};

// A regular file mapped read-only for the life of the object: a patch's
// base is referred to in place, so a large base costs page cache, which the
// system may reclaim, rather than memory of the process's own. Used by the
// decoder and by the publisher's encoder (tarnfold/publish/ZstdEncoder.h).
class CMappedFile
{
public:
    CMappedFile() = default;
    ~CMappedFile() { Close(); }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // DECODE_OK, DECODE_BASE_UNREADABLE or DECODE_BASE_TOO_LARGE.
    EDecodeStatus Open(const wxString& path, long long maxBytes);
    void Close();
    const void* GetData() const { return m_pData; }
    size_t GetSize() const { return m_nSize; }

private:
    void* m_pData = nullptr;
    size_t m_nSize = 0;
};

// Decoding whole files. Making patches and compressed files is the
// publisher's (CZstdEncoder, tarnfold/publish/ZstdEncoder.h).
class CZstdPatch
{
public:
    // Decodes the whole file at inputPath into sink: a patch against the
    // file at basePath, or, with basePath empty, a compressed full file.
    static EDecodeStatus DecodeFile(const wxString& inputPath, const wxString& basePath,
                                    const CZstdDecoder::Sink& sink, const CZstdExpected& expected,
                                    const CZstdLimits& limits = CZstdLimits());
    // The same into target, through a CFileReplacement draft that is
    // renamed over target only when the status is DECODE_OK (otherwise
    // target is left as it was).
    static EDecodeStatus DecodeFileTo(const wxString& inputPath, const wxString& basePath,
                                      const wxString& target, const CZstdExpected& expected,
                                      const CZstdLimits& limits = CZstdLimits());
};

} // namespace tarnfold
