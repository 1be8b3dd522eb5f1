// Delta updates: how many bytes a release's changed files take as patches
// (and as compressed full files) against the full files, how long making
// and applying each patch takes, and the peak memory of each (a child
// process per step, its getrusage maxrss). The builder's rules decide what
// is sent: a patch when it is under KEEP_PATCH_PERCENT of the compressed
// file, else the compressed file when it is under KEEP_COMPRESSED_PERCENT
// of the file, else the file.
//   delta_bench compare OLD NEW [--level N]   the table for two release folders
//                                             (default level: the builder's, by size)
//   delta_bench generate DIR                  writes DIR/old and DIR/new
// (delta_bench make-patch|compress|apply|decompress ... are the child steps.)
// bench/delta/run.sh builds the updater at two commits and runs both.
#include "ReleaseDelta.h"

#include "tarnfold/core/FileReplace.h"
#include "tarnfold/core/Sha256.h"
#include "tarnfold/core/ZstdPatch.h"
#include "tarnfold/publish/ZstdEncoder.h"

#include <wx/init.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tarnfold
{

namespace fs = std::filesystem;

namespace
{
// 100 Mbit/s.
constexpr double DOWNLOAD_BYTES_PER_SECOND = 12.5e6;

// Prints one line on stderr and ends the whole process with status 1. In a compare run this stops
// the table where it is, and the work folder is left in place because the remove_all at the end of
// Compare is never reached.
[[noreturn]] void Fail(const std::string& text)
{
    std::fprintf(stderr, "delta_bench: %s\n", text.c_str());
    std::exit(1);
}

// Reads the whole file as raw bytes. A path that cannot be opened yields an empty string.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so nested names such as docs/chapter-01.txt can be written
// into an empty tree. The file is truncated, and the stream state is checked only after the data
// has been written.
void WriteAll(const fs::path& path, const std::string& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out)
        Fail("cannot write " + path.string());
}

// The tarnfold APIs take wxString paths; the std::string arguments are converted here as UTF-8.
wxString Wx(const std::string& text)
{
    return wxString::FromUTF8(text);
}

// ---- child steps -------------------------------------------------------

int RunStep(int argc, char** argv);

// The seconds of the part of a step that counts, when it is not the whole.
double g_dCounted = -1;

// A child step: runs it and prints the seconds it took (process start-up
// and the toolkit's initialisation not counted).
int TimedStep(int argc, char** argv)
{
    // Main has already initialised the toolkit before calling here, so the clock covers only the
    // step itself.
    const auto start = std::chrono::steady_clock::now();
    const int status = RunStep(argc, argv);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // This number is the child's only output on stdout, and Step parses it with atof. When Apply
    // has set g_dCounted, that value is printed instead of the whole step's time. For example, an
    // apply step taking 0.020 s overall with a 0.012 s decode prints 0.012000.
    std::printf("%.6f\n", g_dCounted >= 0 ? g_dCounted : seconds);
    return status;
}

// Applies a patch (or, with base empty, decodes a compressed file) into a
// draft of out, timing the decode and the writes; the draft's flush to the
// disk and rename, which any download ends with, are not counted.
int Apply(const std::string& base, const std::string& input, const std::string& out)
{
    // Decoded bytes go into a draft that takes the name out only at Commit. If Create fails, the
    // step returns 1, and the parent turns that into Fail.
    CFileReplacement draft(Wx(out));
    if (!draft.Create())
        return 1;
    // The clock starts after Create, so making the draft is not counted.
    const auto start = std::chrono::steady_clock::now();
    const EDecodeStatus status =
        CZstdPatch::DecodeFile(Wx(input), Wx(base), CZstdDecoder::SinkInto(draft), CZstdExpected());
    // The time is stored before Commit, so the flush and rename stay outside the printed figure.
    g_dCounted = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Because of short-circuit evaluation, Commit runs only when the decode returned DECODE_OK.
    // The result is 0 on success and 1 otherwise.
    return status == DECODE_OK && draft.Commit() ? 0 : 1;
}

int RunStep(int argc, char** argv)
{
    // Main sends only argc > 1 here, so argv[1] is always the step name. Each branch below
    // requires an exact argument count.
    const std::string step = argv[1];
    wxString error;
    // Arguments are old file, new file, patch to write, and level (parsed by atoi). On failure,
    // the comma expression prints the encoder's error and then yields 1.
    if (step == "make-patch" && argc == 6)
        return CZstdEncoder::MakePatch(Wx(argv[2]), Wx(argv[3]), Wx(argv[4]), std::atoi(argv[5]),
                                       CZstdLimits(), error)
                   ? 0
                   : (std::fprintf(stderr, "%s\n", error.utf8_str().data()), 1);
    // Arguments are the input file, the compressed file to write, and the level.
    if (step == "compress" && argc == 5)
        return CZstdEncoder::Compress(Wx(argv[2]), Wx(argv[3]), std::atoi(argv[4]), error)
                   ? 0
                   : (std::fprintf(stderr, "%s\n", error.utf8_str().data()), 1);
    // Arguments are the base file, the patch, and the output file.
    if (step == "apply" && argc == 5)
        return Apply(argv[2], argv[3], argv[4]);
    // Arguments are the compressed input and the output file. The empty base tells Apply to decode
    // rather than patch.
    if (step == "decompress" && argc == 4)
        return Apply("", argv[2], argv[3]);
    // An unknown step or a wrong argument count gives 2. Step treats any non-zero exit as a
    // failure.
    return 2;
}

// Holds the seconds the child printed and the child's peak resident size in KiB.
struct CStepResult
{
    double m_dSeconds = 0;
    long m_nPeakKiB = 0;
};

// Runs this program with args in a child process; the step's time and the
// child's peak RSS.
CStepResult Step(const std::vector<std::string>& args)
{
    // The argv entries point into args, which outlives the exec. execv takes char* const[], which
    // is why the const_cast is needed; the strings are not modified.
    std::vector<char*> argv;
    // A static array gives argv[0] a writable char* without a cast. Executing /proc/self/exe runs
    // this same binary again, so the child enters Main and is routed to TimedStep.
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The child's stdout is redirected onto the write end of this pipe, so its printf of the
    // seconds reaches the parent.
    int out[2];
    if (::pipe(out) != 0)
        Fail("pipe");
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The read loop ends at end of file, which arrives only once every copy of the write end is
    // closed. That is why the parent closes its own copy before reading.
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    // wait4 reaps the child and returns that child's own resource usage. Any of these fails the
    // run: a failed fork, killing by a signal, a non-zero exit, exit 127 from a failed exec, or
    // exit 2 from a rejected step.
    int status = 0;
    struct rusage usage;
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        Fail("step failed: " + args[0] + " " + args[1]);
    CStepResult result;
    // Parses the single line the child printed. Empty output gives 0.
    result.m_dSeconds = std::atof(text.c_str());
    // On Linux, ru_maxrss is reported in kilobytes.
    result.m_nPeakKiB = usage.ru_maxrss;
    return result;
}

// ---- compare -------------------------------------------------------------

std::map<std::string, fs::path> FilesOf(const fs::path& root)
{
    // Keys are paths relative to root, and the ordered map sorts the table rows by path. Folders
    // are skipped. is_regular_file follows symlinks, so a link to a file is listed too.
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = entry.path();
    return files;
}

long long SizeOf(const fs::path& path)
{
    return static_cast<long long>(fs::file_size(path));
}

std::string Sha256Of(const fs::path& path)
{
    // The digest is used only to compare two files for equality.
    return CSha256::OfFile(Wx(path.string())).ToStdString();
}

// Worked examples: 512 gives "512 B", 1536 gives "1.5 KiB", and 3145728 gives "3.00 MiB".
std::string Bytes(long long bytes)
{
    char text[32];
    if (bytes >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.2f MiB", bytes / (1024.0 * 1024.0));
    else if (bytes >= 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(text, sizeof text, "%lld B", bytes);
    return text;
}

int Compare(const fs::path& oldRoot, const fs::path& newRoot, int level)
{
    // The folder name includes the process id, so simultaneous runs do not collide. Every changed
    // file reuses the same file.zst, file.patch and out names, overwriting them each time.
    const fs::path work = fs::temp_directory_path() / ("delta-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const auto oldFiles = FilesOf(oldRoot);
    const auto newFiles = FilesOf(newRoot);
    // fullBytes is the changed files at full size. compressedBytes is what would be sent without
    // patches. sentBytes is what is sent with patches. releaseBytes covers every file of the new
    // release.
    long long fullBytes = 0, compressedBytes = 0, sentBytes = 0, releaseBytes = 0;
    int changed = 0;
    std::printf("| File | full | level | compressed (time) | patch | sent | make patch | apply | "
                "download at 100 Mbit/s | make peak | apply peak |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    // Only files of the new release are visited, so files that exist only in the old release add
    // nothing.
    for (const auto& [relative, path] : newFiles)
    {
        releaseBytes += SizeOf(path);
        const auto old = oldFiles.find(relative);
        // Files with equal digests are unchanged: they count only toward releaseBytes and get no
        // row. A file missing from the old release counts as changed and gets no patch.
        if (old != oldFiles.end() && Sha256Of(old->second) == Sha256Of(path))
            continue;
        ++changed;
        const long long size = SizeOf(path);
        // A level given with --level is used as is. Without it, or with 0 or a non-number (atoi
        // returns 0 for both), the builder's level for the file's size is used.
        const int fileLevel = level > 0 ? level : CZstdEncoder::LevelFor(size);
        const std::string compressed = (work / "file.zst").string();
        const CStepResult compressing =
            Step({"compress", path.string(), compressed, std::to_string(fileLevel)});
        const long long compressedSize = SizeOf(compressed);
        // Multiplying both sides keeps the percentage test in integers. For example, a 1000-byte
        // file compressed to 950 bytes is kept compressed only when KEEP_COMPRESSED_PERCENT is
        // above 95.
        const bool keepCompressed =
            compressedSize * 100 < size * CReleaseDelta::KEEP_COMPRESSED_PERCENT;
        long long sent = keepCompressed ? compressedSize : size;
        std::string patchText = "-", make = "-", apply = "-", makePeak = "-", applyPeak = "-";
        // Only files that have an old version get a patch. New files keep "-" in the patch, timing
        // and peak columns.
        if (old != oldFiles.end())
        {
            const std::string patch = (work / "file.patch").string();
            const std::string out = (work / "out").string();
            const CStepResult made = Step({"make-patch", old->second.string(), path.string(), patch,
                                           std::to_string(fileLevel)});
            const CStepResult applied = Step({"apply", old->second.string(), patch, out});
            // The applied patch must reproduce the new file exactly; any mismatch stops the whole
            // comparison.
            if (Sha256Of(out) != Sha256Of(path))
                Fail("the patch of " + relative + " does not reproduce it");
            const long long patchSize = SizeOf(patch);
            // The patch competes against whatever would otherwise be sent: the compressed file if
            // it passed its rule, else the full file. For example, with 400 KiB compressed and a
            // 40 KiB patch, the patch wins when KEEP_PATCH_PERCENT is above 10.
            if (patchSize * 100 < sent * CReleaseDelta::KEEP_PATCH_PERCENT)
                sent = patchSize;
            // One buffer is reused for each formatted column.
            char text[64];
            patchText = Bytes(patchSize);
            std::snprintf(text, sizeof text, "%.2f s", made.m_dSeconds);
            make = text;
            std::snprintf(text, sizeof text, "%.2f ms", applied.m_dSeconds * 1000);
            apply = text;
            // Peaks are converted from KiB to MiB and rounded to whole MiB.
            std::snprintf(text, sizeof text, "%.0f MiB", made.m_nPeakKiB / 1024.0);
            makePeak = text;
            std::snprintf(text, sizeof text, "%.0f MiB", applied.m_nPeakKiB / 1024.0);
            applyPeak = text;
        }
        fullBytes += size;
        // This adds the full size when the compressed file failed its rule, matching what would be
        // sent without patches.
        compressedBytes += keepCompressed ? compressedSize : size;
        sentBytes += sent;
        // The download column uses the full size at 12.5e6 bytes per second. For example, 1048576
        // bytes gives 83.89 ms.
        std::printf("| %s | %s | %d | %s (%.2f s) | %s | %s | %s | %s | %.2f ms | %s | %s |\n",
                    relative.c_str(), Bytes(size).c_str(), fileLevel, Bytes(compressedSize).c_str(),
                    compressing.m_dSeconds, patchText.c_str(), Bytes(sent).c_str(), make.c_str(),
                    apply.c_str(), 1000 * static_cast<double>(size) / DOWNLOAD_BYTES_PER_SECOND,
                    makePeak.c_str(), applyPeak.c_str());
    }
    fs::remove_all(work);
    // When nothing changed, both totals are 0, and the percentages print 0.00 instead of dividing
    // by zero.
    std::printf("\n%zu files (%s), %d changed: full %s, compressed %s, sent with patches %s = "
                "%.2f %% of the full bytes (%.2f %% of the compressed)\n",
                newFiles.size(), Bytes(releaseBytes).c_str(), changed, Bytes(fullBytes).c_str(),
                Bytes(compressedBytes).c_str(), Bytes(sentBytes).c_str(),
                fullBytes ? 100.0 * sentBytes / fullBytes : 0.0,
                compressedBytes ? 100.0 * sentBytes / compressedBytes : 0.0);
    return 0;
}

// ---- generate --------------------------------------------------------------

// Prose from a fixed vocabulary: sentences, paragraphs, numbered headings.
std::string Prose(size_t size, uint64_t seed)
{
    // The vocabulary is all lower-case ASCII.
    static const char* const words[] = {
        "the",      "update",     "client",   "file",     "release",  "version", "install",
        "folder",   "user",       "server",   "download", "manifest", "patch",   "window",
        "setting",  "network",    "proxy",    "link",     "message",  "answer",  "question",
        "progress", "digest",     "size",     "bytes",    "time",     "error",   "log",
        "a",        "an",         "of",       "to",       "in",       "for",     "with",
        "when",     "after",      "before",   "each",     "every",    "no",      "one",
        "two",      "is",         "are",      "was",      "runs",     "checks",  "writes",
        "reads",    "keeps",      "replaces", "asks",     "sends",    "waits",   "starts",
        "stops",    "and",        "or",       "but",      "then",     "only",    "again",
        "new",      "old",        "large",    "small",    "quick",    "slow",    "safe",
        "signed",   "compressed", "applied",  "missing",  "changed",  "same",    "other"};
    constexpr size_t count = sizeof words / sizeof words[0];
    // A fixed seed gives the same text on every run. This lets the old and new chapters match byte
    // for byte everywhere except the edits.
    std::mt19937_64 engine(seed);
    std::string text;
    int heading = 1;
    while (text.size() < size)
    {
        // About one paragraph in twelve is preceded by a heading, numbered from 1.
        if (engine() % 12 == 0)
            text += "\n## Section " + std::to_string(heading++) + "\n\n";
        // Each paragraph has 2 to 7 sentences, and each sentence (below) has 6 to 18 words.
        const int sentences = 2 + static_cast<int>(engine() % 6);
        for (int s = 0; s < sentences; ++s)
        {
            const int length = 6 + static_cast<int>(engine() % 13);
            for (int w = 0; w < length; ++w)
            {
                std::string word = words[engine() % count];
                // Capitalises the first word of each sentence.
                if (w == 0)
                    word[0] = static_cast<char>(std::toupper(word[0]));
                text += word + (w + 1 < length ? " " : ". ");
            }
        }
        text += "\n\n";
    }
    // The loop overshoots; resize cuts the text to exactly size bytes, possibly mid-word. A size
    // of 0 never enters the loop and returns an empty string.
    text.resize(size);
    return text;
}

std::string Noise(size_t size, uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::string data(size, '\0');
    // Each engine draw fills 8 bytes, in host byte order. The last chunk copies only what remains:
    // a size of 20 copies 8, then 8, then 4 bytes.
    for (size_t i = 0; i < size; i += 8)
    {
        const uint64_t value = engine();
        std::memcpy(&data[i], &value, std::min<size_t>(8, size - i));
    }
    return data;
}

// A game-data pack: 64 KiB blocks, some incompressible (embedded
// compressed images), the rest records of names and numbers.
std::string Asset(size_t size, uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::string data;
    int record = 0;
    while (data.size() < size)
    {
        // Two of five residues select noise, so about 40% of blocks are incompressible. Each noise
        // block is seeded from the engine, so no two are alike.
        if (engine() % 5 < 2)
            data += Noise(64 * 1024, engine());
        else
        {
            std::string block;
            // The record counter carries across blocks, so text blocks never repeat. The last line
            // is cut so the block is exactly 64 KiB.
            while (block.size() < 64 * 1024)
                block += "entity " + std::to_string(record++) + " pos " +
                         std::to_string(engine() % 100000) + " " +
                         std::to_string(engine() % 100000) + " kind " +
                         std::to_string(engine() % 40) + " flags " + std::to_string(engine() % 7) +
                         "\n";
            data += block.substr(0, 64 * 1024);
        }
    }
    // The last block is cut to fit. For example, Asset(4096, ...) returns the first 4096 bytes of
    // a single block.
    data.resize(size);
    return data;
}

// What a rebuild does to a binary, roughly: new code in the middle (a
// block like code elsewhere in the file), and the addresses after it moved
// (32-bit words every couple of KiB shifted by the new code's size).
std::string RebuildBinary(std::string data, uint64_t seed)
{
    std::mt19937_64 engine(seed);
    // For a 1,000,000-byte file, 12 KiB copied from offset 200,000 is inserted at offset 450,000.
    const size_t at = data.size() * 45 / 100;
    const size_t inserted = 12 * 1024;
    data.insert(at, data.substr(data.size() / 5, inserted));
    // Starting just past the inserted block, one 32-bit word every 1024 to 3071 bytes has 12288
    // added, wrapping modulo 2^32. memcpy avoids unaligned access, and the bound i + 4 <= size
    // keeps every word inside the data.
    for (size_t i = at + inserted; i + 4 <= data.size(); i += 1024 + engine() % 2048)
    {
        uint32_t word;
        std::memcpy(&word, &data[i], 4);
        word += static_cast<uint32_t>(inserted);
        std::memcpy(&data[i], &word, 4);
    }
    return data;
}

int Generate(const fs::path& root)
{
    // The lambda writes the same relative name into both trees, creating folders as needed.
    const fs::path older = root / "old", newer = root / "new";
    auto both = [&](const std::string& name, const std::string& oldData, const std::string& newData)
    {
        WriteAll(older / name, oldData);
        WriteAll(newer / name, newData);
    };
    // 30 chapters of documentation; three edited.
    for (int n = 1; n <= 30; ++n)
    {
        char name[32];
        std::snprintf(name, sizeof name, "docs/chapter-%02d.txt", n);
        // Sizes run from 12288 bytes (n = 1) to 131072 bytes (n = 30). The chapter number is the
        // seed, so every chapter differs.
        const std::string text = Prose(8 * 1024 + static_cast<size_t>(n) * 4096, n);
        std::string edited = text;
        // Chapter 3 swaps 120 bytes for 140. Chapter 11 gains 2048 bytes. Chapter 27 has 8 bytes
        // overwritten at offset 1000 and then every tenth of its size. All other chapters stay
        // identical, so compare skips them.
        if (n == 3)
            edited.replace(edited.size() / 2, 120, Prose(140, 1003));
        else if (n == 11)
            edited.insert(edited.size() / 2, Prose(2048, 1011));
        else if (n == 27)
            for (size_t at = 1000; at + 8 < edited.size(); at += edited.size() / 10)
                edited.replace(at, 8, "CHANGED ");
        both(name, text, edited);
    }
    // Settings files; one value changes.
    for (int n = 1; n <= 4; ++n)
    {
        // Settings file n holds 200 × n keys.
        std::string json = "{\n";
        for (int k = 0; k < 200 * n; ++k)
            json += "  \"key" + std::to_string(k) + "\": " + std::to_string(k * 37 % 1000) + ",\n";
        json += "  \"end\": true\n}\n";
        std::string edited = json;
        // Only settings-2 differs between the two trees.
        if (n == 2)
            edited.replace(edited.find("\"key100\": "), 14, "\"key100\": 4242");
        both("config/settings-" + std::to_string(n) + ".json", json, edited);
    }
    // Icons: incompressible, unchanged.
    for (int n = 1; n <= 12; ++n)
    {
        // Sizes are 20 KiB + n × 15000 bytes, with seeds 501 to 512. Both trees get identical
        // bytes.
        const std::string icon = Noise(20 * 1024 + static_cast<size_t>(n) * 15000, 500 + n);
        both("assets/icon-" + std::to_string(n) + ".png", icon, icon);
    }
    // Real shared libraries of this machine; two rebuilt.
    struct CLibrary
    {
        const char* name;
        bool rebuilt;
    };
    const CLibrary libraries[] = {{"libzstd.so.1", false},    {"libwx_baseu-3.2.so.0", true},
                                  {"libcurl.so.4", false},    {"libACE-7.0.8.so", true},
                                  {"libsodium.so.23", false}, {"libexpat.so.1", false}};
    for (const CLibrary& library : libraries)
    {
        // Libraries missing from this machine are reported and skipped, so the rows of the table
        // depend on the machine.
        const fs::path path = fs::path("/usr/lib/x86_64-linux-gnu") / library.name;
        if (!fs::exists(path))
        {
            std::printf("(no %s on this machine)\n", path.c_str());
            continue;
        }
        // canonical resolves the soname link, so the library file itself is read.
        const std::string data = ReadAll(fs::canonical(path));
        both(std::string("lib/") + library.name, data,
             library.rebuilt ? RebuildBinary(data, 7) : data);
    }
    // The large asset: 48 MiB, a 64 KiB block rewritten and 4 KiB inserted.
    const std::string asset = Asset(48 * 1024 * 1024, 77);
    std::string edited = asset;
    // The replacement keeps the length, so the 4 KiB insertion at a tenth of the size lands in a
    // file that ends up exactly 4096 bytes longer.
    edited.replace(edited.size() * 55 / 100, 64 * 1024, Asset(64 * 1024, 78));
    edited.insert(edited.size() / 10, Asset(4096, 79));
    both("assets/world.pak", asset, edited);
    std::printf("generated %s/old and %s/new\n", root.c_str(), root.c_str());
    return 0;
}
} // namespace

int Main(int argc, char** argv)
{
    // The toolkit is initialised before any command. For child steps this happens before TimedStep
    // starts its clock.
    wxInitializer init;
    if (!init.IsOk())
        return 1;
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "generate" && argc == 3)
        return Generate(argv[2]);
    // Accepts exactly OLD NEW, or OLD NEW --level N.
    if (command == "compare" && (argc == 4 || (argc == 6 && std::string(argv[4]) == "--level")))
        return Compare(argv[2], argv[3], argc == 6 ? std::atoi(argv[5]) : 0);
    // Any other first word goes to the child steps. An unknown word still prints a time line and
    // exits with 2, whereas compare or generate with wrong arguments reach the usage text.
    if (argc > 1 && command != "compare" && command != "generate")
        return TimedStep(argc, argv);
    std::fprintf(stderr, "usage: delta_bench compare OLD NEW [--level N] | generate DIR\n");
    return 2;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
