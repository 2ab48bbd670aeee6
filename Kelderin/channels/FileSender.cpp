#include "Kelderin/channels/FileSender.h"

#include "Kelderin/base/Unicode.h"
#include "Kelderin/security/Crypto.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace kelderin {

using namespace FileTransfer;
using State = TransferProgress::State;

namespace {

constexpr const char* unreadableText = "Couldn't read the file";
constexpr const char* badCheckText = "The file didn't check out on the other side";
constexpr std::size_t refusalTextLimit = 80;  // Unicode scalars of the receiver's reason shown

}  // namespace

FileSender::FileSender(const std::filesystem::path& path, Manifest manifest, Send send)
    : FileSender(FileDescriptor::openRegularForReading(path), std::move(manifest), std::move(send)) {}

FileSender::FileSender(FileDescriptor file, Manifest manifest, Send send)
    : manifest_(std::move(manifest)),
      progress_{manifest_.id, manifest_.name, manifest_.size, 0, true, State::waiting()},
      send_(std::move(send)),
      file_(std::move(file)),
      good_(static_cast<std::size_t>(manifest_.blockCount()), false),
      resends_(static_cast<std::size_t>(manifest_.blockCount()), 0) {
    if (!file_.isOpen()) throw TransferError(TransferError::Kind::unreadable);
}

FileSender::FileSender(std::filesystem::path path, FileIdentity identity, Manifest manifest, Send send)
    : manifest_(std::move(manifest)),
      progress_{manifest_.id, manifest_.name, manifest_.size, 0, true, State::waiting()},
      send_(std::move(send)),
      reopenPath_(std::move(path)),
      identity_(identity),
      good_(static_cast<std::size_t>(manifest_.blockCount()), false),
      resends_(static_cast<std::size_t>(manifest_.blockCount()), 0) {
    if (reopenPath_.empty()) throw TransferError(TransferError::Kind::unreadable);
}

void FileSender::start() {
    inFlight_.clear();
    writing_.clear();
    accepted_ = false;
    std::fill(resends_.begin(), resends_.end(), 0);
    send_(encodeMessage(Kind::manifest, manifest_));
}

void FileSender::cancel() { abandon("Cancelled"); }

void FileSender::abandon(const std::string& text) {
    sendCancel();
    finish(State::failed(text));
}

void FileSender::release() {
    if (reopenPath_.empty()) return;
    writing_.clear();
    file_.close();
}

const char* FileSender::reopen() {
    // What was checked when the file was offered holds only for that very file: the same device and inode,
    // unchanged since. No link is followed and no FIFO waited on.
    FileDescriptor file = FileDescriptor::open(reopenPath_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file.isOpen()) return errno == ENOENT ? unreadableText : changedSinceOfferText;
    if (FileIdentity::of(file) != identity_) return changedSinceOfferText;
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    file_ = std::move(file);
    return nullptr;
}

bool FileSender::handle(ByteView message) {
    const auto kind = kindOf(message);
    if (!kind) return false;
    const auto inRange = [this](std::int64_t block) { return block >= 0 && block < manifest_.blockCount(); };
    switch (*kind) {
    case Kind::accept: {
        const auto accept = decodeBody<Accept>(message);
        if (!accept || accept->id != manifest_.id) return false;
        if (!progress_.state.isFinished()) handleAccept(*accept);
        return true;
    }
    case Kind::refuse: {
        const auto refuse = decodeBody<Refuse>(message);
        if (!refuse || refuse->id != manifest_.id) return false;
        const std::string cleaned = Unicode::stripControlCharacters(refuse->reason);
        finish(State::failed(std::string(Unicode::prefixScalars(cleaned, refusalTextLimit))));
        return true;
    }
    case Kind::verified:
    case Kind::resend: {
        const auto reply = decodeBody<BlockReply>(message);
        if (!reply || reply->id != manifest_.id || !inRange(reply->block)) return false;
        if (progress_.state.kind != State::Kind::sending) return true;  // nothing is on the wire
        if (*kind == Kind::verified) handleVerified(reply->block);
        else handleResend(reply->block);
        return true;
    }
    case Kind::done: {
        const auto done = decodeBody<Done>(message);
        if (!done || done->id != manifest_.id) return false;
        finish(done->ok ? State::done() : State::failed(badCheckText));
        return true;
    }
    case Kind::cancel: {
        const auto reply = decodeBody<BlockReply>(message);
        if (!reply || reply->id != manifest_.id) return false;
        finish(State::failed("Cancelled on the other side"));
        return true;
    }
    case Kind::manifest:
    case Kind::block:
        return false;  // the receiver's kinds
    }
    return false;
}

void FileSender::handleAccept(const Accept& accept) {
    if (!file_.isOpen())
        if (const char* failure = reopen()) return abandon(failure);
    accepted_ = true;
    // The latest accept's list replaces what was known; blocks still in flight stay out of the queue, so
    // a repeated accept never puts a block on the wire twice.
    std::fill(good_.begin(), good_.end(), false);
    for (const std::int64_t block : accept.have)
        if (block >= 0 && block < manifest_.blockCount()) good_[static_cast<std::size_t>(block)] = true;
    queue_.clear();
    for (std::int64_t block = 0; block < manifest_.blockCount(); ++block)
        if (!good_[static_cast<std::size_t>(block)] && !inFlight_.contains(block)) queue_.push_back(block);
    progress_.state = State::sending();
    updateBytesDone();
    pump();
}

void FileSender::handleVerified(std::int64_t block) {
    inFlight_.erase(block);
    stopWriting(block);
    good_[static_cast<std::size_t>(block)] = true;
    unqueue(block);
    updateBytesDone();
    pump();
}

void FileSender::handleResend(std::int64_t block) {
    inFlight_.erase(block);
    stopWriting(block);
    const auto index = static_cast<std::size_t>(block);
    // A block the receiver already said it holds is not sent again; its slot is still freed.
    if (!good_[index]) {
        if (++resends_[index] > maxResends) {
            // Say which side is at fault: a block that no longer matches its digest here changed on this
            // side, and sending it again cannot help.
            sendCancel();
            finish(State::failed(blockStillMatches(block) ? badCheckText : changedText));
            return;
        }
        unqueue(block);
        queue_.push_front(block);
    }
    pump();
}

void FileSender::finish(State state) {
    if (progress_.state.kind == State::Kind::done) return;  // a completed transfer stays completed
    if (state.kind == State::Kind::done) progress_.bytesDone = progress_.size;
    progress_.state = std::move(state);
    queue_.clear();
    inFlight_.clear();
    writing_.clear();
    report();
}

void FileSender::updateBytesDone() {
    std::int64_t done = 0;
    for (std::int64_t block = 0; block < manifest_.blockCount(); ++block)
        if (good_[static_cast<std::size_t>(block)]) done += manifest_.blockLength(block);
    progress_.bytesDone = done;
    report();
}

void FileSender::pump() {
    while (inFlight_.size() < static_cast<std::size_t>(window) && !queue_.empty()) {
        const std::int64_t block = queue_.front();
        queue_.pop_front();
        inFlight_.insert(block);
        if (manifest_.blockLength(block) > 0) writing_.emplace_back(block, 0);
    }
    if (writing_.empty()) return;
    if (onReady) return onReady();
    while (writeChunk()) {
    }
}

bool FileSender::writeChunk(std::size_t maxBytes) {
    if (writing_.empty() || !file_.isOpen()) return false;
    auto& [block, offset] = writing_.front();
    const std::int64_t length = manifest_.blockLength(block);
    const auto most = static_cast<std::int64_t>(std::clamp<std::size_t>(maxBytes, 1, chunkDataLimit));
    const auto count = static_cast<std::size_t>(std::min(length - offset, most));
    const auto start = static_cast<std::uint64_t>(block) * static_cast<std::uint64_t>(blockSize);
    // Read straight into the message that leaves, one chunk at a time: nothing more of the file is held.
    Bytes message = makeChunkMessage(manifest_.id, static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(offset), count);
    if (file_.readFully(start + static_cast<std::uint64_t>(offset), chunkData(message)) != static_cast<std::int64_t>(count)) {
        finish(State::failed(unreadableText));
        return false;
    }
    offset += static_cast<std::int64_t>(count);
    if (offset >= length) writing_.pop_front();
    send_(std::move(message));
    return true;
}

void FileSender::stopWriting(std::int64_t block) {
    std::erase_if(writing_, [block](const auto& entry) { return entry.first == block; });
}

bool FileSender::blockStillMatches(std::int64_t block) const {
    Bytes bytes(static_cast<std::size_t>(manifest_.blockLength(block)));
    const std::int64_t got = file_.readFully(static_cast<std::uint64_t>(block) * static_cast<std::uint64_t>(blockSize), bytes);
    return got == static_cast<std::int64_t>(bytes.size()) &&
           Crypto::sha256(bytes) == manifest_.blockHashes[static_cast<std::size_t>(block)];
}

void FileSender::sendCancel() { send_(encodeMessage(Kind::cancel, BlockReply{manifest_.id, -1})); }

void FileSender::report() {
    // Copies of both, since the handler may destroy this sender.
    if (!onProgress) return;
    const OnProgress callback = onProgress;
    const TransferProgress row = progress_;
    callback(row);
}

void FileSender::unqueue(std::int64_t block) {
    if (const auto found = std::find(queue_.begin(), queue_.end(), block); found != queue_.end()) queue_.erase(found);
}

}  // namespace kelderin
