// WRITE BUFFER / READ BUFFER chain tags: the commands of one vendor system-call chain must reach
// the array through the port of the chain's first command, so the path a chain start succeeded
// on is pinned for the rest of the chain. The tags live on the tag list of the record the
// commands arrived on, under that record's MpDeviceSema, which is never taken under the lock.
#include "mp_core.h"

#if MP_PROFILE_CHAIN_TAGS

namespace MP_NS {

#define MP_TAG_CHAIN_TAG MP_PROFILE_MEM_TAG('C', 't')

enum : u8 {
    MP_OP_WRITE_BUFFER = 0x3B,
    MP_OP_READ_BUFFER = 0x3C,
    MP_BUFFER_MODE_VENDOR = 0x01,  // byte 1 AND 7: vendor-specific mode
    MP_BUFFER_ID_NO_CHAIN = 0xCE,  // byte 2: a buffer that belongs to no chain
};

// The chain tag a command carries, 0 when it takes no part in tag pinning.
static u32 MpChainTagOf(const u8* cdb) {
    if (MpExt.mode.tagPinningOff != 0 || (cdb[0] != MP_OP_WRITE_BUFFER && cdb[0] != MP_OP_READ_BUFFER)) {
        return 0;
    }
    if ((cdb[1] & 7) != MP_BUFFER_MODE_VENDOR || cdb[2] == MP_BUFFER_ID_NO_CHAIN) {
        return 0;
    }
    return static_cast<u32>(cdb[4]) << 8 | cdb[5];
}

static int MpChainStart(const u8* cdb) {
    return (cdb[2] & 0x13) == 0x11;
}

static int MpChainEnd(const u8* cdb) {
    return (cdb[2] & 3) == 0;
}

static MpChainTag* MpChainTagOfLink(TorvQueueLink* link) {
    return TORV_CONTAINING_RECORD(link, MpChainTag, link);
}

static MpChainTag* MpFindChainTag(MpDevice* record, u32 tag) {
    for (TorvQueueLink* link = TorvQueueHead(&record->tags); link != nullptr; link = TorvQueueNext(link)) {
        MpChainTag* node = MpChainTagOfLink(link);
        if (node->tag == tag) {
            return node;
        }
    }
    return nullptr;
}

static void MpChainTagTrace(u32 level, const char* format, u32 tag, const MpVol* vol) {
    if ((MpLogMask & MP_LOG_CHAIN_TAG) != 0) {
        char text[MP_PROFILE_VOL_KEY_TEXT_SIZE];
        MpForkHooks.pMpVolKeyText(&vol->volId, text);
        VyreLogEvent(level, MP_TAG, MP_EVT_TRACE, nullptr, format, static_cast<int>(tag), text);
    }
}

MpChainTag* MpNewChainTag(MpDevice* record, u32 tag) {
    MpChainTag* node =
        static_cast<MpChainTag*>(TorvPlatformMalloc(sizeof(MpChainTag), TORV_MEM_CLASS_ZERO, MP_TAG_CHAIN_TAG));
    if (node != nullptr) {
        node->tag = tag;
        TorvEnqueue(&record->tags, &node->link);
    }
    return node;
}

// The node the command joins, or NULL when it is refused: its tag has a command in flight (or
// no node could be made). A refusal leaves the node as it is: the pin belongs to the chain of
// the command in flight.
static MpChainTag* MpJoinChain(MpTirp* r, u32 tag) {
    MpDevice* record = r->arrival;
    MpChainTag* node = MpFindChainTag(record, tag);
    if (node != nullptr && node->request != nullptr) {
        MpChainTagTrace(VYRE_LOG_WARNING, "3b/3c tag %d is already in use; vol %s.", tag, r->vol);
        return nullptr;
    }
    if (MpChainStart(r->cdb)) {
        if (node != nullptr) {
            MpChainTagTrace(VYRE_LOG_INFO, "Stale 3b/3c tag %d reused; vol %s.", tag, r->vol);
        } else {
            node = MpNewChainTag(record, tag);
        }
        if (node != nullptr) {
            node->pinned = nullptr;  // the chain goes where its start succeeds
        }
    } else if (node == nullptr) {
        MpChainTagTrace(VYRE_LOG_INFO, "Missing 3b/3c tag %d created; vol %s.", tag, r->vol);
        node = MpNewChainTag(record, tag);
        if (node != nullptr) {
            node->pinned = record;
        }
    }
    return node;
}

int MpChainTagStart(MpTirp* r) {
    u32 tag = MpChainTagOf(r->cdb);
    if (tag == 0) {
        return 0;
    }
    MpDevice* record = r->arrival;
    TorvGetSema(&record->MpDeviceSema);
    MpChainTag* node = MpJoinChain(r, tag);
    if (node != nullptr) {
        node->request = r;
        r->tag = node;
    }
    TorvPutSema(&record->MpDeviceSema);
    if (node != nullptr) {
        return 0;
    }
    // Never sent, so failed.
    TorvGetLock(&r->vol->MpVolLock);
    MpIodoneUp(r);
    if (r->tirp->SyncSema == nullptr) {
        TorvIodone(r->tirp);
    }
    return 1;
}

// A chain command ended well only when it reached the array and the array answered GOOD.
static int MpChainCommandGood(Tirp* request) {
    if (!TorvTirpSucceeded(request)) {
        return 0;
    }
    TorvSCSIStatus status;
    TorvGetSCSIStatus(request, &status);
    return status.CmdStatus == TORV_CMD_COMPLETED && status.ScsiStatus == 0;
}

void MpChainTagFinish(MpTirp* r) {
    MpDevice* record = r->arrival;
    int good = MpChainCommandGood(r->tirp);
    TorvGetSema(&record->MpDeviceSema);
    MpChainTag* node = r->tag;
    r->tag = nullptr;
    node->request = nullptr;
    if (good) {
        if (MpChainStart(r->cdb)) {
            node->pinned = r->path;
        } else if (MpChainEnd(r->cdb)) {
            TorvDequeueLe(&record->tags, &node->link);
            TorvPlatformFree(node);
        }
    }
    TorvPutSema(&record->MpDeviceSema);
}

void MpFreeChainTags(MpDevice* record) {
    TorvGetSema(&record->MpDeviceSema);
    while (TorvQueueLink* link = TorvDequeue(&record->tags)) {
        MpChainTag* node = MpChainTagOfLink(link);
        MP_TRACE(MP_LOG_CHAIN_TAG, VYRE_LOG_INFO, nullptr, "Clean up 3b/3c chain tag %d.", static_cast<int>(node->tag));
        TorvPlatformFree(node);
    }
    TorvPutSema(&record->MpDeviceSema);
}

// A chain pinned to a path that is gone has lost its port: its next continuation finds no path,
// as after a failed start, rather than a new path that happens to reuse the record.
static void MpClearPinsOn(MpDevice* record, const MpDevice* path) {
    TorvGetSema(&record->MpDeviceSema);
    for (TorvQueueLink* link = TorvQueueHead(&record->tags); link != nullptr; link = TorvQueueNext(link)) {
        MpChainTag* node = MpChainTagOfLink(link);
        if (node->pinned == path) {
            node->pinned = nullptr;
        }
    }
    TorvPutSema(&record->MpDeviceSema);
}

void MpClearChainPins(MpVol* vol, MpDevice* path) {
    for (MpDevice* record = vol->paths; record != nullptr; record = record->volNext) {
        if (record != path) {
            MpClearPinsOn(record, path);
        }
    }
    if (vol->volumeDevice != nullptr) {
        MpClearPinsOn(vol->volumeDevice, path);
    }
}

}  // namespace MP_NS

#endif
