#ifndef TAMO_TESTS_FAKES_FRESH_CONTROLLER_H
#define TAMO_TESTS_FAKES_FRESH_CONTROLLER_H

#include "fake_keeper.h"
#include "fake_scm.h"
#include "service/Service_Control.h"
#include "service/Service_Debt.h"

namespace fake_scm {

// Tests of the service controller and of the window start each case from a fresh run:
// the scripted manager reset and opened as at start-up, no service handle yet, and a
// status record of zeros, nothing owed and no debt held outside the program.
inline void freshController()
{
    reset();
    fake_keeper::reset();
    ::serviceDebt = Service_Debt::nothingOwed;
    ::scManager = managerHandle();
    ::serviceHandle = nullptr;
    ::serviceStatus = SERVICE_STATUS_PROCESS{};
}

}  // namespace fake_scm

#endif  // TAMO_TESTS_FAKES_FRESH_CONTROLLER_H
