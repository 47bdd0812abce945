// The NAS product's disks ("Brantor") on a high-end array: high-end volumes in every other
// respect, whose medium the NAS formatted with its configuration sector 128 sectors before the
// end (the sector at last LBA - 128 + 1), carrying "QEL Brantor" and its terminating zero at
// offset 20. Three kinds:
//   "brantor"            the sector as the NAS writes it;
//   "brantor-badsig"     the same sector with the signature's twelfth byte (the zero) wrong;
//   "brantor-unreadable" the sector is there, but reading it fails with a medium error.
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "sim_internal.h"

namespace {

constexpr u64 kConfigSectorFromEnd = 128;
constexpr u32 kSignatureOffset = 20;
constexpr char kSignature[12] = "QEL Brantor";  // with its terminating zero
constexpr u8 kMediumError = 0x03;
constexpr u8 kAscUnrecoveredRead = 0x11;

constexpr u32 kMediaRead = SIM_CMD_MEDIA | SIM_CMD_PR_READ;
constexpr u32 kMediaWrite = SIM_CMD_MEDIA | SIM_CMD_PR_WRITE;

// The LUNs whose medium has not been touched yet, by their state record: the configuration
// sector is laid down at the first media access, so the medium reads as formatted from the
// start and a host that overwrites the sector keeps what it wrote.
struct Unformatted {
    std::mutex Mutex;
    std::set<const void*> States;
};

Unformatted& TheUnformatted() {
    static Unformatted unformatted;
    return unformatted;
}

u64 ConfigSector(const SimLun* lun) { return lun->Capacity - kConfigSectorFromEnd; }

void BuildSector(const SimLun* lun, SimBlock* block) {
    block->fill(0);
    u8* s = block->data();
    ScsiPut32(s + 0, 0x00000001);  // header words; the host reads only the signature
    ScsiPut16(s + 4, 0x0002);
    ScsiPut16(s + 6, 0x0001);
    ScsiPut32(s + 8, static_cast<u32>(lun->LunId));
    ScsiPut32(s + 12, static_cast<u32>(ConfigSector(lun)));
    ScsiPut32(s + 16, SIM_BLOCK_SIZE);
    std::memcpy(s + kSignatureOffset, kSignature, sizeof(kSignature));
    if (lun->Kind == "brantor-badsig")
        s[kSignatureOffset + sizeof(kSignature) - 1] = ' ';
    ScsiPut32(s + 504, 0xB7A1B7A1u);
}

// With the LUN's lock held, as every handler runs.
void FormatOnce(SimLun* lun) {
    Unformatted& unformatted = TheUnformatted();
    {
        std::lock_guard<std::mutex> guard(unformatted.Mutex);
        if (unformatted.States.erase(lun->PersonalityState) == 0)
            return;
    }
    if (lun->Capacity < kConfigSectorFromEnd)
        return;  // too small to carry the sector
    SimBlock sector;
    BuildSector(lun, &sector);
    SimStoreBlock(lun, ConfigSector(lun), sector.data());
}

// The LBA range of a READ or WRITE in any of its sizes.
void Transfer(const u8* cdb, u64* lba, u64* blocks) {
    switch (cdb[0]) {
    case SCSI_READ6:
    case SCSI_WRITE6:
        *lba = ScsiGet24(cdb + 1) & 0x1FFFFF;
        *blocks = cdb[4] ? cdb[4] : 256;
        return;
    case SCSI_READ10:
    case SCSI_WRITE10:
        *lba = ScsiGet32(cdb + 2);
        *blocks = ScsiGet16(cdb + 7);
        return;
    case SCSI_READ12:
    case SCSI_WRITE12:
        *lba = ScsiGet32(cdb + 2);
        *blocks = ScsiGet32(cdb + 6);
        return;
    default:
        *lba = ScsiGet64(cdb + 2);
        *blocks = ScsiGet32(cdb + 10);
        return;
    }
}

void BrantorRead(SimCmd* cmd) {
    FormatOnce(cmd->Lun);
    if (cmd->Lun->Kind == "brantor-unreadable" && cmd->Lun->Capacity >= kConfigSectorFromEnd) {
        u64 lba, blocks;
        Transfer(cmd->Cdb, &lba, &blocks);
        u64 sector = ConfigSector(cmd->Lun);
        // 03/11/00: the sector cannot be read back from the medium.
        if (lba <= sector && sector - lba < blocks)
            return SimCheckCondition(cmd, kMediumError, kAscUnrecoveredRead, 0);
    }
    SimRead(cmd);
}

void BrantorWrite(SimCmd* cmd) {
    FormatOnce(cmd->Lun);
    SimWrite(cmd);
}

void* BrantorCreateLunState(void) {
    void* state = SimCorvanite.CreateLunState();
    Unformatted& unformatted = TheUnformatted();
    std::lock_guard<std::mutex> guard(unformatted.Mutex);
    unformatted.States.insert(state);
    return state;
}

void BrantorDestroyLunState(void* state) {
    {
        Unformatted& unformatted = TheUnformatted();
        std::lock_guard<std::mutex> guard(unformatted.Mutex);
        unformatted.States.erase(state);
    }
    SimCorvanite.DestroyLunState(state);
}

const char* const kBrantorKinds[] = {"brantor", "brantor-badsig", "brantor-unreadable", nullptr};

const SimCommand kBrantorMediaCommands[] = {
    {SCSI_READ6, SIM_SA_NONE, 6, kMediaRead, nullptr, BrantorRead},
    {SCSI_WRITE6, SIM_SA_NONE, 6, kMediaWrite, nullptr, BrantorWrite},
    {SCSI_READ10, SIM_SA_NONE, 10, kMediaRead, nullptr, BrantorRead},
    {SCSI_WRITE10, SIM_SA_NONE, 10, kMediaWrite, nullptr, BrantorWrite},
    {SCSI_READ12, SIM_SA_NONE, 12, kMediaRead, nullptr, BrantorRead},
    {SCSI_WRITE12, SIM_SA_NONE, 12, kMediaWrite, nullptr, BrantorWrite},
    {SCSI_READ16, SIM_SA_NONE, 16, kMediaRead, nullptr, BrantorRead},
    {SCSI_WRITE16, SIM_SA_NONE, 16, kMediaWrite, nullptr, BrantorWrite},
};

// The high-end family's personality with the media commands and LUN state above; built at
// start-up from the family's record, which is constant-initialized.
SimPersonality MakeBrantor() {
    static std::vector<SimCommand> commands;
    commands.assign(kBrantorMediaCommands, kBrantorMediaCommands + sizeof kBrantorMediaCommands / sizeof kBrantorMediaCommands[0]);
    commands.insert(commands.end(), SimCorvanite.Commands, SimCorvanite.Commands + SimCorvanite.CommandCount);
    SimPersonality brantor = SimCorvanite;
    brantor.Name = "brantor";
    brantor.Kinds = kBrantorKinds;
    brantor.Commands = commands.data();
    brantor.CommandCount = static_cast<u32>(commands.size());
    brantor.CreateLunState = BrantorCreateLunState;
    brantor.DestroyLunState = BrantorDestroyLunState;
    return brantor;
}

}  // namespace

extern const SimPersonality SimBrantorDisk = MakeBrantor();
