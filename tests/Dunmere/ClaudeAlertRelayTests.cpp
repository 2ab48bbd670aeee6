#include "Dunmere/ClaudeAlertRelay.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <QTemporaryDir>

#include <charconv>
#include <fstream>
#include <gtest/gtest.h>

using namespace dunmere;
using kelderin::RemoteMessage;

namespace {

constexpr double start = 1'800'000'000.0;

std::string record(double ts, const std::string& kind, const std::string& project, const std::string& message) {
    char number[64];
    const auto end = std::to_chars(number, number + sizeof number, ts).ptr;
    return "{\"ts\":" + std::string(number, end) + ",\"kind\":\"" + kind + "\",\"project\":\"" + project + "\",\"message\":\"" + message + "\"}\n";
}

class ClaudeAlertRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        relay.send = [this](RemoteMessage message) { sent.push_back(std::move(message)); };
        relay.isAuthorized = [this] { return authorized; };
    }
    void write(const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }

    QTemporaryDir folder;
    std::filesystem::path file = std::filesystem::path(folder.path().toStdString()) / "events.jsonl";
    kelderin::FakeClock clock{start};
    kelderin::ManualQueue queue{clock};
    ClaudeAlertRelay relay{file, queue, clock};
    bool authorized = true;
    std::vector<RemoteMessage> sent;
};

TEST_F(ClaudeAlertRelayTest, SendsTheLastFiveFreshRecordsOldestFirst) {
    std::string text = record(start - 5, "finished", "old", "before the session")  // older than seen
                       + record(start, "finished", "edge", "exactly seen")               // not newer
                       + "{\"ts\":" + std::to_string(start + 1) + ",\"kind\":\"fin\n"     // damaged
                       + "{\"ts\":\"1800000002\",\"kind\":\"x\",\"project\":\"p\",\"message\":\"m\"}\n"  // ts text
                       + "{\"ts\":1800000003,\"kind\":\"x\",\"project\":\"p\"}\n"                 // no message
                       + "\n";
    for (int i = 1; i <= 8; ++i) text += record(start + 10 + i, "waiting", "p" + std::to_string(i), "m");
    write(text);
    relay.poll();
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const auto* ask = std::get_if<RemoteMessage::AgentAsk>(&sent[i].value);
        ASSERT_TRUE(ask) << i;
        const std::string project = "p" + std::to_string(i + 4);
        EXPECT_EQ(ask->id, ClaudeAlertRelay::askID(start + 14 + i, project));
        EXPECT_EQ(ask->title, "Claude needs you \u00B7 " + project);
        EXPECT_EQ(ask->body, "m");
    }
    EXPECT_EQ(relay.seen, start + 18);

    sent.clear();
    relay.poll();  // nothing new
    EXPECT_TRUE(sent.empty());
}

TEST_F(ClaudeAlertRelayTest, TellsFinishedFromWaitingExactly) {
    write(record(start + 1, "finished", "demo", "All done") + record(start + 2, "Finished", "demo", "Capital"));
    relay.poll();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value, RemoteMessage::Value(RemoteMessage::Alert{"claude", "finished",
                                                                       "Claude finished \u00B7 demo", "All done"}));
    EXPECT_EQ(sent[1].value, RemoteMessage::Value(RemoteMessage::AgentAsk{
                                 "1800000002.0|demo", "Claude needs you \u00B7 demo", "Capital"}));
}

TEST_F(ClaudeAlertRelayTest, SeenComesFromTheLastFreshRecordInFileOrder) {
    write(record(start + 30, "finished", "late", "m") + record(start + 20, "finished", "early", "m"));
    relay.poll();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(relay.seen, start + 20);
}

TEST_F(ClaudeAlertRelayTest, ReadsOnlyTheTailAndSkipsTheLineItCuts) {
    // A first record longer than the tail: the window starts inside it.
    write(record(start + 1, "finished", "big", std::string(ClaudeAlertRelay::tailBytes, 'x')) +
          record(start + 2, "finished", "small", "m"));
    relay.poll();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<RemoteMessage::Alert>(sent[0].value).title, "Claude finished \u00B7 small");
}

TEST_F(ClaudeAlertRelayTest, SendsNothingWhenItCannotOrMayNot) {
    relay.poll();  // no file
    EXPECT_TRUE(sent.empty());

    write(record(start + 1, "finished", "demo", "m"));
    authorized = false;
    relay.poll();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(relay.seen, start);

    // A folder in the file's place.
    authorized = true;
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    relay.poll();
    EXPECT_TRUE(sent.empty());
}

TEST_F(ClaudeAlertRelayTest, ABadLineCostsOnlyItselfAndTheTextsArriveClean) {
    write(record(start + 1, "finished", "demo", "before") + "{\"ts\":1800000002,\"kind\":\"x\",\"project\":\"p\xff\","
          "\"message\":\"m\"}\n" + record(start + 3, "waiting", "bank\u202e\\u0007", "Run\\trm?\u200f"));
    relay.poll();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<RemoteMessage::Alert>(sent[0].value).body, "before");
    EXPECT_EQ(sent[1].value, RemoteMessage::Value(RemoteMessage::AgentAsk{"1800000003.0|bank", "Claude needs you \u00B7 bank",
                                                                          "Runrm?"}));
    EXPECT_EQ(relay.seen, start + 3);
}

TEST_F(ClaudeAlertRelayTest, OnlyThisSessionsQuestionsAreAnsweredEachOnce) {
    write(record(start + 1, "waiting", "demo", "m") + record(start + 2, "finished", "done", "m") +
          record(start + 3, "waiting", "site", "m"));
    relay.poll();
    ASSERT_EQ(sent.size(), 3u);
    const std::string first = std::get<RemoteMessage::AgentAsk>(sent[0].value).id;
    const std::string second = std::get<RemoteMessage::AgentAsk>(sent[2].value).id;
    EXPECT_FALSE(relay.takeQuestion("0.0|demo"));
    EXPECT_FALSE(relay.takeQuestion("demo"));
    EXPECT_TRUE(relay.takeQuestion(first));
    EXPECT_FALSE(relay.takeQuestion(first)) << "answered once";
    relay.beginSession(start + 10);
    EXPECT_EQ(relay.seen, start + 10);
    EXPECT_FALSE(relay.takeQuestion(second)) << "a question of the session before";
}

TEST_F(ClaudeAlertRelayTest, PollsEveryTwoSecondsOnceStarted) {
    write(record(start + 1, "finished", "demo", "m"));
    queue.advance(10);
    EXPECT_TRUE(sent.empty());  // not started

    relay.start();
    relay.start();
    EXPECT_EQ(queue.pendingTimers(), 1u);
    queue.advance(1.9);
    EXPECT_TRUE(sent.empty());
    queue.advance(0.1);
    EXPECT_EQ(sent.size(), 1u);
    write(record(start + 1, "finished", "demo", "m") + record(start + 20, "waiting", "demo", "m"));
    queue.advance(2);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(queue.pendingTimers(), 1u);
}

TEST(ClaudeAlertRelay, WritesTheQuestionsID) {
    const std::vector<std::pair<double, std::string>> cases{
        {12.0, "12.0|demo"},
        {0.1, "0.1|demo"},
        {1734000000.0, "1734000000.0|demo"},
        {1734000000.25, "1734000000.25|demo"},
        {1734000000.123456, "1734000000.123456|demo"},
    };
    for (const auto& [ts, id] : cases) EXPECT_EQ(ClaudeAlertRelay::askID(ts, "demo"), id);
    EXPECT_EQ(ClaudeAlertRelay::askID(1.5, "a|b"), "1.5|a|b");  // the project as it is
}

TEST(ClaudeAlertRelay, TheProjectIsTheLastNonEmptyPieceAfterTheFirstBar) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"12.0|demo", "demo"}, {"12.0|site|admin", "site|admin"}, {"plain", "plain"},
        {"a|", "a"},           {"|a", "a"},                      {"|", ""},
        {"", ""},
    };
    for (const auto& [id, project] : cases) EXPECT_EQ(ClaudeAlertRelay::projectOf(id), project) << id;
}

TEST(ClaudeAlertRelay, EventsFileLivesInTheDataFolder) {
    EXPECT_EQ(ClaudeAlertRelay::defaultEventsFile().filename(), "events.jsonl");
    EXPECT_EQ(ClaudeAlertRelay::defaultEventsFile().parent_path().filename(), "ClaudeAlerts");
}

}  // namespace
