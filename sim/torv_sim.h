// The simulated storage network: host buses (initiator ports), arrays with their array ports
// (target ports) and LUNs, the native paths between them, links that go down and up, and fault
// rules. Each native path is a TorvTargetOps target that the base attaches as a native device.
// Every function here but SimDestroyNetwork may be called from any thread while commands run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "torv.h"  // TORV_CMD_*
#include "torv_target.h"
#include "ulk_types.h"

#define SIM_NONE 0xFFFFFFFFu
#define SIM_BLOCK_SIZE 512u

// ---- The network description ----------------------------------------------------------------
// LUN kinds: "volume" and "vcmdb" (the array's configuration-database LUN) are served by the
// array's family; "disk" is a plain disk of the vendor given, on any array.
struct SimLunDesc {
    u64 LunId = 0;
    std::string Kind;
    u64 Blocks = 0;          // capacity in 512-byte blocks
    u32 DevNum = SIM_NONE;   // the family's device number (volume, vcmdb)
    std::string Vendor;      // disk: up to 8 characters
    std::string Product;     // disk: up to 16 characters
    std::string Revision;    // disk: up to 4 characters
    bool Ready = true;       // false: the volume answers NOT READY to media access
    u32 DefaultOwner = 0;    // the port group that owns the LUN when nothing moved it
    u32 Owner = SIM_NONE;    // the port group that owns it at start; SIM_NONE: DefaultOwner
    bool Rad = false;        // volume: a RAD device (INQUIRY byte 105 bit 2)
    u32 Replication = 0;     // volume: its replication state, SIM_REPL_* (SimReplication)
    bool FailWritesWhileActive = false;  // volume: host writes refused while its links are active
};

struct SimPortDesc {
    std::string Name;
    u64 TargetId = 0;   // the target id the host sees on this array port
    u32 Director = 0;   // INQUIRY byte 122: director number, high and low nibble
    u32 PortByte = 0;   // INQUIRY byte 123: port on the director
    u32 Group = 0;      // the port group (storage processor, controller) the port belongs to
};

struct SimArrayDesc {
    std::string Name;
    std::string Family;       // "corvanite"
    std::string Serial;       // 12 decimal digits
    std::string Revision;     // 4 hexadecimal digits
    std::string ArrayDigits;  // 2 hexadecimal digits of the array-port id
    u32 Model = 0;            // INQUIRY byte 108
    u32 SystemModel = 0;      // INQUIRY byte 48
    std::string MicrocodeDate;  // INQUIRY bytes 65-67: six hexadecimal digits, BCD month, day, year
    std::string Vendor;       // "meridane": the SCSI vendor id
    std::string ModelName;    // "meridane": the model name of the INQUIRY data
    std::vector<SimPortDesc> Ports;
    std::vector<SimLunDesc> Luns;
};

struct SimSeesDesc {
    std::string Array;
    std::string Port;
};

struct SimBusDesc {
    u32 Bus = 0;
    std::string Name;
    std::vector<SimSeesDesc> Sees;  // the array ports this host bus reaches
};

struct SimNetworkDesc {
    std::vector<SimBusDesc> Buses;
    std::vector<SimArrayDesc> Arrays;
};

// 0 and the description, or -1 and an error text naming the offending field.
int SimParseNetwork(const std::string& text, SimNetworkDesc* desc, std::string* error);
int SimLoadNetworkFile(const char* path, SimNetworkDesc* desc, std::string* error);
// 0, or -1 and an error text: ranges, duplicates, references and the families' own fields.
int SimCheckNetwork(const SimNetworkDesc& desc, std::string* error);
// Named networks, for tests that count paths and volumes: each stays exactly as it is.
// One high-end array with two array ports, two host buses that both see both ports, four
// volumes, a configuration-database LUN, a plain disk of a foreign vendor, and three NAS disks:
// one signed, one whose signature is wrong, one whose configuration sector cannot be read.
void SimCorvaniteNasNetwork(SimNetworkDesc* desc);
extern const char* const SimCorvaniteNasNetworkText;  // the same network as a description file
// The same without the NAS disks: the volumes, the configuration-database LUN and the foreign
// disk (LUNs 0-5), for tests of the multipath drivers that count the array's paths and volumes.
void SimCorvaniteVolumeNetwork(SimNetworkDesc* desc);
// The built-in default, which vyrehost boots: at least one array of every family built so far.
// It grows with each family, so no test counts on its shape.
void SimDefaultNetwork(SimNetworkDesc* desc);

// ---- The network ----------------------------------------------------------------------------
struct SimNetwork;

SimNetwork* SimCreateNetwork(const SimNetworkDesc& desc, std::string* error);  // NULL on error
void SimDestroyNetwork(SimNetwork* net);  // no command may run any more

// The network's one clock (nanoseconds): fault-rule time windows and the families read it. By
// default a monotonic clock.
void SimSetClock(SimNetwork* net, u64 (*now)(void* context), void* context);

// One native path: a host bus × array port × LUN.
struct SimPathInfo {
    u32 Bus;
    u64 TargetId;
    u64 LunId;
    std::string Name;          // "bus0:corv0:FA-7A:lun0"
    const TorvTargetOps* Ops;  // give Ops and Context to the base
    void* Context;
    u32 Initiator, Array, Port, Lun;  // element indexes, for scopes and SimExecute
};
// Ordered by host bus, then array, array port and LUN.
std::vector<SimPathInfo> SimListPaths(const SimNetwork* net);

// Element indexes: initiators in description order of the host buses, then the ones added by
// SimAddInitiator; arrays, their ports and their LUNs in description order. SIM_NONE when
// there is no such element.
u32 SimFindBus(const SimNetwork* net, u32 bus);
u32 SimFindArray(const SimNetwork* net, const char* name);
u32 SimFindPort(const SimNetwork* net, u32 array, const char* name);
u32 SimFindLun(const SimNetwork* net, u32 array, u64 lunId);

// A test's own initiator port, to act as another host: it reaches every array port.
u32 SimAddInitiator(SimNetwork* net, const char* name);
// Runs one command as the initiator on the array port and LUN, as a native path would.
void SimExecute(SimNetwork* net, u32 initiator, u32 array, u32 port, u32 lun, const u8* cdb,
                u32 cdbLength, void* data, u32 dataLength, u32 direction,
                TorvTargetResult* result);

// ---- Scopes, links and LUN state ------------------------------------------------------------
enum : u32 {
    SIM_SCOPE_INITIATOR = 0,  // a host bus (or a test's initiator): Initiator
    SIM_SCOPE_PORT = 1,       // an array port: Array, Port
    SIM_SCOPE_PATH = 2,       // one I_T_L nexus: Initiator, Array, Port, Lun
    SIM_SCOPE_LUN = 3,        // a LUN on every path: Array, Lun
};
struct SimScope {
    u32 Kind;
    u32 Initiator;
    u32 Array;
    u32 Port;
    u32 Lun;
};

// Link state of an initiator, an array port or a path (not a LUN); a command over any link
// that is down is not sent (TORV_CMD_NOT_SENT). 0, or -1 for a bad scope.
int SimSetLink(SimNetwork* net, const SimScope& scope, int up);

// 0, or -1 for a bad LUN.
int SimResetLun(SimNetwork* net, u32 array, u32 lun);  // a LUN reset
int SimSetLunReady(SimNetwork* net, u32 array, u32 lun, int ready);
// A unit attention for every I_T nexus that has reached the LUN.
int SimRaiseUnitAttention(SimNetwork* net, u32 array, u32 lun, u8 asc, u8 ascq);

// ---- Fault rules ----------------------------------------------------------------------------
enum : u32 {
    SIM_FAULT_TRANSPORT = 0,       // TORV_CMD_TRANSPORT_FAILED
    SIM_FAULT_TIMEOUT = 1,         // TORV_CMD_TIMEOUT at once
    SIM_FAULT_HANG = 2,            // never answers: Hang = 1
    SIM_FAULT_BUSY = 3,            // SCSI status BUSY
    SIM_FAULT_TASK_SET_FULL = 4,   // SCSI status TASK SET FULL
    SIM_FAULT_RESERVATION_CONFLICT = 5,
    SIM_FAULT_CHECK_CONDITION = 6, // fixed-format sense SenseKey/Asc/Ascq
    SIM_FAULT_DELAY = 7,           // the command runs and is answered DelayNs later
    SIM_FAULT_REMAP = 8,           // the command runs on LUN RemapLun of the same array
    SIM_FAULT_CHECK_CONDITION_NO_SENSE = 9,  // CHECK CONDITION with no sense data at all
    SIM_FAULT_KINDS = 10,
};
#define SIM_ANY_OPCODE (-1)

// A rule matches a command in its scope whose opcode matches, while the clock is in
// [WindowStart, WindowEnd) (WindowEnd 0: no end). Rules are tried in the order added: delay
// and remap rules apply and the search goes on; the first other rule decides the answer and
// the command is not run.
struct SimFaultRule {
    SimScope Scope;
    int Opcode = SIM_ANY_OPCODE;
    u32 Count = 0;  // 0: every matching command; N: the next N, then the rule is gone
    u64 WindowStart = 0;
    u64 WindowEnd = 0;
    u32 Kind = SIM_FAULT_TRANSPORT;
    u8 SenseKey = 0, Asc = 0, Ascq = 0;
    u64 DelayNs = 0;
    u32 RemapLun = SIM_NONE;
};
u64 SimAddFault(SimNetwork* net, const SimFaultRule& rule);  // the rule's id; 0 for a bad rule
int SimRemoveFault(SimNetwork* net, u64 id);                 // 1 removed, 0 no such rule
// The matches a rule with a count has left (0 for a rule without one); -1 once it is gone.
i64 SimFaultRemaining(SimNetwork* net, u64 id);
void SimClearFaults(SimNetwork* net);

// ---- Array-wide state -----------------------------------------------------------------------
// Each array's ports are in port groups numbered from 0; each LUN has an owning group and a
// default owner. What they mean is the family's; a hung group is the core's. Every call below
// changes or reads the array's state at once, so a command sees all of a change or none of it.
u32 SimPortGroupCount(const SimNetwork* net, u32 array);      // 0 for a bad array
u32 SimPortGroupOf(const SimNetwork* net, u32 array, u32 port);  // SIM_NONE for a bad port
// 0, or -1 for a bad array, LUN or group.
int SimGetLunOwner(SimNetwork* net, u32 array, u32 lun, u32* owner, u32* defaultOwner);
int SimSetLunOwner(SimNetwork* net, u32 array, u32 lun, u32 group);  // lun SIM_NONE: every LUN
// A hung port group's ports take commands and never answer them (Hang = 1) until it is unhung.
int SimSetPortGroupHung(SimNetwork* net, u32 array, u32 group, int hung);
int SimGetPortGroupHung(SimNetwork* net, u32 array, u32 group);  // 1 hung, 0 not, -1 bad group
// The family's own array-wide record, whose layout the family defines, copied whole: 0, or -1
// for a bad array or a length other than the record's.
int SimGetFamilyState(SimNetwork* net, u32 array, void* out, u32 length);
int SimSetFamilyState(SimNetwork* net, u32 array, const void* in, u32 length);

// ---- The high-end family --------------------------------------------------------------------
// Array system calls seen by a volume: pairs of a WRITE BUFFER and the READ BUFFER of the same
// nexus, and system-call commands that arrived while another pair was open (an interleave).
struct SimSyscallCounts {
    u32 Pairs = 0;
    u32 Interleaved = 0;
};
// Counts of a high-end volume: all its ports (port SIM_NONE) or the commands through one array
// port (its index in the array). 0, or -1 for a bad array, LUN or port.
int SimCorvSyscallCounts(SimNetwork* net, u32 array, u32 lun, u32 port, SimSyscallCounts* out);

// The volume's system-call responder answers the "QEL" requests of the legacy order-17 format,
// of format 6 and of the synchronous inline commands. A quirk makes it answer the next Count
// exchanges of one call (Syscall, or any call with 0) otherwise; Count SIM_NONE never ends.
enum : u32 {
    SIM_SYSC_BUSY = 1,         // return code 0x95
    SIM_SYSC_WAIT,             // format 6: 0xA0, wait Value tenths of a second, then go on
    SIM_SYSC_BAD_PARAM_HEADER, // format 6: the bad-parameter-header answer
    SIM_SYSC_BAD_CRC,          // format 6: a CRC_response that does not match the reply
    SIM_SYSC_BAD_CHECKSUM,     // legacy: a wrong checksum byte
    SIM_SYSC_RC,               // return code Value
    SIM_SYSC_CUT,              // legacy: the answer cut to Value bytes by a transfer limit
    SIM_SYSC_IN_PROGRESS,      // synchronous inline: return code 4 (in progress) with a tag
    SIM_SYSC_RUNNING,          // background inline 0xD0: its status says running
    SIM_SYSC_RECORDS,          // format 6: the record information claims Value records
    SIM_SYSC_TEXT_LENGTH,      // synchronous inline: the answer claims a text of Value bytes
};
struct SimSyscallQuirk {
    u32 Kind = 0;
    u16 Syscall = 0;
    u32 Count = 1;
    u32 Value = 0;
};
// One request the responder took: chain code, format (4 legacy, 6, 7 synchronous inline), call
// (the inline command for format 7), start entry, entry count, header flags (format 6), sync
// mode and tag (format 7) and the primary return code of its answer; the path it came by (the
// initiator and the array port, by index); for the range call 0x8133 the action and the runs of
// device numbers it named. Sequence orders the exchanges of every LUN of the process.
struct SimSyscallExchange {
    u16 ChainCode = 0;
    u8 Format = 0;
    u16 Syscall = 0;
    u32 StartEntry = 0;
    u32 EntryCount = 0;
    u32 Flags = 0;
    u8 Mode = 0;
    u32 Tag = 0;
    u8 Rc = 0;
    u32 Initiator = SIM_NONE;
    u32 Port = SIM_NONE;
    u32 Action = 0;
    std::vector<std::pair<u16, u16>> Runs;
    u64 Sequence = 0;
};
// 0, or -1 for a bad array or LUN.
int SimCorvSyscallAddQuirk(SimNetwork* net, u32 array, u32 lun, const SimSyscallQuirk& quirk);
int SimCorvSyscallLog(SimNetwork* net, u32 array, u32 lun, std::vector<SimSyscallExchange>* out);
int SimCorvSyscallClearQuirks(SimNetwork* net, u32 array, u32 lun);

// Remote replication of a high-end device, by its device number on the array. State is byte 11
// of the record the device-state call 0x106 answers; the range call 0x8133 applies action 2
// (OfflinePending) and 3 (Offline: suspended, links no longer active) to the devices it names.
// While FailWritesWhileActive is set and the links are active, host writes to the device are
// refused (CHECK CONDITION, data protect 07/27/00).
enum : u8 {
    SIM_REPL_LINKS_ACTIVE = 0x80,
    SIM_REPL_SUSPENDED = 0x40,
};
struct SimReplication {
    u8 State = 0;
    bool FailWritesWhileActive = false;
    bool OfflinePending = false;  // read back: action 2 applied, action 3 not yet
};
// 0, or -1 for an array not of the high-end family or a device number none of its volumes has.
int SimCorvSetReplication(SimNetwork* net, u32 array, u32 devnum, const SimReplication& replication);
int SimCorvGetReplication(SimNetwork* net, u32 array, u32 devnum, SimReplication* out);
