// The session hold on Linux: a logind inhibitor lock (org.freedesktop.login1.Manager.Inhibit)
// in "block" mode for shutdown and sleep. logind keeps the read end of a FIFO and hands us
// the write end; the lock lasts until every copy of that descriptor is closed, which also
// happens when the process ends in any way, so a crash never leaves the PC unable to shut
// down.
#include "copy/Session_Hold.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

const char* const Session_Hold::who = "Tamo Updater";
const char* const Session_Hold::reason = "Installing the TAMO firmware update";

namespace {

// logind answers within milliseconds; one that does not is not worth holding the copy for.
constexpr std::uint64_t answerWithinUsec = 3u * 1000u * 1000u;

}  // namespace

struct Session_Hold::Native {
    int lock = -1;  // logind's lock: the write end of its FIFO
};

Session_Hold::Session_Hold(void* /*nativeWindow*/) : native_(std::make_unique<Native>())
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int fd = -1;
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit") >= 0 &&
        sd_bus_message_append(call, "ssss", "shutdown:sleep", who, reason, "block") >= 0 &&
        sd_bus_call(bus, call, answerWithinUsec, &error, &reply) >= 0 &&
        sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        // The reply owns the descriptor it carries; ours lives on after it, and no program
        // started meanwhile inherits the lock.
        native_->lock = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
}

Session_Hold::~Session_Hold()
{
    if (native_->lock >= 0)
        close(native_->lock);
}

bool Session_Hold::held() const { return native_->lock >= 0; }
