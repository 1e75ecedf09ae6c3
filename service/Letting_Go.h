// What a process lets go of when it ends at once (Way_Out.h's endNow).
#ifndef TAMO_SERVICE_LETTING_GO_H
#define TAMO_SERVICE_LETTING_GO_H

namespace tamo {
namespace way_out {

// Linux: the kernel holds a process whose write the device has not answered until it does
// (even SIGKILL waits), and with it every file it has open: its connection to the X server
// (the closed window would stay on the screen, frozen) and its D-Bus connections, which
// nothing answers any more (the accessibility registry, and any program that asks the window
// something, would wait for it). Those sockets and pipes are closed here. Files and folders
// are left to the kernel: one of them may be the copy's file on the device, and closing it
// flushes it, which waits for the device, on the thread that is to end the process.
// Windows: nothing; the process's windows and connections go with its threads.
void letGoOfConnections();

}  // namespace way_out
}  // namespace tamo

#endif  // TAMO_SERVICE_LETTING_GO_H
