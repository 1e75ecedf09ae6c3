#include "copy/Firmware_Transfer.h"

#include "copy/Firmware_Copy.h"
#include "copy/Session_Hold.h"
#include "service/Way_Out.h"

#include <wx/thread.h>
#include <wx/utils.h>

#include <mutex>
#include <utility>

namespace {

bool copyWithTheProgramsRoutine(const wxString& source, const wxString& destination, const Drive_Volume& volume,
                                Copy_Watch* watch)
{
    return copyFirmware(source, destination, volume, watch);
}

}  // namespace

// Runs one copy. Joinable: the transfer takes its result after Wait(). It posts to the
// transfer when the copy has ended, unless the transfer has let go of it by then.
class Transfer_Worker : public wxThread {
public:
    Transfer_Worker(wxEvtHandler* notify, const Copy_Routine& copy, const wxString& source,
                    const wxString& destination, const Drive_Volume& volume)
        : wxThread(wxTHREAD_JOINABLE),
          notify_(notify),
          copy_(copy),
          // Deep copies: the window's strings are not to be shared with another thread.
          source_(source.Clone()),
          destination_(destination.Clone()),
          volume_(volume)
    {
    }

    Copy_Watch& watch() { return watch_; }

    // Whether the firmware was copied. Read only after Wait().
    bool copied() const { return copied_; }

    // The copy has ended and touches nothing of the transfer's any more.
    bool finished() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return finished_;
    }

    // From now on the worker posts nothing; true when it has ended already.
    bool forgetTransfer()
    {
        std::lock_guard<std::mutex> guard(lock_);
        notify_ = nullptr;
        return finished_;
    }

protected:
    ExitCode Entry() override
    {
        const bool copied = copy_(source_, destination_, volume_, &watch_);
        std::lock_guard<std::mutex> guard(lock_);
        copied_ = copied;
        finished_ = true;
        if (notify_ != nullptr)
            wxQueueEvent(notify_, new wxThreadEvent(wxEVT_THREAD));
        return 0;
    }

private:
    mutable std::mutex lock_;
    wxEvtHandler* notify_;
    const Copy_Routine copy_;
    const wxString source_;
    const wxString destination_;
    const Drive_Volume volume_;
    bool copied_ = false;
    bool finished_ = false;
    Copy_Watch watch_;
};

Firmware_Transfer::Firmware_Transfer(const Transfer_Options& options, Transfer_Verdict verdict,
                                     Transfer_Progress progress)
    : options_(options), verdict_(std::move(verdict)), progress_(std::move(progress))
{
    Bind(wxEVT_THREAD, &Firmware_Transfer::onWorkerEnded, this);
    watchTimer_.SetOwner(this);
    Bind(wxEVT_TIMER, &Firmware_Transfer::onWatch, this, watchTimer_.GetId());
}

Firmware_Transfer::~Firmware_Transfer()
{
    watchTimer_.Stop();
    if (worker_ != nullptr)
        waitBlocking();
    if (abandoned_ != nullptr) {
        if (!abandoned_->forgetTransfer()) {
            if (options_.endStuckProcess)
                options_.endStuckProcess();
            tamo::way_out::endNow();
        }
        abandoned_->Wait(wxTHREAD_WAIT_BLOCK);
        delete abandoned_;
        abandoned_ = nullptr;
    }
}

void Firmware_Transfer::start(const wxString& source, const wxString& destination, const Drive_Volume& volume)
{
    if (stage_ != Stage::idle)
        return;
    stage_ = Stage::running;
    // The system neither sleeps nor ends the session under the copy: a device cut off
    // mid-copy is left without its firmware (Session_Hold.h).
    if (options_.holdSession)
        hold_ = std::make_unique<Session_Hold>(options_.sessionWindow);
    const Copy_Routine copy = options_.copy ? options_.copy : Copy_Routine(copyWithTheProgramsRoutine);
    worker_ = new Transfer_Worker(this, copy, source, destination, volume);
    seenProgress_ = worker_->watch().progress();
    lastProgress_ = std::chrono::steady_clock::now();
    const bool created = worker_->Create() == wxTHREAD_NO_ERROR;
    if (created && worker_->Run() == wxTHREAD_NO_ERROR) {
        watchTimer_.Start(static_cast<int>(options_.watchPeriod.count()));
        return;  // onWorkerEnded or the stall rule gives the verdict
    }
    // No thread to be had (the system is out of them): the copy fails, and the window gives
    // the service back and tells the technician to try again. It is not run on the window's
    // thread instead: a device that stops answering there would freeze the window for good,
    // with the service left stopped.
    Transfer_Worker* const unstarted = worker_;
    worker_ = nullptr;
    // A thread created but not started cannot be deleted while the library still holds it
    // waiting to run, so it is left alone (this happens at most once per run: Run() after a
    // good Create() fails only when the system cannot resume the thread it made).
    if (!created)
        delete unstarted;
    giveVerdict(false);
}

bool Firmware_Transfer::running() const
{
    return stage_ == Stage::running;
}

void Firmware_Transfer::awaitVerdict()
{
    if (stage_ != Stage::running)
        return;
    giveVerdict(waitBlocking());
}

bool Firmware_Transfer::awaitEnd()
{
    if (stage_ != Stage::running)
        return false;
    const bool copied = waitBlocking();
    watchTimer_.Stop();
    stage_ = Stage::ended;
    hold_.reset();
    return copied;
}

void Firmware_Transfer::onWorkerEnded(wxThreadEvent& /*event*/)
{
    // A worker given up as stuck has come back after all: its copy was failed already and
    // can have named nothing; only the thread is left to collect.
    if (abandoned_ != nullptr && abandoned_->finished()) {
        abandoned_->Wait(wxTHREAD_WAIT_BLOCK);
        delete abandoned_;
        abandoned_ = nullptr;
    }
    // Taken already when a close could not wait for this event.
    if (worker_ == nullptr || !worker_->finished())
        return;
    giveVerdict(collect());
}

void Firmware_Transfer::onWatch(wxTimerEvent& /*event*/)
{
    if (worker_ == nullptr || worker_->finished())
        return;  // its end is on its way
    if (gaveUpStalled()) {
        giveVerdict(false);
        return;
    }
    if (progress_) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - lastProgress_);
        progress_(worker_->watch(), quiet);
    }
}

bool Firmware_Transfer::gaveUpStalled()
{
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t progress = worker_->watch().progress();
    if (progress != seenProgress_) {
        seenProgress_ = progress;
        lastProgress_ = now;
        return false;
    }
    if (now - lastProgress_ < options_.stallLimit)
        return false;
    // Takes effect at whatever step the copy stands, the naming of the file included: it
    // starts nothing more on the device. A rename the device holds leaves under the name
    // the old file, nothing, or the verified new one, never a part, so "failed" is honest
    // there too.
    worker_->watch().giveUp();
    abandon();
    return true;
}

bool Firmware_Transfer::waitBlocking()
{
    // Blocking: waiting while handling the window's events here could run a close or this
    // very transfer's end inside the wait. Never longer than the stall rule allows.
    while (!worker_->finished()) {
        if (gaveUpStalled())
            return false;
        wxMilliSleep(20);
    }
    return collect();
}

bool Firmware_Transfer::collect()
{
    watchTimer_.Stop();
    worker_->Wait(wxTHREAD_WAIT_BLOCK);
    const bool copied = worker_->copied();
    delete worker_;
    worker_ = nullptr;
    return copied;
}

void Firmware_Transfer::abandon()
{
    watchTimer_.Stop();
    abandoned_ = worker_;
    worker_ = nullptr;
}

void Firmware_Transfer::giveVerdict(bool copied)
{
    watchTimer_.Stop();
    stage_ = Stage::ended;
    // The session may end again from now on.
    hold_.reset();
    if (verdict_)
        verdict_(copied);
}
