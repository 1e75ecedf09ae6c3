#ifndef TAMO_COPY_BLOCK_LINUX_H
#define TAMO_COPY_BLOCK_LINUX_H

// The block device under a filesystem that a FUSE daemon serves from it (exfat-fuse,
// ntfs-3g, any "fuseblk" mount). Such a daemon writes to and reads from the block device's
// own buffer cache: flushing or dropping the FUSE file's pages reaches the daemon, not the
// device. The copy pushes that cache to the device behind its writes, and empties it
// before the read-back, so that what is compared comes from the device.

#include "linux_files.h"

class Copy_Block_Device {
public:
    // Looks at the opened folder's filesystem: whether a FUSE daemon serves it, and, when
    // its device number names a block device, opens that device.
    void find(int folder);
    // Whether the folder's filesystem is served by a FUSE daemon.
    bool fuse() const { return fuse_; }
    // Whether a block device was found under it.
    bool present() const { return device_.valid(); }
    // Writes the block device's cached changes to it and waits until it has them (no
    // flush of the device's own write cache: that is the file's final flush).
    bool writeBack();
    // Writes back and empties the block device's buffer cache (as `blockdev --flushbufs`).
    bool dropCache();

private:
    bool fuse_ = false;
    tamo::files::Descriptor device_;
};

#endif
