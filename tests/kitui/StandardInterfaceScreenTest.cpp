// The standard update interface as a user meets it: kitui_scene shows each
// window under the test's X display, xdotool presses its keys, window_shot
// takes its screenshot (kept in the build folder: kitui-screenshots/, the
// pictures of docs/client-kit.md come from there), and the choice the
// window reports is checked.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <wx/image.h>

#include <filesystem>
#include <set>
#include <thread>

namespace tarnfold
{

using namespace tarnfold_test;
using namespace std::chrono_literals;

namespace
{

struct CScreenCase
{
    const char* m_szScene;
    // xdotool key names, pressed in turn; each but the last must leave the
    // window up (a key of a button the window does not have).
    std::vector<const char*> m_vKeys;
    const char* m_szChoice;
    // Screenshot file name, or null.
    const char* m_szShot;
};

const CScreenCase SCREEN_CASES[] = {
    {"update", {"alt+i"}, "install", "standard-update.png"},
    {"update", {"alt+s"}, "skip", nullptr},
    {"update", {"alt+l"}, "remind-later", nullptr},
    {"update", {"Escape"}, "remind-later", nullptr},
    // A critical update has no "Skip this version".
    {"update-critical", {"alt+s", "alt+i"}, "install", "standard-update-critical.png"},
    // Return does not cancel a download; Cancel does.
    {"progress", {"Return", "alt+c"}, "cancel", "standard-progress.png"},
    {"ready", {"Return"}, "install-now", "standard-ready.png"},
    {"ready", {"alt+l"}, "later", nullptr},
    {"no-update", {"Return"}, "dismissed", "standard-no-update.png"},
    {"no-connection", {"Return"}, "dismissed", "error-no-connection.png"},
    {"signature", {"Return"}, "dismissed", "error-signature.png"},
    {"requirements", {"Return"}, "dismissed", "error-requirements.png"},
    {"reverted", {"Return"}, "dismissed", "error-reverted.png"},
};

std::string Program(const char* name)
{
    return BinaryDir() + "/tests/kitui/" + name;
}

// The scene's visible dialog, or empty.
std::string FindWindow(pid_t pid, const std::string& scratch)
{
    Shell("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
          " --name 'Software Update' > '" + scratch + "' 2>/dev/null");
    const std::string found = ReadFile(scratch);
    return found.substr(0, found.find('\n'));
}

// A screenshot that shows a drawn window: its size, and more than a few
// colours (text, buttons), not a blank rectangle.
bool LooksDrawn(const std::string& file)
{
    wxImage image;
    if (!Exists(file) || !image.LoadFile(file, wxBITMAP_TYPE_PNG) || image.GetWidth() < 300)
        return false;
    std::set<unsigned long> colours;
    const unsigned char* pData = image.GetData();
    for (int i = 0; i < image.GetWidth() * image.GetHeight() && colours.size() < 16; ++i)
        colours.insert(pData[3 * i] << 16 | pData[3 * i + 1] << 8 | pData[3 * i + 2]);
    return colours.size() >= 16;
}

class StandardInterfaceScreen : public ::testing::TestWithParam<CScreenCase>
{
protected:
    void SetUp() override
    {
        if (FindProgram("xdotool").empty())
            GTEST_SKIP() << "xdotool is not installed";
        wxImage::AddHandler(new wxPNGHandler);
    }
};

TEST_P(StandardInterfaceScreen, KeysGiveTheChoice)
{
    const CScreenCase& c = GetParam();
    // A folder of this case's own: the scene's output is appended to, and
    // a run before this one (another build's stage) must not be read.
    const TempDir dir;
    const std::filesystem::path scratch = dir.path();
    const std::string output = scratch / "output.txt";
    ChildProcess scene;
    std::string window;
    // On a loaded machine the toolkit now and then fails to reach the X
    // server at start (the scene ends before any window): it is started
    // again, at most twice; the windows are what this test is about.
    for (int attempt = 0; attempt < 3 && window.empty(); ++attempt)
    {
        scene = ChildProcess({Program("kitui_scene"), c.m_szScene}, output);
        ASSERT_TRUE(WaitUntil(
            [&]
            {
                window = FindWindow(scene.pid(), scratch / "window.txt");
                return !window.empty() || !scene.running();
            },
            15s));
        if (window.empty() &&
            ReadFile(output).find("Unable to initialize GTK") == std::string::npos)
            break;
    }
    ASSERT_FALSE(window.empty()) << ReadFile(output);

    if (c.m_szShot != nullptr)
    {
        const std::string folder = BinaryDir() + "/kitui-screenshots";
        std::filesystem::create_directories(folder);
        const std::string shot = folder + "/" + c.m_szShot;
        // The window maps before GTK has drawn it: take it again until it shows.
        EXPECT_TRUE(WaitUntil(
            [&]
            {
                std::filesystem::remove(shot);
                Shell(Program("window_shot") + " " + window + " '" + shot + "'");
                return LooksDrawn(shot);
            },
            10s))
            << shot;
    }

    for (size_t k = 0; k < c.m_vKeys.size(); ++k)
    {
        Shell("xdotool windowfocus --sync " + window +
              " 2>/dev/null; xdotool key --clearmodifiers " + c.m_vKeys[k]);
        if (k + 1 < c.m_vKeys.size())
        {
            // The key's button is not there: the window stays, nothing is chosen.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(scene.running()) << c.m_vKeys[k] << ": " << ReadFile(output);
            EXPECT_EQ(ReadFile(output).find("choice:"), std::string::npos) << ReadFile(output);
        }
    }
    EXPECT_EQ(scene.Wait(10s), 0) << ReadFile(output);
    EXPECT_NE(ReadFile(output).find("choice: " + std::string(c.m_szChoice) + "\n"),
              std::string::npos)
        << ReadFile(output);
}

INSTANTIATE_TEST_SUITE_P(Windows, StandardInterfaceScreen, ::testing::ValuesIn(SCREEN_CASES),
                         [](const ::testing::TestParamInfo<CScreenCase>& info)
                         {
                             std::string name =
                                 std::string(info.param.m_szScene) + "_" + info.param.m_szChoice;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + "_" + std::to_string(info.index);
                         });

} // namespace

} // namespace tarnfold
