// Boots the test machine on the virtual clock: the given drivers over the given network, on root.
#pragma once

#include <string>
#include <vector>

#include "torv_machine.h"

// 0 booted; -1 with the machine's error text.
inline int TorvTestBootMachine(const SimNetworkDesc* network, const std::string& root,
                               const std::vector<std::string>* drivers, std::string* error) {
    TorvMachineOptions options{};
    options.Network = network;
    options.Root = root.c_str();
    options.VirtualClock = 1;
    options.Drivers = drivers;
    return TorvMachineBoot(&options, error);
}
