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
      file_(std::make_shared<const FileDescriptor>(std::move(file))),
      good_(static_cast<std::size_t>(manifest_.blockCount()), false),
      resends_(static_cast<std::size_t>(manifest_.blockCount()), 0) {
    if (!file_->isOpen()) throw TransferError(TransferError::Kind::unreadable);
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

FileSender::~FileSender() {
    *current_ = 0;
    if (!home_) return;
    std::lock_guard lock(home_->mutex);
    home_->queue.reset();
}

void FileSender::runFileWorkOn(std::shared_ptr<Queue> work, std::shared_ptr<Queue> home) {
    workQueue_ = std::move(work);
    home_ = std::make_shared<Home>();
    home_->queue = std::move(home);
}

void FileSender::start() {
    dropFileWork();
    inFlight_.clear();
    writing_.clear();
    ready_.reset();
    accepted_ = false;
    placed_ = false;
    heldAccept_.reset();
    std::fill(resends_.begin(), resends_.end(), 0);
    send_(encodeMessage(Kind::manifest, manifest_));
}

void FileSender::cancel() { abandon("Cancelled"); }

void FileSender::abandon(const std::string& text) {
    if (!ending_) sendCancel();
    finish(State::failed(text));
}

void FileSender::release() {
    placed_ = false;
    heldAccept_.reset();
    if (reopenPath_.empty()) return;
    dropFileWork();
    writing_.clear();
    ready_.reset();
    file_.reset();
}

namespace {

struct Reopened {
    FileDescriptor file;
    const char* failure = nullptr;
};

// The file at `path` opened again, or why it is not the one offered.
Reopened reopenFile(const std::filesystem::path& path, const std::optional<FileIdentity>& identity) {
    // What was checked when the file was offered holds only for that very file: the same device and inode,
    // unchanged since. No link is followed and no FIFO waited on.
    FileDescriptor file = FileDescriptor::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file.isOpen()) return {{}, errno == ENOENT ? unreadableText : FileSender::changedSinceOfferText};
    if (FileIdentity::of(file) != identity) return {{}, FileSender::changedSinceOfferText};
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return {std::move(file), nullptr};
}

}  // namespace

void FileSender::setPending(std::uint64_t ticket) {
    pending_ = ticket;
    *current_ = ticket;
}

template <class Work, class Done>
void FileSender::fileWork(Work work, Done done) {
    using Result = std::invoke_result_t<Work&>;
    if (!workQueue_) return done(work());
    const std::uint64_t ticket = ++lastTicket_;
    setPending(ticket);
    const std::weak_ptr<FileSender> weak = self_;
    workQueue_->post([weak, ticket, current = current_, work = std::move(work), done = std::move(done),
                      home = home_]() mutable {
        // Given up while it waited for a worker: it is not begun.
        if (*current != ticket) return;
        std::shared_ptr<QueueTimer> deadline;
        {
            std::lock_guard lock(home->mutex);
            if (!home->queue) return;
            // The time-out runs from now: the wait for a worker was no fault of the file.
            deadline = home->queue->postAfter(fileTimeout, [weak, ticket] {
                if (const auto sender = weak.lock(); sender && sender->pending_ == ticket) sender->stalled();
            });
        }
        auto result = std::make_shared<Result>(work());
        std::lock_guard lock(home->mutex);
        if (!home->queue) return deadline->cancel();
        // The deadline ends where it would fire, on the sender's thread, when the answer is taken there.
        home->queue->post([weak, ticket, result, deadline, done = std::move(done)]() mutable {
            deadline->cancel();
            const auto sender = weak.lock();
            if (!sender || sender->pending_ != ticket) return;
            sender->setPending(0);
            done(std::move(*result));
        });
    });
}

void FileSender::dropFileWork() {
    setPending(0);
    readingBlock_.reset();
}

void FileSender::stalled() {
    // The work may come back one day; the transfer does not wait for it.
    setPending(0);
    abandon(stalledText);
}

bool FileSender::handle(ByteView message) {
    const auto kind = kindOf(message);
    if (!kind) return false;
    const auto inRange = [this](std::int64_t block) { return block >= 0 && block < manifest_.blockCount(); };
    switch (*kind) {
    case Kind::accept: {
        const auto accept = decodeBody<Accept>(message);
        if (!accept || accept->id != manifest_.id) return false;
        if (!progress_.state.isFinished() && !ending_) handleAccept(*accept);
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
        if (progress_.state.kind != State::Kind::sending || ending_) return true;  // nothing is on the wire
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
    accepted_ = true;
    heldAccept_ = accept;
    if (!placed_) {
        if (mayOpen && !mayOpen()) return;
        placed_ = true;
    }
    proceed();
}

void FileSender::openHeldAccept() {
    if (placed_ || !heldAccept_ || progress_.state.isFinished()) return;
    placed_ = true;
    proceed();
}

void FileSender::proceed() {
    if (!file_) {
        if (pending_) return;  // being opened; the latest accept is acted on then
        return fileWork([path = reopenPath_, identity = identity_] { return reopenFile(path, identity); },
                        [this](Reopened reopened) {
                            if (reopened.failure) return abandon(reopened.failure);
                            file_ = std::make_shared<const FileDescriptor>(std::move(reopened.file));
                            proceed();
                        });
    }
    if (!heldAccept_) return;
    const Accept accept = *std::exchange(heldAccept_, std::nullopt);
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
        if (++resends_[index] > maxResends) return giveUp(block);
        unqueue(block);
        queue_.push_front(block);
    }
    pump();
}

void FileSender::giveUp(std::int64_t block) {
    sendCancel();
    ending_ = true;
    dropFileWork();
    queue_.clear();
    writing_.clear();
    ready_.reset();
    // Say which side is at fault: a block that no longer matches its digest here changed on this side, and
    // sending it again cannot help.
    const auto length = static_cast<std::size_t>(manifest_.blockLength(block));
    const auto start = static_cast<std::uint64_t>(block) * static_cast<std::uint64_t>(blockSize);
    fileWork([file = file_, length, start, digest = manifest_.blockHashes[static_cast<std::size_t>(block)]] {
                 Bytes bytes(length);
                 return file && file->readFully(start, bytes) == static_cast<std::int64_t>(length) &&
                        Crypto::sha256(bytes) == digest;
             },
             [this](bool stillMatches) { finish(State::failed(stillMatches ? badCheckText : changedText)); });
}

void FileSender::finish(State state) {
    if (progress_.state.kind == State::Kind::done) return;  // a completed transfer stays completed
    if (state.kind == State::Kind::done) progress_.bytesDone = progress_.size;
    progress_.state = std::move(state);
    dropFileWork();
    queue_.clear();
    inFlight_.clear();
    writing_.clear();
    ready_.reset();
    heldAccept_.reset();
    // Nothing more is read: the descriptor closes now, or when a read still under way comes back.
    if (!reopenPath_.empty()) file_.reset();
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
    if (ending_) return;
    while (inFlight_.size() < static_cast<std::size_t>(window) && !queue_.empty()) {
        const std::int64_t block = queue_.front();
        queue_.pop_front();
        inFlight_.insert(block);
        if (manifest_.blockLength(block) > 0) writing_.emplace_back(block, 0);
    }
    offerChunks();
}

void FileSender::offerChunks() {
    if (!hasChunks()) return;
    if (onReady) return onReady();
    deliver();
}

void FileSender::deliver() {
    if (delivering_) return;  // a read answered at once, inside writeChunk: the loop below takes it
    delivering_ = true;
    const std::weak_ptr<FileSender> alive = self_;
    while (!alive.expired() && writeChunk()) {
    }
    if (!alive.expired()) delivering_ = false;
}

bool FileSender::hasChunks() const {
    return ready_ || (!pending_ && !writing_.empty() && file_ && !ending_);
}

bool FileSender::awaitsReceiver() const {
    return progress_.state.kind == State::Kind::sending && !ending_ && !pending_ && !ready_ && writing_.empty();
}

bool FileSender::writeChunk(std::size_t maxBytes) {
    const std::weak_ptr<FileSender> alive = self_;
    if (!ready_) {
        startRead(maxBytes);
        // A read done at once may have failed, and the owner let the sender go in its report.
        if (alive.expired() || !ready_) return false;
    }
    Bytes message = std::move(ready_->message);
    ready_.reset();
    send_(std::move(message));
    // The next read starts now, sized by this limit, and runs while this chunk is on its way.
    startRead(maxBytes);
    return true;
}

void FileSender::startRead(std::size_t maxBytes) {
    if (pending_ || ready_ || writing_.empty() || !file_ || ending_) return;
    auto& [block, offset] = writing_.front();
    const std::int64_t length = manifest_.blockLength(block);
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(length - offset, static_cast<std::int64_t>(std::clamp<std::size_t>(maxBytes, 1, chunkDataLimit))));
    const auto chunkBlock = static_cast<std::uint32_t>(block);
    const auto chunkOffset = static_cast<std::uint32_t>(offset);
    const auto start = static_cast<std::uint64_t>(block) * static_cast<std::uint64_t>(blockSize) + chunkOffset;
    readingBlock_ = block;
    offset += static_cast<std::int64_t>(count);
    if (offset >= length) writing_.pop_front();
    // Read straight into the message that leaves, one chunk at a time: nothing more of the file is held.
    fileWork(
        [file = file_, id = manifest_.id, chunkBlock, chunkOffset, count, start]() -> std::optional<Bytes> {
            Bytes message = makeChunkMessage(id, chunkBlock, chunkOffset, count);
            if (file->readFully(start, chunkData(message)) != static_cast<std::int64_t>(count)) return std::nullopt;
            return message;
        },
        [this](std::optional<Bytes> message) {
            // A block answered while its chunk was read: the chunk is dropped, a resend reads it again.
            const auto block = std::exchange(readingBlock_, std::nullopt);
            if (block && !message) return finish(State::failed(unreadableText));
            if (block) ready_ = Chunk{*block, std::move(*message)};
            offerChunks();
        });
}

void FileSender::stopWriting(std::int64_t block) {
    std::erase_if(writing_, [block](const auto& entry) { return entry.first == block; });
    if (ready_ && ready_->block == block) ready_.reset();
    if (readingBlock_ == block) readingBlock_.reset();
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
