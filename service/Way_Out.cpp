#include "service/Way_Out.h"

#include "service/Letting_Go.h"
#include "service/Service_Control.h"
#include "service/Service_Debt.h"
#include "service/Service_Keeper.h"

#include <cstdio>
#include <cstdlib>

namespace tamo {
namespace way_out {

void settle()
{
    // Owed: held (again, should the keeper have been refused at the stop, so that it still
    // comes back after this end); not owed: let go, so that nothing is started after it.
    if (tamo::debt::owed())
        tamo::keeper::arm(serviceName);
    else
        tamo::keeper::settle();
}

void endNow()
{
    settle();
    std::fflush(NULL);
    letGoOfConnections();
    std::_Exit(EXIT_FAILURE);
}

}  // namespace way_out
}  // namespace tamo
