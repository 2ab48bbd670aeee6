#pragma once

// Times a subject beside its baseline so that their ratio holds on a busy machine as on a quiet one: in rounds,
// one batch of each back to back, the order swapped every round (neither always runs on the caches and clock
// the other left), each batch in this thread's CPU time (time its core gave to other processes is not the
// code's), and the ratio taken as the median of the rounds'.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <vector>

namespace benchsupport {

inline double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Thread CPU seconds per run of `work`, over `runs` runs.
template <typename Work>
double secondsPerRun(Work& work, std::size_t runs) {
    const double start = threadSeconds();
    for (std::size_t i = 0; i < runs; ++i) work();
    return (threadSeconds() - start) / double(runs);
}

// Runs enough for a batch of `work` to take at least `seconds`.
template <typename Work>
std::size_t batchFor(Work& work, double seconds) {
    std::size_t runs = 1;
    while (secondsPerRun(work, runs) * double(runs) < seconds) runs *= 2;
    return runs;
}

struct Paired {
    std::size_t rounds = 0;
    double subjectSeconds = 0;  // the subject's seconds per run, summed over the rounds
    double ratio = 0;           // the median over the rounds of subject / baseline
};

// One round per iteration of `state`. `subject` and `baseline` each run one batch of the same work and return
// their seconds per run (a batch may prepare before it starts its clock); the iteration time is the subject's.
template <typename Subject, typename Baseline>
Paired pairedRounds(benchmark::State& state, Subject subject, Baseline baseline) {
    std::vector<double> ratios;
    Paired result;
    bool subjectFirst = true;
    for (auto _ : state) {
        double subjectTime = 0;
        double baselineTime = 0;
        if (subjectFirst) {
            subjectTime = subject();
            baselineTime = baseline();
        } else {
            baselineTime = baseline();
            subjectTime = subject();
        }
        subjectFirst = !subjectFirst;
        ratios.push_back(subjectTime / baselineTime);
        result.subjectSeconds += subjectTime;
        state.SetIterationTime(subjectTime);
    }
    if (ratios.empty()) return result;
    std::sort(ratios.begin(), ratios.end());
    result.rounds = ratios.size();
    result.ratio = ratios[ratios.size() / 2];
    return result;
}

}  // namespace benchsupport
