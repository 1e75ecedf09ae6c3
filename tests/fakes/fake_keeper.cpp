#include "fake_keeper.h"

#include "tamo_keeper.h"

namespace {
bool held = false;
bool available = true;
std::vector<std::string> record;
}  // namespace

namespace fake_keeper {

void reset()
{
    held = false;
    available = true;
    record.clear();
}

void setAvailable(bool yes) { available = yes; }

const std::vector<std::string>& requests() { return record; }

}  // namespace fake_keeper

namespace tamo {
namespace keeper {

bool arm(LPCWSTR serviceName)
{
    std::string name;
    for (const wchar_t* c = serviceName; c != nullptr && *c != L'\0'; ++c)
        name += static_cast<char>(*c);
    record.push_back("arm " + name);
    if (!held && available)
        held = true;
    return held;
}

void settle()
{
    record.push_back("settle");
    held = false;
}

bool armed() { return held; }

bool runAsCompanion(int* /*status*/) { return false; }

}  // namespace keeper
}  // namespace tamo
