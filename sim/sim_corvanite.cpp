// The high-end array family ("Corvanite"): its 255-byte standard INQUIRY data, the unit serial
// number and device identification pages, the configuration-database LUN, and the vendor form of
// PERSISTENT RESERVE OUT (sim_vendor_pr.h).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "sim_corv_replication.h"
#include "sim_corv_syscall.h"
#include "sim_internal.h"
#include "sim_vendor_pr.h"

namespace {

struct CorvLunState {
    SimVendorPrState Pr;
    // Open system-call chains by tag: the global index of the port their first command used.
    std::map<u16, u32> Chains;
    // The nexus whose system-call WRITE BUFFER still waits for its READ BUFFER.
    bool PairOpen = false;
    SimNexusId PairNexus = 0;
    // Counts of system-call pairs, kept across resets: the whole LUN and by global port index.
    SimSyscallCounts Counts;
    std::map<u32, SimSyscallCounts> PortCounts;
    // The system-call responder's requests, quirks and log, kept across resets.
    SimCorvSyscallState Syscall;
    // The device's replication state, kept across resets.
    std::unique_ptr<SimCorvReplicationState> Replication = std::make_unique<SimCorvReplicationState>();
};

CorvLunState* StateOf(const SimLun* lun) { return static_cast<CorvLunState*>(lun->PersonalityState); }
SimVendorPrState* CorvPrOf(const SimLun* lun) { return &StateOf(lun)->Pr; }

// System calls travel as chains of WRITE BUFFER and READ BUFFER in vendor-specific mode 1,
// tagged by bytes 4-5: byte 2 AND 0x13 = 0x11 starts a chain, byte 2 AND 3 = 0 ends it, and
// buffer 0xCE or tag 0 belongs to no chain. The array serves a chain only through the port of
// its first command: a later command through another port, or for a chain it does not know,
// is out of sequence (05/2C/00). A "QEL" request is answered by the system-call responder
// (sim_corv_syscall.h); any other WRITE BUFFER is taken and its READ BUFFER answers zeros.
constexpr u8 kCorvWriteBuffer = 0x3B;
constexpr u8 kCorvReadBuffer = 0x3C;
constexpr u8 kCorvBufferModeVendor = 0x01;
constexpr u8 kCorvAscCommandSequence = 0x2C;

int IsVendorBufferMode(const SimCmd* cmd) {
    return cmd->CdbLength >= 2 && (cmd->Cdb[1] & 0x1F) == kCorvBufferModeVendor;
}

// An array system call is a WRITE BUFFER that carries the request and a READ BUFFER that fetches
// the answer, both with byte 1 = 0x01, any of the bits 0x1D in byte 2 and byte 3 = 0x04. A pair
// ends with the READ BUFFER of the nexus that sent the WRITE BUFFER; any other system-call command
// meanwhile interleaves with it, which the array counts (it cannot tell the answers apart).
bool IsSyscallForm(const SimCmd* cmd) {
    const u8* cdb = cmd->Cdb;
    return cdb[1] == 0x01 && (cdb[2] & 0x1D) != 0 && cdb[3] == 0x04;
}

void CountSyscall(SimCmd* cmd) {
    CorvLunState* s = StateOf(cmd->Lun);
    SimSyscallCounts& port = s->PortCounts[cmd->Port->Global];
    bool write = cmd->Cdb[0] == kCorvWriteBuffer;
    if (s->PairOpen && (write || s->PairNexus != cmd->Nexus)) {
        s->Counts.Interleaved++;
        port.Interleaved++;
    }
    if (write) {
        s->PairOpen = true;
        s->PairNexus = cmd->Nexus;
    } else if (s->PairOpen && s->PairNexus == cmd->Nexus) {
        s->PairOpen = false;
        s->Counts.Pairs++;
        port.Pairs++;
    }
}

void CorvBufferCommand(SimCmd* cmd) {
    CorvLunState* s = StateOf(cmd->Lun);
    const u8* cdb = cmd->Cdb;
    if (IsSyscallForm(cmd)) CountSyscall(cmd);
    u16 tag = ScsiGet16(cdb + 4);
    if (tag != 0 && cdb[2] != 0xCE) {
        if ((cdb[2] & 0x13) == 0x11) {
            s->Chains[tag] = cmd->Port->Global;
        } else {
            auto chain = s->Chains.find(tag);
            if (chain == s->Chains.end() || chain->second != cmd->Port->Global)
                return SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, kCorvAscCommandSequence, 0);
            if ((cdb[2] & 3) == 0) s->Chains.erase(chain);
        }
    }
    if (cdb[0] == kCorvWriteBuffer) {
        if (!SimCorvSyscallWrite(cmd, &s->Syscall)) SimGood(cmd, cmd->DataLength);
        return;
    }
    if (SimCorvSyscallRead(cmd, &s->Syscall)) return;
    u32 allocation = ScsiGet32(cdb + 5) & 0xFFFFFF;
    std::vector<u8> zeros(allocation < cmd->DataLength ? allocation : cmd->DataLength);
    SimReturnData(cmd, zeros.data(), (u32)zeros.size(), allocation);
}

// A host write to a replicated device whose links are active, set up to be refused: the remote
// copy cannot take it.
int CorvReplicationRefuses(const SimCmd* cmd) { return SimCorvRefusesWrite(cmd->Lun); }

constexpr u8 kCorvSenseDataProtect = 0x07;
constexpr u8 kCorvAscWriteProtected = 0x27;

void CorvRefuseWrite(SimCmd* cmd) { SimCheckCondition(cmd, kCorvSenseDataProtect, kCorvAscWriteProtected, 0); }

// The microcode level from which the device number has four digits at byte 132.
constexpr unsigned long kCorvWideDeviceNumberLevel = 0x5568;

bool HasNarrowDeviceNumber(const std::string& revision) {
    return std::strtoul(revision.c_str(), nullptr, 16) < kCorvWideDeviceNumberLevel;
}

// Two of the serial's decimal digits as one BCD byte, the first in the high nibble.
u8 SerialBcd(const std::string& serial, size_t at) {
    return (u8)((serial[at] - '0') << 4 | (serial[at + 1] - '0'));
}

u32 CorvStandardInquiry(const SimCmd* cmd, u8* out) {
    const SimLun* lun = cmd->Lun;
    const SimArray* array = lun->Array;
    out[0] = 0x00;  // a direct-access device, connected
    out[2] = 0x05;  // SPC-3
    out[3] = 0x02;  // response data format
    out[4] = SIM_INQUIRY_MAX - 5;
    out[7] = 0x02;  // command queuing
    std::memcpy(out + 8, "QEL     ", 8);
    std::memcpy(out + 16, lun->Kind == "vcmdb" ? "CORVANITE-VCMDB " : "CORVANITE       ", 16);
    std::memcpy(out + 32, array->Revision.data(), 4);
    std::memcpy(out + 36, array->ArrayDigits.data(), 2);
    out[48] = array->SystemModel;
    std::memcpy(out + 65, array->MicrocodeDate.data(), 3);
    // Serial digits 1-2 in byte 76, digits 3-12 in bytes 124-128.
    out[76] = SerialBcd(array->Serial, 0);
    for (int i = 0; i < 5; i++) out[124 + i] = SerialBcd(array->Serial, 2 + 2 * i);
    out[105] = lun->Rad ? 0x04 : 0x00;
    out[108] = array->Model;
    out[109] = lun->Ready ? 0x00 : 0x20;
    out[122] = cmd->Port->Director;
    out[123] = cmd->Port->PortByte;
    // Older microcode gives the device number three digits at byte 38, later microcode four at 132.
    char devnum[5];
    if (HasNarrowDeviceNumber(array->Revision)) {
        std::snprintf(devnum, sizeof devnum, "%03X", lun->DevNum & 0xFFF);
        std::memcpy(out + 38, devnum, 3);
    } else {
        std::snprintf(devnum, sizeof devnum, "%04X", lun->DevNum & 0xFFFF);
        std::memcpy(out + 132, devnum, 4);
    }
    return SIM_INQUIRY_MAX;
}

// Unit serial number: the array serial and the device number, 16 characters.
u32 CorvUnitSerialPage(const SimCmd* cmd, u8* out) {
    char text[17];
    std::snprintf(text, sizeof text, "%.12s%04X", cmd->Lun->Array->Serial.c_str(), cmd->Lun->DevNum & 0xFFFF);
    out[1] = 0x80;
    out[3] = 16;
    std::memcpy(out + 4, text, 16);
    return 20;
}

// Device identification: an NAA 6 (registered extended) name of the company id, the model, the
// serial's BCD digits and the device number, unique per volume as the volume id is.
constexpr u64 kCorvCompanyId = 0x000973;

u32 CorvIdentificationPage(const SimCmd* cmd, u8* out) {
    const SimArray* array = cmd->Lun->Array;
    u64 serial = 0;
    for (int i = 0; i < 6; i++) serial = serial << 8 | SerialBcd(array->Serial, 2 * i);
    u8 naa[16];
    ScsiPut64(naa, 6ull << 60 | kCorvCompanyId << 36 | array->Model);
    ScsiPut64(naa + 8, serial << 16 | (cmd->Lun->DevNum & 0xFFFF));
    return SimIdentificationPage(cmd, out, SCSI_CODE_SET_BINARY, SCSI_DESIGNATOR_NAA, naa, sizeof naa);
}

void* CorvCreateLunState() { return new CorvLunState; }
void CorvDestroyLunState(void* state) { delete static_cast<CorvLunState*>(state); }
void CorvResetLun(SimLun* lun) {
    CorvLunState* s = StateOf(lun);
    CorvLunState fresh;
    fresh.Counts = s->Counts;
    fresh.PortCounts = std::move(s->PortCounts);
    fresh.Syscall = std::move(s->Syscall);
    fresh.Replication = std::move(s->Replication);
    *s = std::move(fresh);
}

bool AllOf(const std::string& text, size_t length, int (*is)(int)) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!is((unsigned char)c)) return false;
    return true;
}

int CorvCheckArray(const SimArrayDesc& array, const std::string& where, std::string* error) {
    auto fail = [error](const std::string& text) {
        *error = text;
        return -1;
    };
    if (!AllOf(array.Serial, 12, isdigit)) return fail(where + ".serial: expected 12 decimal digits");
    if (!AllOf(array.Revision, 4, isxdigit)) return fail(where + ".revision: expected 4 hexadecimal digits");
    if (!AllOf(array.ArrayDigits, 2, isxdigit)) return fail(where + ".arrayDigits: expected 2 hexadecimal digits");
    if (array.Model > 0xFF) return fail(where + ".model: expected 0 to 255");
    if (array.SystemModel > 0xFF) return fail(where + ".systemModel: expected 0 to 255");
    if (!array.MicrocodeDate.empty() && !AllOf(array.MicrocodeDate, 6, isxdigit))
        return fail(where + ".microcodeDate: expected 6 hexadecimal digits");
    u32 maxDevNum = HasNarrowDeviceNumber(array.Revision) ? 0xFFF : 0xFFFF;
    for (size_t i = 0; i < array.Ports.size(); i++) {
        std::string at = where + ".ports[" + std::to_string(i) + "]";
        if (array.Ports[i].Director > 0xFF) return fail(at + ".director: expected 0 to 255");
        // The port byte fills the low 4 bits of the array-port id.
        if (array.Ports[i].PortByte > 0xF) return fail(at + ".port: expected 0 to 15");
    }
    std::map<u32, size_t> devnums;
    for (size_t i = 0; i < array.Luns.size(); i++) {
        const SimLunDesc& lun = array.Luns[i];
        if (lun.Kind == "disk") continue;
        std::string at = where + ".luns[" + std::to_string(i) + "].devnum";
        if (lun.DevNum > maxDevNum)
            return fail(at + (maxDevNum == 0xFFF ? ": expected a device number 0 to 0xFFF at this revision"
                                                 : ": expected a device number 0 to 0xFFFF"));
        // The volume id is made of the serial and the device number: they must be unique.
        auto [it, fresh] = devnums.emplace(lun.DevNum, i);
        if (!fresh) return fail(at + ": the device number of luns[" + std::to_string(it->second) + "] too");
        if (lun.Replication & ~(u32)(SIM_REPL_LINKS_ACTIVE | SIM_REPL_SUSPENDED))
            return fail(where + ".luns[" + std::to_string(i) +
                        "].replication: expected the bits 0x80 (links active) and 0x40 (suspended)");
    }
    return 0;
}

const char* const kCorvKinds[] = {"volume", "vcmdb", nullptr};
const SimVpdPage kCorvVpdPages[] = {{0x80, CorvUnitSerialPage}, {0x83, CorvIdentificationPage}};
const SimModePage* const kCorvModePages[] = {&SimCachingPage, &SimControlPage};
const SimCommand kCorvCommands[] = {
    SIM_VENDOR_PR_ROWS(CorvPrOf),
    {kCorvWriteBuffer, SIM_SA_ANY, 10, SIM_CMD_PR_WRITE, IsVendorBufferMode, CorvBufferCommand},
    {kCorvReadBuffer, SIM_SA_ANY, 10, SIM_CMD_PR_READ, IsVendorBufferMode, CorvBufferCommand},
    {SCSI_WRITE6, SIM_SA_NONE, 6, SIM_CMD_MEDIA | SIM_CMD_PR_WRITE, CorvReplicationRefuses, CorvRefuseWrite},
    {SCSI_WRITE10, SIM_SA_NONE, 10, SIM_CMD_MEDIA | SIM_CMD_PR_WRITE, CorvReplicationRefuses, CorvRefuseWrite},
    {SCSI_WRITE12, SIM_SA_NONE, 12, SIM_CMD_MEDIA | SIM_CMD_PR_WRITE, CorvReplicationRefuses, CorvRefuseWrite},
    {SCSI_WRITE16, SIM_SA_NONE, 16, SIM_CMD_MEDIA | SIM_CMD_PR_WRITE, CorvReplicationRefuses, CorvRefuseWrite},
};

}  // namespace

namespace {

// The high-end LUN of a control call, NULL for a bad array, LUN or family.
SimLun* CorvLun(SimNetwork* net, u32 array, u32 lun) {
    if (array >= net->Arrays.size() || lun >= net->Arrays[array]->Luns.size()) return nullptr;
    SimArray* a = net->Arrays[array].get();
    SimLun* l = a->Luns[lun].get();
    return a->Family == &SimCorvanite && l->Personality == &SimCorvanite ? l : nullptr;
}

}  // namespace

int SimCorvSyscallCounts(SimNetwork* net, u32 array, u32 lun, u32 port, SimSyscallCounts* out) {
    SimLun* l = CorvLun(net, array, lun);
    if (l == nullptr || (port != SIM_NONE && port >= l->Array->Ports.size())) return -1;
    SimLunGuard guard(l);
    const CorvLunState* s = StateOf(l);
    if (port == SIM_NONE) {
        *out = s->Counts;
        return 0;
    }
    auto it = s->PortCounts.find(l->Array->Ports[port]->Global);
    *out = it != s->PortCounts.end() ? it->second : SimSyscallCounts{};
    return 0;
}

int SimCorvSyscallAddQuirk(SimNetwork* net, u32 array, u32 lun, const SimSyscallQuirk& quirk) {
    SimLun* l = CorvLun(net, array, lun);
    if (l == nullptr) return -1;
    SimLunGuard guard(l);
    StateOf(l)->Syscall.Quirks.push_back(quirk);
    return 0;
}

int SimCorvSyscallClearQuirks(SimNetwork* net, u32 array, u32 lun) {
    SimLun* l = CorvLun(net, array, lun);
    if (l == nullptr) return -1;
    SimLunGuard guard(l);
    StateOf(l)->Syscall.Quirks.clear();
    return 0;
}

int SimCorvSyscallLog(SimNetwork* net, u32 array, u32 lun, std::vector<SimSyscallExchange>* out) {
    SimLun* l = CorvLun(net, array, lun);
    if (l == nullptr) return -1;
    SimLunGuard guard(l);
    *out = StateOf(l)->Syscall.Log;
    return 0;
}

SimCorvReplicationState* SimCorvReplicationOf(SimLun* lun) {
    return lun->Personality == &SimCorvanite ? StateOf(lun)->Replication.get() : nullptr;
}

const SimPersonality SimCorvanite = {
    "corvanite",
    kCorvKinds,
    CorvStandardInquiry,
    kCorvVpdPages,
    sizeof kCorvVpdPages / sizeof kCorvVpdPages[0],
    kCorvModePages,
    sizeof kCorvModePages / sizeof kCorvModePages[0],
    kCorvCommands,
    sizeof kCorvCommands / sizeof kCorvCommands[0],
    SimVendorPrAdmitRule<CorvPrOf>,
    CorvCreateLunState,
    CorvDestroyLunState,
    CorvResetLun,
    CorvCheckArray,
    0,
};
