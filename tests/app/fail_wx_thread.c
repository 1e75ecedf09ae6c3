/* A stand-in for the C library's pthread_create, loaded with LD_PRELOAD: it refuses
 * every thread whose start routine lies in wxWidgets' base library (the updater's
 * detection thread), as a system out of threads would, and starts all others (GLib's
 * own) normally. Lets a test meet the "Could not create thread!" report for real. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    void* start_address;
    memcpy(&start_address, &start, sizeof start_address);
    Dl_info info;
    if (dladdr(start_address, &info) && info.dli_fname && strstr(info.dli_fname, "libwx_base"))
        return EAGAIN;

    void* next_address = dlsym(RTLD_NEXT, "pthread_create");
    create_fn next;
    memcpy(&next, &next_address, sizeof next);
    return next(thread, attr, start, arg);
}
