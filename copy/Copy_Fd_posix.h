#ifndef TAMO_COPY_FD_POSIX_H
#define TAMO_COPY_FD_POSIX_H

#include <unistd.h>

// A file descriptor the copy owns: closed when it goes, unless handed over.
class Copy_Fd {
public:
    explicit Copy_Fd(int fd = -1) : fd_(fd) {}
    ~Copy_Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Copy_Fd(const Copy_Fd&) = delete;
    Copy_Fd& operator=(const Copy_Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now and tells whether the close reported an error (a late write error on
    // some filesystems, FUSE ones among them, only shows here).
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    // Hands the descriptor over to the caller.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

#endif
