// Deterministic files for the zstd tests: data that compresses like a mix
// of text and binary, and the edits of a release.
#pragma once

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
} // namespace tarnfold_test

} // namespace tarnfold
