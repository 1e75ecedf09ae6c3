/*
 * Bounds a run of sd-bus calls by one shared end time and turns their failures into Windows error
 * codes. A Deadline fixes its end when constructed, and arm() must run before each call, since it
 * drives an unfinished connection forward and then hands the call whatever time remains. The
 * negative errno arm() returns can go straight to mapBusError with a null error.
 */
#include "systemd_calls.h"

#include <time.h>

#include <cerrno>

namespace tamo {
namespace systemd {

namespace {

std::uint64_t now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

Deadline::Deadline() : end_(now() + kOperationTime) {}

int Deadline::arm(sd_bus* bus) const
{
    for (;;) {
        const std::uint64_t t = now();
        // Checked on every pass, before the unsigned subtractions below, which would wrap to a
        // huge timeout once the end has passed.
        if (t >= end_)
            return -ETIMEDOUT;
        int r = sd_bus_is_ready(bus);
        if (r < 0)
            return r;
        // The timeout stays set on the connection, so a later call without a new arm() would get
        // this stale value. With 1.2 s of the 3 s spent, it is 1800000.
        if (r > 0)
            return sd_bus_set_method_call_timeout(bus, end_ - t);
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return r;
        // Waits only when processing had nothing to do. A wait that times out returns 0, and the
        // next pass reports it as -ETIMEDOUT.
        if (r == 0 && (r = sd_bus_wait(bus, end_ - t)) < 0)
            return r;
    }
}

DWORD mapBusError(int r, const sd_bus_error* e)
{
    if (e != nullptr && sd_bus_error_is_set(e)) {
        struct Named {
            const char* name;
            DWORD error;
        };
        static const Named table[] = {
            {"org.freedesktop.systemd1.NoSuchUnit", ERROR_SERVICE_DOES_NOT_EXIST},
            {"org.freedesktop.DBus.Error.AccessDenied", ERROR_ACCESS_DENIED},
            {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", ERROR_ACCESS_DENIED},
            {"org.freedesktop.systemd1.UnitMasked", ERROR_SERVICE_DISABLED},
            {"org.freedesktop.systemd1.OnlyByDependency", ERROR_SERVICE_DISABLED},
            {"org.freedesktop.systemd1.TransactionIsDestructive", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
            {"org.freedesktop.systemd1.JobTypeNotApplicable", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
            {"org.freedesktop.systemd1.TransactionJobsConflicting", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
            // The unit name is the one free argument we send.
            {"org.freedesktop.DBus.Error.InvalidArgs", ERROR_INVALID_NAME},
            // Nobody owns systemd's name on this bus.
            {"org.freedesktop.DBus.Error.ServiceUnknown", RPC_S_SERVER_UNAVAILABLE},
            {"org.freedesktop.DBus.Error.NameHasNoOwner", RPC_S_SERVER_UNAVAILABLE},
            {"org.freedesktop.DBus.Error.NoReply", ERROR_SERVICE_REQUEST_TIMEOUT},
            {"org.freedesktop.DBus.Error.Timeout", ERROR_SERVICE_REQUEST_TIMEOUT},
        };
        for (const Named& n : table)
            if (sd_bus_error_has_name(e, n.name))
                return n.error;
        // A name not in the table falls back to sd-bus's errno for it, which replaces the caller's
        // r.
        const int errnoOfError = sd_bus_error_get_errno(e);
        if (errnoOfError > 0)
            r = -errnoOfError;
    }
    switch (-r) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ETIMEDOUT:
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    case ENOENT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case ENXIO:
    case EPIPE:
    case ESHUTDOWN:
        return RPC_S_SERVER_UNAVAILABLE;
    default:
        return RPC_S_CALL_FAILED;
    }
}

}  // namespace systemd
}  // namespace tamo
