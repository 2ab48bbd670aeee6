#include "Kelderin/channels/FileReceiver.h"

#include "Kelderin/base/JsonFields.h"
#include "Kelderin/channels/SmallFile.h"
#include "Kelderin/security/Crypto.h"

#include "Kelderin/base/Date.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kelderin {

using namespace FileTransfer;
using State = TransferProgress::State;

namespace {

// A resume list holds at most 5000 indices; anything much longer is not one of ours.
constexpr std::size_t resumeListLimit = 64 * 1024;

// An owner record is a device ID and a date.
constexpr std::size_t ownerRecordLimit = 4 * 1024;

// Who started a partial copy, and when an offer last used it.
struct OwnerRecord {
    std::string peer;
    Date used;

    Json::Out toJson() const;
    static OwnerRecord fromJson(const Json::Value& value);
};

constexpr auto ownerFields = Json::fields(Json::field("peer", &OwnerRecord::peer), Json::field("used", &OwnerRecord::used));

Json::Out OwnerRecord::toJson() const { return Json::writeFields(*this, ownerFields); }
OwnerRecord OwnerRecord::fromJson(const Json::Value& value) { return Json::readFields<OwnerRecord>(value, ownerFields); }

std::optional<OwnerRecord> readOwner(int partialFolder, const std::string& digest) {
    const auto text = SmallFile::readAt(partialFolder, (digest + FileReceiver::ownerExtension).c_str(), ownerRecordLimit);
    if (!text) return std::nullopt;
    try {
        return Json::decode<OwnerRecord>(*text);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

bool isRegularFileAt(int folder, const std::string& name) {
    struct stat attributes {};
    return ::fstatat(folder, name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(attributes.st_mode);
}

// The partial data of one content: the files whose names begin with its digest.
bool isDigestName(std::string_view name) {
    constexpr std::size_t digestLength = 2 * digestSize;
    return name.size() >= digestLength &&
           std::all_of(name.begin(), name.begin() + digestLength,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
           (name.size() == digestLength || name[digestLength] == '.');
}

// The whole-file digest, read in block-sized pieces. Runs on the worker queue. A read error ends the
// reading, and the digest then covers what was read (so it fails the check).
Bytes digestOfFile(const FileDescriptor& file, const std::atomic<bool>& stopping) {
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Crypto::Sha256 digest;
    Bytes piece(static_cast<std::size_t>(blockSize));
    for (std::uint64_t offset = 0; !stopping;) {
        const std::int64_t got = file.readFully(offset, piece);
        if (got <= 0) break;
        digest.update(ByteView(piece).first(static_cast<std::size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
    }
    return digest.finish();
}

}  // namespace

// The resume list of one content, written on the work queue. The data the list names is flushed first and
// the list itself before it replaces the old one, so after a power cut the list on disk never claims a block
// that did not reach the disk. Lists asked for while one waits are folded into it: only the latest counts.
struct FileReceiver::ResumeWriter {
    std::filesystem::path folder;  // the receive folder
    std::string digest;

    std::mutex io;  // held while writing, so retire() waits for a write under way
    std::mutex state;
    std::vector<std::int64_t> verified;
    bool dirty = false;
    bool posted = false;
    bool retired = false;

    // Takes the latest list; true when a write must be posted.
    bool update(std::vector<std::int64_t> list) {
        const std::lock_guard lock(state);
        verified = std::move(list);
        dirty = true;
        return !std::exchange(posted, true);
    }

    std::vector<std::int64_t> latest() {
        const std::lock_guard lock(state);
        return verified;
    }

    void write() {
        const std::lock_guard writing(io);
        std::vector<std::int64_t> list;
        {
            const std::lock_guard lock(state);
            posted = false;
            if (retired || !dirty) return;
            list = verified;
            dirty = false;
        }
        std::string json;
        try {
            json = Json::encode(list);
        } catch (const JsonError&) {
            return;
        }
        const FileDescriptor base = FileDescriptor::open(folder, O_RDONLY | O_DIRECTORY);
        if (!base.isOpen()) return;
        const FileDescriptor partial =
            FileDescriptor::openAt(base.get(), partialFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!partial.isOpen()) return;
        const FileDescriptor data = FileDescriptor::openAt(partial.get(), digest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        // A list that cannot be written costs only resume progress: the last one written still holds.
        if (!data.isOpen() || !data.syncData()) return;
        SmallFile::writeAtomicallyAt(partial.get(), digest + resumeExtension, asBytes(json), SmallFile::Flush::yes);
    }

    // No list is written from now on; a write under way ends first.
    void retire() {
        {
            const std::lock_guard lock(state);
            retired = true;
        }
        const std::lock_guard writing(io);
    }
};

std::shared_ptr<FileReceiver> FileReceiver::create(std::filesystem::path folder, Send send, Environment environment) {
    return std::shared_ptr<FileReceiver>(new FileReceiver(std::move(folder), std::move(send), std::move(environment)));
}

FileReceiver::FileReceiver(std::filesystem::path folder, Send send, Environment environment)
    : shouldAccept([](const Manifest&, Reply reply) { reply(true); }),
      folder_(std::move(folder)),
      send_(std::move(send)),
      mainQueue_(environment.mainQueue ? std::move(environment.mainQueue) : Queue::sharedMain()),
      workQueue_(environment.workQueue ? std::move(environment.workQueue)
                                       : std::make_shared<SerialQueue>("farlink.file-check")),
      clock_(environment.clock ? *environment.clock : Clock::system()),
      partialCap_(environment.partialCap > 0 ? environment.partialCap : partialCapFloor) {}

FileReceiver::~FileReceiver() {
    *stopping_ = true;
    if (sweepTimer_) sweepTimer_->cancel();
}

FileDescriptor FileReceiver::openPartialFolder(bool create) const {
    if (create) createPrivateFolders(folder_);
    // The receive folder is the user's choice and may be a link; nothing inside it is followed.
    const FileDescriptor base = FileDescriptor::open(folder_, O_RDONLY | O_DIRECTORY);
    if (!base.isOpen()) return {};
    if (create) ::mkdirat(base.get(), partialFolderName, 0700);
    return FileDescriptor::openAt(base.get(), partialFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

std::filesystem::path FileReceiver::partialPath(ByteView fileHash) const {
    return folder_ / partialFolderName / hexString(fileHash);
}

std::filesystem::path FileReceiver::resumeListPath(ByteView fileHash) const {
    return folder_ / partialFolderName / (hexString(fileHash) + resumeExtension);
}

std::string FileReceiver::numberedName(const std::string& name, int n) {
    if (n <= 1) return name;
    const std::filesystem::path path(name);
    if (!path.has_extension()) return name + " " + std::to_string(n);
    return path.stem().native() + " " + std::to_string(n) + path.extension().native();
}

bool FileReceiver::handle(ByteView message) {
    const auto kind = kindOf(message);
    if (!kind) return false;
    switch (*kind) {
    case Kind::manifest: return handleOffer(message);
    case Kind::block: return handleChunk(message);
    case Kind::cancel: return handleCancel(message);
    default: return false;  // the sender's kinds
    }
}

bool FileReceiver::handleOffer(ByteView message) {
    auto manifest = decodeBody<Manifest>(message);
    if (!manifest) return false;
    if (!manifest->isValid()) {
        sendMessage(encodeMessage(Kind::refuse, Refuse{manifest->id, badOfferText}));
        return true;
    }
    // Everything below, the owner included, sees only a plain name inside the receive folder.
    manifest->name = safeFileName(manifest->name);

    if (const auto checking = finishing_.find(hexString(manifest->fileHash)); checking != finishing_.end()) {
        checking->second = [weak = weak_from_this(), offer = Bytes(message.begin(), message.end()), peer = peer_] {
            const auto self = weak.lock();
            if (self && self->peer_ == peer) self->handle(offer);
        };
        return true;
    }
    if (auto incoming = resumeIncoming(*manifest)) {
        accept(std::move(incoming));
        return true;
    }
    auto replied = std::make_shared<bool>(false);
    Reply reply = [weak = weak_from_this(), offer = *manifest, replied, peer = peer_](bool accepted) {
        if (std::exchange(*replied, true)) return;  // one answer per offer
        if (const auto self = weak.lock()) self->answer(offer, accepted, peer);
    };
    const ShouldAccept rule = shouldAccept;
    if (rule) rule(*manifest, std::move(reply));
    else reply(true);
    return true;
}

void FileReceiver::answer(const Manifest& manifest, bool accepted, const std::string& peer) {
    // The device that offered went away meanwhile; it offers again when it is back.
    if (peer != peer_) return;
    if (!accepted) {
        sendMessage(encodeMessage(Kind::refuse, Refuse{manifest.id, declinedText}));
        return;
    }
    if (const auto checking = finishing_.find(hexString(manifest.fileHash)); checking != finishing_.end()) {
        // The partial file is about to move: start afresh once it has.
        checking->second = [weak = weak_from_this(), manifest, peer] {
            if (const auto self = weak.lock()) self->answer(manifest, true, peer);
        };
        return;
    }
    dropSameContent(manifest);
    if (auto incoming = makeIncoming(manifest, {})) accept(std::move(incoming));
    else sendMessage(encodeMessage(Kind::refuse, Refuse{manifest.id, cannotSaveText}));
}

void FileReceiver::dropSameContent(const Manifest& replacement) {
    const auto same = std::find_if(transfers_.begin(), transfers_.end(), [&](const auto& entry) {
        return entry.second->manifest.fileHash == replacement.fileHash;
    });
    if (same == transfers_.end()) return;
    const std::shared_ptr<Incoming> dropped = same->second;
    dropped->file.close();
    transfers_.erase(same);
    // A row under another id would otherwise wait for ever; under the same id the new transfer takes it.
    if (dropped->manifest.id != replacement.id) end(*dropped, State::failed(cancelledText));
}

std::shared_ptr<FileReceiver::Incoming> FileReceiver::resumeIncoming(const Manifest& manifest) {
    // Only the device that started a partial copy continues it: any other goes to the accept rule, and
    // then starts anew, so it learns nothing of what this host holds.
    const auto active = std::find_if(transfers_.begin(), transfers_.end(), [&](const auto& entry) {
        return entry.second->manifest.fileHash == manifest.fileHash;
    });
    if (active != transfers_.end() && active->second->peer != peer_) return nullptr;
    const FileDescriptor partialFolder = openPartialFolder(false);
    if (!partialFolder.isOpen()) return nullptr;
    const std::string digest = hexString(manifest.fileHash);
    const auto owner = readOwner(partialFolder.get(), digest);
    if (!owner || owner->peer != peer_ || !isRegularFileAt(partialFolder.get(), digest)) return nullptr;
    std::vector<std::int64_t> verified;
    if (const auto writer = writers_.find(digest); writer != writers_.end()) {
        // Verified in this run: the latest list, which may still be waiting to be written.
        verified = writer->second->latest();
    } else {
        const auto list = SmallFile::readAt(partialFolder.get(), (digest + resumeExtension).c_str(), resumeListLimit);
        if (!list) return nullptr;
        try {
            verified = Json::decode<std::vector<std::int64_t>>(*list);
        } catch (const JsonError&) {
            return nullptr;
        }
    }
    dropSameContent(manifest);
    return makeIncoming(manifest, verified);
}

std::shared_ptr<FileReceiver::Incoming> FileReceiver::makeIncoming(const Manifest& manifest,
                                                                   const std::vector<std::int64_t>& verified) {
    const FileDescriptor partialFolder = openPartialFolder(true);
    if (!partialFolder.isOpen()) return nullptr;
    const std::string digest = hexString(manifest.fileHash);
    // An existing partial file keeps its bytes; a link planted in its place is never followed.
    FileDescriptor file =
        FileDescriptor::openAt(partialFolder.get(), digest.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat attributes {};
    if (!file.isOpen() || ::fstat(file.get(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) return nullptr;
    const auto owner = readOwner(partialFolder.get(), digest);
    if (!owner || owner->peer != peer_) {
        // Another device's partial copy (or one of unknown origin): this device starts anew.
        retireWriter(digest);
        if (::ftruncate(file.get(), 0) != 0) return nullptr;
        ::unlinkat(partialFolder.get(), (digest + resumeExtension).c_str(), 0);
    }
    try {
        const std::string record = Json::encode(OwnerRecord{peer_, Date::now(clock_)});
        if (!SmallFile::writeAtomicallyAt(partialFolder.get(), digest + ownerExtension, asBytes(record),
                                          SmallFile::Flush::no))
            return nullptr;
    } catch (const JsonError&) {
        return nullptr;
    }

    auto incoming = std::make_shared<Incoming>();
    incoming->manifest = manifest;
    incoming->peer = peer_;
    incoming->file = std::move(file);
    incoming->good.assign(static_cast<std::size_t>(manifest.blockCount()), false);
    for (const std::int64_t block : verified)
        if (block >= 0 && block < manifest.blockCount()) incoming->good[static_cast<std::size_t>(block)] = true;
    incoming->progress = {manifest.id, manifest.name, manifest.size, 0, false, State::sending()};
    return incoming;
}

void FileReceiver::accept(std::shared_ptr<Incoming> incoming) {
    incoming->lastActive = ++steps_;
    incoming->lastActiveAt = clock_.now();
    transfers_[incoming->manifest.id] = incoming;
    if (transfers_.size() > maxIncoming) cancelIdlest();
    // A new transfer may take room: old partial data makes way for it.
    sweepPartialData();
    Accept reply{incoming->manifest.id, {}};
    for (std::int64_t block = 0; block < incoming->manifest.blockCount(); ++block) {
        if (!incoming->good[static_cast<std::size_t>(block)]) continue;
        reply.have.push_back(block);
        incoming->progress.bytesDone += incoming->manifest.blockLength(block);
    }
    report(*incoming);
    sendMessage(encodeMessage(Kind::accept, reply));
    if (static_cast<std::int64_t>(reply.have.size()) == incoming->manifest.blockCount()) finishIncoming(std::move(incoming));
}

bool FileReceiver::handleChunk(ByteView message) {
    const auto chunk = readChunk(message);
    if (!chunk) return false;
    const auto found = transfers_.find(chunk->id);
    if (found == transfers_.end() || found->second->peer != peer_) return false;
    const std::shared_ptr<Incoming> incoming = found->second;
    if (!chunkFits(incoming->manifest, *chunk) || incoming->good[chunk->block]) return true;
    incoming->lastActive = ++steps_;
    incoming->lastActiveAt = clock_.now();

    if (!incoming->file.writeFully(chunk->fileOffset(), chunk->data)) {
        // A full disk or a failing one: retrying would loop for ever. The verified blocks stay on disk,
        // so a later offer of the same file resumes once there is room.
        transfers_.erase(incoming->manifest.id);
        incoming->file.close();
        end(*incoming, State::failed(cannotSaveText));
        sendMessage(encodeMessage(Kind::refuse, Refuse{incoming->manifest.id, cannotSaveText}));
        return true;
    }
    // Chunks are counted, not mapped: a block whose bytes are then incomplete fails its check and is
    // asked for again.
    std::int64_t& count = incoming->received[chunk->block];
    count += static_cast<std::int64_t>(chunk->data.size());
    if (count >= incoming->manifest.blockLength(chunk->block)) verifyBlock(incoming, chunk->block);
    return true;
}

void FileReceiver::verifyBlock(const std::shared_ptr<Incoming>& incoming, std::int64_t block) {
    const Manifest& manifest = incoming->manifest;
    incoming->received.erase(block);
    blockBuffer_.resize(static_cast<std::size_t>(blockSize));
    const auto bytes = std::span(blockBuffer_).first(static_cast<std::size_t>(manifest.blockLength(block)));
    const std::int64_t got = std::max<std::int64_t>(
        incoming->file.readFully(static_cast<std::uint64_t>(block) * blockSize, bytes), 0);
    if (Crypto::sha256(bytes.first(static_cast<std::size_t>(got))) != manifest.blockHashes[static_cast<std::size_t>(block)]) {
        sendMessage(encodeMessage(Kind::resend, BlockReply{manifest.id, block}));
        return;
    }
    incoming->good[static_cast<std::size_t>(block)] = true;
    writeResumeList(*incoming);
    incoming->progress.bytesDone += got;
    report(*incoming);
    sendMessage(encodeMessage(Kind::verified, BlockReply{manifest.id, block}));
    if (std::all_of(incoming->good.begin(), incoming->good.end(), [](bool good) { return good; }))
        finishIncoming(incoming);
}

void FileReceiver::writeResumeList(const Incoming& incoming) {
    std::vector<std::int64_t> verified;
    for (std::size_t block = 0; block < incoming.good.size(); ++block)
        if (incoming.good[block]) verified.push_back(static_cast<std::int64_t>(block));
    // Flushing takes the disk's time, so it happens on the work queue; blocks verified meanwhile join the
    // list that waits. The whole-file check is posted behind it, so a finished transfer's list is written
    // before the check moves the file.
    const std::string digest = hexString(incoming.manifest.fileHash);
    auto& writer = writers_[digest];
    if (!writer) {
        writer = std::make_shared<ResumeWriter>();
        writer->folder = folder_;
        writer->digest = digest;
    }
    if (writer->update(std::move(verified))) workQueue_->post([writer = writer] { writer->write(); });
}

void FileReceiver::retireWriter(const std::string& digest) {
    const auto found = writers_.find(digest);
    if (found == writers_.end()) return;
    found->second->retire();
    writers_.erase(found);
}

void FileReceiver::finishIncoming(std::shared_ptr<Incoming> incoming) {
    if (const auto found = transfers_.find(incoming->manifest.id); found != transfers_.end() && found->second == incoming)
        transfers_.erase(found);
    finishing_[hexString(incoming->manifest.fileHash)];
    finishingSizes_[hexString(incoming->manifest.fileHash)] = incoming->manifest.size;
    // Flushing and reading back up to 20 GB would stall the main thread long enough for the peer to drop
    // the link: both happen on the worker, which hands the digest back.
    workQueue_->post([weak = weak_from_this(), incoming, stopping = stopping_, mainQueue = mainQueue_] {
        ::fdatasync(incoming->file.get());
        Bytes digest = digestOfFile(incoming->file, *stopping);
        incoming->file.close();
        mainQueue->post([weak, incoming, digest = std::move(digest)] {
            if (const auto self = weak.lock()) self->completeFinish(incoming, digest);
        });
    });
}

void FileReceiver::completeFinish(std::shared_ptr<Incoming> incoming, const Bytes& digest) {
    const Manifest& manifest = incoming->manifest;
    const std::string name = hexString(manifest.fileHash);
    std::function<void()> waiting;
    if (const auto found = finishing_.find(name); found != finishing_.end()) {
        waiting = std::move(found->second);
        finishing_.erase(found);
    }
    finishingSizes_.erase(name);
    // Its list was written before the check ran (the same queue, in order); none comes after it.
    retireWriter(name);
    if (digest != manifest.fileHash) {
        deletePartialData(name);
        end(*incoming, State::failed(badCheckText));
        sendMessage(encodeMessage(Kind::done, Done{manifest.id, false}));
    } else if (const auto destination = moveIntoPlace(*incoming)) {
        deletePartialData(name);
        incoming->progress.bytesDone = manifest.size;
        incoming->progress.state = State::done();
        // The owner hears of the file before the row turns done: the desk's history takes its path.
        if (const OnFile hook = onFile) hook(*destination, manifest);
        report(*incoming);
        sendMessage(encodeMessage(Kind::done, Done{manifest.id, true}));
    } else {
        // The verified file stays where it is, with its resume list, so the next offer of it moves it
        // without sending a byte.
        end(*incoming, State::failed(cannotSaveText));
        sendMessage(encodeMessage(Kind::refuse, Refuse{manifest.id, cannotSaveText}));
    }
    if (waiting) waiting();
}

std::optional<std::filesystem::path> FileReceiver::moveIntoPlace(const Incoming& incoming) const {
    const FileDescriptor base = FileDescriptor::open(folder_, O_RDONLY | O_DIRECTORY);
    if (!base.isOpen()) return std::nullopt;
    const FileDescriptor partial = FileDescriptor::openAt(base.get(), partialFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!partial.isOpen()) return std::nullopt;
    const std::string from = hexString(incoming.manifest.fileHash);
    for (int n = 1;; ++n) {
        const std::string candidate = numberedName(incoming.manifest.name, n);
        // No-replace moves: a file that appeared meanwhile, or a planted link, is never overwritten.
        if (::renameat2(partial.get(), from.c_str(), base.get(), candidate.c_str(), RENAME_NOREPLACE) == 0)
            return folder_ / candidate;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return std::nullopt;
        // A file system without no-replace renames: a hard link fails the same way when the name is taken.
        if (::linkat(partial.get(), from.c_str(), base.get(), candidate.c_str(), 0) == 0) {
            ::unlinkat(partial.get(), from.c_str(), 0);
            return folder_ / candidate;
        }
        if (errno != EEXIST) return std::nullopt;
    }
}

void FileReceiver::deletePartialData(const std::string& digest) {
    retireWriter(digest);
    const FileDescriptor partial = openPartialFolder(false);
    if (!partial.isOpen()) return;
    for (const char* extension : {"", resumeExtension, ownerExtension})
        ::unlinkat(partial.get(), (digest + extension).c_str(), 0);
}

bool FileReceiver::handleCancel(ByteView message) {
    const auto reply = decodeBody<BlockReply>(message);
    if (!reply) return false;
    const auto found = transfers_.find(reply->id);
    if (found == transfers_.end() || found->second->peer != peer_) return false;
    const std::shared_ptr<Incoming> incoming = found->second;
    transfers_.erase(found);
    incoming->file.close();  // the partial data stay for a later resume
    end(*incoming, State::failed(cancelledText));
    return true;
}

void FileReceiver::cancelIdlest() {
    const auto idlest = std::min_element(transfers_.begin(), transfers_.end(), [](const auto& a, const auto& b) {
        return a.second->lastActive < b.second->lastActive;
    });
    cancelIncoming(idlest->second);
}

// Ends a transfer this side gives up on; its partial data stay for a later offer. Only the device that
// offered it hears of it.
void FileReceiver::cancelIncoming(std::shared_ptr<Incoming> incoming) {
    transfers_.erase(incoming->manifest.id);
    incoming->file.close();
    end(*incoming, State::failed(cancelledText));
    if (incoming->peer == peer_) sendMessage(encodeMessage(Kind::cancel, BlockReply{incoming->manifest.id, -1}));
}

void FileReceiver::startSweeping() {
    sweepPartialData();
    scheduleSweep();
}

void FileReceiver::scheduleSweep() {
    sweepTimer_ = mainQueue_->postAfter(sweepInterval, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->sweepPartialData();
            self->scheduleSweep();
        }
    });
}

void FileReceiver::sweepPartialData() {
    const double now = clock_.now();
    // A transfer idle for the whole retention time belongs to a device that is not coming back for it.
    std::vector<std::shared_ptr<Incoming>> idle;
    for (const auto& [id, incoming] : transfers_)
        if (now - incoming->lastActiveAt > partialRetention) idle.push_back(incoming);
    for (const auto& incoming : idle) cancelIncoming(incoming);

    const FileDescriptor partialFolder = openPartialFolder(false);
    if (!partialFolder.isOpen()) return;
    struct Group {
        std::int64_t bytes = 0;  // on the disk
        double used = 0;         // seconds since 1970
        bool active = false;
        std::vector<std::string> names;  // temporary files a crash left behind included
    };
    std::map<std::string, Group> groups;
    {
        // fdopendir takes the descriptor it is given; the folder's own stays open for the deletes below.
        DIR* listing = ::fdopendir(::dup(partialFolder.get()));
        if (!listing) return;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (!isDigestName(name)) continue;  // not ours: left alone
            struct stat attributes {};
            if (::fstatat(partialFolder.get(), entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW) != 0) continue;
            Group& group = groups[std::string(name.substr(0, 2 * digestSize))];
            group.bytes += static_cast<std::int64_t>(attributes.st_blocks) * 512;
            group.used = std::max(group.used, static_cast<double>(attributes.st_mtim.tv_sec));
            group.names.emplace_back(name);
        }
        ::closedir(listing);
    }

    std::int64_t largestInProgress = 0;
    for (const auto& [id, incoming] : transfers_) {
        largestInProgress = std::max(largestInProgress, incoming->manifest.size);
        if (const auto group = groups.find(hexString(incoming->manifest.fileHash)); group != groups.end())
            group->second.active = true;
    }
    for (const auto& [digest, size] : finishingSizes_) {
        largestInProgress = std::max(largestInProgress, size);
        if (const auto group = groups.find(digest); group != groups.end()) group->second.active = true;
    }

    const auto remove = [&](const std::string& digest) {
        retireWriter(digest);
        for (const std::string& name : groups[digest].names) ::unlinkat(partialFolder.get(), name.c_str(), 0);
    };
    std::int64_t total = 0;
    std::size_t count = 0;
    std::vector<std::pair<double, std::string>> byAge;  // idle data, used longest ago first
    for (auto& [digest, group] : groups) {
        if (const auto owner = readOwner(partialFolder.get(), digest))
            group.used = std::max(group.used, owner->used.unixSeconds());
        if (!group.active && now - group.used > partialRetention) {
            remove(digest);
            continue;
        }
        total += group.bytes;
        ++count;
        if (!group.active) byAge.emplace_back(group.used, digest);
    }
    std::sort(byAge.begin(), byAge.end());
    const std::int64_t cap = std::max(partialCap_, largestInProgress);
    for (const auto& [used, digest] : byAge) {
        if (total <= cap && count <= maxPartialCopies) break;
        remove(digest);
        total -= groups[digest].bytes;
        --count;
    }
    // Writers with nothing left to write for content no longer in progress are let go.
    std::erase_if(writers_, [&](const auto& entry) {
        const auto group = groups.find(entry.first);
        if (group != groups.end() && group->second.active) return false;
        const std::lock_guard lock(entry.second->state);
        return !entry.second->posted;
    });
}

void FileReceiver::end(Incoming& incoming, State state) {
    incoming.progress.state = std::move(state);
    report(incoming);
}

void FileReceiver::report(const Incoming& incoming) {
    if (const OnProgress callback = onProgress) callback(incoming.progress);
}

void FileReceiver::sendMessage(Bytes message) const {
    if (send_) send_(std::move(message));
}

}  // namespace kelderin
