#include "fake_keeper.h"

#include "fake_scm.h"
#include "service/Service_Keeper.h"

namespace {
bool held = false;
bool available = true;
std::size_t callsAtArm = 0;

// Never destroyed: the controller settles the debt during the process's exit, after other
// files' statics may be gone.
std::vector<std::string>& recorded()
{
    static auto* requests = new std::vector<std::string>;
    return *requests;
}
}  // namespace

namespace fake_keeper {

void reset()
{
    held = false;
    available = true;
    recorded().clear();
    callsAtArm = 0;
}

void setAvailable(bool yes) { available = yes; }

const std::vector<std::string>& requests() { return recorded(); }

std::size_t managerCallsAtArm() { return callsAtArm; }

}  // namespace fake_keeper

namespace tamo {
namespace keeper {

bool arm(LPCWSTR serviceName)
{
    std::string name;
    for (const wchar_t* c = serviceName; c != nullptr && *c != L'\0'; ++c)
        name += static_cast<char>(*c);
    recorded().push_back("arm " + name);
    callsAtArm = fake_scm::calls().size();
    if (!held && available)
        held = true;
    return held;
}

void settle()
{
    recorded().push_back("settle");
    held = false;
}

bool armed() { return held; }

bool runAsCompanion(int* /*status*/) { return false; }

}  // namespace keeper
}  // namespace tamo
