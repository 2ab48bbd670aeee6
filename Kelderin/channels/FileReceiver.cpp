#include "Kelderin/channels/FileReceiver.h"

#include "Kelderin/channels/SmallFile.h"
#include "Kelderin/security/Crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelderin {

using namespace FileTransfer;
using State = TransferProgress::State;

namespace {

// A resume list holds at most 5000 indices; anything much longer is not one of ours.
constexpr std::size_t resumeListLimit = 64 * 1024;

bool isRegularFile(const std::filesystem::path& path) {
    struct stat attributes {};
    return ::lstat(path.c_str(), &attributes) == 0 && S_ISREG(attributes.st_mode);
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

std::shared_ptr<FileReceiver> FileReceiver::create(std::filesystem::path folder, Send send, Environment environment) {
    return std::shared_ptr<FileReceiver>(new FileReceiver(std::move(folder), std::move(send), std::move(environment)));
}

FileReceiver::FileReceiver(std::filesystem::path folder, Send send, Environment environment)
    : shouldAccept([](const Manifest&, Reply reply) { reply(true); }),
      folder_(std::move(folder)),
      send_(std::move(send)),
      mainQueue_(environment.mainQueue ? std::move(environment.mainQueue) : Queue::sharedMain()),
      workQueue_(environment.workQueue ? std::move(environment.workQueue)
                                       : std::make_shared<SerialQueue>("ostrel.file-check")) {}

FileReceiver::~FileReceiver() { *stopping_ = true; }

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
        checking->second = [weak = weak_from_this(), offer = Bytes(message.begin(), message.end())] {
            if (const auto self = weak.lock()) self->handle(offer);
        };
        return true;
    }
    if (auto incoming = resumeIncoming(*manifest)) {
        accept(std::move(incoming));
        return true;
    }
    auto replied = std::make_shared<bool>(false);
    Reply reply = [weak = weak_from_this(), offer = *manifest, replied](bool accepted) {
        if (std::exchange(*replied, true)) return;  // one answer per offer
        if (const auto self = weak.lock()) self->answer(offer, accepted);
    };
    const ShouldAccept rule = shouldAccept;
    if (rule) rule(*manifest, std::move(reply));
    else reply(true);
    return true;
}

void FileReceiver::answer(const Manifest& manifest, bool accepted) {
    if (!accepted) {
        sendMessage(encodeMessage(Kind::refuse, Refuse{manifest.id, declinedText}));
        return;
    }
    if (const auto checking = finishing_.find(hexString(manifest.fileHash)); checking != finishing_.end()) {
        // The partial file is about to move: start afresh once it has.
        checking->second = [weak = weak_from_this(), manifest] {
            if (const auto self = weak.lock()) self->answer(manifest, true);
        };
        return;
    }
    dropSameContent(manifest.fileHash);
    if (auto incoming = makeIncoming(manifest, {})) accept(std::move(incoming));
    else sendMessage(encodeMessage(Kind::refuse, Refuse{manifest.id, cannotSaveText}));
}

void FileReceiver::dropSameContent(const Bytes& fileHash) {
    const auto same = std::find_if(transfers_.begin(), transfers_.end(),
                                   [&](const auto& entry) { return entry.second->manifest.fileHash == fileHash; });
    if (same == transfers_.end()) return;
    same->second->file.close();
    transfers_.erase(same);
}

std::shared_ptr<FileReceiver::Incoming> FileReceiver::resumeIncoming(const Manifest& manifest) {
    dropSameContent(manifest.fileHash);
    if (!isRegularFile(partialPath(manifest.fileHash))) return nullptr;
    const auto list = SmallFile::read(resumeListPath(manifest.fileHash), resumeListLimit);
    if (!list) return nullptr;
    try {
        return makeIncoming(manifest, Json::decode<std::vector<std::int64_t>>(*list));
    } catch (const JsonError&) {
        return nullptr;
    }
}

std::shared_ptr<FileReceiver::Incoming> FileReceiver::makeIncoming(const Manifest& manifest,
                                                                   const std::vector<std::int64_t>& verified) {
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    ::mkdir((folder_ / partialFolderName).c_str(), 0700);
    // An existing partial file keeps its bytes; a link planted in its place is never followed.
    const auto partial = partialPath(manifest.fileHash);
    FileDescriptor file = FileDescriptor::open(partial, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    struct stat attributes {};
    if (!file.isOpen() || ::fstat(file.get(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) return nullptr;

    auto incoming = std::make_shared<Incoming>();
    incoming->manifest = manifest;
    incoming->partial = partial;
    incoming->file = std::move(file);
    incoming->good.assign(static_cast<std::size_t>(manifest.blockCount()), false);
    for (const std::int64_t block : verified)
        if (block >= 0 && block < manifest.blockCount()) incoming->good[static_cast<std::size_t>(block)] = true;
    incoming->progress = {manifest.id, manifest.name, manifest.size, 0, false, State::sending()};
    return incoming;
}

void FileReceiver::accept(std::shared_ptr<Incoming> incoming) {
    incoming->lastActive = ++steps_;
    transfers_[incoming->manifest.id] = incoming;
    if (transfers_.size() > maxIncoming) cancelIdlest();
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
    if (found == transfers_.end()) return false;
    const std::shared_ptr<Incoming> incoming = found->second;
    if (!chunkFits(incoming->manifest, *chunk) || incoming->good[chunk->block]) return true;
    incoming->lastActive = ++steps_;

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

void FileReceiver::writeResumeList(const Incoming& incoming) const {
    std::vector<std::int64_t> verified;
    for (std::size_t block = 0; block < incoming.good.size(); ++block)
        if (incoming.good[block]) verified.push_back(static_cast<std::int64_t>(block));
    // A list that cannot be written costs only resume progress: the last one written still holds. It is not
    // flushed (once per block, that cost a third of a 1 GiB transfer's speed): the blocks it names are not
    // flushed either, and after a power cut the whole-file check catches whatever the disk lost.
    SmallFile::writeAtomically(resumeListPath(incoming.manifest.fileHash), asBytes(Json::encode(verified)),
                               SmallFile::Flush::no);
}

void FileReceiver::finishIncoming(std::shared_ptr<Incoming> incoming) {
    if (const auto found = transfers_.find(incoming->manifest.id); found != transfers_.end() && found->second == incoming)
        transfers_.erase(found);
    finishing_[hexString(incoming->manifest.fileHash)];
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
    std::function<void()> waiting;
    if (const auto found = finishing_.find(hexString(manifest.fileHash)); found != finishing_.end()) {
        waiting = std::move(found->second);
        finishing_.erase(found);
    }
    const auto resumeList = resumeListPath(manifest.fileHash);
    if (digest != manifest.fileHash) {
        ::unlink(incoming->partial.c_str());
        ::unlink(resumeList.c_str());
        end(*incoming, State::failed(badCheckText));
        sendMessage(encodeMessage(Kind::done, Done{manifest.id, false}));
    } else if (const auto destination = moveIntoPlace(*incoming)) {
        ::unlink(resumeList.c_str());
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
    const char* from = incoming.partial.c_str();
    for (int n = 1;; ++n) {
        const auto candidate = folder_ / numberedName(incoming.manifest.name, n);
        // No-replace moves: a file that appeared meanwhile, or a planted link, is never overwritten.
        if (::renameat2(AT_FDCWD, from, AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return std::nullopt;
        // A file system without no-replace renames: a hard link fails the same way when the name is taken.
        if (::link(from, candidate.c_str()) == 0) {
            ::unlink(from);
            return candidate;
        }
        if (errno != EEXIST) return std::nullopt;
    }
}

bool FileReceiver::handleCancel(ByteView message) {
    const auto reply = decodeBody<BlockReply>(message);
    if (!reply) return false;
    const auto found = transfers_.find(reply->id);
    if (found == transfers_.end()) return false;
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
    const std::shared_ptr<Incoming> incoming = idlest->second;
    transfers_.erase(idlest);
    incoming->file.close();
    end(*incoming, State::failed(cancelledText));
    sendMessage(encodeMessage(Kind::cancel, BlockReply{incoming->manifest.id, -1}));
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
