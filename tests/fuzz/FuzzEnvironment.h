// Shared set-up of the fuzz targets (tarnfold_fuzzer in tests/CMakeLists.txt):
// wxWidgets initialised with its stand-in console application object (task
// events posted by the code under test queue there), wx assertions as
// findings, and a private home folder with a layout of the fuzzer's own
// (Layout) whose update directory is made as at start-up (the settings
// reader saves there; the manifest reader creates nothing). The folder is removed when the fuzzer
// exits. Fuzz from a scratch folder (tests/fuzz/run-fuzzer.sh does).
//
// A target states its properties with Check: a broken one aborts, which
// libFuzzer reports as a crash and keeps the input.
#pragma once

#include "tarnfold/core/UpdateDirectory.h"

#include <wx/init.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnfold
{

namespace tarnfold_fuzz
{
inline std::string& Home()
{
    static std::string home;
    return home;
}

// The layout the targets read with; laid out by SetUp.
inline CUpdateDirectory& Layout()
{
    static CUpdateDirectory layout;
    return layout;
}

// A wx assertion is a finding, not something to carry on from.
inline void AbortOnAssert(const wxString& file, int line, const wxString&, const wxString& cond,
                          const wxString& msg)
{
    std::fprintf(stderr, "wx assertion %s:%d %s %s\n", static_cast<const char*>(file.utf8_str()),
                 line, static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
    std::abort();
}

inline void SetUp()
{
    wxInitialize();
    wxSetAssertHandler(AbortOnAssert);
    wxLog::EnableLogging(false);
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnfold-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
    {
        std::fprintf(stderr, "fuzz set-up: cannot make a folder like %s\n", pattern.c_str());
        std::abort();
    }
    Home() = pattern;
    std::atexit([] { std::filesystem::remove_all(Home()); });
    std::filesystem::create_directories(Home() + "/Library/Application Support/Tarnfold2");
    Layout().Init(Home() + "/Client.app/Contents/MacOS/updater", Home());
    if (!Layout().CreateUpdateDirectory())
    {
        std::fprintf(stderr, "fuzz set-up: cannot make the update folder in %s\n", Home().c_str());
        std::abort();
    }
}

// Aborts with a message when a property of the code under test does not hold.
inline void Check(bool holds, const char* property)
{
    if (!holds)
    {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// Fuzz bytes as a text: UTF-8 when they are, else one character per byte
// (ISO 8859-1), so that every input reaches the code as some text.
inline wxString Text(const std::string& bytes)
{
    const wxString utf8 = wxString::FromUTF8(bytes.data(), bytes.size());
    if (!utf8.empty() || bytes.empty())
        return utf8;
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

// Writes one input to a file in the private folder; its path.
inline wxString WriteInput(const uint8_t* data, size_t size)
{
    const std::string path = Home() + "/input.xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return wxString::FromUTF8(path);
}
} // namespace tarnfold_fuzz

} // namespace tarnfold
