/*
 * Starts the bus script as a child process over two pipes, reads the bus address and directory
 * from the first line it prints, and keeps its standard input open as the lifeline that stop()
 * cuts. Later commands run the script anew in a shell, finding the running bus through that
 * directory.
 */
#include "private_bus.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TAMO_PRIVATE_BUS_SCRIPT
#error "TAMO_PRIVATE_BUS_SCRIPT must name private_system_bus.py"
#endif

namespace {

// Returns the quoted value after key, or an empty string when key is absent: for KEY='abc' and key
// KEY, from is 0 + 3 + 2 = 5 and the length 8 - 5 = 3.
std::string between(const std::string& s, const std::string& key)
{
    const auto at = s.find(key + "='");
    if (at == std::string::npos)
        return std::string();
    const auto from = at + key.size() + 2;
    return s.substr(from, s.find('\'', from) - from);
}

}  // namespace

PrivateBus::PrivateBus(const std::vector<std::pair<std::string, std::string>>& units,
                       const std::vector<std::string>& serveArgs)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return;
    std::vector<std::string> args{"/usr/bin/python3", TAMO_PRIVATE_BUS_SCRIPT, "serve"};
    for (const auto& u : units) {
        args.push_back("--unit");
        args.push_back(u.first + "=" + u.second);
    }
    args.insert(args.end(), serveArgs.begin(), serveArgs.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must drop its copy of in[1], or its own input would never end.
        close(in[0]); close(in[1]); close(out[0]); close(out[1]);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // A failed exec ends the output without a line, so the address stays empty and ok() is
        // false.
        _exit(127);
    }
    close(in[0]);
    // With this copy open, the read below would not end if the child died early.
    close(out[1]);
    toChild_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    address_ = between(line, "DBUS_SYSTEM_BUS_ADDRESS");
    dir_ = between(line, "TAMO_PRIVATE_BUS");
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop()
{
    if (toChild_ >= 0) {
        close(toChild_);  // end of input: the script stops the bus and the double
        toChild_ = -1;
    }
    if (pid_ > 0) {
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

std::string PrivateBus::command(const std::vector<std::string>& args) const
{
    std::string cmd = "TAMO_PRIVATE_BUS='" + dir_ + "' /usr/bin/python3 '" TAMO_PRIVATE_BUS_SCRIPT "'";
    // The quotes keep an empty argument as an argument; one holding a single quote would break the
    // command.
    for (const auto& a : args)
        cmd += " '" + a + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run " + cmd);
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        throw std::runtime_error("failed: " + cmd);
    return out;
}

std::vector<std::string> PrivateBus::calls() const
{
    std::vector<std::string> out;
    std::istringstream in(command({"calls"}));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}
