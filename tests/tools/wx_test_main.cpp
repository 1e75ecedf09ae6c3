#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>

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
    wxTheApp->CallOnInit();

    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
