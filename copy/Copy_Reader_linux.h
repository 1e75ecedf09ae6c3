#ifndef TAMO_COPY_READER_LINUX_H
#define TAMO_COPY_READER_LINUX_H

// Whose rights the firmware is read with on Linux, and the open made with them.
//
// Started through pkexec (the menu entry) or sudo, the program runs as root in a folder
// its user can write: a "*.fup" there may be a link to a file only root may read
// (/etc/shadow), which would end up on the device. So the file is read as the user who
// started the program: PKEXEC_UID, else SUDO_UID, else the real user, with that user's
// groups. Run as plain root with neither (su -, a root login) in a folder that belongs to
// another user, it is read as that folder's owner: a link that user left there reaches
// nothing that user could not read. A process that is not root reads with its own rights,
// which are no more than that user's.

#include <sys/types.h>

#include <vector>

struct Copy_Reader {
    bool asOther = false; // false: the process's own rights
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// False when it cannot be told whose rights to read with (a uid that is not a number, a
// user the system does not know): the copy then fails rather than read as root.
bool copyReaderOf(Copy_Reader& reader);

// Opens the firmware for reading, as the reader, and only if the name is a regular file
// (a link to one counts), with O_NONBLOCK; -1 otherwise. Nothing else is ever opened.
int openSourceAs(const char* path, const Copy_Reader& reader);

#endif
