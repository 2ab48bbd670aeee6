// Time from InputInjector::handle of a tap, a key and a 100-character text to a window on the X display receiving
// the last of its events, beside the same input posted by bare xcb_test_fake_input calls in the same run.
// Uses $DISPLAY, or a private Xvfb when it is unset.
#include "Dunmere/InputInjector.h"
#include "Dunmere/capture/NoClickAssist.h"

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dunmere;
using kelderin::InputEvent;
using Clock = std::chrono::steady_clock;

namespace {

const std::string text100 = [] {
    std::string t;
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    while (t.size() < 100) t += words;
    return t.substr(0, 100);
}();

// The window that receives everything: it covers the screen and holds the keyboard focus.
class Target {
public:
    Target() {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            std::cerr << "no X display\n";
            std::exit(1);
        }
        screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        const std::uint32_t values[] = {XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection, window);
        xcb_flush(connection);
        waitFor([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_MAP_NOTIFY; });
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_flush(connection);
        // The keycodes of the text's characters on this map, for the bare baseline.
        const auto* setup = xcb_get_setup(connection);
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection,
            xcb_get_keyboard_mapping(connection, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
            nullptr);
        const auto* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        for (const char c : text100)
            for (int k = 0; k <= setup->max_keycode - setup->min_keycode; ++k)
                if (keysyms[k * reply->keysyms_per_keycode] == std::uint32_t(static_cast<unsigned char>(c))) {
                    textKeycodes.push_back(static_cast<std::uint8_t>(setup->min_keycode + k));
                    break;
                }
        std::free(reply);
    }

    template <typename Match>
    void waitFor(Match match, int count = 1) {
        while (count > 0) {
            xcb_generic_event_t* event = xcb_wait_for_event(connection);
            if (!event) std::exit(1);
            if (match(event)) --count;
            std::free(event);
        }
    }
    void waitForButtonRelease() {
        waitFor([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_BUTTON_RELEASE; });
    }
    void waitForKeyReleases(int count) {
        waitFor([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_KEY_RELEASE; }, count);
    }

    xcb_connection_t* connection;
    xcb_screen_t* screen;
    xcb_window_t window;
    std::vector<std::uint8_t> textKeycodes;
};

Target* target;
std::map<std::string, std::vector<double>> latencies;  // microseconds per benchmark

void record(benchmark::State& state, const std::string& name, Clock::time_point start) {
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    latencies[name].push_back(us);
    state.SetIterationTime(us / 1e6);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, std::size_t(p * (values.size() - 1) + 0.5))];
}

// One connection for the bare calls, as the injector has its own.
xcb_connection_t* bare() {
    static xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    return connection;
}

void bareFake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(bare(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? target->screen->root : 0,
                        x, y, 0);
}

InputInjector& injector() {
    static NoClickAssist assist;
    static InputInjector instance(assist);
    return instance;
}

void bareTap(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        bareFake(XCB_MOTION_NOTIFY, 0, 640, 400);
        bareFake(XCB_BUTTON_PRESS, 1);
        bareFake(XCB_BUTTON_RELEASE, 1);
        xcb_flush(bare());
        target->waitForButtonRelease();
        record(state, "tap bare", start);
    }
}

void injectorTap(benchmark::State& state) {
    const InputEvent tap = InputEvent::Click{0.5, 0.5, InputEvent::Button::left, 1, 0};
    for (auto _ : state) {
        const auto start = Clock::now();
        injector().handle(tap);
        target->waitForButtonRelease();
        record(state, "tap injector", start);
    }
}

void bareKey(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        bareFake(XCB_KEY_PRESS, 38);  // a
        bareFake(XCB_KEY_RELEASE, 38);
        xcb_flush(bare());
        target->waitForKeyReleases(1);
        record(state, "key bare", start);
    }
}

void injectorKey(benchmark::State& state) {
    const InputEvent key = InputEvent::Key{0, kelderin::Modifiers(0)};  // a
    for (auto _ : state) {
        const auto start = Clock::now();
        injector().handle(key);
        target->waitForKeyReleases(1);
        record(state, "key injector", start);
    }
}

void bareText(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto keycode : target->textKeycodes) {
            bareFake(XCB_KEY_PRESS, keycode);
            bareFake(XCB_KEY_RELEASE, keycode);
        }
        xcb_flush(bare());
        target->waitForKeyReleases(int(target->textKeycodes.size()));
        record(state, "text bare", start);
    }
}

void injectorText(benchmark::State& state) {
    const InputEvent text = InputEvent::Text{text100};
    for (auto _ : state) {
        const auto start = Clock::now();
        injector().handle(text);
        target->waitForKeyReleases(100);
        record(state, "text injector", start);
    }
}

BENCHMARK(bareTap)->UseManualTime()->Iterations(2000);
BENCHMARK(injectorTap)->UseManualTime()->Iterations(2000);
BENCHMARK(bareKey)->UseManualTime()->Iterations(2000);
BENCHMARK(injectorKey)->UseManualTime()->Iterations(2000);
BENCHMARK(bareText)->UseManualTime()->Iterations(300);
BENCHMARK(injectorText)->UseManualTime()->Iterations(300);

// A private Xvfb when no display is given; stopped at exit.
pid_t startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char number[16] = {};
    const auto n = read(fds[0], number, sizeof number - 1);
    close(fds[0]);
    if (n <= 0) return -1;
    std::string display = ":";
    display.append(number, std::strcspn(number, "\n"));
    setenv("DISPLAY", display.c_str(), 1);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    pid_t xvfb = 0;
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        // Xvfb servers starting at the same moment can race for a display number: try again.
        for (int attempt = 0; attempt < 3 && xvfb <= 0; ++attempt) {
            xvfb = startXvfb();
            if (xvfb <= 0) continue;
            xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
            const bool answers = !xcb_connection_has_error(probe);
            xcb_disconnect(probe);
            if (answers) break;
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
            xvfb = 0;
        }
        if (xvfb <= 0) {
            std::cerr << "no DISPLAY and Xvfb did not start\n";
            return 1;
        }
    }
    QCoreApplication app(argc, argv);  // the injector's keymap timer runs on the main queue
    Target window;
    target = &window;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\ncores: %u, display %s\n", std::thread::hardware_concurrency(), std::getenv("DISPLAY"));
    std::printf("%-14s %12s %12s\n", "", "median us", "p95 us");
    for (const auto& [name, values] : latencies)
        std::printf("%-14s %12.1f %12.1f\n", name.c_str(), percentile(values, 0.5), percentile(values, 0.95));
    for (const char* kind : {"tap", "key", "text"}) {
        const auto& injected = latencies[std::string(kind) + " injector"];
        const auto& plain = latencies[std::string(kind) + " bare"];
        if (!injected.empty() && !plain.empty())
            std::printf("%s: injector / bare median %.2fx\n", kind, percentile(injected, 0.5) / percentile(plain, 0.5));
    }
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return 0;
}
