// The dual-controller arrays of other makers ("hphsx"): a standard INQUIRY that tells each
// controller's view (its own and its peer's id text at bytes 36-55, ownership at byte 96, the
// array serial at 130-137, the controller and port at 145), VPD pages 0x80 and 0x83 through both
// controllers, media access only through the owning controller, and START STOP UNIT moving the
// LUN to the controller it arrives on. Reservations are the core's SPC-3 engine.
#include "sim_hphsx.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_internal.h"
#include "sim_owner_only.h"

static const char* const kJoinArraysText = R"({
  "hostBuses": [],
  "arrays": [
    {
      "name": "hsg0", "family": "hphsx", "serial": "5000A1F2C3D40010", "revision": "V87F",
      "vendor": "DEC", "modelName": "HSG80",
      "ports": [
        {"name": "A-0", "targetId": "0x5000A1F2C3D40011", "port": 0, "group": 0},
        {"name": "A-1", "targetId": "0x5000A1F2C3D40012", "port": 1, "group": 0},
        {"name": "B-0", "targetId": "0x5000A1F2C3D40013", "port": 0, "group": 1},
        {"name": "B-1", "targetId": "0x5000A1F2C3D40014", "port": 1, "group": 1}
      ],
      "luns": [
        {"lun": 0, "kind": "volume", "blocks": 1048576, "defaultOwner": 0},
        {"lun": 1, "kind": "volume", "blocks": 1048576, "defaultOwner": 1}
      ]
    },
    {
      "name": "hsv0", "family": "hphsx", "serial": "5000A1F2C3D40020", "revision": "3028",
      "vendor": "HP", "modelName": "HSV110",
      "ports": [
        {"name": "A-0", "targetId": "0x5000A1F2C3D40021", "port": 0, "group": 0},
        {"name": "A-1", "targetId": "0x5000A1F2C3D40022", "port": 1, "group": 0},
        {"name": "B-0", "targetId": "0x5000A1F2C3D40023", "port": 0, "group": 1},
        {"name": "B-1", "targetId": "0x5000A1F2C3D40024", "port": 1, "group": 1}
      ],
      "luns": [
        {"lun": 0, "kind": "volume", "blocks": 1048576, "defaultOwner": 0},
        {"lun": 1, "kind": "volume", "blocks": 1048576, "defaultOwner": 1}
      ]
    }
  ]
})";

namespace {

constexpr u32 kControllers = 2;
constexpr u32 kPortsPerController = 2;
constexpr u32 kIdTextLength = 10;
constexpr u32 kHsvPortBase = 8;
// A made-up company id for the LUN identifiers.
constexpr u64 kCompanyId = 0x0B5E1A;

// INQUIRY bytes of the controller view.
enum : u32 {
    kThisControllerText = 36,
    kOtherControllerText = 46,
    kOwnership = 96,
    kArraySerial = 130,
    kControllerPort = 145,
};
constexpr u8 kOwnedByOther = 0x01;
constexpr u8 kDefaultOwnerHere = 0x40;

// A START that has not landed yet.
struct HsLunState {
    bool Pending = false;
    u32 Group = 0;
    u64 Due = 0;
};

HsLunState* StateOf(const SimLun* lun) { return static_cast<HsLunState*>(lun->PersonalityState); }

SimHphsxState FamilyStateOf(SimArray* array) {
    SimArrayGuard hold(array);
    SimHphsxState state;
    std::memcpy(&state, array->FamilyState.data(), sizeof state);
    return state;
}

u64 SerialValue(const SimArray* array) { return std::strtoull(array->Serial.c_str(), nullptr, 16); }

// The owner of the command's LUN, after a slow move whose time has come lands.
u32 OwnerOf(const SimCmd* cmd, u32* defaultOwner) {
    SimLun* lun = cmd->Lun;
    HsLunState* state = StateOf(lun);
    SimArrayGuard hold(lun->Array);
    if (state->Pending && SimClock(cmd) >= state->Due) {
        lun->Array->Owner[lun->Index] = state->Group;
        state->Pending = false;
    }
    if (defaultOwner != nullptr) *defaultOwner = lun->Array->DefaultOwner[lun->Index];
    return lun->Array->Owner[lun->Index];
}

// A controller's 10-character id text: "ZG", seven digits of the array serial, the letter.
void PutControllerText(u8* out, const SimArray* array, u32 controller) {
    std::string text = "ZG" + array->Serial.substr(8, 7) + (char)('A' + controller);
    std::memcpy(out, text.data(), kIdTextLength);
}

bool IsHsg(const SimArray* array) { return array->ModelName == "HSG80"; }

// Byte 145: HSG80 numbers the ports 1, 2 on controller A and 3, 4 on B; the HSV controllers
// number them 8, 9 on A and 12, 13 on B (bit 3 always set, the controller in bit 2, the port in
// bit 0): a reader of the numbers and a reader of the bits find the same port.
u8 ControllerPortByte(const SimCmd* cmd) {
    u32 controller = cmd->Port->Group, port = cmd->Port->PortByte;
    if (IsHsg(cmd->Lun->Array)) return (u8)(controller == 0 ? 1 + port : 3 + port);
    return (u8)(kHsvPortBase | controller << 2 | port);
}

u32 HsStandardInquiry(const SimCmd* cmd, u8* out) {
    const SimArray* array = cmd->Lun->Array;
    u32 controller = cmd->Port->Group;
    u32 defaultOwner;
    u32 owner = OwnerOf(cmd, &defaultOwner);
    out[2] = 0x04;
    out[3] = 0x02;
    out[4] = SIM_INQUIRY_MAX - 5;
    out[7] = 0x02;
    SimPutPadded(out + 8, array->Vendor, 8);
    SimPutPadded(out + 16, array->ModelName, 16);
    SimPutPadded(out + 32, array->Revision, 4);
    PutControllerText(out + kThisControllerText, array, controller);
    PutControllerText(out + kOtherControllerText, array, 1 - controller);
    out[kOwnership] = (u8)((owner != controller ? kOwnedByOther : 0) | (defaultOwner == controller ? kDefaultOwnerHere : 0));
    ScsiPut64(out + kArraySerial, SerialValue(array));
    out[kControllerPort] = ControllerPortByte(cmd);
    return SIM_INQUIRY_MAX;
}

// Page 0x80: ten characters, the serial's last six digits and the LUN's four.
u32 HsUnitSerialPage(const SimCmd* cmd, u8* out) {
    char lun[8];
    std::snprintf(lun, sizeof lun, "%04llX", (unsigned long long)(cmd->Lun->LunId & 0xFFFF));
    std::string serial = cmd->Lun->Array->Serial.substr(10) + lun;
    out[1] = 0x80;
    out[3] = (u8)serial.size();
    std::memcpy(out + 4, serial.data(), serial.size());
    return 4 + (u32)serial.size();
}

// Page 0x83: the LUN's 16-byte NAA identifier first, the same through both controllers.
u32 HsIdentificationPage(const SimCmd* cmd, u8* out) {
    u64 serial = SerialValue(cmd->Lun->Array);
    u8 naa[16];
    ScsiPut64(naa, 6ull << 60 | kCompanyId << 36 | (serial >> 28 & 0xFFFFFFFFFull));
    ScsiPut64(naa + 8, serial << 36 | (cmd->Lun->LunId & 0xFFFFFFFFFull));
    return SimIdentificationPage(cmd, out, SCSI_CODE_SET_BINARY, SCSI_DESIGNATOR_NAA, naa, sizeof naa);
}

// Media access only through the owning controller; the other answers not ready.
int OwnedHere(SimCmd* cmd) {
    if (OwnerOf(cmd, nullptr) == cmd->Port->Group) return 1;
    SimCheckCondition(cmd, SCSI_SENSE_NOT_READY, SCSI_ASC_NOT_READY, SCSI_ASCQ_MANUAL_INTERVENTION);
    return 0;
}

// START with nothing else: the move of the LUN to this controller. Anything else is the core's.
int IsStart(const SimCmd* cmd) { return cmd->CdbLength == 6 && cmd->Cdb[4] == 0x01; }

void HsStart(SimCmd* cmd) {
    SimLun* lun = cmd->Lun;
    SimHphsxState family = FamilyStateOf(lun->Array);
    HsLunState* state = StateOf(lun);
    lun->Stopped = false;
    if (family.MoveMode == SIM_HPHSX_MOVE_SLOW) {
        state->Pending = true;
        state->Group = cmd->Port->Group;
        state->Due = SimClock(cmd) + family.MoveDelayNs;
    } else if (family.MoveMode == SIM_HPHSX_MOVE_AT_ONCE) {
        SimArrayGuard hold(lun->Array);
        lun->Array->Owner[lun->Index] = cmd->Port->Group;
        state->Pending = false;
    }
    SimGood(cmd, 0);
}

void* HsCreateLunState() { return new HsLunState; }
void HsDestroyLunState(void* state) { delete static_cast<HsLunState*>(state); }

int HsCheckArray(const SimArrayDesc& array, const std::string& where, std::string* error) {
    auto fail = [error](const std::string& text) {
        *error = text;
        return -1;
    };
    bool hex = array.Serial.size() == 16;
    for (char c : array.Serial) hex = hex && std::isxdigit((unsigned char)c);
    if (!hex) return fail(where + ".serial: expected 16 hexadecimal digits");
    if (array.Vendor != "DEC" && array.Vendor != "COMPAQ" && array.Vendor != "HP" && array.Vendor != "HPQ")
        return fail(where + ".vendor: expected \"DEC\", \"COMPAQ\", \"HP\" or \"HPQ\"");
    if (array.ModelName != "HSG80" && array.ModelName != "HSV100" && array.ModelName != "HSV110")
        return fail(where + ".modelName: expected \"HSG80\", \"HSV100\" or \"HSV110\"");
    if (array.Revision.size() > 4) return fail(where + ".revision: expected at most 4 characters");
    for (size_t i = 0; i < array.Ports.size(); i++) {
        std::string at = where + ".ports[" + std::to_string(i) + "]";
        if (array.Ports[i].Group >= kControllers) return fail(at + ".group: expected 0 (A) or 1 (B)");
        if (array.Ports[i].PortByte >= kPortsPerController) return fail(at + ".port: expected 0 or 1");
    }
    return 0;
}

const char* const kHsKinds[] = {"volume", nullptr};
const SimVpdPage kHsVpdPages[] = {{0x80, HsUnitSerialPage}, {0x83, HsIdentificationPage}};
const SimModePage* const kHsModePages[] = {&SimCachingPage, &SimControlPage};
const SimCommand kHsCommands[] = {
    SIM_OWNER_ONLY_MEDIA_ROWS(OwnedHere),
    {SCSI_START_STOP_UNIT, SIM_SA_NONE, 6, SIM_CMD_PR_WRITE, IsStart, HsStart},
};

const SimPersonality kHphsx = {
    "hphsx",
    kHsKinds,
    HsStandardInquiry,
    kHsVpdPages,
    sizeof kHsVpdPages / sizeof kHsVpdPages[0],
    kHsModePages,
    sizeof kHsModePages / sizeof kHsModePages[0],
    kHsCommands,
    sizeof kHsCommands / sizeof kHsCommands[0],
    nullptr,
    HsCreateLunState,
    HsDestroyLunState,
    nullptr,
    HsCheckArray,
    sizeof(SimHphsxState),
};

}  // namespace

void SimHphsxJoinNetwork(SimNetworkDesc* desc) {
    if (SimFindFamily(kHphsx.Name) == nullptr) SimAddFamily(&kHphsx);
    SimNetworkDesc arrays;
    std::string error;
    SimParseNetwork(kJoinArraysText, &arrays, &error);  // a test pins that it parses
    for (SimBusDesc& bus : desc->Buses)
        for (const SimArrayDesc& array : arrays.Arrays)
            for (const SimPortDesc& port : array.Ports) bus.Sees.push_back({array.Name, port.Name});
    for (SimArrayDesc& array : arrays.Arrays) desc->Arrays.push_back(std::move(array));
}

void SimHphsxNetwork(SimNetworkDesc* desc) {
    *desc = SimNetworkDesc{};
    for (u32 bus = 0; bus < 2; bus++) desc->Buses.push_back({bus, "hba" + std::to_string(bus), {}});
    SimHphsxJoinNetwork(desc);
}
