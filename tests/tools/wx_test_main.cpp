#include "test_status.h"

#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>

namespace {

// A failed assertion inside the library fails the running test; the library's own
// handler would open a dialog that nobody answers and hang the run.
void failTestOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                      const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wxWidgets assertion \"" << cond.utf8_str().data() << "\" failed in "
        << func.utf8_str().data() << ": " << msg.utf8_str().data();
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    if (!wxApp::GetInstance())
        wxApp::SetInstance(new wxApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "cannot start wxWidgets: is there a display? (run under with-display)\n");
        return 1;
    }
    wxSetAssertHandler(failTestOnAssert);
    wxTheApp->CallOnInit();

    const int result = tamo_test::runAllTests();
    wxEntryCleanup();
    return result;
}
