// Digests a 1 GiB file with CMd5::OfFile and with md5sum, best of three runs each,
// and prints both throughputs. Usage: md5_bench [file]; without a file it
// makes a 1 GiB file of random bytes in $TMPDIR and removes it afterwards.
#include "tarnfold/core/MD5.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnfold
{

namespace
{
double Seconds(const std::chrono::steady_clock::duration& d)
{
    return std::chrono::duration<double>(d).count();
}

template <class F> double BestOfThree(F f)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}
} // namespace

int Main(int argc, char** argv)
{
    std::string path;
    bool made = false;
    if (argc > 1)
        path = argv[1];
    else
    {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/md5_bench." + std::to_string(getpid());
        if (std::system(("head -c 1073741824 /dev/urandom > '" + path + "'").c_str()) != 0)
            return 1;
        made = true;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 1;
    const double mib = st.st_size / 1048576.0;

    const double ours = BestOfThree([&] { CMd5::OfFile(wxString::FromUTF8(path)); });
    const std::string md5sum = "md5sum '" + path + "' > /dev/null";
    const double theirs = BestOfThree(
        [&]
        {
            if (std::system(md5sum.c_str()) != 0)
                std::abort();
        });
    std::printf("file: %.0f MiB\n", mib);
    std::printf("CMd5::OfFile: %.3f s, %.0f MiB/s\n", ours, mib / ours);
    std::printf("md5sum:  %.3f s, %.0f MiB/s\n", theirs, mib / theirs);
    std::printf("CMd5::OfFile throughput / md5sum throughput: %.2f\n", theirs / ours);
    if (made)
        unlink(path.c_str());
    return 0;
}

} // namespace tarnfold

int main(int argc, char** argv)
{
    return tarnfold::Main(argc, argv);
}
