// Windows: nothing to let go of before the process ends at once (Letting_Go.h).
#include "service/Letting_Go.h"

namespace tamo {
namespace way_out {

void letGoOfConnections() {}

}  // namespace way_out
}  // namespace tamo
