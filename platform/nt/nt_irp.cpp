// IRP allocation with its stack locations after the header, as the Windows I/O manager lays it out.
#include <cstdlib>

#include "nt/nt_irp.h"

IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota) {
    (void)chargeQuota;
    if (stackSize <= 0) {
        return nullptr;
    }
    size_t size = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    IRP* irp = static_cast<IRP*>(std::calloc(1, size));
    if (irp == nullptr) {
        return nullptr;
    }
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    // Just past the last location: the sender's first IoSetNextIrpStackLocation makes the
    // top-most location current.
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1) + stackSize;
    return irp;
}

void IoFreeIrp(IRP* irp) { std::free(irp); }
