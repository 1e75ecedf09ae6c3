// The WMI side of the Linux storage backend: a locator whose services answer the three
// queries the drive scanner sends from the disks found under a sysfs root and the mounts
// listed in a mount table.
#ifndef TAMO_COMPAT_LINUX_LINUX_WMI_H
#define TAMO_COMPAT_LINUX_LINUX_WMI_H

#include "tamo_com.h"
#include "udisks_mounter.h"

#include <string>

namespace tamo::storage {

// Where the program reads its storage state from.
inline constexpr const char* kSysfsRoot = "/sys";
inline constexpr const char* kMountTable = "/proc/self/mountinfo";

// A new locator (one reference held by the caller) over the given sysfs tree and mount table.
// With a mounter, a partition the logical-disk query finds without a mount is handed to it
// (the query is only sent for disks whose caption matched), and its answers are taken in
// before the mount table is read.
IWbemLocator* createLocator(const std::string& sysfsRoot, const std::string& mountTablePath,
                            VolumeMounter* mounter = nullptr);

// The locator CoCreateInstance hands out (one reference held by the caller): over this
// machine's kSysfsRoot and kMountTable, mounting through UDisks2. It has a file of its own
// in the backend's library (machine_locator.cpp), so that a program that runs the scanner
// over a fixture machine (the benchmarks) defines one over that machine's tables, which the
// linker then takes in its place. A locator over a fixture gets no mounter: UDisks2 finds a
// device by its number on this machine, which a fixture's partition may share with a real
// one.
IWbemLocator* machineLocator();

// How many of the backend's COM objects (locators, services, enumerators, class objects)
// are alive in the process: a pass that releases everything leaves this as it found it.
long liveObjects();

} // namespace tamo::storage

#endif // TAMO_COMPAT_LINUX_LINUX_WMI_H
