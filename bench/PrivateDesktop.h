#pragma once

// What the streaming benchmarks share: a private Xvfb, a child process that keeps its whole screen changing
// (so its work counts on no side), the process's CPU time, and their main.
#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

// A child process, ended with SIGTERM when dropped; stdoutFd, when given, is its standard output.
class Child {
public:
    explicit Child(std::vector<std::string> argv, int stdoutFd = -1) {
        pid_ = fork();
        if (pid_ == 0) {
            if (stdoutFd >= 0) dup2(stdoutFd, STDOUT_FILENO);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        wait();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits for the child to end by itself.
    void wait() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A private Xvfb of width x height for the run; its display number comes back through -displayfd.
class PrivateXvfb {
public:
    PrivateXvfb(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return;
        server_ = std::make_unique<Child>(std::vector<std::string>{
            "Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
            std::to_string(width) + "x" + std::to_string(height) + "x24"});
        close(fds[1]);
        char buffer[16] = {};
        const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
        close(fds[0]);
        if (n > 0) display_.append(":").append(std::to_string(std::atoi(buffer)));
    }
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

constexpr const char* animateFlag = "--animate";

// Keeps the whole screen of DISPLAY changing: bands that change colour and move, about 250 times a second,
// until the X server goes or the process is ended. The benchmark's main runs it for animateFlag.
inline int animate() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int width = screen->width_in_pixels;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    const int band = screen->height_in_pixels / 12;
    for (std::uint32_t frame = 0;; ++frame) {
        for (int row = 0; row < 12; ++row) {
            const std::uint32_t colour = (frame * 3 + std::uint32_t(row) * 40) * 0x010203u;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t rect{std::int16_t((frame * 7 + std::uint32_t(row) * 160) % std::uint32_t(width)),
                                       std::int16_t(row * band), 320, std::uint16_t(band)};
            xcb_poly_fill_rectangle(c, window, gc, 1, &rect);
        }
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

// This program again, animating DISPLAY in a child process.
inline std::unique_ptr<Child> startAnimator() {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return nullptr;
    auto child = std::make_unique<Child>(std::vector<std::string>{self, animateFlag});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return child;
}

// The process's CPU time so far, user and system, in seconds.
inline double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The streaming benchmarks' main: the animator when started as one (startAnimator), else the benchmarks with
// an application for the streamer's queues.
inline int desktopBenchmarkMain(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], animateFlag) == 0) return animate();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport
