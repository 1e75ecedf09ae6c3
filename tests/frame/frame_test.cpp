// The window as the user sees it: its label, the status log it shows, and how
// texts reach the screen.
#include "frame/Copy_Progress.h"
#include "frame/Tamo_UpdaterMain.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

class FrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        statusLog.clear();
        std::ofstream(dir.path() / "update.fup") << "firmware";
        frame = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
    }
    void TearDown() override
    {
        frame->Destroy();
        tamo_test::pumpEvents();
    }

    // What GTK actually draws: the label widget's text after mnemonic processing.
    static wxString shownText()
    {
        GtkWidget* widget = statusText->GetHandle();
        return wxString::FromUTF8(gtk_label_get_text(GTK_LABEL(widget)));
    }

    tamo_test::TempWorkDir dir;
    Tamo_UpdaterFrame* frame = nullptr;
};

TEST_F(FrameTest, LabelIsWhiteTwelvePointAndReadsZeroBeforeAnyStatus)
{
    ASSERT_NE(statusText, nullptr);
    EXPECT_EQ(statusText->GetParent(), frame);
    EXPECT_EQ(frame->GetChildren().GetCount(), 1u);
    EXPECT_EQ(frame->GetTitle(), wxT("Tamo Updater"));
    EXPECT_EQ(statusText->GetForegroundColour(), *wxWHITE);
    EXPECT_EQ(statusText->GetFont().GetPointSize(), 12);
    EXPECT_EQ(statusText->GetLabelText(), wxT("0"));
    EXPECT_EQ(shownText(), wxT("0"));
    EXPECT_EQ(firmwareFile, wxT("update.fup"));
}

TEST_F(FrameTest, LabelShowsTheWholeLogAfterEveryAppend)
{
    const std::vector<wxString> lines = {
        wxT("File: update.fup"), wxT("\nService control initialized!"), wxT(" continued"),
        wxT(""), wxT("\nWaiting for TAMO connection..."),
    };
    wxString expected;
    for (const wxString& line : lines) {
        appendStatus(line);
        expected += line;
        EXPECT_EQ(statusLog, expected);
        EXPECT_EQ(statusText->GetLabelText(), statusLog);
        EXPECT_EQ(shownText(), statusLog);
    }
}

TEST_F(FrameTest, AmpersandsAndOtherMarkupCharactersAreShownAsTheyStand)
{
    // Status texts carry file names and paths: nothing in them may be taken
    // as a mnemonic marker or markup.
    const wxString texts[] = {
        wxT("File: v1&2.fup"), wxT("\n&&double && single &"), wxT("\n<b>not bold</b> _x_"),
        wxString::FromUTF8("\nGr\xC3\xBC\xC3\x9F" "e.fup"),
    };
    wxString expected;
    for (const wxString& text : texts) {
        appendStatus(text);
        expected += text;
        EXPECT_EQ(shownText(), expected);
    }
}

TEST_F(FrameTest, RefreshShowsTheLogAsItStands)
{
    statusLog = wxT("File: a&b.fup\nNo Service!");
    refreshStatus();
    EXPECT_EQ(shownText(), wxT("File: a&b.fup\nNo Service!"));
}

TEST_F(FrameTest, WindowGrowsUntilTheWholeLogFitsAndNeverShrinks)
{
    frame->Show();
    tamo_test::pumpEvents();
    // The user made the window larger than its log needs: it keeps that size.
    frame->SetClientSize(700, 500);
    // The X server answers a resize when it gets to it, and on a busy machine its answer to
    // this one could come after the growth below and undo it: let it arrive first, as a
    // user's own resize has long arrived when a line comes.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    tamo_test::pumpUntil([&] { return std::chrono::steady_clock::now() > settled; });
    ASSERT_EQ(frame->GetClientSize(), wxSize(700, 500));
    appendStatus(wxT("File: update.fup"));
    appendStatus(wxT("\nWaiting for TAMO connection..."));
    tamo_test::pumpEvents();
    EXPECT_EQ(frame->GetClientSize(), wxSize(700, 500));

    // A line wider than the window: it grows to the right, and only there.
    appendStatus(wxT("\n") + wxString(wxT('W'), 60));
    const wxSize text = statusText->GetBestSize();
    ASSERT_GT(text.x, 700);
    tamo_test::pumpEvents();
    EXPECT_GE(frame->GetClientSize().x, statusText->GetPosition().x + text.x);
    EXPECT_EQ(frame->GetClientSize().y, 500);
    // Nothing else of the window changes.
    EXPECT_EQ(statusText->GetPosition(), wxPoint(0, 0));
    EXPECT_EQ(statusText->GetFont().GetPointSize(), 12);
    EXPECT_EQ(statusText->GetForegroundColour(), *wxWHITE);
    EXPECT_EQ(frame->GetTitle(), wxT("Tamo Updater"));
}

// Opens the window in a folder that holds the firmware `name` (bytes) alone and runs the
// start-up step: the first line, as the log holds it and as the label shows it, must read
// "File: " followed by `shown` (UTF-8). Returns the name the window took for the copy.
wxString firmwareNameAfterTheFileLine(const std::string& name, const std::string& shown)
{
    tamo_test::TempWorkDir dir;
    std::ofstream(dir.path() / name) << "firmware";
    statusLog.clear();
    Tamo_UpdaterFrame* frame = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
    const wxString taken = firmwareFile;

    frame->prepareService();
    const wxString firstLine = statusLog.BeforeFirst('\n');
    EXPECT_EQ(std::string(firstLine.utf8_str()), "File: " + shown);
    EXPECT_EQ(std::string(statusText->GetLabelText().BeforeFirst('\n').utf8_str()), "File: " + shown);

    frame->Destroy();
    tamo_test::pumpEvents();
    return taken;
}

TEST(FileLine, ControlCharactersInTheNameAreShownAsMarksAndTheNameKeptForTheCopy)
{
    // A name holding a newline would otherwise put what looks like a status line of its own
    // under "File:". C0 controls and DEL show as their control pictures; the other controls
    // and the line and paragraph separators, which break a label's line too, as U+FFFD.
    const std::string name = "fw\nService has been stopped!\r\t\x1b\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9" "end.fup";
    const std::string shown = "fw\xe2\x90\x8aService has been stopped!\xe2\x90\x8d\xe2\x90\x89\xe2\x90\x9b"
                              "\xe2\x90\xa1\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "end.fup";
    // The copy goes by the real name.
    EXPECT_EQ(std::string(firmwareNameAfterTheFileLine(name, shown).utf8_str()), name);
}

TEST(FileLine, EachByteThatIsNotUtf8ShowsAsTheReplacementMarkAndTheNameIsKeptForTheCopy)
{
    // A name written under another encoding (Latin-1 "ü" and "ÿ", a lone continuation byte, a
    // cut-off sequence): the library keeps each such byte as a private-use stand-in, which
    // fonts draw as a box or not at all.
    const std::string name = "J\xfcrgen\xff-\x80-\xe2\x82.fup";
    const std::string shown = "J\xef\xbf\xbdrgen\xef\xbf\xbd-\xef\xbf\xbd-\xef\xbf\xbd\xef\xbf\xbd.fup";
    // The copy goes by the name's own bytes.
    EXPECT_EQ(std::string(firmwareNameAfterTheFileLine(name, shown).fn_str()), name);
}

// The line under the log while the copy runs: where the copy stands, in megabytes of
// 1,000,000 bytes with one decimal, and once the device has taken nothing for 5 s, for how
// long it has not.
struct ProgressCase {
    const char* what;
    Copy_Watch::Phase phase;
    std::uint64_t stored;
    std::uint64_t total;
    std::chrono::milliseconds quiet;
    const char* line;  // UTF-8
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.what; }

class ProgressLine : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressLine, SaysWhereTheCopyStands)
{
    const ProgressCase& c = GetParam();
    EXPECT_EQ(std::string(Copy_Progress::text(wxT("update.fup"), c.phase, c.stored, c.total, c.quiet).utf8_str()),
              c.line);
}

using std::chrono::milliseconds;
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLine,
    ::testing::Values(
        ProgressCase{"opening", Copy_Watch::preparing, 0, 0, milliseconds(0), "Copying update.fup to TAMO"},
        ProgressCase{"writing", Copy_Watch::writing, 12500000, 32000000, milliseconds(300),
                     "Copying update.fup to TAMO: 12.5 of 32.0 MB"},
        ProgressCase{"nothing_stored_yet", Copy_Watch::writing, 0, 1048576, milliseconds(0),
                     "Copying update.fup to TAMO: 0.0 of 1.0 MB"},
        ProgressCase{"quiet_under_5_s", Copy_Watch::writing, 1000000, 4000000, milliseconds(4999),
                     "Copying update.fup to TAMO: 1.0 of 4.0 MB"},
        ProgressCase{"quiet_7_s", Copy_Watch::writing, 1000000, 4000000, milliseconds(7400),
                     "Copying update.fup to TAMO: 1.0 of 4.0 MB \xe2\x80\x94 no answer from TAMO for 7 s"},
        ProgressCase{"reading_back", Copy_Watch::verifying, 4000000, 4000000, milliseconds(0),
                     "Checking update.fup on TAMO: 4.0 MB"},
        ProgressCase{"naming_quiet_12_s", Copy_Watch::renaming, 4000000, 4000000, milliseconds(12000),
                     "Finishing update.fup on TAMO \xe2\x80\x94 no answer from TAMO for 12 s"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
