/* A stand-in for the C library's open, loaded with LD_PRELOAD: the block devices' folder of
 * sysfs, opened by any thread but the main one (the updater's detection thread, at the start
 * of its scan), never opens, as a scan stuck on a device that stopped answering never comes
 * back. Every other open is the library's. Lets a test meet a detection thread that does not
 * end when the window goes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);

static int stuck(const char* path)
{
    return path != NULL && strcmp(path, "/sys/block") == 0 && syscall(SYS_gettid) != getpid();
}

static int forward(const char* name, const char* path, int flags, mode_t mode)
{
    void* next_address = dlsym(RTLD_NEXT, name);
    open_fn next;
    memcpy(&next, &next_address, sizeof next);
    if (stuck(path))
        for (;;)
            pause();
    return next(path, flags, mode);
}

/* open and open64, the same but for their names: the mode comes only with O_CREAT or
 * O_TMPFILE. */
#define OPEN_LIKE(name)                                   \
    int name(const char* path, int flags, ...)            \
    {                                                     \
        mode_t mode = 0;                                  \
        if (flags & (O_CREAT | O_TMPFILE)) {              \
            va_list args;                                 \
            va_start(args, flags);                        \
            mode = (mode_t)va_arg(args, int);             \
            va_end(args);                                 \
        }                                                 \
        return forward(#name, path, flags, mode);         \
    }

OPEN_LIKE(open)
OPEN_LIKE(open64)
