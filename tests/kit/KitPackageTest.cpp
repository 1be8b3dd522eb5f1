// The installed kit as a CMake user finds it: cmake --install of the kit's
// component, then a C++ project with find_package(TarnfoldKit) that uses
// kit.hpp (no ACE or toolkit header in sight) is configured, built and run.
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace tarnfold
{
namespace
{
using namespace tarnfold_test;

TEST(KitPackage, AnInstalledKitIsFoundByCMakeAndItsCppHeaderBuildsAlone)
{
    TempDir dir;
    const std::string prefix = dir / "prefix";
    ASSERT_EQ(Shell("cmake --install '" + BinaryDir() + "' --component kit --prefix '" + prefix +
                    "' > '" + dir / "install.txt" + "' 2>&1"),
              0)
        << ReadFile(dir / "install.txt");
    EXPECT_FALSE(Exists(prefix + "/bin")) << "the kit's component installs the kit only";

    Shell("mkdir -p '" + dir / "app" + "'");
    WriteFile(dir / "app/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.22)\nproject(KitUser CXX)\n"
              "set(CMAKE_CXX_STANDARD 17)\nfind_package(TarnfoldKit 1 REQUIRED)\n"
              "add_executable(kit-user main.cpp)\n"
              "target_link_libraries(kit-user PRIVATE TarnfoldKit::tarnfold-kit)\n");
    WriteFile(dir / "app/main.cpp",
              "#include <tarnfold/kit/kit.hpp>\n#include <cstdio>\n"
              "#ifdef ACE_VERSION\n#error ACE leaked into the kit's headers\n#endif\n"
              "#ifdef wxMAJOR_VERSION\n#error the toolkit leaked into the kit's headers\n#endif\n"
              "int main() {\n"
              "  tarnfold::kit::CKit kit(\"/nowhere.app\");\n"
              "  kit.SetHandlers({});\n"
              "  kit.SetPoolFolder(\"" +
                  dir / "open" +
                  "\");\n"
                  "  std::printf(\"%s %s\\n\", tarnfold_kit_status_name(kit.Check()),\n"
                  "              tarnfold_kit_status_name(kit.SetCheckInterval(60)));\n"
                  "  return 0;\n}\n");
    const std::string build = dir / "app/build";
    ASSERT_EQ(Shell("cmake -S '" + dir / "app" + "' -B '" + build +
                    "' " KIT_USER_CMAKE_ARGS " -DCMAKE_PREFIX_PATH='" + prefix + "' > '" +
                    dir / "configure.txt" + "' 2>&1 && cmake --build '" + build + "' > '" +
                    dir / "build.txt" + "' 2>&1"),
              0)
        << ReadFile(dir / "configure.txt") << ReadFile(dir / "build.txt");
    // A pool folder others may write: refused before anything listens.
    Shell("mkdir -m 777 '" + dir / "open" + "'");
    ASSERT_EQ(Shell("cd '" + build + "' && ./kit-user > '" + dir / "run.txt" + "' 2>&1"), 0)
        << ReadFile(dir / "run.txt");
    EXPECT_EQ(ReadFile(dir / "run.txt"), "TARNFOLD_KIT_E_POOL TARNFOLD_KIT_E_ARGUMENT\n");
}

} // namespace
} // namespace tarnfold
