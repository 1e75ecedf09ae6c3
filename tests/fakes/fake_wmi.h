// A scripted stand-in for COM and WMI, linked by tests in place of the system's (Windows) or
// the storage backend (Linux). A test lays the machine out as a table of disk drives, their
// partitions and logical disks; the double answers the scanner's three query forms from it,
// can make any call fail, records what was asked, and counts what is still alive.
#ifndef TAMO_TESTS_FAKES_FAKE_WMI_H
#define TAMO_TESTS_FAKES_FAKE_WMI_H

#include "tamo_com.h"
#include "wmi_machine.h"

#include <functional>
#include <string>
#include <vector>

namespace fake_wmi {

// The machine's layout (Value, Drive, Partition, LogicalDisk, Layout) is in wmi_machine.h.

// Every call the double answers.
enum class Call {
    CoInitializeEx,
    CoInitializeSecurity,
    CoCreateInstance,
    ConnectServer,
    DriveQuery,       // ExecQuery of the disk drives
    PartitionQuery,   // ExecQuery of a drive's partitions
    LogicalDiskQuery, // ExecQuery of a partition's logical disks
    NextDrive,
    NextPartition,
    NextLogicalDisk,
    Get,
    SysAllocString,
};
const char* callName(Call call);

// What is still held by the code under test, and what it got wrong when giving things back.
struct Counters {
    int liveObjects = 0;    // locators, services, enumerators and class objects not released
    int liveBstrs = 0;      // strings from SysAllocString (or Get) not freed
    int filledVariants = 0; // VARIANTs filled by Get and not cleared
    int badFrees = 0;       // SysFreeString of something that is not a live string
    int overReleases = 0;   // Release of an object that was already released
    int nonBstrArguments = 0; // a text handed to WMI that was not allocated as a BSTR
};

// A fresh machine with this layout: COM never initialised on any thread, process security
// never set, no failures scripted, counters and records empty.
void reset(const Layout& layout);

// Changes the machine between passes (the device arrives, gets a drive letter, ...).
void setLayout(const Layout& layout);

// Makes every call of a kind fail with `hr` from now on.
void failAll(Call call, HRESULT hr);
// Makes the n-th call of a kind from now on (0: the next one) fail with `hr`.
void failNth(Call call, int n, HRESULT hr);
void clearFailures();

// How many calls of a kind have been made since reset.
int calls(Call call);

Counters counters();

// Every call made since reset with its arguments, one line each, in order, e.g.
//   ExecQuery("WQL", "SELECT * FROM Win32_DiskDrive", 32, ctx=NULL)
std::vector<std::wstring> transcript();
void clearTranscript();

// Runs at the start of every call, on the caller's thread, outside the double's lock:
// tests use it to hold a call (a slow WMI) or to see when a pass starts.
void setCallHook(std::function<void(Call)> hook);

} // namespace fake_wmi

#endif // TAMO_TESTS_FAKES_FAKE_WMI_H
