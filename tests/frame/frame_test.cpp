// The window as the user sees it: its label, the status log it shows, and how
// texts reach the screen.
#include "frame/Tamo_UpdaterMain.h"
#include "wx_test_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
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

TEST(FileLine, ControlCharactersInTheNameAreShownAsMarksAndTheNameKeptForTheCopy)
{
    // A name holding a newline would otherwise put what looks like a status line of its own
    // under "File:". C0 controls and DEL show as their control pictures; the other controls
    // and the line and paragraph separators, which break a label's line too, as U+FFFD.
    const std::string name = "fw\nService has been stopped!\r\t\x1b\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9" "end.fup";
    const std::string shown = "fw\xe2\x90\x8aService has been stopped!\xe2\x90\x8d\xe2\x90\x89\xe2\x90\x9b"
                              "\xe2\x90\xa1\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "end.fup";
    tamo_test::TempWorkDir dir;
    std::ofstream(dir.path() / name) << "firmware";
    statusLog.clear();
    Tamo_UpdaterFrame* frame = new Tamo_UpdaterFrame(nullptr, wxT("Tamo Updater"));
    // The copy goes by the real name.
    EXPECT_EQ(std::string(firmwareFile.utf8_str()), name);

    frame->prepareService();
    const wxString firstLine = statusLog.BeforeFirst('\n');
    EXPECT_EQ(std::string(firstLine.utf8_str()), "File: " + shown);
    EXPECT_EQ(std::string(statusText->GetLabelText().BeforeFirst('\n').utf8_str()), "File: " + shown);

    frame->Destroy();
    tamo_test::pumpEvents();
}

}  // namespace
