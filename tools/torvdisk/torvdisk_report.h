// What torvdisk tells its user when something goes wrong: one message per cause, naming it, and
// the bounded wait for the host's answer.
#pragma once

#include <string>

#include "win32/win32_io.h"

// What was being done, for the message: "read of disk 3", and the disk and block it concerned.
struct TorvdiskDoing {
    std::string What;
    std::string Disk;       // "" when no disk is concerned
    std::string Block;      // "" when no block is concerned
    std::string LinkName;   // link: the element named
};

// Prints the message for the Windows error of the failed call and answers 1.
int TorvdiskFailed(const TorvdiskDoing& doing, DWORD error);

// The root of the host TORV_ROOT names; "" (with a message printed) when it is not set.
std::string TorvdiskRoot(void);

// From now on, ends the program with a message when the host has not answered within seconds.
void TorvdiskStartDeadline(const std::string& root, unsigned seconds);
