#include "service/Service_Debt.h"

#include "service/Service_Control.h"
#include "service/Service_Keeper.h"

Service_Debt serviceDebt = Service_Debt::nothingOwed;

namespace tamo {
namespace debt {

bool owesAStart(Service_Debt state)
{
    switch (state) {
    case Service_Debt::nothingOwed:
    case Service_Debt::givenBack:
        return false;
    case Service_Debt::stopAsked:
    case Service_Debt::stopRefused:
    case Service_Debt::stoppedForTheUpdate:
    case Service_Debt::giveBackRefused:
        return true;
    }
    return true;
}

bool owed() { return owesAStart(serviceDebt); }

bool stoppedByThisProgram() { return serviceDebt == Service_Debt::stoppedForTheUpdate; }

Service_Debt stopAsked()
{
    const Service_Debt before = serviceDebt;
    // Handed over before the request goes out, so that not even an end in the middle of it
    // escapes the keeper; a keeper that cannot be set up leaves the debt to the program alone.
    tamo::keeper::arm(serviceName);
    serviceDebt = Service_Debt::stopAsked;
    return before;
}

void stopAnswered(bool accepted, Service_Debt before)
{
    if (accepted)
        serviceDebt = Service_Debt::stoppedForTheUpdate;
    else
        serviceDebt = owesAStart(before) ? before : Service_Debt::stopRefused;
}

void stoppedForTheCopy()
{
    // Stopped without a stop of this run's (it was still stopping, or had stopped by
    // itself): owed all the same, and the keeper holds it.
    tamo::keeper::arm(serviceName);
    serviceDebt = Service_Debt::stoppedForTheUpdate;
}

void runsBesideTheCopy() { serviceDebt = Service_Debt::stopRefused; }

void startAnswered(int result)
{
    if (result > 0) {
        // Given back, or running again: whatever ends the program from now on, nothing is owed.
        tamo::keeper::settle();
        serviceDebt = Service_Debt::givenBack;
    } else if (owed()) {
        serviceDebt = Service_Debt::giveBackRefused;
    }
}

}  // namespace debt
}  // namespace tamo
