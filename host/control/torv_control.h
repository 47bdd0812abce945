// The control channel of the host: the user programs' way to its control device ("\\.\Torv2",
// also "\\?\Torv2") and its disks ("\\.\PhysicalDriveN"), over a Unix socket under the
// machine's root. One thread serves each connection, so a command that blocks in a driver holds
// up nobody else. Only peers with the right to administer (root, or the group that owns the
// socket) are admitted.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "nt/nt_types.h"
#include "torv_host_requests.h"

struct TorvControlOptions {
    const char* Root;  // the socket is <Root>/vyrehost.sock
    // The group whose members may administer; (gid_t)-1 keeps the process's own group.
    gid_t AdminGroup = static_cast<gid_t>(-1);
};

// Starts serving once the drivers are running and the devices attached (after
// TorvMachineBoot). 0 started; -1 with an error text.
int TorvControlStart(const TorvControlOptions* options, std::string* error);
// Stops accepting, ends every connection and waits for their threads; a command still running in
// a driver is waited for, so stop the drivers first (TorvMachineStopDrivers) when one may sleep
// there. Call before the machine shuts down. Safe to call when not started.
void TorvControlStop(void);

// The disks the host serves, by disk number, each with what it is and its identity (asked of the
// disk with INQUIRY): what IOCTL_TORV_LIST_DISKS answers.
std::vector<TorvDiskEntry> TorvControlListDisks(void);

// What IOCTL_TORV_LIST_DEVICES answers, and the change IOCTL_TORV_SET_DEVICE_STATE asks for
// (TORV_DEVICE_REMOVE, _DISABLE or _ENABLE of an instance id).
std::vector<TorvDeviceEntry> TorvControlListDevices(void);
NTSTATUS TorvControlSetDeviceState(u32 action, const char* instance);

// Takes the link of a host bus, an array port or a path (named as IOCTL_TORV_SET_LINK names it)
// down or up: 0 done, -1 no such element. Without one the host refuses IOCTL_TORV_SET_LINK.
typedef int (*TorvControlLinkFunc)(const char* name, int up);
void TorvControlSetLinkHandler(TorvControlLinkFunc handler);

// Gives every disk the host serves (a device claimed by nobody) a disk number, the lowest free
// one, keeping the numbers of the disks already numbered; a disk that has gone frees its number.
// Runs at start and before every disk open and device-number query.
void TorvControlRefreshDisks(void);
