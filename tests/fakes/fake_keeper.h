// A recording keeper of the service debt (service/Service_Keeper.h), linked with the
// scripted manager: no process or service manager holds anything; a test reads what the
// controller asked of it and whether a debt is held at any moment, and can make it refuse
// to hold one.
#ifndef TAMO_TESTS_FAKES_FAKE_KEEPER_H
#define TAMO_TESTS_FAKES_FAKE_KEEPER_H

#include <cstddef>
#include <string>
#include <vector>

namespace fake_keeper {

// Nothing held, nothing recorded, arms accepted.
void reset();
// Whether a later arm() that finds nothing held sets a keeper up.
void setAvailable(bool available);
// What was asked, in order: "arm StorSvc", "settle".
const std::vector<std::string>& requests();
// How many calls the scripted manager had received when the keeper was last armed.
std::size_t managerCallsAtArm();

}  // namespace fake_keeper

#endif  // TAMO_TESTS_FAKES_FAKE_KEEPER_H
