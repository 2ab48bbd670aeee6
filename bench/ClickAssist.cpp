// The main thread's time for one assisted tap on bare background beside a small button (ClickAssist::snapPoint:
// the hit, its classification and sixteen probes), on the test desktop: a GTK 3 window on the test services' X
// server with openbox and the accessibility bus. The probes run on the click assist's accessibility thread with
// the windows read once; the main thread waits for them, at most ClickAssist::snapDeadline. Baseline, in the
// same run: the same snap done as it was before, on the main thread with every probe reading the window
// manager's list and the application's top-level windows again.
// Needs the test services: (source scripts/test-services.sh; services_start; build/bench/bench/bench_ClickAssist)
#include "Dunmere/ClickAssist.h"

#include "Kelderin/base/Queue.h"
#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Accessibility/X11Windows.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

namespace {

using platform::Accessibility;
using platform::AXElementPtr;
using Clock = std::chrono::steady_clock;

// The connection as the snap found it before: holding the windows does nothing, so every probe reads them again.
class Unheld final : public Accessibility {
public:
    explicit Unheld(Accessibility& real) : real_(real) {}
    bool isEnabled() override { return real_.isEnabled(); }
    void setTimeout(std::chrono::milliseconds timeout) override { real_.setTimeout(timeout); }
    AXElementPtr elementAt(kelderin::Point point) override { return real_.elementAt(point); }
    std::optional<Window> windowAt(kelderin::Point point) override { return real_.windowAt(point); }
    bool isDockProcess(int pid) override { return real_.isDockProcess(pid); }
    AXElementPtr focusedElement() override { return real_.focusedElement(); }
    std::optional<Application> frontmostApplication() override { return real_.frontmostApplication(); }
    AXElementPtr focusedWindow(const Application& application) override { return real_.focusedWindow(application); }
    AXElementPtr menuBar(const Application& application) override { return real_.menuBar(application); }

private:
    Accessibility& real_;
};

struct Desktop {
    std::shared_ptr<dunmere::ClickAssist> assist;
    std::unique_ptr<platform::AtspiAccessibility> inline_;
    kelderin::Point tap;
    kelderin::Point button;
};
Desktop* desktop = nullptr;

constexpr double radius = 30;

// Taps that did not land on the button: past the deadline on a loaded machine (the snap answers none then).
void count(benchmark::State& state, const std::optional<kelderin::Point>& snapped) {
    state.counters["unsnapped"] += snapped == desktop->button ? 0 : 1;
}

void snapOffTheMainThread(benchmark::State& state) {
    state.counters["unsnapped"] = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto snapped = desktop->assist->snapPoint(desktop->tap.x, desktop->tap.y, radius);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        count(state, snapped);
    }
}

void snapAsBefore(benchmark::State& state) {
    state.counters["unsnapped"] = 0;
    Unheld unheld(*desktop->inline_);
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto snapped = dunmere::ClickAssist::snap(unheld, desktop->tap, radius);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        count(state, snapped);
    }
}

// The windows read once, on the main thread: what the reading alone saves.
void snapHeldOnTheMainThread(benchmark::State& state) {
    state.counters["unsnapped"] = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto snapped = dunmere::ClickAssist::snap(*desktop->inline_, desktop->tap, radius);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        count(state, snapped);
    }
}

BENCHMARK(snapHeldOnTheMainThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(snapAsBefore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(snapOffTheMainThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Lets the event loop run until `done` or the time is up.
template <typename Done>
bool waitFor(Done done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS") ||
        !platform::AtspiAccessibility::enable()) {
        std::printf("bench_ClickAssist needs the test desktop (X server with a window manager, session bus, "
                    "accessibility bus): run it under scripts/test-services.sh's services_start; nothing measured\n");
        return 0;
    }
    QProcess window;
    window.setProgram("/usr/bin/python3");
    window.setArguments({QStringLiteral(OSTREL_SOURCE_DIR "/tests/support/a11y_gtk_window.py"), "snap bench"});
    window.start();
    QString said;
    if (!waitFor([&] {
            said += QString::fromUtf8(window.readAllStandardOutput());
            return said.contains("ready");
        }, 20000)) {
        std::printf("the GTK test window did not start\n");
        return 1;
    }

    // The window's small "OK" button, with bare background to its right.
    auto ax = platform::AtspiAccessibility::connect();
    AXElementPtr ok;
    waitFor([&] {
        const auto application = ax->frontmostApplication();
        if (!application || application->pid != window.processId()) return false;
        std::deque<AXElementPtr> queue{ax->focusedWindow(*application)};
        while (!queue.empty() && queue.front() && !ok) {
            auto element = queue.front();
            queue.pop_front();
            if (element->role() == "AXButton" && element->title() == "OK") ok = element;
            for (auto& child : element->children()) queue.push_back(child);
        }
        return ok != nullptr;
    }, 10000);
    const auto frame = ok ? ok->frame() : std::nullopt;
    if (!frame) {
        std::printf("the test window's OK button was not found\n");
        return 1;
    }
    Desktop d;
    d.tap = {frame->maxX() + 8, frame->midY()};
    d.button = frame->centre();
    d.inline_ = platform::AtspiAccessibility::connect();
    d.assist = dunmere::ClickAssist::make(platform::AtspiAccessibility::connect(), kelderin::Queue::main(), [] {
        return std::unique_ptr<Accessibility>(platform::AtspiAccessibility::connect());
    });
    desktop = &d;
    // The snap thread connects on its own at start: the first snaps may meet it still connecting.
    int tries = 0;
    while (d.assist->snapPoint(d.tap.x, d.tap.y, radius) != d.button && ++tries < 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("warm-up snaps: %d\n", tries + 1);
    const auto windows = platform::X11Windows::connect()->stacking().size();

    benchmark::Initialize(&argc, argv);
    std::printf("cores: %u, windows on the desktop: %zu\n", std::thread::hardware_concurrency(), windows);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    d.assist.reset();
    window.terminate();
    window.waitForFinished(3000);
    return 0;
}
