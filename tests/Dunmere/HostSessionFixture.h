#pragma once

#include "HostPhone.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace testsupport {

// A host on fakes with one trusted phone in an authorized local session; the phone's messages of the
// admission are cleared, so a test sees only what it caused.
struct HostSession : ::testing::Test {
    QTemporaryDir scratch;
    FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    std::unique_ptr<HostService> host;
    std::unique_ptr<Phone> phone;

    void SetUp() override {
        host = std::make_unique<HostService>(fakes.environment());
        host->start();
    }
    void TearDown() override {
        host.reset();
        fakes.queue->advance(2);
    }

    void connect(kelderin::Permissions permissions = kelderin::Permissions::standard) {
        phone = std::make_unique<Phone>(fakes);
        kelderin::TrustedDevice device(phone->identity.publicKey(), "Pixel", kelderin::Date::now(fakes.clock),
                                       Bytes(32, 0x5a));
        device.permissions = permissions;
        host->trust().add(device);
        phone->dial(*host);
        ASSERT_TRUE(host->authorized());
        phone->messages.clear();
    }
    void send(RemoteMessage message) { phone->send(std::move(message)); }
    int count(const std::string& text) const {
        const auto& lines = host->log();
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
        }));
    }
    // The newest log line without its time.
    std::string lastLine() const {
        if (host->log().empty()) return {};
        const auto& line = host->log().back();
        const auto gap = line.find("  ");
        return gap == std::string::npos ? line : line.substr(gap + 2);
    }
};

}  // namespace testsupport
