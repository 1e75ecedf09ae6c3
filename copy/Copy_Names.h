#ifndef TAMO_COPY_NAMES_H
#define TAMO_COPY_NAMES_H

// The names of the copy's temporaries, the same on every platform: ".tamo-", 8 lowercase
// hex digits, ".tmp" for the new firmware being written, ".old" for the old firmware set
// aside while the new one takes its name. Hidden (a leading dot; Windows adds the hidden attribute), short
// whatever the firmware's name, never ending in the firmware's extension (the device takes
// no notice of them), and of one fixed pattern so that a later run, on either system, can
// tell its own leftovers from anything else on the device.

#include <cstdint>
#include <string>

// The beginning every temporary's name shares.
extern const char copyTemporaryPrefix[];

// Whether `name` is a temporary's, an old firmware's set aside, or one that Windows runs
// before this pattern gave theirs (".part" in place of ".tmp"): each is a leftover of an
// ended run.
bool isCopyTemporaryName(const std::string& name);

// A temporary's name from 32 bits of `seed` (mixed, so that neighbouring seeds give
// unrelated names).
std::string copyTemporaryName(std::uint64_t seed);
// The name the old firmware is set aside under, from 32 bits of `seed` likewise.
std::string copySetAsideName(std::uint64_t seed);

#endif
