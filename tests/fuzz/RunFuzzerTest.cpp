// The fuzz runner (tests/fuzz/run-fuzzer.sh) with a stand-in target, a shell
// script, below a folder of mode 0700 (a clone in a folder mktemp -d made,
// or in /root): the target reaches its corpus, dictionary, suppression file
// and work folder wherever they lie, and, confined (as root), runs as
// nobody and can change nothing but its work folder.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarnfold
{

using namespace tarnfold_test;

namespace
{
// A folder of mode 0700 made below base, removed with its content.
class PrivateFolder
{
public:
    explicit PrivateFolder(const std::string& base)
    {
        std::vector<char> pattern(base.begin(), base.end());
        const std::string name = "/fuzz-runner-XXXXXX";
        pattern.insert(pattern.end(), name.begin(), name.end());
        pattern.push_back('\0');
        if (mkdtemp(pattern.data()))
            m_path = pattern.data();
    }
    ~PrivateFolder()
    {
        if (!m_path.empty())
            Shell("rm -rf '" + m_path + "'");
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Records, one line each, who runs it, what it reads of its inputs,
// dictionary and suppression file, and each change it manages outside its
// work folder (it runs from WORKDIR/scratch).
const char TARGET[] = R"SH(#!/bin/sh
exec > ../seen 2>/dev/null
echo "user $(id -un)"
for arg in "$@"; do
  case "$arg" in
    -dict=*) echo "dict $(cat "${arg#-dict=}")" ;;
    -*) ;;
    *) echo "input $(cat "$arg")"
       touch "$(dirname "$arg")/new" && echo "changed the corpus" ;;
  esac
done
supp=$(echo "$LSAN_OPTIONS" | tr : '\n' | sed -n 's/^suppressions=//p')
echo "supp $(cat "$supp")"
touch "$0" && echo "changed the target"
touch PRIVATE/new && echo "changed the private folder"
echo "work $(touch new && echo writable)"
)SH";

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}
} // namespace

TEST(FuzzRunner, TheConfinedTargetReachesItsFilesBelowAPrivateFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the runner confines a target only when run as root";
    const TempDir temp; // below /tmp, which the runner then leaves as it is
    const std::string bases[] = {temp.path(), BinaryDir()};
    for (const std::string& base : bases)
    {
        SCOPED_TRACE(base);
        const PrivateFolder folder(base);
        ASSERT_FALSE(folder.path().empty());
        const std::string clone = folder.path() + "/clone";
        ASSERT_EQ(Shell("mkdir -p '" + clone + "/corpus' '" + clone + "/build'"), 0);
        WriteFile(clone + "/build/target", Replace(TARGET, "PRIVATE", folder.path()));
        ASSERT_EQ(::chmod((clone + "/build/target").c_str(), 0700), 0);
        WriteFile(clone + "/corpus/a", "first");
        WriteFile(clone + "/corpus/b", "second");
        WriteFile(clone + "/words.dict", "\"word\"");
        WriteFile(clone + "/lsan.supp", "leak:nothing");

        const std::string work = clone + "/build/fuzz/target";
        EXPECT_EQ(Shell("LSAN_OPTIONS=suppressions='" + clone +
                        "/lsan.supp':print_suppressions=0 bash '" + SourceDir() +
                        "/tests/fuzz/run-fuzzer.sh' replay '" + clone + "/build/target' '" + clone +
                        "/corpus' '" + work + "' '" + clone + "/words.dict' 64"),
                  0);
        EXPECT_EQ(ReadFile(work + "/seen"), "user nobody\n"
                                            "dict \"word\"\n"
                                            "input first\n"
                                            "input second\n"
                                            "supp leak:nothing\n"
                                            "work writable\n");
    }
}

} // namespace tarnfold
