// C++ side of private_system_bus.py: runs it in "serve" mode as a child of the test,
// so that the bus and the systemd double live exactly as long as the PrivateBus object
// and are reaped by us. Scripting and inspection go through the script's commands.
#ifndef TAMO_TESTS_DBUS_PRIVATE_BUS_H
#define TAMO_TESTS_DBUS_PRIVATE_BUS_H

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class PrivateBus {
public:
    // units: ("StorSvc.service", "active") pairs present at start; serveArgs: further
    // arguments of the script's "serve" (e.g. "--logind").
    explicit PrivateBus(const std::vector<std::pair<std::string, std::string>>& units = {},
                        const std::vector<std::string>& serveArgs = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }
    const std::string& directory() const { return dir_; }

    // Runs a command of the script against this bus ("unit StorSvc.service inactive",
    // "calls", ...); returns its standard output, or throws on a non-zero exit.
    std::string command(const std::vector<std::string>& args) const;
    // The manager calls the double saw, one "Method arg arg" string each.
    std::vector<std::string> calls() const;
    void stop();

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    std::string address_;
    std::string dir_;
};

#endif
