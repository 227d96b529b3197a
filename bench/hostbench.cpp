// hostbench.cpp - what the host costs per frame: the recording of each
// plug-in alone and of all five together, and the execution of a steady frame
// of the default show, each with heap allocations and OpenGL calls per frame.
//
// Run from the repository root (the plug-ins read data/): scripts/bench.
// OMBREL_BENCH_CALLS=1 also lists the steady frame's OpenGL calls by entry point.
#include "counting.h"

#include "gfxbase/oplist.h"
#include "host/host.h"
#include "host/notes.h"
#include "ordersolver2/ordersolver2.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

ombrel::host_t s_host;

// The planet gains a level every 8 frames and its tree is complete at about
// frame 105 of the default orbit: from there on a frame is a steady one.
constexpr int warmupframes = 120;

void report(benchmark::State& state, const counts_t& c) {
    const auto avg = benchmark::Counter::kAvgIterations;
    state.counters["heap_host"] = benchmark::Counter(double(c.heaphost), avg);
    state.counters["heap_all"] = benchmark::Counter(double(c.heapall), avg);
    state.counters["gl_calls"] = benchmark::Counter(double(c.gl), avg);
    state.counters["gl_queries"] = benchmark::Counter(double(c.glqueries), avg);
    state.counters["GetProgramiv"] = benchmark::Counter(double(c.getprogramiv), avg);
    state.counters["GetUniformLocation"] = benchmark::Counter(double(c.getuniformlocation), avg);
    state.counters["blits"] = benchmark::Counter(double(c.blits), avg);
}

// The recording benchmarks take their counts before and after the timed
// loop: a snapshot walks every entry point's counter, which would cost more
// than a plug-in's recording if it were timed with it.

// One plug-in's share of a frame: its run (texture announcements and
// registration) and the code function it registered, without the others.
void recordplugin(benchmark::State& state, ombrel::plugin_t* p) {
    const counts_t before = countsnow();
    for (auto _ : state) {
        gr.m_owner = p->id;
        p->run(&p->instance);
        for (int s = 0; s < ordersolver2_t::producerCount; s++) {
            auto& producer = gr2.producerList[s];
            if (ombrel_producer_owner(s) != p->id || !producer.m_code) continue;
            producer.m_code();
            producer.m_code = nullptr;
        }
        gr.m_owner = -1;
        gr2.newConsummates.clear();
        ombrel::g_executor.discard();
    }
    report(state, countsnow() - before);
}

// The closing summary's "record": the frame's start, every plug-in's run and
// the frame graph with every code function.
void recordall(benchmark::State& state) {
    const counts_t before = countsnow();
    for (auto _ : state) {
        s_host.beginframe();
        s_host.record();
        ombrel::g_executor.discard();
    }
    report(state, countsnow() - before);
}

// The time is the execution's (until the driver has finished); the counters
// cover the whole frame, recording included, and record_us is the recording
// of these frames, between executions as in a real run (colder caches than
// the back-to-back recording benchmarks).
void executesteady(benchmark::State& state) {
    counts_t c;
    double recordus = 0;
    const std::vector<uint64_t> calls = glcallsnow();
    for (auto _ : state) {
        state.PauseTiming();
        const counts_t before = countsnow();
        const auto t0 = std::chrono::steady_clock::now();
        s_host.beginframe();
        s_host.record();
        recordus += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
        s_host.execute();
        c += countsnow() - before;
        glFinish();
    }
    report(state, c);
    state.counters["record_us"] = benchmark::Counter(recordus, benchmark::Counter::kAvgIterations);
    if (getenv("OMBREL_BENCH_CALLS")) printglcalls(calls, uint64_t(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    countonthisthread();

    std::string err;
    if (!s_host.start(ombrel::hostconfig_t(), &err)) {
        fprintf(stderr, "ombrel_bench: no OpenGL 4.5 context: %s\n", err.c_str());
        return 1;
    }
    hookglew();
    const std::vector<std::string> names = ombrel::host_t::builtplugins();
    for (const std::string& n : names) {
        if (!s_host.load(n, &err)) {
            fprintf(stderr, "ombrel_bench: %s\n", err.c_str());
            return 1;
        }
    }
    if (!ombrel_failed_files().empty()) {
        fprintf(stderr, "ombrel_bench: a data file is missing: run it from the repository root\n");
        return 1;
    }
    fprintf(stderr, "ombrel_bench: %d frames of the default show before the steady frame...\n", warmupframes);
    for (int f = 0; f < warmupframes; f++) {
        s_host.frame();
        glFinish();
    }

    // The steady frame first: the recording benchmarks move the clock on
    // without executing, which the planet's tree would not follow.
    benchmark::RegisterBenchmark("execute/show/steady_frame", executesteady)
        ->Iterations(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (const auto& p : s_host.m_plugins)
        benchmark::RegisterBenchmark(("record/" + p->name).c_str(), recordplugin, p.get())
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("record/all_five", recordall)->UseRealTime()->Unit(benchmark::kMicrosecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    s_host.stop();
    return 0;
}
