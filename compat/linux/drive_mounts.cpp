#include "drive_mounts.h"

#include <map>
#include <mutex>

namespace tamo::storage {

namespace {

struct Table {
    std::mutex lock;
    std::map<std::string, DriveMount> mounts;
};

// Never destroyed: a copy still running on a worker when the process ends may ask.
Table& table()
{
    static Table* const instance = new Table;
    return *instance;
}

} // namespace

void rememberDriveMount(const std::string& folder, const DriveMount& mount)
{
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    t.mounts[folder] = mount;
}

DriveMountLookup findDriveMount(const std::string& folder, DriveMount& mount)
{
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.mounts.empty())
        return DriveMountLookup::nothingHandedOut;
    const auto it = t.mounts.find(folder);
    if (it == t.mounts.end())
        return DriveMountLookup::notHandedOut;
    mount = it->second;
    return DriveMountLookup::found;
}

} // namespace tamo::storage
