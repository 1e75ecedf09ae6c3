// The WMI locator of this machine: what CoCreateInstance hands the drive scanner in the
// program (linux_wmi.h).
#include "linux_wmi.h"

IWbemLocator* tamo::storage::machineLocator()
{
    return createLocator(kSysfsRoot, kMountTable, &systemBusMounter());
}
