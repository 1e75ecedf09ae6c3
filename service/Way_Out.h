// The one way out of the program.
//
// However the process ends (its window closed, a signal, the display lost, the end of the
// Windows session, a copy still held by its device, a detection thread that does not end, a
// fatal report), it passes through here before it goes: the keeper of the service debt
// (Service_Keeper.h) is left exactly what the program still owes the service
// (Service_Debt.h), decided from that alone, not from the way the program ends. A program
// that gave the service back leaves the keeper nothing to do; one that still owes a start
// (its own was refused, or it never had the chance) leaves the keeper to give it back once
// the process has gone. What each ending gives back itself first, and what the keeper then
// does: the table in docs/service.md.
//
// Nothing of this runs in a destructor of a global: the ends that skip them (_Exit, the fatal
// report's abort()) pass through here all the same.
#ifndef TAMO_SERVICE_WAY_OUT_H
#define TAMO_SERVICE_WAY_OUT_H

namespace tamo {
namespace way_out {

// The keeper holds the debt if the program still owes the service a start, and nothing
// otherwise. For the endings that the C runtime or the GUI library carries out right after
// (the return from the entry point, the library's end of the process at the end of the
// Windows session, the fatal report's abort()).
void settle();

// settle(), then the process ends at once with exit status 1 (it did not end cleanly), its
// standard streams flushed, without the destructors of globals: for a process that a stuck
// thread would keep alive, or that has no display left. The process first lets go of its
// connections (Letting_Go.h), which nobody would otherwise answer while the kernel holds a
// process whose device does not answer.
[[noreturn]] void endNow();

}  // namespace way_out
}  // namespace tamo

#endif  // TAMO_SERVICE_WAY_OUT_H
