// Shared set-up of the model fuzz targets: wxWidgets initialised without an
// application object, and a private home folder with the update directory
// laid out as at start-up (the settings reader saves there; the manifest
// reader creates nothing). The folder is removed when the fuzzer exits.
#pragma once

#include "tarnfold/core/UpdateDirectory.h"

#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnfold_fuzz
{
inline std::string& Home()
{
    static std::string home;
    return home;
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
        std::abort();
    Home() = pattern;
    std::atexit([] { std::filesystem::remove_all(Home()); });
    std::filesystem::create_directories(Home() + "/Library/Application Support/Tarnfold2");
    CUpdateDirectory::Get()->Init(Home() + "/Client.app/Contents/MacOS/updater", Home());
    if (!CUpdateDirectory::Get()->CreateUpdateDirectory())
        std::abort();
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
