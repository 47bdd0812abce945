// mp_bench: the speed of Mp over the simulated storage network on the real clock.
//
//   submit/{volume,direct}/threads:N       requests per second through the Mp volume device
//                                          and straight to one native path device, 1-8 senders
//   service/{volume,direct}/threads:N      the same with a 1 ms service time at the array
//   quick/{volume,direct}/threads:N        the same with a 10 us service time at the array
//   choice/{adaptive,roundrobin}/paths:N   one path choice over N live paths on N buses
//   slowpath/policy:P                      share of requests that policy P sends to the three
//                                          fast paths when the fourth is ten times slower
//
// After the runs a summary gives the ratio multipath/direct, the scaling of each against
// linear, and the fast-path share per policy, then one table of the headline figures: the cost
// of one request through Mp and direct, the scaling at 8 senders, and the cost of a path choice.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mp_core.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_machine.h"

using namespace mp;

namespace {

constexpr u32 kBlocks = 8;
constexpr u64 kServiceNs = 1000000;     // the array's service time where it dominates
constexpr u64 kQuickServiceNs = 10000;  // a service time close to the cost of the software
constexpr u64 kFastNs = 100000;         // a fast path of the slow-path run
constexpr u64 kSlowNs = 10 * kFastNs;   // the slow path
constexpr u32 kSlowPathRequestsPerThread = 400;

// The default network's paths, listed by host bus, array port and LUN: six LUNs per port.
size_t MachinePath(u32 bus, u32 port, u64 lun) { return (bus * 2 + port) * 6 + static_cast<size_t>(lun); }

MpDevice* PathRecord(size_t path) {
    return static_cast<MpDevice*>(TorvMachineNatives()[path]->ClaimerObject);
}
MpVol* Volume(u64 lun) { return PathRecord(MachinePath(0, 0, lun))->vol; }
TorvDev* VolumeDevice(u64 lun) { return Volume(lun)->volumeDevice->pathDevice; }
std::vector<size_t> PathsOf(u64 lun) {
    return {MachinePath(0, 0, lun), MachinePath(0, 1, lun), MachinePath(1, 0, lun), MachinePath(1, 1, lun)};
}
SimScope PathScope(size_t path) {
    const SimPathInfo& p = TorvMachinePaths()[path];
    return SimScope{SIM_SCOPE_PATH, p.Initiator, p.Array, p.Port, p.Lun};
}

// One sender's READ(10) of kBlocks, as a disk class driver builds it, sent again and again.
class Reader {
public:
    Reader() : irp_(IoAllocateIrp(1, 0)), data_(kBlocks * SIM_BLOCK_SIZE) { IoSetNextIrpStackLocation(irp_); }
    ~Reader() { IoFreeIrp(irp_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Read(TorvDev* device, u32 lba) {
        std::memset(&srb_, 0, sizeof srb_);
        srb_.Length = sizeof srb_;
        srb_.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb_.CdbLength = 10;
        srb_.Cdb[0] = 0x28;
        srb_.Cdb[2] = static_cast<UCHAR>(lba >> 24);
        srb_.Cdb[3] = static_cast<UCHAR>(lba >> 16);
        srb_.Cdb[4] = static_cast<UCHAR>(lba >> 8);
        srb_.Cdb[5] = static_cast<UCHAR>(lba);
        srb_.Cdb[8] = kBlocks;
        srb_.DataTransferLength = static_cast<ULONG>(data_.size());
        srb_.DataBuffer = data_.data();
        srb_.SrbFlags = SRB_FLAGS_DATA_IN;
        srb_.SenseInfoBuffer = sense_;
        srb_.SenseInfoBufferLength = sizeof sense_;
        srb_.TimeOutValue = TORV_DEFAULT_CMD_TIMEOUT_SECONDS;
        srb_.OriginalRequest = irp_;
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb_;
        return NT_SUCCESS(TorvHostSubmit(device, irp_, TIRP_KIND_HOST, nullptr, nullptr));
    }

private:
    IRP* irp_;
    SCSI_REQUEST_BLOCK srb_{};
    UCHAR sense_[32]{};
    std::vector<u8> data_;
};

// One volume (or one native path device) for every sender, or spread: sender i on volume i % 4
// (on the native path device of LUN i % 4).
TorvDev* Target(bool throughMp, bool spread, int sender) {
    u64 lun = spread ? static_cast<u64>(sender) % 4 : 0;
    return throughMp ? VolumeDevice(lun) : TorvMachineNatives()[MachinePath(0, 0, lun)];
}

// Synchronous READs from each sender thread, each to its own blocks.
void Submit(benchmark::State& state, bool throughMp, bool spread = false) {
    TorvDev* device = Target(throughMp, spread, state.thread_index());
    Reader reader;
    u32 lba = static_cast<u32>(state.thread_index()) * 4096;
    for (auto _ : state) {
        if (!reader.Read(device, lba)) {
            state.SkipWithError("a read failed");
            break;
        }
        lba = (lba + kBlocks) % (1u << 20);
    }
    state.SetItemsProcessed(state.iterations());
}

u64 gServiceRule = 0;
void AddServiceTimeOf(u64 delayNs) {
    SimFaultRule rule;
    const SimPathInfo& p = TorvMachinePaths()[MachinePath(0, 0, 0)];
    rule.Scope = SimScope{SIM_SCOPE_LUN, 0, p.Array, 0, p.Lun};
    rule.Opcode = 0x28;
    rule.Kind = SIM_FAULT_DELAY;
    rule.DelayNs = delayNs;
    gServiceRule = SimAddFault(TorvMachineNetwork(), rule);
}
void AddServiceTime(const benchmark::State&) { AddServiceTimeOf(kServiceNs); }
void AddQuickServiceTime(const benchmark::State&) { AddServiceTimeOf(kQuickServiceNs); }
void RemoveServiceTime(const benchmark::State&) { SimRemoveFault(TorvMachineNetwork(), gServiceRule); }

void BM_SubmitVolume(benchmark::State& state) { Submit(state, true); }
void BM_SubmitDirect(benchmark::State& state) { Submit(state, false); }

void BM_SubmitVolumes(benchmark::State& state) { Submit(state, true, true); }
void BM_SubmitNatives(benchmark::State& state) { Submit(state, false, true); }

BENCHMARK(BM_SubmitVolume)->Name("submit/volume")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SubmitDirect)->Name("submit/direct")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SubmitVolumes)->Name("spread/volume")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SubmitNatives)->Name("spread/direct")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SubmitVolume)
    ->Name("service/volume")
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(AddServiceTime)
    ->Teardown(RemoveServiceTime);
BENCHMARK(BM_SubmitDirect)
    ->Name("service/direct")
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(AddServiceTime)
    ->Teardown(RemoveServiceTime);
BENCHMARK(BM_SubmitVolume)
    ->Name("quick/volume")
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(AddQuickServiceTime)
    ->Teardown(RemoveServiceTime);
BENCHMARK(BM_SubmitDirect)
    ->Name("quick/direct")
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(AddQuickServiceTime)
    ->Teardown(RemoveServiceTime);

// ---- Path choice over records built by hand -------------------------------------------------
struct ChoiceRig {
    MpVol vol{};
    std::vector<MpBus> buses;
    std::vector<MpDevice> paths;
    TorvDev native{};
    MpTirp request{};

    ChoiceRig(u32 count, u32 policy) : buses(count), paths(count) {
        vol.mode.policy = policy;
        for (u32 i = 0; i < count; i++) {
            buses[i].busNumber = i % 2;
            buses[i].busInstance = i;
            buses[i].outstanding = (i * 7) % 5;
            buses[i].readBlocks = (i * 13) % 64;
            MpDevice& path = paths[i];
            path.index = i;
            path.bus = &buses[i];
            path.native = &native;
            path.active = 1;
            path.volNext = vol.paths;
            vol.paths = &path;
        }
        request.vol = &vol;
        request.isRead = 1;
        request.xferBytes = kBlocks * SIM_BLOCK_SIZE;
    }
};

void Choice(benchmark::State& state, u32 policy) {
    ChoiceRig rig(static_cast<u32>(state.range(0)), policy);
    for (auto _ : state) {
        MpDevice* chosen = MpSelectPath(&rig.request, 1);
        benchmark::DoNotOptimize(chosen);
        rig.vol.lastIndex = chosen->index;
        rig.vol.lastPath = chosen;
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_ChoiceAdaptive(benchmark::State& state) { Choice(state, MP_POLICY_ADAPTIVE); }
void BM_ChoiceRoundRobin(benchmark::State& state) { Choice(state, MP_POLICY_ROUND_ROBIN); }
BENCHMARK(BM_ChoiceAdaptive)->Name("choice/adaptive")->ArgName("paths")->Arg(2)->Arg(8)->Arg(32);
BENCHMARK(BM_ChoiceRoundRobin)->Name("choice/roundrobin")->ArgName("paths")->Arg(2)->Arg(8)->Arg(32);

// ---- One slow path of four -----------------------------------------------------------------------
std::vector<u64> gPathRules;
std::vector<u32> gDoneBefore;
u32 PathDone(size_t path) {
    MpDevice* record = PathRecord(path);
    TorvGetLock(&record->vol->MpVolLock);
    u32 done = record->pathDone;
    TorvPutLock(&record->vol->MpVolLock);
    return done;
}
void SetPolicy(u32 policy) {
    MpVol* vol = Volume(0);
    TorvGetLock(&vol->MpVolLock);
    vol->mode.policy = policy;
#if MP_PROFILE_ACTIVE_PAIR
    if (policy == MP_POLICY_ACTIVE_PAIR) {
        MpSetBasicFailoverPaths(vol);
    } else {
        MpSetAllPathsActive(vol);
    }
#endif
    TorvPutLock(&vol->MpVolLock);
}
// The slow path: host bus 0 to the second array port, neither the first path of the volume's
// list nor the one with the lowest index (those the path-bound policies prefer).
constexpr size_t kSlowPath = 1;

void AddPathDelays(const benchmark::State& state) {
    std::vector<size_t> paths = PathsOf(0);
    for (size_t i = 0; i < paths.size(); i++) {
        SimFaultRule rule;
        rule.Scope = PathScope(paths[i]);
        rule.Opcode = 0x28;
        rule.Kind = SIM_FAULT_DELAY;
        rule.DelayNs = i == kSlowPath ? kSlowNs : kFastNs;
        gPathRules.push_back(SimAddFault(TorvMachineNetwork(), rule));
    }
    SetPolicy(static_cast<u32>(state.range(0)));
    gDoneBefore.clear();
    for (size_t path : paths) {
        gDoneBefore.push_back(PathDone(path));
    }
}
std::map<u32, double> gFastShare;
void RemovePathDelays(const benchmark::State& state) {
    for (u64 rule : gPathRules) {
        SimRemoveFault(TorvMachineNetwork(), rule);
    }
    gPathRules.clear();
    std::vector<size_t> paths = PathsOf(0);
    u32 total = 0;
    u32 slow = 0;
    for (size_t i = 0; i < paths.size(); i++) {
        u32 done = PathDone(paths[i]) - gDoneBefore[i];
        total += done;
        slow += i == kSlowPath ? done : 0;
    }
    gFastShare[static_cast<u32>(state.range(0))] = total != 0 ? 1.0 - static_cast<double>(slow) / total : 0.0;
    SetPolicy(MP_POLICY_ADAPTIVE);
}

void BM_SlowPath(benchmark::State& state) {
    TorvDev* device = VolumeDevice(0);
    Reader reader;
    u32 lba = static_cast<u32>(state.thread_index()) * 4096;
    for (auto _ : state) {
        for (u32 i = 0; i < kSlowPathRequestsPerThread; i++) {
            reader.Read(device, lba);
            lba = (lba + kBlocks) % (1u << 20);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSlowPathRequestsPerThread);
}
BENCHMARK(BM_SlowPath)
    ->Name("slowpath")
    ->ArgName("policy")
    ->DenseRange(0, MP_POLICY_COUNT - 1)
    ->Threads(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Setup(AddPathDelays)
    ->Teardown(RemovePathDelays);

// ---- The summary -----------------------------------------------------------------------------------
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // With --benchmark_repetitions the median of the repetitions stands for the benchmark.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("items_per_second");
            if (found == run.counters.end()) {
                continue;
            }
            std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
                rates_[name] = found->second.value;
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                rates_[name] = found->second.value;
                medians_.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Items per second of a benchmark; NaN when it did not run (left out by a filter).
    double Rate(const std::string& name) const {
        auto found = rates_.find(name);
        return found != rates_.end() ? found->second : std::numeric_limits<double>::quiet_NaN();
    }

private:
    std::map<std::string, double> rates_;
    std::set<std::string> medians_;
};

// A figure of the summary with the given decimals, "-" when a benchmark it needs did not run.
std::string Figure(double value, int decimals) {
    if (std::isnan(value)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Nanoseconds per item of a benchmark.
double NsPerItem(const SummaryReporter& reporter, const std::string& name) { return 1e9 / reporter.Rate(name); }

// Throughput at threads senders against threads times that of one sender.
double Scaling(const SummaryReporter& reporter, const std::string& name, u32 threads) {
    double one = reporter.Rate(name + "/real_time/threads:1");
    double many = reporter.Rate(name + "/real_time/threads:" + std::to_string(threads));
    return many / (threads * one);
}

// Multipath and direct scaling at 8 senders of one kind of run.
void PrintScalingLine(const SummaryReporter& reporter, const char* label, const std::string& kind) {
    std::printf("  %-41s Mp %s, direct %s\n", label, Figure(Scaling(reporter, kind + "/volume", 8), 2).c_str(),
                Figure(Scaling(reporter, kind + "/direct", 8), 2).c_str());
}

void PrintChoiceLine(const SummaryReporter& reporter, const char* label, const std::string& policy) {
    std::string name = "choice/" + policy + "/paths:";
    std::printf("  %-41s %s / %s / %s ns\n", label, Figure(NsPerItem(reporter, name + "2"), 0).c_str(),
                Figure(NsPerItem(reporter, name + "8"), 0).c_str(), Figure(NsPerItem(reporter, name + "32"), 0).c_str());
}

void PrintHeadline(const SummaryReporter& reporter) {
    double mp = NsPerItem(reporter, "submit/volume/real_time/threads:1");
    double direct = NsPerItem(reporter, "submit/direct/real_time/threads:1");
    std::printf("\nheadline (sync READ(10) of %u blocks, instant LUN unless said)\n", kBlocks);
    std::printf("  %-41s %8s ns (ratio to direct %s)\n", "Mp per request, 1 thread", Figure(mp, 0).c_str(),
                Figure(direct / mp, 2).c_str());
    std::printf("  %-41s %8s ns\n", "direct per request, 1 thread", Figure(direct, 0).c_str());
    PrintScalingLine(reporter, "8 threads over 4 volumes, of linear", "spread");
    PrintScalingLine(reporter, "8 threads on one volume, of linear", "submit");
    PrintScalingLine(reporter, "10 us service time, 8 threads, of linear", "quick");
    PrintScalingLine(reporter, "1 ms service time, 8 threads, of linear", "service");
    PrintChoiceLine(reporter, "path choice at 2/8/32 paths, adaptive", "adaptive");
    PrintChoiceLine(reporter, "path choice at 2/8/32 paths, round robin", "roundrobin");
}

void PrintSummary(const SummaryReporter& reporter) {
    struct Kind {
        const char* name;
        const char* what;
    };
    const Kind kinds[] = {
        {"submit", "instant LUN, one volume / one native path device for every sender"},
        {"spread", "instant LUN, sender i on volume i % 4 / the native path device of LUN i % 4"},
        {"service", "1 ms service time at the array, one volume / one native path device"},
        {"quick", "10 us service time at the array, one volume / one native path device"},
    };
    for (const Kind& k : kinds) {
        const char* kind = k.name;
        std::printf("\n%s: requests per second (sync READ(10) of %u blocks), %s\n", kind, kBlocks, k.what);
        std::printf("%8s %14s %14s %10s %14s %14s\n", "threads", "multipath", "direct", "mp/direct", "mp scaling",
                    "direct scaling");
        std::string volume = std::string(kind) + "/volume";
        std::string native = std::string(kind) + "/direct";
        for (u32 threads = 1; threads <= 8; threads *= 2) {
            std::string suffix = "/real_time/threads:" + std::to_string(threads);
            double mp = reporter.Rate(volume + suffix);
            double direct = reporter.Rate(native + suffix);
            std::printf("%8u %14s %14s %10s %14s %14s\n", threads, Figure(mp, 0).c_str(), Figure(direct, 0).c_str(),
                        Figure(mp / direct, 3).c_str(), Figure(Scaling(reporter, volume, threads), 3).c_str(),
                        Figure(Scaling(reporter, native, threads), 3).c_str());
        }
    }
    std::printf("\nslowpath: share of requests on the three fast paths (one path of four %llux slower, 8 senders)\n",
                static_cast<unsigned long long>(kSlowNs / kFastNs));
    for (const auto& [policy, share] : gFastShare) {
        std::printf("  policy %u: %.3f\n", policy, share);
    }
    PrintHeadline(reporter);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SimNetworkDesc network;
    SimCorvaniteVolumeNetwork(&network);
    const std::vector<std::string> drivers{"VyreMP"};
    TorvMachineOptions options{};
    options.Network = &network;
    options.Drivers = &drivers;
    std::string error;
    if (TorvMachineBoot(&options, &error) != 0) {
        std::fprintf(stderr, "mp_bench: %s\n", error.c_str());
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(reporter);
    TorvMachineShutdown();
    benchmark::Shutdown();
    return 0;
}
