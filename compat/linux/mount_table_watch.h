// The mount table as the queries of a detection pass read it: parsed once and kept while
// it has not changed, so that a pass with several logical-disk queries, and the passes
// after it, do not parse the whole table again.
#ifndef TAMO_COMPAT_LINUX_MOUNT_TABLE_WATCH_H
#define TAMO_COMPAT_LINUX_MOUNT_TABLE_WATCH_H

#include "mount_table.h"

#include <memory>
#include <string>

namespace tamo::storage {

// The mount table at `path`, parsed; null when it cannot be read. The table a call returns
// is the one the path gives at that moment: a kernel table (/proc/<pid>/mountinfo) is kept
// open and polled, and read and parsed again only when the kernel marks a change of its
// mount namespace (POLLPRI), when the path's process now has another mount namespace, or
// in a process forked since it was opened; any other file (a fixture machine's table) is
// read at every call and parsed again only when its text differs. Safe from any thread.
std::shared_ptr<const MountTable> currentMountTable(const std::string& path);

// How many times currentMountTable has parsed a table in this process, for tests and
// benchmarks that check that an unchanged table is reused.
unsigned long mountTableParses();

} // namespace tamo::storage

#endif // TAMO_COMPAT_LINUX_MOUNT_TABLE_WATCH_H
