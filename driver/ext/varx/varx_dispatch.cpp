// Requests on a Varx device: the base's own kinds pass, control requests go down, and a user
// program's pass-through system call holds its volume from its WRITE BUFFER to the completion of
// its READ BUFFER.
#include "torv_ext_shared.h"
#include "varx.h"

namespace {

#define VARX_WRITE_BUFFER 0x3B
#define VARX_READ_BUFFER 0x3C

void VarxCallout(void* arg) {
    auto* t = static_cast<Tirp*>(arg);
    VarxTraceEnter("VarxCallout");
    auto* request = static_cast<VarxTirp*>(TorvTirpPrivate(t));
    userReleaseVolumeLock(request->Path->Volume, request->SenderThread, 0);
    TorvIodone(t);
}

int VarxIodone(Tirp* t) {
    if (t->Kind == TIRP_KIND_CONTROL) {
        if (t->SyncSema == nullptr)
            TorvIodone(t);
        return 0;
    }
    TorvEnqueueForDaemon(&VarxExt.Daemon, &t->DaemonEntry, VarxCallout, t);
    return 0;
}

}  // namespace

void VarxDispatch(TorvDev* device, Tirp* t) {
    auto* ds = static_cast<DevState*>(device->CreatorObject);
    if (TorvExtensionPassBaseKinds(t, ds->Native, VarxIodone))
        return;
    auto* request = static_cast<VarxTirp*>(TorvTirpPrivate(t));
    request->Opcode = VarxPassThroughOpcode(t->HostRequest);
    if (request->Opcode != 0) {
        request->Path = ds;
        request->SenderThread = UlkGetThreadId();
    }
    bool sync = t->SyncSema != nullptr;
    if (request->Opcode == VARX_WRITE_BUFFER && userAquireVolumeLock(ds->Volume, 0) != 0) {
        TorvFailTirp(t);
        if (!sync)
            TorvIodone(t);
        return;
    }
    // A synchronous sender gets no completion callback: its READ BUFFER ends the hold here.
    if (request->Opcode == VARX_READ_BUFFER && !sync)
        TorvTirpFrame(t)->Done = VarxIodone;
    TorvDispatch(ds->Native, t);
    if (request->Opcode == VARX_READ_BUFFER && sync)
        userReleaseVolumeLock(ds->Volume, UlkGetThreadId(), 0);
}
