// Other makers' arrays and the virtualisation product, as the array modules of the
// active-active extension read them: one personality per module ("hpxp", "hitachi", "ess",
// "omnivar", "generic"), each answering its standard INQUIRY bytes and the vital product data
// pages 0x80, 0x83 and 0xC0 that its module checks; probes (TEST UNIT READY, MODE SENSE) and
// reservations are the core's, so a probe meets another host's reservation and a pending unit
// attention as any command does. SimLamJoinNetwork brings one array of each, as the default
// network does.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "sim_internal.h"
#include "sim_owner_only.h"

namespace {

const std::string& FamilyOf(const SimCmd* cmd) {
    static const std::string none;
    const SimPersonality* family = cmd->Lun->Array->Family;
    static thread_local std::string name;
    name = family != nullptr ? family->Name : none;
    return name;
}

// The LUN's identifier as text: the array serial and the LUN number, padded to width.
std::string LunText(const SimCmd* cmd, size_t width) {
    char lun[16];
    std::snprintf(lun, sizeof lun, "%04llX", (unsigned long long)(cmd->Lun->LunId & 0xFFFF));
    std::string text = cmd->Lun->Array->Serial + lun;
    text.resize(width, '0');
    return text;
}

// The port's four-character name ("CL1A") as the OPEN arrays put it at INQUIRY bytes 40-43.
std::string PortText(const SimCmd* cmd, size_t width) {
    std::string text = cmd->Port->Name;
    text.resize(width, ' ');
    return text;
}

u32 LamStandardInquiry(const SimCmd* cmd, u8* out) {
    const std::string& family = FamilyOf(cmd);
    out[2] = 0x04;
    out[3] = 0x02;
    out[4] = SIM_INQUIRY_MAX - 5;
    out[7] = 0x02;
    SimPutPadded(out + 32, cmd->Lun->Array->Revision.empty() ? "0001" : cmd->Lun->Array->Revision, 4);
    if (family == "hpxp" || family == "hitachi") {
        SimPutPadded(out + 8, family == "hpxp" ? "HP" : "HITACHI", 8);
        SimPutPadded(out + 16, cmd->Lun->Kind == "command" ? "OPEN-V-CM" : "OPEN-V", 16);
        std::memcpy(out + 36, "0400", 4);
        SimPutPadded(out + 40, PortText(cmd, 4), 4);
    } else if (family == "ess") {
        SimPutPadded(out + 8, "IBM", 8);
        SimPutPadded(out + 16, "2105F20", 16);
        SimPutPadded(out + 39, PortText(cmd, 5), 5);
        out[97] = cmd->Port->PortByte;
    } else if (family == "omnivar") {
        out[1] = 0x62;
        SimPutPadded(out + 8, "QEL", 8);
        SimPutPadded(out + 16, "Omnivar", 16);
    } else {
        SimPutPadded(out + 8, "QEL", 8);
        SimPutPadded(out + 16, "BRANTOR_ISCSI", 16);
    }
    return SIM_INQUIRY_MAX;
}

u32 LamSerialPage(const SimCmd* cmd, u8* out) {
    std::string serial = cmd->Lun->Array->Serial;
    size_t length = FamilyOf(cmd) == "ess" ? 8 : 6;
    serial.resize(length, '0');
    out[1] = 0x80;
    out[3] = (u8)length;
    std::memcpy(out + 4, serial.data(), length);
    return 4 + (u32)length;
}

u32 PutDesignator(u8* at, u8 codeSet, u8 type, const void* id, u8 length) {
    at[0] = codeSet;
    at[1] = type;
    at[3] = length;
    std::memcpy(at + 4, id, length);
    return 4u + length;
}

u32 LamIdentificationPage(const SimCmd* cmd, u8* out) {
    const std::string& family = FamilyOf(cmd);
    u8 port[20] = {};
    ScsiPut64(port, cmd->Port->TargetId);
    u32 at = 4;
    if (family == "hpxp") {
        at += PutDesignator(out + at, SCSI_CODE_SET_ASCII, 0, LunText(cmd, 20).data(), 20);
        at += PutDesignator(out + at, SCSI_CODE_SET_ASCII, 0, "00", 2);
        at += PutDesignator(out + at, SCSI_CODE_SET_BINARY, 0, port, 20);
    } else if (family == "hitachi") {
        u8 number[2] = {0, (u8)(cmd->Port->Index + 1)};
        at += PutDesignator(out + at, SCSI_CODE_SET_ASCII, SCSI_DESIGNATOR_T10_VENDOR, LunText(cmd, 20).data(), 20);
        at += PutDesignator(out + at, SCSI_CODE_SET_BINARY, 0, number, 2);
    } else if (family == "ess") {
        at += PutDesignator(out + at, SCSI_CODE_SET_ASCII, SCSI_DESIGNATOR_T10_VENDOR, LunText(cmd, 32).data(), 32);
    } else {
        u8 naa[16] = {};
        ScsiPut64(naa, 6ull << 60 | 0xA1B2C4ull << 36 | (cmd->Lun->Array->Index & 0xFFFF));
        ScsiPut64(naa + 8, cmd->Lun->LunId);
        return SimIdentificationPage(cmd, out, SCSI_CODE_SET_BINARY, SCSI_DESIGNATOR_NAA, naa, sizeof naa);
    }
    out[1] = 0x83;
    out[3] = (u8)(at - 4);
    return at;
}

// The virtualisation product's own page: the volume state at byte 4 (2 ready; 3, 4 not ready),
// the port's group at byte 7, the volume's 16-byte id at 10, the port's name (length at 49).
u32 LamOmnivarPage(const SimCmd* cmd, u8* out) {
    out[1] = 0xC0;
    out[4] = cmd->Lun->Ready ? 2 : 3;
    out[7] = (u8)cmd->Port->Group;
    // Ids of one array differ early, as the product's do, not only in their last bytes.
    ScsiPut64(out + 10, 0x0E11A70000000000ull | (cmd->Lun->LunId & 0xFF) << 32 | cmd->Lun->Array->Index);
    ScsiPut64(out + 18, cmd->Lun->LunId);
    std::string name = cmd->Port->Name.substr(0, 16);
    out[49] = (u8)name.size();
    std::memcpy(out + 50, name.data(), name.size());
    u32 length = ULK_MAX(66u, 50u + (u32)name.size());
    out[3] = (u8)(length - 4);
    return length;
}

const char* const kLamKinds[] = {"volume", "command", nullptr};
const SimVpdPage kLamVpdPages[] = {
    {0x80, LamSerialPage}, {0x83, LamIdentificationPage}, {0xC0, LamOmnivarPage}};
const SimModePage* const kLamModePages[] = {&SimCachingPage, &SimControlPage};

constexpr SimPersonality Lam(const char* name) {
    return SimPersonality{name,
                          kLamKinds,
                          LamStandardInquiry,
                          kLamVpdPages,
                          sizeof kLamVpdPages / sizeof kLamVpdPages[0],
                          kLamModePages,
                          sizeof kLamModePages / sizeof kLamModePages[0],
                          nullptr,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          0};
}

}  // namespace

extern const SimPersonality SimLamFamilies[SIM_LAM_FAMILY_COUNT] = {
    Lam("hpxp"), Lam("hitachi"), Lam("ess"), Lam("omnivar"), Lam("generic"),
};

void SimLamJoinNetwork(SimNetworkDesc* desc) {
    for (const SimPersonality& family : SimLamFamilies) {
        if (SimFindFamily(family.Name) == nullptr) SimAddFamily(&family);
    }
    u64 target = 0x5000A00000000100ull;
    u32 serial = 41000;
    for (const char* family : {"hpxp", "hitachi", "ess", "omnivar", "generic"}) {
        SimArrayDesc array;
        array.Name = family;
        array.Family = family;
        array.Serial = std::to_string(serial++);
        for (u32 p = 0; p < 2; p++) {
            SimPortDesc port;
            port.Name = p == 0 ? "CL1A" : "CL2B";
            port.TargetId = target++;
            port.PortByte = p;
            port.Group = p;
            array.Ports.push_back(port);
        }
        for (u64 lun = 0; lun < 2; lun++) {
            SimLunDesc l;
            l.LunId = lun;
            l.Kind = "volume";
            l.Blocks = 4096;
            array.Luns.push_back(l);
        }
        for (SimBusDesc& bus : desc->Buses)
            for (const SimPortDesc& port : array.Ports) bus.Sees.push_back({array.Name, port.Name});
        desc->Arrays.push_back(array);
    }
}
