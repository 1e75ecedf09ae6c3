#include "frame/Taskbar_Progress.h"

#include <wx/msw/wrapwin.h>

#include <objbase.h>
#include <shobjidl.h>

// The taskbar's own list object (ITaskbarList3), asked for by its class and interface ids
// here, so that nothing depends on which import library carries them. Windows without a
// taskbar that offers it (before Windows 7, or a shell replaced) simply shows nothing.
namespace {

const CLSID kTaskbarList = {0x56fdf344, 0xfd6d, 0x11d0, {0x95, 0x8a, 0x00, 0x60, 0x97, 0xc9, 0xa0, 0x90}};
const IID kTaskbarList3 = {0xea1afb91, 0x9e28, 0x4b86, {0x90, 0xe9, 0x9e, 0x9f, 0x8a, 0x5e, 0xef, 0xaf}};

}  // namespace

struct Taskbar_Progress::Native {
    HWND window = nullptr;
    ITaskbarList3* list = nullptr;
};

Taskbar_Progress::Taskbar_Progress(wxWindow* window) : native_(new Native)
{
    native_->window = static_cast<HWND>(window->GetHandle());
    void* list = nullptr;
    if (FAILED(CoCreateInstance(kTaskbarList, nullptr, CLSCTX_INPROC_SERVER, kTaskbarList3, &list)) || list == nullptr)
        return;
    native_->list = static_cast<ITaskbarList3*>(list);
    if (FAILED(native_->list->HrInit())) {
        native_->list->Release();
        native_->list = nullptr;
    }
}

Taskbar_Progress::~Taskbar_Progress()
{
    if (native_->list != nullptr)
        native_->list->Release();
}

void Taskbar_Progress::show(std::uint64_t done, std::uint64_t total)
{
    if (native_->list == nullptr)
        return;
    if (total == 0) {
        native_->list->SetProgressState(native_->window, TBPF_INDETERMINATE);
        return;
    }
    native_->list->SetProgressState(native_->window, TBPF_NORMAL);
    native_->list->SetProgressValue(native_->window, done, total);
}

void Taskbar_Progress::failed()
{
    if (native_->list == nullptr)
        return;
    native_->list->SetProgressState(native_->window, TBPF_ERROR);
    native_->list->SetProgressValue(native_->window, 1, 1);
}

void Taskbar_Progress::clear()
{
    if (native_->list != nullptr)
        native_->list->SetProgressState(native_->window, TBPF_NOPROGRESS);
}
