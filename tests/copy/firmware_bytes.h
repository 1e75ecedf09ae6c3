#ifndef TAMO_TESTS_FIRMWARE_BYTES_H
#define TAMO_TESTS_FIRMWARE_BYTES_H

#include <cstddef>
#include <random>
#include <string>

// `size` bytes that look like a firmware (no runs a filesystem or the device could pass off
// as the right content by chance), the same for the same seed.
inline std::string bytesOf(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

#endif
