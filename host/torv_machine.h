// The simulated Windows server: the base booted with every driver over a simulated storage
// network. vyrehost runs one on the real clock; tests boot the same machine in-process on the
// virtual clock.
#pragma once

#include <string>
#include <vector>

#include "torv.h"
#include "torv_sim.h"

struct TorvMachineOptions {
    const char* Root;               // the machine's root directory; NULL: logs in memory only
    const SimNetworkDesc* Network;  // NULL: the built-in default network
    int VirtualClock;               // 1 in tests
    int EchoEvents;                 // 1: print each event-log entry as it is raised
    // The drivers to boot, by service name ("VyreMP", "VyreJW"); they load in the machine's
    // registration order whatever order they are named in. NULL: every driver of the build but
    // those loaded only when named (TorvMachineDriverNamedOnly).
    const std::vector<std::string>* Drivers;
    // The registry store to boot with; NULL: the one under Root, or a fresh one of the process.
    const char* RegistryFile;
    // 1: the package is installed, so the registry holds the "Lam" key its installer writes (put
    // there before the drivers load when the registry has no such key); 0: as the registry is.
    int Installed;
};

// 0 booted; -1 with an error text (a driver service name the build does not know is one). One
// machine per process at a time.
int TorvMachineBoot(const TorvMachineOptions* options, std::string* error);
// Removes every native device and stops every driver (their commands are refused from the start
// of their stop, and what sleeps in one is woken and answers); the devices stay known to the base
// until the shutdown, so a thread that still holds one finishes safely. Safe to call twice.
void TorvMachineStopDrivers(void);
// Stops the drivers when that has not been done, then the base. Safe to call when not booted.
void TorvMachineShutdown(void);

SimNetwork* TorvMachineNetwork(void);
// The native path devices in the order the network lists its paths; NULL for a path whose
// device was removed.
const std::vector<TorvDev*>& TorvMachineNatives(void);
const std::vector<SimPathInfo>& TorvMachinePaths(void);

// PnP removal of a path's native device (as a device that disappears): asks the base to remove
// it, unless its removal already runs, and waits until the host is idle. 0 when the device is
// gone (the machine forgets it); 1 while its removal is refused (the base retries it on its
// clock: call again to see it end); -1 for a path out of range or without a device.
int TorvMachineRemovePath(size_t index);
// Attaches a removed path's native device again and waits until the host is idle: the new
// device, or NULL for a path out of range or one whose device is still there.
TorvDev* TorvMachineReattachPath(size_t index);

// Takes the link of a host bus ("bus0"), an array port ("corv0:FA-7A") or a path (its name,
// "bus0:corv0:FA-7A:lun0") down or up, as a cable pulled and put back: commands over it are not
// sent while it is down. 0 done, -1 no such element.
int TorvMachineSetLink(const char* name, int up);
