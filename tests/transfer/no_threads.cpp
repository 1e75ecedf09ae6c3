#include "no_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<bool> refusing{false};
std::atomic<int> refusals{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Whether `start` lies in the GUI library's base library, where its threads begin.
bool startsInTheLibrary(void* (*start)(void*))
{
    void* address;
    std::memcpy(&address, &start, sizeof address);
    Dl_info info;
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "libwx_base");
}

}  // namespace

No_Threads::No_Threads()
{
    refusals = 0;
    refusing = true;
}

No_Threads::~No_Threads() { refusing = false; }

int No_Threads::refused() const { return refusals; }

// Found before the C library's by every caller in the process, the GUI library included.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept
{
    if (refusing && startsInTheLibrary(start)) {
        ++refusals;
        return EAGAIN;
    }
    static const Create next = [] {
        void* found = dlsym(RTLD_NEXT, "pthread_create");
        Create create;
        std::memcpy(&create, &found, sizeof create);
        return create;
    }();
    return next(thread, attr, start, arg);
}
