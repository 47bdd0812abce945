// The records of the simulated network and the target core that the personalities build on.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim_scsi.h"
#include "torv_sim.h"

struct SimArray;
struct SimCmd;
struct SimLun;
struct SimNetwork;
struct SimPersonality;

// ---- Per-LUN state --------------------------------------------------------------------------
// An I_T nexus: initiator index in the high half, global array-port index in the low half.
typedef u64 SimNexusId;
static inline SimNexusId SimMakeNexus(u32 initiator, u32 port) { return (u64)initiator << 32 | port; }

struct SimUnitAttention {
    u8 Asc;
    u8 Ascq;
};

struct SimNexus {
    std::vector<SimUnitAttention> Pending;  // in the order raised
};

struct SimRegistration {
    SimNexusId Nexus;
    u64 Key;
};

struct SimPrState {
    u32 Generation = 0;
    std::vector<SimRegistration> Registrations;  // in registration order
    bool Reserved = false;
    SimNexusId Holder = 0;  // types 1, 3, 5, 6; every registrant holds types 7 and 8
    u8 Type = 0;
    // Keys another nexus took away by PREEMPT or CLEAR, until they are registered afresh.
    std::set<u64> PreemptedKeys;
};

struct SimSpc2State {
    bool Reserved = false;
    SimNexusId Holder = 0;
};

typedef std::array<u8, SIM_BLOCK_SIZE> SimBlock;

// A LUN's written blocks, striped by LBA: runs of SIM_STRIPE_BLOCKS blocks go round
// SIM_STRIPES stripes, each with its own lock, so that transfers of different blocks do not
// meet. A command's transfer runs after its checks, outside the LUN's lock.
#define SIM_STRIPE_BLOCKS 8u
#define SIM_STRIPES 16u
struct alignas(64) SimBlockStripe {
    std::mutex Lock;
    std::map<u64, SimBlock> Blocks;  // written blocks; the rest read as zero
    // How many Blocks holds, changed under Lock: a read of a stripe with none needs no lock.
    std::atomic<u64> Written{0};
};
struct SimBlockStore {
    SimBlockStripe Stripes[SIM_STRIPES];
};
// Stores one block, as a WRITE of it would (a zero block is forgotten).
void SimStoreBlock(SimLun* lun, u64 lba, const u8* data);

// The readers of one LUN's state and the writer that waits for them. Readers count themselves
// in one of several slots, each on its own line, so that senders to one LUN do not meet on one
// word; a writer (one at a time, under the LUN's Lock) raises Writer and then waits for every
// slot to empty, and a reader that finds Writer raised steps back out of its slot until it falls.
#define SIM_LUN_READER_SLOTS 16u
struct alignas(64) SimReaderSlot {
    std::atomic<u32> Count{0};
};
struct SimLunReaders {
    std::atomic<u32> Writer{0};  // 1 while a writer holds the state or waits for its readers
    SimReaderSlot Slots[SIM_LUN_READER_SLOTS];
};

struct SimLun {
    SimArray* Array = nullptr;
    u32 Index = 0;   // in its array
    u32 Global = 0;  // in the network
    u64 LunId = 0;
    std::string Kind;
    const SimPersonality* Personality = nullptr;
    u64 Capacity = 0;  // blocks
    u32 DevNum = SIM_NONE;
    std::string Vendor, Product, Revision;  // the plain disk's identity
    bool Rad = false;

    // Every field below but Store, for a command's checks and answer: shared by a plain READ or
    // WRITE that only reads them (SimLunSharedGuard), exclusive for everything else (SimLunGuard,
    // which takes Lock and waits out the readers). Lock alone keeps the fields from changing.
    std::mutex Lock;
    SimLunReaders Readers;
    bool Ready = true;
    bool Stopped = false;
    std::map<SimNexusId, SimNexus> Nexuses;
    SimPrState Pr;
    SimSpc2State Spc2;
    std::map<u8, std::vector<u8>> ModePages;  // current values by page code
    void* PersonalityState = nullptr;

    SimBlockStore Store;  // under its stripes' locks, not the LUN's
};

// ---- Topology -------------------------------------------------------------------------------
struct SimInitiator {
    u32 Index = 0;
    std::string Name;
    u32 Bus = SIM_NONE;  // the host bus number; SIM_NONE for a test's initiator
    bool LinkUp = true;  // under the network lock
};

struct SimArrayPort {
    SimArray* Array = nullptr;
    u32 Index = 0;   // in its array
    u32 Global = 0;  // in the network
    std::string Name;
    u64 TargetId = 0;
    u8 Director = 0;
    u8 PortByte = 0;
    u32 Group = 0;       // its port group
    bool LinkUp = true;  // under the network lock
};

struct SimArray {
    SimNetwork* Net = nullptr;
    u32 Index = 0;
    std::string Name;
    const SimPersonality* Family = nullptr;
    std::string Serial, Revision, ArrayDigits;
    u8 Model = 0;
    u8 SystemModel = 0;
    std::array<u8, 3> MicrocodeDate{};  // BCD month, day, year
    std::string Vendor, ModelName;
    u32 GroupCount = 1;  // port groups 0 .. GroupCount - 1
    std::vector<std::unique_ptr<SimArrayPort>> Ports;
    std::vector<std::unique_ptr<SimLun>> Luns;

    // Array-wide state: what one command or control call changes for many LUNs at once. Taken
    // with SimArrayGuard, after a LUN's lock and never before.
    std::mutex Lock;
    std::vector<u32> Owner;         // by LUN index: the owning port group
    std::vector<u32> DefaultOwner;  // by LUN index
    std::vector<bool> GroupHung;    // by port group
    std::atomic<u32> HungGroups{0};  // groups hung now: a command reads it without the lock
    std::vector<u8> FamilyState;    // the family's record, ArrayStateSize bytes, zero at start
};

// Lock order: a LUN's lock, then its array's, then the network's. The guards check the first
// step on every acquisition: a LUN lock taken while the thread holds an array lock aborts,
// naming both, as does a second array lock.
class SimLunGuard {  // the LUN's state exclusive
public:
    explicit SimLunGuard(SimLun* lun);
    ~SimLunGuard();
    SimLunGuard(const SimLunGuard&) = delete;
    SimLunGuard& operator=(const SimLunGuard&) = delete;

private:
    SimLun* Lun;
};

class SimLunSharedGuard {  // the LUN's state shared: read, never changed
public:
    explicit SimLunSharedGuard(SimLun* lun);
    ~SimLunSharedGuard();
    SimLunSharedGuard(const SimLunSharedGuard&) = delete;
    SimLunSharedGuard& operator=(const SimLunSharedGuard&) = delete;

private:
    std::atomic<u32>* Slot;
};

class SimArrayGuard {
public:
    explicit SimArrayGuard(SimArray* array);
    ~SimArrayGuard();
    SimArrayGuard(const SimArrayGuard&) = delete;
    SimArrayGuard& operator=(const SimArrayGuard&) = delete;

private:
    SimArray* Array;
};

struct SimPath {
    SimNetwork* Net;
    u32 Initiator;
    SimArrayPort* Port;
    SimLun* Lun;
    std::string Name;
};

// A scope with its elements looked up.
struct SimScopeRef {
    u32 Kind;
    u32 Initiator;
    SimArray* Array;
    SimArrayPort* Port;
    SimLun* Lun;
};

struct SimFaultEntry {
    u64 Id;
    SimFaultRule Rule;
    SimScopeRef Scope;
    SimLun* RemapTo;
    u32 Remaining;  // of the rule's count; 0 without a count
};

struct SimNetwork {
    std::vector<std::unique_ptr<SimArray>> Arrays;
    std::vector<SimArrayPort*> Ports;  // by global index
    std::vector<SimLun*> Luns;         // by global index
    std::vector<std::unique_ptr<SimPath>> Paths;

    mutable std::mutex Lock;  // every field below; last in the lock order
    std::vector<std::unique_ptr<SimInitiator>> Initiators;
    std::set<std::tuple<u32, u32, u32>> DownPaths;  // initiator, global port, global LUN
    std::vector<SimFaultEntry> Faults;
    u64 NextFaultId = 1;
    u64 (*Clock)(void* context) = nullptr;
    void* ClockContext = nullptr;
    // No fault rule set and every link up: a command may skip the lock, the link checks and
    // the clock. Written under Lock whenever a rule or a link changes (SimNoteQuietLocked).
    std::atomic<bool> Quiet{true};
};
void SimNoteQuietLocked(SimNetwork* net);

void SimArrayInit(SimArray* array, const SimArrayDesc& desc);  // port groups, owners, family record
int SimPortHung(SimArrayPort* port);  // 1 while the port's group hangs; takes the array's lock

int SimResolveScope(SimNetwork* net, const SimScope& scope, SimScopeRef* ref);  // caller holds net->Lock
int SimScopeCovers(const SimScopeRef& ref, u32 initiator, const SimArrayPort* port, const SimLun* lun);

// What the fault rules make of one command: a delay, another LUN, and the rule that decides
// the answer instead of the target (when Decides).
struct SimFaultOutcome {
    u64 DelayNs = 0;
    SimLun* Remap = nullptr;
    bool Decides = false;
    SimFaultRule Rule;
};
// Caller holds net->Lock; counts are used up here.
void SimFaultMatch(SimNetwork* net, u32 initiator, const SimArrayPort* port, const SimLun* lun, int opcode,
                   SimFaultOutcome* out);
void SimFaultAnswer(const SimFaultRule& rule, TorvTargetResult* result);
u64 SimClockLocked(const SimNetwork* net);  // caller holds net->Lock

// ---- One command ----------------------------------------------------------------------------
struct SimCommand;
struct SimCmd {
    SimLun* Lun;  // the LUN the command runs on (another one than the path's under a remap)
    // Its opcode table row when found before the LUN's lock was taken (SimRowWithoutLock).
    const SimCommand* Row;
    SimArrayPort* Port;
    SimNexusId Nexus;
    SimNexus* NexusState;
    const u8* Cdb;
    u32 CdbLength;
    u8* Data;
    u32 DataLength;
    u32 Direction;
    TorvTargetResult* Result;
    // The blocks a READ or WRITE that passed its checks moves once the LUN's lock is let go.
    u64 TransferLba;
    u64 TransferBlocks;
    u32 TransferDirection;  // TORV_TARGET_NO_DATA: nothing to move
};
// Moves the transfer a READ or WRITE left in the command; without the LUN's lock.
void SimRunTransfer(SimCmd* cmd);

typedef void (*SimHandler)(SimCmd* cmd);

#define SIM_SA_NONE 0xFFFFu  // the opcode has no service action
#define SIM_SA_ANY 0xFFFEu   // any service action; the row's Claims decides

enum : u32 {
    SIM_CMD_NO_UA = 0x1,       // not stopped by a pending unit attention (REQUEST SENSE reports it)
    SIM_CMD_MEDIA = 0x2,       // refused NOT READY while the LUN is stopped or not ready
    SIM_CMD_PR_READ = 0x4,     // reads the medium: persistent reservations may refuse it
    SIM_CMD_PR_WRITE = 0x8,    // changes the medium or the LUN: persistent reservations may refuse it
    SIM_CMD_SPC2_FREE = 0x10,  // allowed while another nexus holds a RESERVE
    SIM_CMD_PR = 0x20,         // a PERSISTENT RESERVE IN or OUT: refused to all while a RESERVE holds
    // Its checks and handler only read the LUN's state: answered with the state shared
    // (SimDispatchShared) unless the nexus is new or has a unit attention pending.
    SIM_CMD_SHARED = 0x40,
};

// One row of an opcode table. A row matches the CDB's opcode, its service action (byte 1 bits
// 0-4) and, when Claims is set, whatever Claims looks at in the command (the CDB of any length,
// the parameter data); the CDB must then be CdbLength long.
struct SimCommand {
    u8 Opcode;
    u16 ServiceAction;
    u8 CdbLength;
    u32 Flags;
    int (*Claims)(const SimCmd* cmd);
    SimHandler Handler;
};

// Runs one command on cmd->Lun (locked by the caller): table lookup (unless cmd->Row is set),
// CDB length, unit attentions, reservations, readiness, handler.
void SimDispatch(SimCmd* cmd);
// Runs a command whose row (cmd->Row) is SIM_CMD_SHARED with the LUN's state shared, as
// SimDispatch would: 1 when answered; 0, with nothing answered, when SimDispatch must answer
// (a malformed CDB, or a first contact or unit attention to report, which change the state).
int SimDispatchShared(SimCmd* cmd);
// The command's row when the opcode and service action alone decide it, found without the
// LUN's lock; NULL when a row's Claims (which may read the LUN's state) or an answer for a CDB
// that matches no row is needed: SimDispatch then looks it up under the lock.
const SimCommand* SimRowWithoutLock(const SimCmd* cmd);

// ---- Answers --------------------------------------------------------------------------------
void SimFixedSense(u8* sense, u8 key, u8 asc, u8 ascq);  // 18 bytes
void SimGood(SimCmd* cmd, u32 bytes);
void SimCheckCondition(SimCmd* cmd, u8 key, u8 asc, u8 ascq);
void SimStatusOnly(SimCmd* cmd, u8 status);
void SimInvalidFieldInCdb(SimCmd* cmd);
// Returns min(length, allocation, buffer) bytes of data-in with GOOD status.
void SimReturnData(SimCmd* cmd, const u8* data, u32 length, u32 allocation);
// The data-out bytes of the command, or NULL when fewer than length arrived.
const u8* SimDataOut(const SimCmd* cmd, u32 length);
// The network's clock, for a personality's handler (nanoseconds).
u64 SimClock(const SimCmd* cmd);

// ---- Personalities --------------------------------------------------------------------------
#define SIM_INQUIRY_MAX 255u

struct SimVpdPage {
    u8 Page;
    u32 (*Build)(const SimCmd* cmd, u8* out);  // out holds SIM_INQUIRY_MAX bytes; answers the length
};

struct SimModePage {
    u8 Page;
    u8 Length;  // the whole page, its two header bytes included
    const u8* Default;
    const u8* Changeable;  // bits MODE SELECT may change
};

// What a family of arrays (or the plain disk) adds to the core.
struct SimPersonality {
    const char* Name;
    const char* const* Kinds;  // the LUN kinds it serves, NULL-terminated
    u32 (*StandardInquiry)(const SimCmd* cmd, u8* out);  // SIM_INQUIRY_MAX bytes; answers the length
    const SimVpdPage* VpdPages;
    u32 VpdPageCount;
    const SimModePage* const* ModePages;  // ascending page codes
    u32 ModePageCount;
    const SimCommand* Commands;  // looked up before the core's rows
    u32 CommandCount;
    // The family's own access rule, after the core's: 1 admitted; 0 refused with the answer set.
    // It only reads the LUN's state: it may run with that state shared.
    int (*Admit)(SimCmd* cmd);
    void* (*CreateLunState)(void);
    void (*DestroyLunState)(void* state);
    void (*ResetLun)(SimLun* lun);
    // The family's fields of an array description: 0, or -1 with the error text.
    int (*CheckArray)(const SimArrayDesc& array, const std::string& where, std::string* error);
    // The size of the family's array-wide record (SimArray::FamilyState); 0 for none.
    u32 ArrayStateSize;
};

extern const SimPersonality SimCorvanite;
extern const SimPersonality SimMeridane;  // the midrange family, sim_meridane.h
// Adds the default network's two midrange arrays, every port seen by host buses 0 and 1.
void SimMeridaneJoinDefault(SimNetworkDesc* desc);
// Other makers' arrays as the array modules read them: hpxp, hitachi, ess, omnivar, generic.
#define SIM_LAM_FAMILY_COUNT 5
extern const SimPersonality SimLamFamilies[SIM_LAM_FAMILY_COUNT];
// Adds one array of each module family, named as its family (ports "CL1A" and "CL2B", two volume
// LUNs), every port seen by every host bus of desc; makes the families known first.
void SimLamJoinNetwork(SimNetworkDesc* desc);
extern const SimPersonality SimPlainDisk;
extern const SimPersonality SimBrantorDisk;  // the NAS product's disks on a high-end array
const SimPersonality* SimFindFamily(const std::string& name);
// A family beyond the built-in ones (a test's own), known from then on; before any network
// is described with it.
void SimAddFamily(const SimPersonality* family);
std::string SimFamilyNames(void);  // "corvanite, ..." for error texts
// The personality of a LUN kind on an array of the family; NULL when the family has no such kind.
const SimPersonality* SimPersonalityFor(const SimPersonality* family, const std::string& kind);

// Device identification (page 0x83): the logical unit's designator the personality gives, then
// the target port's name (its target id, NAA) and its relative port number in the array.
u32 SimIdentificationPage(const SimCmd* cmd, u8* out, u8 codeSet, u8 type, const u8* id, u32 length);

extern const SimModePage SimCachingPage;
extern const SimModePage SimControlPage;

// ---- Core pieces --------------------------------------------------------------------------
// Unit attentions.
SimNexus* SimNexusOf(SimLun* lun, SimNexusId nexus);  // a new nexus starts with 29/00
void SimUaRaise(SimNexus* nexus, u8 asc, u8 ascq);
void SimUaRaiseAll(SimLun* lun, SimNexusId except, u8 asc, u8 ascq);
int SimUaTake(SimNexus* nexus, SimUnitAttention* ua);  // 1 and the first by priority, 0 none
void SimUaReset(SimLun* lun);

// Reservations.
int SimPrAdmits(const SimLun* lun, SimNexusId nexus, u32 flags);  // 1 admitted
int SimPrKeyWasPreempted(const SimLun* lun, u64 key);
const SimRegistration* SimPrFind(const SimLun* lun, SimNexusId nexus);

// Handlers of the core table.
void SimTestUnitReady(SimCmd* cmd);
void SimRequestSense(SimCmd* cmd);
void SimInquiry(SimCmd* cmd);
void SimReportLuns(SimCmd* cmd);
void SimStartStopUnit(SimCmd* cmd);
void SimRead(SimCmd* cmd);
void SimWrite(SimCmd* cmd);
void SimReadCapacity10(SimCmd* cmd);
void SimReadCapacity16(SimCmd* cmd);
void SimModeSense(SimCmd* cmd);
void SimModeSelect(SimCmd* cmd);
void SimReserve(SimCmd* cmd);
void SimRelease(SimCmd* cmd);
void SimPrInReadKeys(SimCmd* cmd);
void SimPrInReadReservation(SimCmd* cmd);
void SimPrInReportCapabilities(SimCmd* cmd);
void SimPrOutRegister(SimCmd* cmd);
void SimPrOutRegisterIgnore(SimCmd* cmd);
void SimPrOutReserve(SimCmd* cmd);
void SimPrOutRelease(SimCmd* cmd);
void SimPrOutClear(SimCmd* cmd);
void SimPrOutPreempt(SimCmd* cmd);

// The parameter list of a standard PERSISTENT RESERVE OUT: 1 and the keys, or 0 with the
// answer set (wrong length, unsupported bits).
struct SimPrOutList {
    u64 Key;
    u64 ServiceActionKey;
};
int SimPrOutParse(SimCmd* cmd, SimPrOutList* list);

void SimModeInit(SimLun* lun);
// The first page in a MODE SELECT's parameter list and the bytes of the list from there on,
// or NULL when the list has no page or did not arrive whole: for rows that judge a MODE SELECT
// by the page it carries.
const u8* SimModeSelectPage(const SimCmd* cmd, u32* available);
void SimLunReset(SimLun* lun);  // unit attentions, SPC-2 and the family's state
