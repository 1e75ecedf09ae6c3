// Choosing the firmware file: real folders, whatever order they list their entries in.
#include "frame/Tamo_UpdaterMain.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
    // The entry a Windows machine lists first in the same folder on an NTFS disk.
    std::string expected;
};

void PrintTo(const GetFileCase& c, std::ostream* os) { *os << c.what; }

class GetFileTest : public ::testing::TestWithParam<GetFileCase>
{
};

// Whatever order the folder lists its entries in (tmpfs lists the newest first, ext4 by a
// hash of the name), the same one is chosen: each case runs with the entries made in the
// order given and in the reverse order.
TEST_P(GetFileTest, ChoosesTheVisibleMatchNtfsListsFirst)
{
    const GetFileCase& c = GetParam();
    // A frame needs a firmware file to exist at all; make it in its own folder.
    Tamo_UpdaterFrame* frame = nullptr;
    {
        tamo_test::TempWorkDir home;
        std::ofstream(home.path() / "home.fup") << "x";
        frame = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
    }
    for (bool reversed : {false, true}) {
        tamo_test::TempWorkDir dir;
        std::vector<Entry> entries = c.entries;
        if (reversed)
            std::reverse(entries.begin(), entries.end());
        for (const Entry& e : entries) {
            if (e.folder)
                fs::create_directory(dir.path() / fs::u8path(e.name));
            else
                std::ofstream(dir.path() / fs::u8path(e.name)) << "firmware";
        }

        const wxString chosen = frame->getFile(wxT("ignored/path"), wxT("*.fup"));
        EXPECT_EQ(std::string(chosen.utf8_str()), c.expected) << c.what << (reversed ? " (made in reverse)" : "");
        EXPECT_EQ(chosen.Find('/'), wxNOT_FOUND) << c.what;
    }

    frame->Destroy();
    tamo_test::pumpEvents();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, GetFileTest,
    ::testing::Values(
        GetFileCase{"no match", {{"readme.txt", false}, {"update.fu", false}, {"fup", true}}, ""},
        GetFileCase{"one file", {{"update.fup", false}, {"notes.txt", false}}, "update.fup"},
        GetFileCase{"several matches", {{"a.fup", false}, {"b.fup", false}, {"c.fup", false}}, "a.fup"},
        GetFileCase{"hidden match passed over", {{".hidden.fup", false}, {"shown.fup", false}}, "shown.fup"},
        GetFileCase{"only a hidden match", {{".hidden.fup", false}}, ""},
        GetFileCase{"a folder named like firmware", {{"x.fup", true}}, "x.fup"},
        GetFileCase{"a folder counts like a file", {{"a.fup", true}, {"b.fup", false}}, "a.fup"},
        GetFileCase{"names with spaces and ampersands", {{"v1&2 final.fup", false}}, "v1&2 final.fup"},
        // NTFS's order: each UTF-16 unit upper-cased, then compared by value.
        GetFileCase{"case does not count",
                    {{"b.fup", false}, {"A.fup", false}, {"_x.fup", false}, {"a2.fup", false}}, "A.fup"},
        GetFileCase{"a lower-case name before an upper-case one", {{"B.fup", false}, {"a.fup", false}}, "a.fup"},
        GetFileCase{"an underscore after the letters", {{"_x.fup", false}, {"b.fup", false}}, "b.fup"},
        GetFileCase{"a bracket after the letters", {{"[1].fup", false}, {"a.fup", false}}, "a.fup"},
        GetFileCase{"accented letters by their capitals", {{"\xc3\x8a.fup", false}, {"\xc3\xa9.fup", false}},
                    "\xc3\xa9.fup"},
        GetFileCase{"a shorter name before a longer one it begins", {{"ab.fup", false}, {"a.fup", false}}, "a.fup"},
        GetFileCase{"by UTF-16 units: a character beyond the BMP before U+FF21",
                    {{"\xef\xbc\xa1.fup", false}, {"\xf0\x9f\x98\x80.fup", false}},
                    "\xf0\x9f\x98\x80.fup"},
        GetFileCase{"names that differ only in case, the capital first", {{"a.fup", false}, {"A.fup", false}},
                    "A.fup"},
        // The pattern matches without regard to case, as the Windows program's listing does.
        GetFileCase{"only an upper-case extension", {{"UPDATE.FUP", false}, {"notes.txt", false}}, "UPDATE.FUP"},
        GetFileCase{"a mixed-case extension", {{"fw.Fup", false}}, "fw.Fup"},
        GetFileCase{"upper- and lower-case extensions in one order", {{"b.fup", false}, {"A.FUP", false}},
                    "A.FUP"},
        GetFileCase{"an upper-case folder counts like a file", {{"A.FUP", true}, {"b.fup", false}}, "A.FUP"},
        GetFileCase{"a hidden upper-case match passed over", {{".A.FUP", false}, {"b.FuP", false}}, "b.FuP"},
        GetFileCase{"upper-case names that only begin like firmware",
                    {{"UPDATE.FUP.TXT", false}, {"UPDATE.FU", false}, {"FUP", false}}, ""}),
    [](const auto& info) {
        std::string name;
        for (const char* p = info.param.what; *p != '\0'; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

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
