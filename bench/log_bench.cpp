// The base's trace log: what a trace line costs above the threshold (dropped before it is
// formatted or the log's mutex is taken) against one that is written, from 1 and 8 threads.
#include <benchmark/benchmark.h>

#include "torv_host.h"

namespace {

void StartBase(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        TorvHostOptions options{};
        options.VirtualClock = 1;
        TorvBaseStart(&options);
    }
}

void StopBase(const benchmark::State& state) {
    if (state.thread_index() == 0) {
        TorvBaseStop();
    }
}

// A level-4 line with the default threshold of 3.
void BM_TraceAboveTheThreshold(benchmark::State& state) {
    StartBase(state);
    u64 request = 0;
    for (auto _ : state) {
        TorvLogMessage(VYRE_LOG_TRACE, "JwDispatch request %llu", static_cast<unsigned long long>(++request));
    }
    StopBase(state);
}
BENCHMARK(BM_TraceAboveTheThreshold)->Threads(1)->Threads(8)->UseRealTime();

// The same line when the threshold lets it through.
void BM_TraceWritten(benchmark::State& state) {
    StartBase(state);
    if (state.thread_index() == 0) {
        TorvSetTraceThreshold(VYRE_LOG_TRACE);
    }
    u64 request = 0;
    for (auto _ : state) {
        TorvLogMessage(VYRE_LOG_TRACE, "JwDispatch request %llu", static_cast<unsigned long long>(++request));
    }
    StopBase(state);
}
BENCHMARK(BM_TraceWritten)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
