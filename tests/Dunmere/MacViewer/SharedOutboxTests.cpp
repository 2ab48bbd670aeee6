#include "Dunmere/MacViewer/SharedOutbox.h"

#include "Platform/Defaults/FileDefaults.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

using dunmere::SharedOutbox;
using kelderin::Json::Value;
using Kind = SharedOutbox::Item::Kind;

namespace {

struct Outbox : ::testing::Test {
    QTemporaryDir scratch;
    std::filesystem::path container = std::filesystem::path(scratch.path().toStdString()) / "group";
    std::filesystem::path folder = container / "Outbox";
    std::shared_ptr<platform::MemoryDefaults> standard = std::make_shared<platform::MemoryDefaults>();
    SharedOutbox outbox{container, standard};

    Outbox() { std::filesystem::create_directories(folder); }
    platform::FileDefaults group() const { return platform::FileDefaults("defaults", container); }
};

}  // namespace

TEST_F(Outbox, ReadsEachEntryByTheFirstRuleThatMatches) {
    std::ofstream(folder / "notes 1.txt") << "x";
    std::ofstream(container / "secret") << "x";
    std::filesystem::create_symlink(container / "secret", folder / "away");
    std::filesystem::create_symlink(folder / "notes 1.txt", folder / "alias");
    group().set("outbox", std::vector<Value>{
                              Value{{"url", "https://a.example"}, {"text", "ignored"}, {"file", "notes 1.txt"}},
                              Value{{"text", "hello"}, {"file", "notes 1.txt"}},
                              Value{{"other", "nothing"}},
                              Value{{"file", "notes 1.txt"}},
                              Value{{"file", "../secret"}},
                              Value{{"file", "a/b"}},
                              Value{{"file", ""}},
                              Value{{"file", "."}},
                              Value{{"file", ".."}},
                              Value{{"file", std::string("notes\0x", 7)}},
                              Value{{"file", "away"}},   // a link out of the folder
                              Value{{"file", "alias"}},  // a link to a file inside it
                          });
    const auto items = outbox.drain();
    EXPECT_EQ(items, (std::vector<SharedOutbox::Item>{{Kind::url, "https://a.example", {}},
                                                      {Kind::text, "hello", {}},
                                                      {Kind::file, {}, folder / "notes 1.txt"},
                                                      {Kind::file, {}, folder / "alias"}}));
    EXPECT_FALSE(group().contains("outbox"));
    EXPECT_TRUE(outbox.drain().empty());
}

TEST_F(Outbox, AnUnreadableOutboxIsDiscardedWhole) {
    const std::vector<std::vector<Value>> unreadable{
        {Value{{"text", "a"}}, Value("not an object")},
        {Value{{"text", "a"}}, Value{{"text", 3}}},
    };
    for (const auto& stored : unreadable) {
        group().set("outbox", stored);
        EXPECT_TRUE(outbox.drain().empty());
        EXPECT_FALSE(group().contains("outbox"));
    }
    group().set("outbox", "not an array");
    EXPECT_TRUE(outbox.drain().empty());
    EXPECT_FALSE(group().contains("outbox"));
}

TEST_F(Outbox, WithoutAContainerTheStandardSettingsStandInAndFilesAreDropped) {
    SharedOutbox fallback(std::nullopt, standard);
    standard->set("outbox", std::vector<Value>{Value{{"file", "notes.txt"}}, Value{{"text", "t"}}});
    EXPECT_EQ(fallback.drain(), (std::vector<SharedOutbox::Item>{{Kind::text, "t", {}}}));
    EXPECT_FALSE(standard->contains("outbox"));
    fallback.publishMacs({"Studio", "Den"});
    EXPECT_EQ(standard->stringArray("macs"), (std::vector<std::string>{"Studio", "Den"}));

    outbox.publishMacs({"Studio"});
    EXPECT_EQ(group().stringArray("macs"), (std::vector<std::string>{"Studio"}));
}

TEST_F(Outbox, NothingIsLostOrTakenTwiceWhileAnotherProgramAppends) {
    // Another program of the group appends under the same lock, writing the file whole each time.
    const char* writer = R"(
import fcntl, json, os, sys
folder = sys.argv[1]
for i in range(120):
    with open(os.path.join(folder, '.lock'), 'a') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(folder, 'defaults.json')
        try:
            with open(path) as f: values = json.load(f)
        except FileNotFoundError:
            values = {}
        values.setdefault('outbox', []).append({'text': str(i)})
        with open(path + '.new', 'w') as f: json.dump(values, f)
        os.replace(path + '.new', path)
)";
    QProcess python;
    python.start("python3", {"-c", writer, QString::fromStdString(container.string())});
    ASSERT_TRUE(python.waitForStarted());
    std::vector<std::string> taken;
    const auto take = [&] {
        for (const auto& item : outbox.drain()) taken.push_back(item.value);
    };
    while (python.state() != QProcess::NotRunning) {
        take();
        python.waitForFinished(1);
    }
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    take();
    ASSERT_EQ(taken.size(), 120u);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(taken[i], std::to_string(i));
}
