// Choosing the firmware file: real folders, the listing's own order.
#include "frame/Tamo_UpdaterMain.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fnmatch.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;
    bool folder;
};

struct GetFileCase {
    const char* what;
    std::vector<Entry> entries;
    // Empty: whatever the directory listing yields first among the visible
    // "*.fup" entries (the file system decides that order).
    std::vector<std::string> acceptable;
};

// The first visible "*.fup" entry in the order the file system lists them.
std::string firstListedMatch(const fs::path& folder)
{
    std::string first;
    DIR* dir = opendir(folder.c_str());
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] != '.' && fnmatch("*.fup", name.c_str(), 0) == 0) {
            first = name;
            break;
        }
    }
    closedir(dir);
    return first;
}

class GetFileTest : public ::testing::TestWithParam<GetFileCase>
{
};

TEST_P(GetFileTest, ChoosesTheFirstVisibleMatch)
{
    const GetFileCase& c = GetParam();
    tamo_test::TempWorkDir dir;
    // A frame needs a firmware file to exist at all; make it in its own folder.
    Tamo_UpdaterFrame* frame = nullptr;
    {
        tamo_test::TempWorkDir home;
        std::ofstream(home.path() / "home.fup") << "x";
        frame = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
    }
    for (const Entry& e : c.entries) {
        if (e.folder)
            fs::create_directory(dir.path() / e.name);
        else
            std::ofstream(dir.path() / e.name) << "firmware";
    }
    fs::current_path(dir.path());

    const wxString chosen = frame->getFile(wxT("ignored/path"), wxT("*.fup"));
    const std::string expected = firstListedMatch(dir.path());
    EXPECT_EQ(chosen.ToStdString(), expected) << c.what;
    if (!c.acceptable.empty()) {
        EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), chosen.ToStdString()),
                  c.acceptable.end())
            << c.what << ": chose " << chosen;
    }
    EXPECT_EQ(chosen.Find('/'), wxNOT_FOUND) << c.what;

    frame->Destroy();
    tamo_test::pumpEvents();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, GetFileTest,
    ::testing::Values(
        GetFileCase{"no match", {{"readme.txt", false}, {"update.fu", false}, {"fup", true}}, {""}},
        GetFileCase{"one file", {{"update.fup", false}, {"notes.txt", false}}, {"update.fup"}},
        GetFileCase{"several matches", {{"a.fup", false}, {"b.fup", false}, {"c.fup", false}},
                    {"a.fup", "b.fup", "c.fup"}},
        GetFileCase{"hidden match passed over", {{".hidden.fup", false}, {"shown.fup", false}},
                    {"shown.fup"}},
        GetFileCase{"only a hidden match", {{".hidden.fup", false}}, {""}},
        GetFileCase{"a folder named like firmware", {{"x.fup", true}}, {"x.fup"}},
        GetFileCase{"names with spaces and ampersands", {{"v1&2 final.fup", false}},
                    {"v1&2 final.fup"}}));

TEST(GetFile, TheFileChosenAtStartStaysWhenAnotherArrives)
{
    tamo_test::TempWorkDir dir;
    std::ofstream(dir.path() / "first.fup") << "1";
    Tamo_UpdaterFrame* frame = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
    EXPECT_EQ(firmwareFile, wxT("first.fup"));

    fs::remove(dir.path() / "first.fup");
    std::ofstream(dir.path() / "second.fup") << "2";
    tamo_test::pumpEvents();
    EXPECT_EQ(firmwareFile, wxT("first.fup"));

    frame->Destroy();
    tamo_test::pumpEvents();
}

}  // namespace
