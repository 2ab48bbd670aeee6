#include "Platform/Defaults/FileDefaults.h"

#include "Kelderin/channels/SmallFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using kelderin::Json::Value;
using platform::FileDefaults;
using platform::MemoryDefaults;

namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

TEST(Defaults, AValueReadsOnlyAsTheTypeItWasStoredAs) {
    MemoryDefaults defaults;
    defaults.set("flag", true);
    defaults.set("port", 30000);
    defaults.set("whole", 30000.0);
    defaults.set("half", 2.5);
    defaults.set("text", "true");
    defaults.setValue("huge", Value(18446744073709551615ull));
    defaults.setValue("list", Value::array({1, 2}));

    struct Row {
        const char* key;
        std::optional<bool> asBool;
        std::optional<std::int64_t> asInteger;
        std::optional<double> asNumber;
        std::optional<std::string> asString;
    };
    const Row rows[] = {
        {"flag", true, {}, {}, {}},
        {"port", {}, 30000, 30000.0, {}},
        {"whole", {}, 30000, 30000.0, {}},
        {"half", {}, {}, 2.5, {}},
        {"text", {}, {}, {}, "true"},
        {"huge", {}, {}, 18446744073709551615.0, {}},
        {"list", {}, {}, {}, {}},
        {"missing", {}, {}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(defaults.boolValue(row.key), row.asBool);
        EXPECT_EQ(defaults.integer(row.key), row.asInteger);
        EXPECT_EQ(defaults.number(row.key), row.asNumber);
        EXPECT_EQ(defaults.string(row.key), row.asString);
    }
    EXPECT_TRUE(defaults.contains("list"));
    EXPECT_FALSE(defaults.contains("missing"));
    defaults.remove("flag");
    EXPECT_FALSE(defaults.contains("flag"));
    defaults.remove("never-there");
}

TEST(FileDefaults, KeepsTypesAndAnyKeyAcrossInstancesInAFileOnlyTheUserCanRead) {
    QTemporaryDir scratch;
    const std::filesystem::path folder = scratch.filePath("config/ostrel").toStdString();
    {
        FileDefaults defaults("standard", folder);
        defaults.set("remoteEnabled", false);
        defaults.set("remotePort", 41234);
        defaults.set("ddnsDomain", "home");
        defaults.set("a/b.c d\xc3\xa9\n", 1.5);
        defaults.set("nan", std::nan(""));  // not storable in JSON: left out
        defaults.set("gone", true);
        defaults.remove("gone");
        EXPECT_TRUE(defaults.lastWriteSucceeded());
        EXPECT_EQ(defaults.path(), folder / "standard.json");
    }
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "standard.json"), 0600u);

    FileDefaults again("standard", folder);
    EXPECT_EQ(again.boolValue("remoteEnabled"), false);
    EXPECT_EQ(again.integer("remotePort"), 41234);
    EXPECT_EQ(again.string("ddnsDomain"), "home");
    EXPECT_EQ(again.number("a/b.c d\xc3\xa9\n"), 1.5);
    EXPECT_FALSE(again.contains("nan"));
    EXPECT_FALSE(again.contains("gone"));
    // Another suite is another file.
    FileDefaults viewer("viewer", folder);
    EXPECT_FALSE(viewer.contains("remotePort"));
}

TEST(FileDefaults, AnUnreadableFileIsKeptAsideBeforeTheFirstChangeReplacesIt) {
    const std::vector<std::string> damagedFiles{"{\"remotePort\": 4", "[1, 2]", "\"text\"", "{\"a\":\xff}"};
    for (const std::string& damaged : damagedFiles) {
        SCOPED_TRACE(damaged);
        QTemporaryDir scratch;
        const std::filesystem::path folder = scratch.path().toStdString();
        writeFile(folder / "standard.json", damaged);

        FileDefaults defaults("standard", folder);
        EXPECT_FALSE(defaults.contains("remotePort"));
        // Reading alone leaves the file as it is.
        EXPECT_EQ(kelderin::SmallFile::read(folder / "standard.json", 1000), damaged);
        EXPECT_FALSE(std::filesystem::exists(folder / "standard.json.unreadable"));

        defaults.set("keepAwake", false);
        EXPECT_EQ(kelderin::SmallFile::read(folder / "standard.json.unreadable", 1000), damaged);
        EXPECT_EQ(FileDefaults("standard", folder).boolValue("keepAwake"), false);
    }
}

TEST(FileDefaults, DefaultFolderFollowsXdgConfigHome) {
    QTemporaryDir scratch;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", scratch.path().toUtf8());
    EXPECT_EQ(FileDefaults::defaultFolder(), std::filesystem::path(scratch.path().toStdString()) / "ostrel");
    if (saved.isNull()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", saved);
}
