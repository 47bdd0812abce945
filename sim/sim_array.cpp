// Array-wide state: the port groups, each LUN's owner and default owner, hung port groups and
// the family's own record, behind the array's lock; a LUN's lock, shared and exclusive; the lock
// order between LUNs and arrays; and the control calls through which tests set and read that state.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim_internal.h"

namespace {

thread_local const SimArray* t_heldArray = nullptr;
constexpr u32 kLunSpins = 200;

[[noreturn]] void OrderViolation(const char* taking, const std::string& name) {
    std::fprintf(stderr, "sim: lock order: %s %s taken while the lock of array %s is held\n", taking, name.c_str(),
                 t_heldArray->Name.c_str());
    std::abort();
}

SimArray* ArrayAt(SimNetwork* net, u32 array) {
    return array < net->Arrays.size() ? net->Arrays[array].get() : nullptr;
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Each thread reads through one slot of every LUN, given out in turn.
std::atomic<u32>* ReaderSlotOf(SimLun* lun) {
    static std::atomic<u32> next{0};
    thread_local const u32 slot = next.fetch_add(1, std::memory_order_relaxed) % SIM_LUN_READER_SLOTS;
    return &lun->Readers.Slots[slot].Count;
}

void CheckNoArrayHeld(const SimLun* lun) {
    if (t_heldArray != nullptr)
        OrderViolation("the lock of LUN", lun->Array->Name + ":" + std::to_string(lun->LunId));
}

}  // namespace

SimLunGuard::SimLunGuard(SimLun* lun) : Lun(lun) {
    CheckNoArrayHeld(lun);
    SimLunReaders& readers = lun->Readers;
    // A command holds the lock only for its checks and answer: a sender that finds it taken
    // tries again for a moment before it sleeps, so that senders to one LUN rarely meet in the
    // kernel.
    for (u32 tries = 0; !lun->Lock.try_lock(); tries++) {
        if (tries == kLunSpins) {
            lun->Lock.lock();
            break;
        }
        Pause();
    }
    // Raised before the slots are read, and each reader enters its slot before it reads Writer:
    // in the one order of these operations either the reader sees Writer or this sees the reader.
    readers.Writer.store(1, std::memory_order_seq_cst);
    for (SimReaderSlot& slot : readers.Slots)
        for (u32 tries = 0; slot.Count.load(std::memory_order_seq_cst) != 0; tries++) {
            if (tries < kLunSpins)
                Pause();
            else
                std::this_thread::yield();
        }
}

SimLunGuard::~SimLunGuard() {
    std::atomic<u32>& writer = Lun->Readers.Writer;
    writer.store(0, std::memory_order_release);
    writer.notify_all();
    Lun->Lock.unlock();
}

SimLunSharedGuard::SimLunSharedGuard(SimLun* lun) : Slot(ReaderSlotOf(lun)) {
    CheckNoArrayHeld(lun);
    std::atomic<u32>& writer = lun->Readers.Writer;
    for (;;) {
        Slot->fetch_add(1, std::memory_order_seq_cst);
        if (writer.load(std::memory_order_seq_cst) == 0) return;
        // Out of the way of the writer, which waits for the slot to empty.
        Slot->fetch_sub(1, std::memory_order_release);
        for (u32 tries = 0; writer.load(std::memory_order_acquire) != 0 && tries < kLunSpins; tries++) Pause();
        writer.wait(1, std::memory_order_acquire);
    }
}

SimLunSharedGuard::~SimLunSharedGuard() { Slot->fetch_sub(1, std::memory_order_release); }

SimArrayGuard::SimArrayGuard(SimArray* array) : Array(array) {
    if (t_heldArray != nullptr) OrderViolation("the lock of array", array->Name);
    Array->Lock.lock();
    t_heldArray = Array;
}

SimArrayGuard::~SimArrayGuard() {
    t_heldArray = nullptr;
    Array->Lock.unlock();
}

void SimArrayInit(SimArray* array, const SimArrayDesc& desc) {
    u32 groups = 1;
    for (const SimPortDesc& port : desc.Ports) groups = port.Group + 1 > groups ? port.Group + 1 : groups;
    array->GroupCount = groups;
    array->GroupHung.assign(groups, false);
    for (const SimLunDesc& lun : desc.Luns) {
        array->DefaultOwner.push_back(lun.DefaultOwner);
        array->Owner.push_back(lun.Owner == SIM_NONE ? lun.DefaultOwner : lun.Owner);
    }
    array->FamilyState.assign(array->Family->ArrayStateSize, 0);
}

int SimPortHung(SimArrayPort* port) {
    if (port->Array->HungGroups.load(std::memory_order_acquire) == 0) return 0;
    SimArrayGuard hold(port->Array);
    return port->Array->GroupHung[port->Group];
}

u32 SimPortGroupCount(const SimNetwork* net, u32 array) {
    return array < net->Arrays.size() ? net->Arrays[array]->GroupCount : 0;
}

u32 SimPortGroupOf(const SimNetwork* net, u32 array, u32 port) {
    if (array >= net->Arrays.size() || port >= net->Arrays[array]->Ports.size()) return SIM_NONE;
    return net->Arrays[array]->Ports[port]->Group;
}

int SimGetLunOwner(SimNetwork* net, u32 array, u32 lun, u32* owner, u32* defaultOwner) {
    SimArray* a = ArrayAt(net, array);
    if (a == nullptr || lun >= a->Luns.size()) return -1;
    SimArrayGuard hold(a);
    if (owner != nullptr) *owner = a->Owner[lun];
    if (defaultOwner != nullptr) *defaultOwner = a->DefaultOwner[lun];
    return 0;
}

int SimSetLunOwner(SimNetwork* net, u32 array, u32 lun, u32 group) {
    SimArray* a = ArrayAt(net, array);
    if (a == nullptr || group >= a->GroupCount || (lun != SIM_NONE && lun >= a->Luns.size())) return -1;
    SimArrayGuard hold(a);
    if (lun == SIM_NONE)
        a->Owner.assign(a->Owner.size(), group);
    else
        a->Owner[lun] = group;
    return 0;
}

int SimSetPortGroupHung(SimNetwork* net, u32 array, u32 group, int hung) {
    SimArray* a = ArrayAt(net, array);
    if (a == nullptr || group >= a->GroupCount) return -1;
    SimArrayGuard hold(a);
    if (a->GroupHung[group] != (hung != 0)) a->HungGroups.fetch_add(hung != 0 ? 1u : ~0u, std::memory_order_release);
    a->GroupHung[group] = hung != 0;
    return 0;
}

int SimGetPortGroupHung(SimNetwork* net, u32 array, u32 group) {
    SimArray* a = ArrayAt(net, array);
    if (a == nullptr || group >= a->GroupCount) return -1;
    SimArrayGuard hold(a);
    return a->GroupHung[group] ? 1 : 0;
}

int SimGetFamilyState(SimNetwork* net, u32 array, void* out, u32 length) {
    SimArray* a = ArrayAt(net, array);
    if (a == nullptr || length != a->FamilyState.size()) return -1;
    SimArrayGuard hold(a);
    if (length) std::memcpy(out, a->FamilyState.data(), length);
    return 0;
}

int SimSetFamilyState(SimNetwork* net, u32 array, const void* in, u32 length) {
    SimArray* a = ArrayAt(net, array);
    if (a == nullptr || length != a->FamilyState.size()) return -1;
    SimArrayGuard hold(a);
    if (length) std::memcpy(a->FamilyState.data(), in, length);
    return 0;
}
