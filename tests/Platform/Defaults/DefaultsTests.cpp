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

TEST(Defaults, DataArraysAndMapsReadOnlyAsTheirOwnKind) {
    MemoryDefaults defaults;
    const kelderin::Bytes bytes{0x00, 0xff, '{', '"'};
    defaults.set("data", kelderin::ByteView(bytes));
    defaults.set("names", std::vector<std::string>{"Studio", "Den"});
    defaults.set("mixed", std::vector<Value>{Value("a"), Value(2)});
    defaults.set("map", std::map<std::string, Value>{{"url", Value("https://x")}, {"n", Value(1)}});
    defaults.setValue("badData", Value{{"$data", "not base64!"}});
    defaults.setValue("twoMembers", Value{{"$data", "AA=="}, {"more", 1}});
    defaults.set("text", "AA==");

    struct Row {
        const char* key;
        std::optional<kelderin::Bytes> asData;
        bool isArray;
        std::optional<std::vector<std::string>> asStrings;
        bool isDictionary;
    };
    const Row rows[] = {
        {"data", bytes, false, {}, false},
        {"names", {}, true, std::vector<std::string>{"Studio", "Den"}, false},
        {"mixed", {}, true, {}, false},  // one number among the texts: not a text array
        {"map", {}, false, {}, true},
        {"badData", {}, false, {}, false},  // damaged data is still not a map
        {"twoMembers", {}, false, {}, true},
        {"text", {}, false, {}, false},
        {"missing", {}, false, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(defaults.data(row.key), row.asData);
        EXPECT_EQ(defaults.array(row.key).has_value(), row.isArray);
        EXPECT_EQ(defaults.stringArray(row.key), row.asStrings);
        EXPECT_EQ(defaults.dictionary(row.key).has_value(), row.isDictionary);
        // None of them reads as a text, whatever it holds.
        if (std::string_view(row.key) != "text") {
            EXPECT_EQ(defaults.string(row.key), std::nullopt);
        }
    }
    EXPECT_EQ(defaults.array("mixed")->at(1), Value(2));
    EXPECT_EQ(defaults.dictionary("map")->at("url"), Value("https://x"));
}

TEST(FileDefaults, KeepsDataArraysAndMapsInTheFile) {
    QTemporaryDir scratch;
    const std::filesystem::path folder = scratch.path().toStdString();
    const std::string record = R"([{"at":1.5,"mac":"Studio"}])";
    {
        FileDefaults defaults("standard", folder);
        defaults.set("drops.Studio", kelderin::asBytes(record));
        defaults.set("macs", std::vector<std::string>{"Studio"});
        defaults.set("outbox", std::vector<Value>{Value{{"url", "https://x"}}});
        defaults.set("empty", kelderin::ByteView());
    }
    FileDefaults again("standard", folder);
    EXPECT_EQ(kelderin::toString(*again.data("drops.Studio")), record);
    EXPECT_EQ(again.data("empty"), kelderin::Bytes());
    EXPECT_EQ(again.stringArray("macs"), std::vector<std::string>{"Studio"});
    EXPECT_EQ(again.array("outbox")->at(0).at("url"), "https://x");
    // The file itself holds the data as Base64 under its one member.
    const auto document = Value::parse(*kelderin::SmallFile::read(folder / "standard.json", 10000));
    EXPECT_EQ(document.at("drops.Studio").at("$data"), "W3siYXQiOjEuNSwibWFjIjoiU3R1ZGlvIn1d");
}
