// The record of replaced ramps that a curtain keeps in the runtime folder: what a later start reads back after
// the host died. It is read from a file anyone of this user could have written, so nothing malformed passes.
#include "Platform/Capture/DisplayGamma.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using platform::DisplayGamma;

namespace {

DisplayGamma::Saved twoRamps() {
    DisplayGamma::Ramp warm = DisplayGamma::linear(256);
    for (auto& value : warm.blue) value = std::uint16_t(value / 2);
    return {{63, DisplayGamma::linear(256)}, {64, warm}};
}

}  // namespace

TEST(DisplayGammaRecord, ReadsBackWhatItWroteAndTheOlderLayoutWithoutAStart) {
    const auto bytes = DisplayGamma::encodeRecord({4242, 0x1'0000'0007}, twoRamps());
    EXPECT_EQ(bytes.size(), 20u + 2 * (8 + 256 * 6));
    const auto read = DisplayGamma::decodeRecord(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, (DisplayGamma::Recorder{4242, 0x1'0000'0007}));
    EXPECT_EQ(read->second, twoRamps());

    // An older host's record: "OGR1", its id, the ramps.
    std::vector<std::uint8_t> older{'O', 'G', 'R', '1', 0, 0, 0x10, 0x92};
    older.insert(older.end(), bytes.begin() + 16, bytes.end());
    const auto olderRead = DisplayGamma::decodeRecord(older);
    ASSERT_TRUE(olderRead);
    EXPECT_EQ(olderRead->first, (DisplayGamma::Recorder{4242, 0}));
    EXPECT_EQ(olderRead->second, twoRamps());
}

TEST(DisplayGammaRecord, RefusesWhatItDidNotWrite) {
    const auto good = DisplayGamma::encodeRecord({7, 99}, twoRamps());
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"another magic", changed(0, 'X')},
        {"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"a byte too many", [&] {
             auto bytes = good;
             bytes.push_back(0);
             return bytes;
         }()},
        {"more ramps than it holds", changed(19, 3)},
        {"more ramps than any machine has", changed(18, 1)},      // 258
        {"a ramp of no entries", [&] {
             auto bytes = DisplayGamma::encodeRecord({7, 99}, {});
             bytes[19] = 1;
             bytes.insert(bytes.end(), {0, 0, 0, 63, 0, 0, 0, 0});
             return bytes;
         }()},
        {"a ramp larger than any", changed(20 + 4, 1)},           // 16,777,472 entries
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayGamma::decodeRecord(c.bytes), std::nullopt) << c.what;
}

// A process id is reused, and a host started again in a container gets the id its killed predecessor had: only
// the id together with its start names the process that wrote a record.
TEST(DisplayGammaRecord, OnlyTheProcessThatWroteARecordCountsAsItsRecorder) {
    // A live process that is not this one, which says how it sees itself.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const DisplayGamma::Recorder self = DisplayGamma::thisProcess();
        (void)!::write(pipeFds[1], &self, sizeof self);
        for (;;) ::pause();
    }
    ::close(pipeFds[1]);
    DisplayGamma::Recorder other;
    ASSERT_EQ(::read(pipeFds[0], &other, sizeof other), ssize_t(sizeof other));
    ::close(pipeFds[0]);
    ASSERT_EQ(other.pid, child);
    ASSERT_NE(other.started, 0u);
    const DisplayGamma::Recorder self = DisplayGamma::thisProcess();
    ASSERT_EQ(self.pid, ::getpid());
    ASSERT_NE(self.started, 0u);
    EXPECT_LE(self.started, other.started) << "it started after this one";

    const struct {
        const char* what;
        DisplayGamma::Recorder recorder;
        bool runs;
    } cases[] = {
        {"the live process that wrote it", other, true},
        {"its id, now held by a process started at another time", {other.pid, other.started + 1}, false},
        {"this very process: what a process before it with the same id left", self, false},
        {"this process's id with another start", {self.pid, self.started + 1}, false},
        {"an older record naming a live process: it may be a host whose curtain is up", {other.pid, 0}, true},
        {"an older record naming this very process", {self.pid, 0}, false},
        {"no process", {0, 5}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayGamma::recorderRuns(c.recorder), c.runs) << c.what;

    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(DisplayGamma::recorderRuns(other)) << "once it has ended";
}
