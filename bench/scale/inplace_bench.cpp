// The updater's check of what is already in place (CInPlaceCheck), over a
// release of N installed files of SIZE bytes (100 to a folder): every file
// in place (a stat and a SHA-256 of each), every file of another size (a
// stat each), and every file of the same size with other bytes (a stat and
// a SHA-256 that does not match). Prints the time of each pass and per file.
//   scale_inplace_bench [N [SIZE]]   (default 100000 4096)
#include "tarnfold/core/Sha256.h"
#include "tarnfold/model/Actions.h"
#include "tarnfold/model/DescriptionWords.h"
#include "tarnfold/model/FileData.h"
#include "tarnfold/model/InPlaceCheck.h"

#include <wx/init.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tarnfold
{

namespace
{
std::unique_ptr<CFileData> Entry(const std::string& path, const std::string& content,
                                 long long size)
{
    const wxString sha256 = CSha256::OfBytes(content.data(), content.size());
    auto file =
        std::make_unique<CFileData>(wxString::FromUTF8(path), wxString::FromUTF8(path), "2.0",
                                    wxString(), wxString(CHECK_HASH), wxString(), sha256, size);
    file->AddAction(std::make_unique<CActionCopy>(wxString::FromUTF8(path + ".download"),
                                                  wxString::FromUTF8(path), true));
    return file;
}

double Pass(const char* label, const std::vector<std::unique_ptr<CFileData>>& entries,
            bool expected)
{
    const auto start = std::chrono::steady_clock::now();
    size_t matched = 0;
    for (const auto& entry : entries)
    {
        wxString why;
        matched += CInPlaceCheck::IsInPlace(*entry, nullptr, why) ? 1 : 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s files %zu in_place %zu s %.3f us_per_file %.2f%s\n", label, entries.size(),
                matched, seconds, seconds * 1e6 / static_cast<double>(entries.size()),
                matched == (expected ? entries.size() : 0) ? "" : "  UNEXPECTED");
    return seconds;
}
} // namespace

int Main(int argc, char** argv)
{
    wxInitializer init;
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/inplace-bench.XXXXXX";
    if (!init.IsOk() || count == 0 || size == 0 || ::mkdtemp(&root[0]) == nullptr)
        return 2;
    std::vector<std::unique_ptr<CFileData>> inPlace, otherSize, otherBytes;
    for (size_t i = 0; i < count; ++i)
    {
        const std::string folder = root + "/d" + std::to_string(i / 100);
        if (i % 100 == 0)
            ::mkdir(folder.c_str(), 0755);
        const std::string path = folder + "/f" + std::to_string(i);
        std::string content(size, static_cast<char>('a' + i % 26));
        content.replace(0, std::to_string(i).size(), std::to_string(i));
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out || std::fwrite(content.data(), 1, content.size(), out) != content.size() ||
            std::fclose(out) != 0)
            return 1;
        inPlace.push_back(Entry(path, content, static_cast<long long>(size)));
        otherSize.push_back(Entry(path, content, static_cast<long long>(size) + 1));
        std::string changed = content;
        changed.back() ^= 1;
        otherBytes.push_back(Entry(path, changed, static_cast<long long>(size)));
    }
    Pass("in place", inPlace, true);
    Pass("another size", otherSize, false);
    Pass("same size, other bytes", otherBytes, false);
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
