#pragma once

#include "Kelderin/base/Queue.h"
#include "Kelderin/channels/FileDescriptor.h"
#include "Kelderin/protocol/HostRecords.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace dunmere {

// Finds the owner's files by name for the phone, and decides which file the phone may fetch. Each search is a
// bounded walk of the home folder on a thread of its own, so no indexing daemon is needed, the main thread never
// waits for the disk, and a walk stuck in a hung mount holds back no later search. The walk never enters a
// network or user-space (FUSE) file system: a dead server or a stopped daemon would hang it in the kernel.
// How far one search goes.
struct FileSearchLimits {
    std::size_t candidates = 400;  // matching files examined
    std::size_t results = 50;
    std::size_t entries = 200'000;  // folder entries walked
    double seconds = 5;
    // Walks still running, stuck ones included; a search beyond them finds nothing at once.
    std::size_t walks = 4;
    // Fetch checks on one file system, stuck ones and answers not yet taken included: each is counted against the
    // file system it is looking at now, so a hung mount uses up only its own share and the fetches from every other
    // disk are still checked, however many hang; the threads they take are the machine's mounts times this. And how
    // long the phone waits for one.
    std::size_t fetches = 4;
    double fetchSeconds = 5;
};

class FileSearch {
public:
    using Limits = FileSearchLimits;
    static constexpr std::size_t minQuery = 2;
    static constexpr std::size_t maxQuery = 100;

    // home: the folder searched and the only one files are fetched from. refused: folders inside it whose files
    // never leave (the key store's own folder).
    explicit FileSearch(std::filesystem::path home, std::vector<std::filesystem::path> refused = {},
                        kelderin::Queue& resultQueue = kelderin::Queue::main(), Limits limits = {});
    // A walk still running is stopped at its next entry (one stuck in the kernel, when it comes back); its
    // result is dropped.
    ~FileSearch();
    FileSearch(const FileSearch&) = delete;
    FileSearch& operator=(const FileSearch&) = delete;

    // Calls done on the result queue with the hits whose name contains the query (case and accents ignored),
    // newest first. At once with nothing for a query outside 2...100 characters after trimming.
    void findFiles(const std::string& query, std::function<void(std::vector<kelderin::FoundFile>)> done);

    // A file the phone may have, opened: the descriptor is what gets sent, so the file cannot be swapped for
    // another between this check and the read.
    struct Fetchable {
        std::filesystem::path path;  // with its links followed
        kelderin::FileDescriptor file;
        dev_t fileSystem = 0;  // the device of the mount the file is on (kelderin::MountTable), 0: not known
    };
    // The opened file, or why it is refused (for the activity log). Blocks on the disk: see fetch.
    std::variant<Fetchable, std::string> fetchablePath(const std::string& path) const;
    using Fetched = std::variant<Fetchable, std::string>;
    // fetchablePath on a thread of its own, its answer on the result queue within limits.fetchSeconds. A file on
    // a network or user-space mount is fetched as any other; one that does not open in time (a hung mount, a
    // dead disk) is refused with that reason. At most limits.fetches checks run at once on one file system, stuck
    // ones included: a check is counted first against the file system the path's text names, then, as it follows
    // the path's links one component at a time, against each it enters before it touches it
    // (kelderin::MountTable::resolve); one that finds no room there is refused with busyText.
    void fetch(const std::string& path, std::function<void(Fetched)> done);
    // Checks counted against a file system now (see Limits::fetches).
    std::size_t checking(dev_t fileSystem) const;
    static constexpr const char* slowText = "its folder did not answer in time";
    static constexpr const char* busyText = "earlier requests are still waiting on the disk";

    static std::filesystem::path homeFolder();

    // The mount points that the walk leaves alone, read from a mountinfo table (/proc/self/mountinfo): those of
    // network and user-space file systems.
    static std::vector<std::string> remoteMounts(const std::filesystem::path& mountInfo = "/proc/self/mountinfo");
    // Whether a statfs type is that of a network or user-space file system.
    static bool isRemoteType(long fileSystemType);

private:
    // `enter` is asked before the check touches another file system (by its device); false stops the check.
    using Enter = std::function<bool(dev_t fileSystem)>;
    static Fetched fetchableIn(const std::filesystem::path& home, const std::vector<std::filesystem::path>& refused,
                               const std::string& path, const Enter& enter);
    struct Walk;
    // What a walk hands its result to; the search lets go of it when destroyed, so a walk that outlives the
    // search posts nothing.
    struct Sink;

    std::filesystem::path home_;
    std::vector<std::filesystem::path> refused_;
    Limits limits_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace dunmere
