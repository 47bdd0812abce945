// Proactive action after a path test: a path that died takes its bus and, with proactive death
// on, the live paths on that bus with it; a path that revived defers the dead paths on its bus so
// that they are tried again soon. With no other path on its bus, one path beside it (same host
// bus, else the same port key) is deferred instead.
#include <cstdio>
#include <cstring>

#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

// The bus of a path that died now is killed once, with its array and port named.
static void MpKillBus(const MpDevice* path, MpBus* bus) {
    TorvGetLock(&bus->MpBusLock);
    int already = bus->killed;
    bus->killed = 1;
    MpBusPortKey key = bus->key;
    TorvPutLock(&bus->MpBusLock);
    if (already) {
        return;
    }
    const MpArray* array = path->array;
    // Event insertions are texts: the bus number too.
    char busText[16], arrayText[64], portText[16];
    std::snprintf(busText, sizeof busText, "%d", static_cast<int>(bus->busNumber));
    std::snprintf(arrayText, sizeof arrayText, "%.32s %16.16s", MpForkArrayVendor(array),
                  array != nullptr ? reinterpret_cast<const char*>(array->serial) : "");
    std::snprintf(portText, sizeof portText, "%c%d", 'A' + (key.sp & 1), key.port);
    VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_KILL_BUS, nullptr, "Killing bus %s to %s port %s.", busText,
                 arrayText, portText);
}

// The other paths whose dead state differs from the tested path's: on its bus a live one dies
// (proactive death) or a dead one is deferred (revival); with none on its bus, the first on its
// host bus, else the first with its port key, is deferred.
static void MpTouchSiblings(const MpDevice* tested, const MpBus* bus, int dead, int proactive) {
    MpDevice* sameHost = nullptr;
    MpDevice* sameKey = nullptr;
    int onBus = 0;
    TorvGetLock(&MpExt.MpLock);
    for (MpDevice* path = MpExt.paths; path != nullptr; path = path->next) {
        MpVol* vol = path->vol;
        if (path == tested || vol == nullptr || path->bus == nullptr) {
            continue;
        }
        TorvGetLock(&vol->MpVolLock);
        if (path->native != nullptr && !path->killed && (path->dead != 0) != (dead != 0)) {
            if (path->bus == bus) {
                onBus = 1;
                if (!path->dead && proactive) {
                    MpSetPathDead(path, 1);
                    path->bCurrentInfoValid = 0;
                    path->lastTestResult = 0;
                } else if (path->dead && !dead) {
                    MpSetPathDeferred(path, 1);
                }
            } else if (sameHost == nullptr && path->bus->busNumber == bus->busNumber) {
                sameHost = path;
            } else if (sameKey == nullptr && std::memcmp(&path->bus->key, &bus->key, sizeof bus->key) == 0) {
                sameKey = path;
            }
        }
        TorvPutLock(&vol->MpVolLock);
    }
    MpDevice* deferred = onBus ? nullptr : sameHost != nullptr ? sameHost : sameKey;
    if (deferred != nullptr) {
        TorvGetLock(&deferred->vol->MpVolLock);
        MpSetPathDeferred(deferred, 1);
        TorvPutLock(&deferred->vol->MpVolLock);
    }
    TorvPutLock(&MpExt.MpLock);
}

void MpProactiveAfterTest(MpDevice* path, MpVol* vol, int wasDead) {
    TorvGetLock(&vol->MpVolLock);
    int dead = path->dead;
    int unbound = vol->unbound;
    MpBus* bus = path->bus;
    TorvPutLock(&vol->MpVolLock);
    int proactive = MpExt.proactiveDeathOff == 0;
    int died = dead && !wasDead;
    int revived = !dead && wasDead;
    if (unbound || bus == nullptr || !((died && proactive) || revived)) {
        return;
    }
    if (died) {
        MpKillBus(path, bus);
    } else {
        TorvGetLock(&bus->MpBusLock);
        bus->killed = 0;  // a path on it answers again
        TorvPutLock(&bus->MpBusLock);
    }
    MpTouchSiblings(path, bus, dead, proactive);
}

}  // namespace MP_NS
