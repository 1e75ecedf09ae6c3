// A system out of threads, for as long as an object of No_Threads lives: every thread the
// GUI library asks for is refused as the C library refuses one when the system has none to
// give (EAGAIN); threads of anything else (GLib's own) still start. The test program's own
// pthread_create (no_threads.cpp) stands in for the C library's for the whole process, and
// hands every other request on to it.
#ifndef TAMO_TESTS_TRANSFER_NO_THREADS_H
#define TAMO_TESTS_TRANSFER_NO_THREADS_H

class No_Threads {
public:
    No_Threads();
    ~No_Threads();
    No_Threads(const No_Threads&) = delete;
    No_Threads& operator=(const No_Threads&) = delete;

    // How many threads of the library were refused meanwhile.
    int refused() const;
};

#endif
