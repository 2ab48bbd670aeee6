#include "Kelderin/channels/FileDesk.h"

#include "Kelderin/base/JsonFields.h"
#include "Kelderin/base/Lane.h"
#include "Kelderin/base/WorkerPool.h"
#include "Kelderin/channels/SmallFile.h"

#include <algorithm>
#include <cmath>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kelderin {

using namespace FileTransfer;
using State = TransferProgress::State;

namespace {

// 200 entries of names and paths stay far below this; a larger file is not one the desk wrote.
constexpr std::size_t historyFileLimit = 8 * 1024 * 1024;

std::vector<FileDesk::HistoryEntry> readHistory(const std::filesystem::path& path) {
    std::vector<FileDesk::HistoryEntry> history;
    const auto text = SmallFile::read(path, historyFileLimit);
    if (!text) return history;
    try {
        const Json::Value entries = Json::parse(*text);
        if (!entries.is_array()) return history;
        // One damaged entry costs only itself: the next write would otherwise lose every other one.
        for (const auto& entry : entries) {
            if (history.size() == FileDesk::historyLimit) break;
            try {
                history.push_back(Json::read<FileDesk::HistoryEntry>(entry));
            } catch (const JsonError&) {
            }
        }
    } catch (const JsonError&) {
    }
    return history;
}

}  // namespace

// What the worker hands back: the file, open, with its offer, or why there is none.
struct FileDesk::Prepared {
    std::filesystem::path path;
    std::string name;
    FileDescriptor file;
    std::optional<Manifest> manifest;
    bool tooLarge = false;
    Accepted accepted;
    std::function<void()> ended;
    std::string peer;  // the device the file is for, as the send was asked
    std::filesystem::path reopen;  // set: the descriptor closes once the offer is made
    std::optional<FileIdentity> identity;
    // How far the hashing got, read by the watch on the main thread.
    std::atomic<bool> started = false;
    std::atomic<std::int64_t> piecesRead = 0;
    // Set when it is given up or the desk goes: the hashing stops at its next block and frees its place.
    std::atomic<bool> stop = false;
    dev_t device = 0;  // the file system of its file, or of the part of its path looked at so far
    std::set<dev_t> filedOn;  // the file systems its path was followed on (main thread, then its worker)
    std::int64_t fileSystemSeen = 0;  // the hashing progress of its file system at the last look (main thread)
    bool settled = false;  // answered or given up (main thread)
    bool hashed = false;   // its offer is computed (main thread)
    double hashedAt = 0;   // when, on the monotonic clock (main thread)
};

FileDesk::FileDesk(std::filesystem::path folder, std::optional<std::filesystem::path> historyPath,
                   Environment environment)
    : historyPath_(historyPath ? std::move(*historyPath) : folder / historyFileName),
      mainQueue_(environment.mainQueue ? environment.mainQueue : Queue::sharedMain()),
      workQueue_(environment.workQueue),
      clock_(environment.clock ? *environment.clock : Clock::system()),
      mounts_(environment.mounts ? *environment.mounts : MountTable::process()),
      fileSystemQueue_(std::move(environment.fileSystemQueue)) {
    createPrivateFolders(folder);
    history_ = readHistory(historyPath_);

    receiver_ = FileReceiver::create(
        std::move(folder),
        [self = std::weak_ptr(self_)](Bytes message) {
            if (const auto desk = self.lock()) desk->sendMessage(std::move(message));
        },
        {mainQueue_, environment.workQueue, &clock_, environment.partialCap});
    receiver_->shouldAccept = [self = std::weak_ptr(self_)](const Manifest& manifest, FileReceiver::Reply reply) {
        const auto desk = self.lock();
        if (!desk) return reply(false);
        if (const auto rule = desk->shouldAccept) rule(manifest, std::move(reply));
        else reply(true);
    };
    receiver_->onProgress = [self = std::weak_ptr(self_)](const TransferProgress& row) {
        if (const auto desk = self.lock()) desk->updateProgress(row);
    };
    receiver_->onFile = [self = std::weak_ptr(self_)](const std::filesystem::path& path, const Manifest& manifest) {
        const auto desk = self.lock();
        if (!desk) return;
        desk->savedPaths_[manifest.id] = path.native();
        if (const auto hook = desk->onFile) hook(path, manifest);
    };
    // Partial data left by offers nobody finished is deleted now and once a day.
    receiver_->startSweeping();
}

FileDesk::~FileDesk() {
    *closing_ = true;
    for (const auto& request : inOrder_) request->stop = true;
    for (auto& [id, ended] : sendEnded_) ended();
}

void FileDesk::attach(Send send, std::string peerDeviceID, Load load) {
    send_ = std::move(send);
    load_ = std::move(load);
    lastUnsent_ = 0;
    handedOver_ = 0;
    lastLook_ = clock_.monotonic();
    drainRate_ = 0;
    lastSlow_.reset();
    lastCrowded_.reset();
    lastVideoBytes_.reset();
    videoRate_ = 0;
    videoPeak_ = 0;
    lastVideoAt_.reset();
    budget_ = 0;
    floor_ = 0;
    budgetAt_ = lastLook_;
    peer_ = peerDeviceID;
    receiver_->setPeer(std::move(peerDeviceID));
    // A copy: an offer may be answered before the loop ends, and an answer can end a sender.
    const auto senders = senders_;
    for (const auto& [id, sender] : senders) {
        const auto device = senderPeers_.find(id);
        if (device == senderPeers_.end()) continue;  // ended meanwhile
        if (device->second.empty()) device->second = peer_;
        // Another device's file, its name and its hashes stay off this connection.
        if (device->second == peer_) offer(*sender);
    }
}

void FileDesk::detach() {
    send_ = nullptr;
    load_ = nullptr;
    ready_.clear();
    waitingToOpen_.clear();
    for (auto& [id, timer] : std::exchange(waitTimers_, {})) timer->cancel();
    for (auto& [id, watch] : std::exchange(watches_, {}))
        if (watch.timer) watch.timer->cancel();
    if (auto timer = std::exchange(drainTimer_, nullptr)) timer->cancel();
    // Nothing is read until the next accept, which opens again what it can.
    for (const auto& [id, sender] : senders_) sender->release();
    bool changed = false;
    for (TransferProgress& row : transfers_) {
        if (row.state.kind != State::Kind::sending && row.state.kind != State::Kind::waiting) continue;
        changed = changed || row.state.kind != State::Kind::waiting;
        row.state = State::waiting();
    }
    if (changed) notify(Change::transfers);
}

void FileDesk::handle(ByteView message) {
    const auto senders = senders_;
    for (const auto& [id, sender] : senders)
        if (isFor(id, peer_) && sender->handle(message)) {
            heard(id);
            return;
        }
    receiver_->handle(message);
}

void FileDesk::sendFile(const std::filesystem::path& path, std::function<void()> ended) {
    auto request = std::make_shared<Prepared>();
    request->path = path;
    request->name = path.filename().native();
    request->ended = std::move(ended);
    request->peer = peer_;
    prepare(std::move(request));
}

void FileDesk::sendFile(FileDescriptor file, std::string name, Accepted accepted, std::filesystem::path reopen,
                        std::optional<std::string> peerDeviceID) {
    auto request = std::make_shared<Prepared>();
    request->name = std::move(name);
    request->file = std::move(file);
    request->accepted = std::move(accepted);
    request->peer = peerDeviceID ? std::move(*peerDeviceID) : peer_;
    request->reopen = std::move(reopen);
    prepare(std::move(request));
}

std::size_t FileDesk::unanswered(const std::string& peerDeviceID) const {
    std::size_t count = 0;
    if (const auto found = preparingFor_.find(peerDeviceID); found != preparingFor_.end()) count = found->second;
    for (const auto& [id, sender] : senders_)
        if (isFor(id, peerDeviceID) && !sender->isAccepted()) ++count;
    return count;
}

std::size_t FileDesk::unanswered(const std::string& peerDeviceID, dev_t fileSystem) const {
    auto count = std::size_t(std::count_if(inOrder_.begin(), inOrder_.end(), [&](const auto& request) {
        return !request->settled && request->device == fileSystem && request->peer == peerDeviceID;
    }));
    for (const auto& [id, sender] : senders_) {
        const auto found = senderFileSystems_.find(id);
        if (isFor(id, peerDeviceID) && !sender->isAccepted() && found != senderFileSystems_.end() &&
            found->second == fileSystem)
            ++count;
    }
    return count;
}

std::size_t FileDesk::opened(const std::string& peerDeviceID) const {
    return std::size_t(std::count_if(senders_.begin(), senders_.end(), [&](const auto& entry) {
        return isFor(entry.first, peerDeviceID) && entry.second->hasPlace();
    }));
}

std::size_t FileDesk::waitingToOpen(const std::string& peerDeviceID) const {
    return std::size_t(std::count_if(waitingToOpen_.begin(), waitingToOpen_.end(),
                                     [&](const UUID& id) { return isFor(id, peerDeviceID); }));
}

void FileDesk::prepare(std::shared_ptr<Prepared> request) {
    setLastError(std::nullopt);
    setPreparing(request->name);
    ++preparingFor_[request->peer];
    request->device = fileSystemOf(*request);
    request->filedOn.insert(request->device);
    inOrder_.push_back(request);
    watchPreparing(request, -1);
    hash(std::move(request));
}

void FileDesk::hash(std::shared_ptr<Prepared> request) {
    request->fileSystemSeen = hashingProgress(request->device);
    const auto queue = fileSystemQueue(request->device, true);
    queue->post([self = std::weak_ptr(self_), result = std::move(request), mainQueue = mainQueue_, closing = closing_,
                 mounts = &mounts_] {
        const auto toMain = [&](std::function<void(FileDesk&)> then) {
            if (*closing) {
                if (result->ended) result->ended();
                return;
            }
            mainQueue->post([self, result, then = std::move(then)] {
                const auto desk = self.lock();
                if (!desk) {
                    if (result->ended) result->ended();
                    return;
                }
                then(*desk);
            });
        };
        std::filesystem::path path = result->path;
        if (!path.empty()) {
            // A path may lead through links onto another file system: the work moves to that one's queue before
            // anything on it is touched, so a link into a mount that stopped answering holds only that mount's place.
            std::optional<dev_t> elsewhere;
            const auto resolved = mounts->resolve(path, [&](const std::string&, const std::optional<MountTable::Mount>& mount) {
                const dev_t device = mount ? mount->device : 0;
                if (result->filedOn.contains(device)) return true;
                elsewhere = device;
                return false;
            });
            // Followed to its end: the file itself is read where it lies.
            if (!elsewhere && !resolved.error && resolved.mount && resolved.mount->device != result->device)
                elsewhere = resolved.mount->device;
            if (elsewhere) {
                return toMain([result, device = *elsewhere](FileDesk& desk) {
                    if (result->settled) return;
                    result->device = device;
                    result->filedOn.insert(device);
                    desk.hash(result);
                });
            }
            if (!resolved.error) path = resolved.path;
        }
        result->started = true;
        // One open, checked to be a regular file, serves both the offer and the sending, so the file
        // offered is the file sent.
        if (!path.empty()) result->file = FileDescriptor::openRegularForReading(path);
        const auto identity = FileIdentity::of(result->file);
        try {
            result->manifest = makeManifest(result->file, result->name, UUID::random(), &result->stop, &result->piecesRead);
        } catch (const TransferError& error) {
            result->tooLarge = error.kind() == TransferError::Kind::tooLarge;
        } catch (const std::exception&) {
        }
        if (!result->reopen.empty()) {
            // Opened again on accept: the file must then be the one hashed now, untouched while it was.
            if (identity && FileIdentity::of(result->file) == identity) result->identity = identity;
            else result->manifest.reset();
            result->file.close();
        }
        toMain([result](FileDesk& desk) {
            result->hashed = true;
            result->hashedAt = desk.clock_.monotonic();
            desk.offerReady();
        });
    });
}

void FileDesk::watchPreparing(std::shared_ptr<Prepared> request, std::int64_t seen) {
    mainQueue_->postAfter(FileSender::fileTimeout, [self = std::weak_ptr(self_), request, seen] {
        const auto desk = self.lock();
        if (!desk || request->settled) return;
        if (!request->started) {
            // Waiting behind other files of its disk is no fault while their hashing moves; behind a mount that
            // stopped answering it would wait for ever, and hold its place among what the phone may ask for.
            const std::int64_t moved = desk->hashingProgress(request->device);
            if (moved != std::exchange(request->fileSystemSeen, moved)) return desk->watchPreparing(request, -1);
            desk->refusePrepared(*request, waitedForDiskText);
            return desk->offerReady();
        }
        // Reading that stopped is the file's fault.
        const std::int64_t read = request->piecesRead;
        if (read != seen) return desk->watchPreparing(request, read);
        desk->refusePrepared(*request, FileSender::stalledText);
        desk->offerReady();
    });
}

std::int64_t FileDesk::hashingProgress(dev_t device) const {
    const auto before = hashedBefore_.find(device);
    std::int64_t progress = before != hashedBefore_.end() ? before->second : 0;
    for (const auto& request : inOrder_)
        if (request->device == device && request->started) progress += 1 + request->piecesRead;
    return progress;
}

void FileDesk::offerReady() {
    // Offers are hashed side by side, a few on each file system. Those of one file system are made in the order they
    // were asked for, so files chosen together arrive so; but one that is hashed waits for an earlier one still being
    // hashed for orderHold at most, so a large file, or one behind a mount that stopped answering, holds back no
    // other for longer.
    const double now = clock_.monotonic();
    std::optional<double> holdEnds;
    for (;;) {
        std::set<dev_t> hashing;
        std::shared_ptr<Prepared> next;
        holdEnds.reset();
        for (auto request = inOrder_.begin(); request != inOrder_.end(); ++request) {
            Prepared& r = **request;
            if (!r.settled && !r.hashed) {
                hashing.insert(r.device);
                continue;
            }
            if (!r.settled && hashing.contains(r.device) && now < r.hashedAt + orderHold) {
                holdEnds = std::min(holdEnds.value_or(r.hashedAt + orderHold), r.hashedAt + orderHold);
                continue;
            }
            next = *request;
            inOrder_.erase(request);
            break;
        }
        if (!next) break;
        if (next->started) hashedBefore_[next->device] += 1 + next->piecesRead;
        // May ask for more offers, which join inOrder_: the look starts again.
        prepared(next);
    }
    if (orderTimer_) orderTimer_->cancel();
    orderTimer_ = nullptr;
    if (holdEnds)
        orderTimer_ = mainQueue_->postAfter(*holdEnds - now, [self = std::weak_ptr(self_)] {
            if (const auto desk = self.lock()) desk->offerReady();
        });
}

dev_t FileDesk::fileSystemOf(const Prepared& request) const {
    std::filesystem::path path = !request.path.empty() ? request.path : request.reopen;
    if (path.empty() && request.file.isOpen()) {
        // The path the kernel keeps for the descriptor, read without asking the file system holding it.
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(request.file.get());
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && target[0] == '/') path = std::string(target, std::size_t(length));
    }
    if (path.empty()) return 0;
    const auto mount = mounts_.mountOf(path);
    return mount ? mount->device : 0;
}

std::shared_ptr<Queue> FileDesk::fileSystemQueue(dev_t device, bool hashing) const {
    if (fileSystemQueue_) return fileSystemQueue_(device, hashing);
    const std::string fileSystem = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    // The pool lives while a lane of it does: as long as work of that file system is under way or a send holds it.
    const auto target = workQueue_ ? workQueue_
                                   : WorkerPool::shared("ostrel-files " + fileSystem,
                                                        fileSystemHashers + fileSystemReaders, fileSystemIdle);
    return Lane::shared(target, std::string(hashing ? "hash " : "read ") + fileSystem,
                        hashing ? fileSystemHashers : fileSystemReaders);
}

void FileDesk::settle(Prepared& result) {
    result.settled = true;
    setPreparing(std::nullopt);
    if (const auto found = preparingFor_.find(result.peer); found != preparingFor_.end() && --found->second == 0)
        preparingFor_.erase(found);
}

void FileDesk::refusePrepared(Prepared& result, const char* text) {
    result.stop = true;
    if (!result.settled) settle(result);
    setLastError(text);
    if (result.accepted) result.accepted(std::string(text));
    if (const auto ended = std::exchange(result.ended, nullptr)) ended();
}

void FileDesk::prepared(std::shared_ptr<Prepared> result) {
    if (result->settled) return;  // given up while it hung
    settle(*result);
    if (!result->manifest) return refusePrepared(*result, result->tooLarge ? tooLargeText : unreadableText);
    const Manifest& manifest = *result->manifest;
    const UUID id = manifest.id;
    std::shared_ptr<FileSender> sender;
    auto send = [self = std::weak_ptr(self_), id](Bytes message) {
        if (const auto desk = self.lock()) desk->sendFor(id, std::move(message));
    };
    try {
        sender = result->identity
                     ? std::make_shared<FileSender>(std::move(result->reopen), *result->identity, manifest, std::move(send))
                     : std::make_shared<FileSender>(std::move(result->file), manifest, std::move(send));
    } catch (const TransferError&) {
        return refusePrepared(*result, unreadableText);
    }
    if (result->ended) sendEnded_[id] = std::move(result->ended);
    sender->onProgress = [self = std::weak_ptr(self_), id](const TransferProgress& row) {
        const auto desk = self.lock();
        if (!desk) return;
        desk->updateProgress(row);
        if (row.state.isFinished()) desk->senderEnded(id, row);
    };
    sender->onReady = [self = std::weak_ptr(self_), id] {
        const auto desk = self.lock();
        if (!desk) return;
        desk->markReady(id);
        desk->flush();
    };
    sender->mayOpen = [self = std::weak_ptr(self_), id] {
        const auto desk = self.lock();
        return desk && desk->mayOpen(id);
    };
    sender->runFileWorkOn(fileSystemQueue(result->device, false), mainQueue_);
    senders_[id] = sender;
    senderFileSystems_[id] = result->device;
    const std::string device = result->peer.empty() && isAttached() ? peer_ : result->peer;
    senderPeers_[id] = device;
    updateProgress(sender->progress());
    if (isAttachedTo(device)) offer(*sender);
    if (result->accepted) result->accepted(std::nullopt);
}

void FileDesk::offer(FileSender& sender) {
    const UUID id = sender.manifest().id;
    offeredAt_[id] = clock_.monotonic();
    sender.start();
    mainQueue_->postAfter(offerLifetime, [self = std::weak_ptr(self_), id] {
        if (const auto desk = self.lock()) desk->expire(id);
    });
}

void FileDesk::expire(const UUID& id) {
    const auto found = senders_.find(id);
    const auto offered = offeredAt_.find(id);
    if (found == senders_.end() || offered == offeredAt_.end() || found->second->isAccepted()) return;
    // Offered again since: that offer's own time-out decides.
    if (clock_.monotonic() - offered->second < offerLifetime) return;
    const std::shared_ptr<FileSender> sender = found->second;
    sender->abandon(unansweredText);
}

void FileDesk::senderEnded(const UUID& id, const TransferProgress& row) {
    const auto device = senderPeers_.find(id);
    const std::string peer = device != senderPeers_.end() ? device->second : std::string();
    forget(id);
    if (onGivenUp && (row.state == State::failed(FileSender::stalledText) || row.state == State::failed(silentText) ||
                      row.state == State::failed(tooManyWaitingText) || row.state == State::failed(waitedTooLongText)))
        onGivenUp(row);
    openWaiting(peer);
}

void FileDesk::forget(const UUID& id) {
    senders_.erase(id);
    senderPeers_.erase(id);
    offeredAt_.erase(id);
    unwatch(id);
    stopWaiting(id);
    senderFileSystems_.erase(id);
    sendEnded(id);
}

std::size_t FileDesk::opened(const std::string& peerDeviceID, dev_t device) const {
    return std::size_t(std::count_if(senders_.begin(), senders_.end(), [&](const auto& entry) {
        const auto fileSystem = senderFileSystems_.find(entry.first);
        return fileSystem != senderFileSystems_.end() && fileSystem->second == device &&
               isFor(entry.first, peerDeviceID) && entry.second->hasPlace();
    }));
}

bool FileDesk::mayOpen(const UUID& id) {
    const auto device = senderPeers_.find(id);
    const auto fileSystem = senderFileSystems_.find(id);
    if (device == senderPeers_.end() || fileSystem == senderFileSystems_.end()) return false;
    if (opened(device->second, fileSystem->second) >= maxOpenSends) {
        if (std::find(waitingToOpen_.begin(), waitingToOpen_.end(), id) != waitingToOpen_.end()) return false;
        if (waitingToOpen(device->second) >= maxWaitingSends) {
            // Held here while it ends: the desk lets go of it in its report.
            const std::shared_ptr<FileSender> sender = senders_.at(id);
            sender->abandon(tooManyWaitingText);
            return false;
        }
        startWaiting(id);
        return false;
    }
    watchSilence(id, receiverSilence);
    return true;
}

void FileDesk::openWaiting(const std::string& peerDeviceID) {
    for (auto next = waitingToOpen_.begin(); next != waitingToOpen_.end();) {
        const auto fileSystem = senderFileSystems_.find(*next);
        if (!isFor(*next, peerDeviceID) || fileSystem == senderFileSystems_.end() ||
            opened(peerDeviceID, fileSystem->second) >= maxOpenSends) {
            ++next;
            continue;
        }
        const UUID id = *next;
        stopWaiting(id);
        const std::shared_ptr<FileSender> sender = senders_.at(id);
        watchSilence(id, receiverSilence);
        // May end that send at once (its file changed since the offer), which opens the next in its turn.
        sender->openHeldAccept();
        next = waitingToOpen_.begin();
    }
}

void FileDesk::startWaiting(const UUID& id) {
    waitingToOpen_.push_back(id);
    waitTimers_[id] = mainQueue_->postAfter(waitLifetime, [self = std::weak_ptr(self_), id] {
        if (const auto desk = self.lock()) desk->waitedTooLong(id);
    });
}

void FileDesk::stopWaiting(const UUID& id) {
    std::erase(waitingToOpen_, id);
    if (const auto timer = waitTimers_.find(id); timer != waitTimers_.end()) {
        timer->second->cancel();
        waitTimers_.erase(timer);
    }
}

void FileDesk::waitedTooLong(const UUID& id) {
    const auto found = senders_.find(id);
    if (found == senders_.end() || std::find(waitingToOpen_.begin(), waitingToOpen_.end(), id) == waitingToOpen_.end())
        return;
    const std::shared_ptr<FileSender> sender = found->second;
    sender->abandon(waitedTooLongText);
}

void FileDesk::watchSilence(const UUID& id, double after) {
    Watch& watch = watches_[id];
    if (!watch.timer) watch.heard = clock_.monotonic();
    else watch.timer->cancel();
    watch.timer = mainQueue_->postAfter(after, [self = std::weak_ptr(self_), id] {
        if (const auto desk = self.lock()) desk->checkSilence(id);
    });
}

void FileDesk::checkSilence(const UUID& id) {
    const auto found = senders_.find(id);
    const auto watch = watches_.find(id);
    if (found == senders_.end() || watch == watches_.end() || !found->second->hasPlace()) return unwatch(id);
    const double quiet = clock_.monotonic() - watch->second.heard;
    if (quiet >= receiverSilence && found->second->awaitsReceiver()) {
        const std::shared_ptr<FileSender> sender = found->second;
        return sender->abandon(silentText);
    }
    // Still reading or writing (a slow link holds its chunks back): the silence counts from its last chunk.
    watchSilence(id, std::max(receiverSilence - quiet, receiverSilence / 6));
}

void FileDesk::heard(const UUID& id) {
    if (const auto watch = watches_.find(id); watch != watches_.end()) watch->second.heard = clock_.monotonic();
}

void FileDesk::unwatch(const UUID& id) {
    const auto watch = watches_.find(id);
    if (watch == watches_.end()) return;
    if (watch->second.timer) watch->second.timer->cancel();
    watches_.erase(watch);
}

void FileDesk::markReady(const UUID& id) {
    if (std::find(ready_.begin(), ready_.end(), id) == ready_.end()) ready_.push_back(id);
}

void FileDesk::flush() {
    if (flushing_) return;
    flushing_ = true;
    while (!ready_.empty() && isAttached()) {
        if (!hasRoom()) {
            waitForDrain();
            break;
        }
        const UUID id = ready_.front();
        ready_.pop_front();
        const auto found = senders_.find(id);
        if (found == senders_.end() || !isFor(id, peer_)) continue;
        const std::shared_ptr<FileSender> sender = found->second;
        if (!sender->writeChunk(chunkLimit_)) continue;
        heard(id);
        // One chunk a turn, so every transfer moves; a sender whose next chunk is still being read comes back
        // through onReady.
        if (sender->hasChunks() && senders_.contains(id)) markReady(id);
    }
    flushing_ = false;
}

bool FileDesk::hasRoom() {
    if (!load_) {
        chunkLimit_ = chunkDataLimit;
        return true;
    }
    const LinkLoad load = load_();
    const double now = clock_.monotonic();
    if (const double elapsed = now - lastLook_; elapsed >= drainCheckSeconds) {
        const double drained = double(lastUnsent_ + handedOver_) - double(load.unsent);
        const double rate = std::max(0.0, drained) / elapsed;
        // A link that ran dry drained less than it could have: that look only ever raises the estimate.
        if (load.unsent == 0) drainRate_ = std::max(drainRate_, rate);
        else drainRate_ = drainRate_ == 0 ? rate : 0.7 * drainRate_ + 0.3 * rate;
        noteVideo(load.videoBytes, elapsed, now);
        lastUnsent_ = load.unsent;
        handedOver_ = 0;
        lastLook_ = now;
    }
    // The path's own measure where the connection has one: what the kernel takes at first says nothing of it.
    const double rate = load.rate > 0 ? load.rate : drainRate_;
    chunkLimit_ = rate > 0 && rate * wholeChunkSeconds < double(chunkDataLimit)
                      ? std::clamp(static_cast<std::size_t>(rate * chunkSeconds), minChunk, chunkDataLimit)
                      : chunkDataLimit;
    // What a byte written now would wait: behind the path's queue and what the connection still holds.
    std::optional<double> waiting;
    if (load.queueDelay) waiting = *load.queueDelay + (rate > 0 ? double(load.unsent) / rate : 0);
    if (waiting > crowdedDelay) lastCrowded_ = now;
    if (!budgetHasRoom(rate, load.carried, now)) return false;
    if (pathHasRoom(load, waiting, rate, now)) return true;
    // The floor goes whatever holds the path's queue up, while a frame waits no more than minUnsentBound ahead.
    return floor_ > 0 && load.unsent < minUnsentBound;
}

bool FileDesk::pathHasRoom(const LinkLoad& load, std::optional<double> waiting, double rate, double now) {
    const auto bound = std::clamp(static_cast<std::size_t>(rate * unsentSeconds), minUnsentBound, maxUnsentBound);
    // The picture goes first: while the link reads slow no chunk joins the queue (a chunk takes seconds on
    // such a link, and the pings behind it would keep it reading slow), and while a frame waits files add to
    // the queue ahead of it only while that is short.
    if (load.slow) {
        lastSlow_ = now;
        return false;
    }
    if (lastSlow_ && now - *lastSlow_ < videoTurnSeconds) return false;
    // A chunk joins only while a byte written now would wait less than the target.
    if (waiting > targetDelay) return false;
    return load.unsent < (load.videoFrames > 0 ? minUnsentBound : bound);
}

void FileDesk::noteVideo(std::uint64_t videoBytes, double elapsed, double now) {
    // The first look on a connection only sets where its count stands: what went before says nothing of now.
    if (!lastVideoBytes_) videoSince_ = now;
    const std::uint64_t sent = lastVideoBytes_ && videoBytes >= *lastVideoBytes_ ? videoBytes - *lastVideoBytes_ : 0;
    lastVideoBytes_ = videoBytes;
    if (sent > 0) lastVideoAt_ = now;
    // Frames come in bursts far apart on a slow path: an average over a second (over all seen, in the first),
    // not the last look's.
    const double window = std::min(videoRateSeconds, std::max(now - videoSince_, elapsed));
    videoRate_ += (double(sent) / elapsed - videoRate_) * std::min(1.0, elapsed / window);
    // The first second's average still swings with each frame: the most of it is no measure.
    const bool settled = now - videoSince_ >= videoRateSeconds;
    videoPeak_ = settled ? std::max(videoRate_, videoPeak_ * std::exp(-elapsed / videoPeakSeconds)) : videoRate_;
}

bool FileDesk::budgetHasRoom(double rate, double carried, double now) {
    const double elapsed = std::max(0.0, now - budgetAt_);
    budgetAt_ = now;
    const double shown = carried > 0 ? std::min(rate, carried) : rate;
    const double floorRate = std::max(minFileShare * shown, double(minChunk) / starvedSeconds);
    floor_ = std::min(floor_ + floorRate * elapsed, floorRate * budgetBurstSeconds);
    // Nothing to leave room for (no picture flows), or nothing known of the path to share out.
    if (!lastVideoAt_ || now - *lastVideoAt_ > videoRateSeconds || rate <= 0) {
        budget_ = 0;
        return true;
    }
    const bool known = now - videoSince_ >= videoRateSeconds;
    const bool crowded = lastCrowded_ && now - *lastCrowded_ < videoRateSeconds;
    const double share = std::max(minFileShare * rate, known && !crowded ? videoHeadroom * rate - videoPeak_ : 0);
    budget_ = std::min(budget_ + share * elapsed, share * budgetBurstSeconds);
    return budget_ > 0;
}

void FileDesk::waitForDrain() {
    if (drainTimer_) return;
    drainTimer_ = mainQueue_->postAfter(drainCheckSeconds, [self = std::weak_ptr(self_)] {
        const auto desk = self.lock();
        if (!desk) return;
        desk->drainTimer_.reset();
        desk->flush();
    });
}

void FileDesk::cancel(const UUID& id) {
    if (const auto found = senders_.find(id); found != senders_.end()) {
        const std::shared_ptr<FileSender> sender = found->second;
        sender->cancel();
    }
    forget(id);
    if (std::erase_if(transfers_, [&](const TransferProgress& row) { return row.id == id; }) > 0)
        notify(Change::transfers);
}

void FileDesk::sendEnded(const UUID& id) {
    const auto found = sendEnded_.find(id);
    if (found == sendEnded_.end()) return;
    const std::function<void()> ended = std::move(found->second);
    sendEnded_.erase(found);
    ended();
}

void FileDesk::clearFinished() {
    if (std::erase_if(transfers_, [](const TransferProgress& row) { return row.state.isFinished(); }) > 0)
        notify(Change::transfers);
}

void FileDesk::clearHistory() {
    history_.clear();
    ::unlink(historyPath_.c_str());
    notify(Change::history);
}

void FileDesk::updateProgress(const TransferProgress& row) {
    const auto existing =
        std::find_if(transfers_.begin(), transfers_.end(), [&](const TransferProgress& r) { return r.id == row.id; });
    std::optional<State> previous;
    if (existing != transfers_.end()) {
        previous = existing->state;
        *existing = row;
    } else {
        transfers_.insert(transfers_.begin(), row);
    }
    notify(Change::transfers);

    if (previous == row.state) return;  // a state reported twice is recorded once
    if (isClipboardName(row.name)) return;  // clipboard images never enter the history
    switch (row.state.kind) {
    case State::Kind::waiting:
    case State::Kind::sending: return;
    case State::Kind::done: return recordHistory(row, true, row.outgoing ? "Sent" : "Saved");
    case State::Kind::failed: return recordHistory(row, false, row.state.text);
    }
}

void FileDesk::recordHistory(const TransferProgress& row, bool ok, std::string note) {
    HistoryEntry entry{row.id, row.name, row.size, row.outgoing, ok, std::move(note), Date::now(clock_), std::nullopt};
    if (!row.outgoing) {
        if (const auto saved = savedPaths_.find(row.id); saved != savedPaths_.end()) {
            entry.path = std::move(saved->second);
            savedPaths_.erase(saved);
        }
    }
    std::erase_if(history_, [&](const HistoryEntry& old) { return old.id == entry.id; });
    history_.insert(history_.begin(), std::move(entry));
    if (history_.size() > historyLimit) history_.resize(historyLimit);
    writeHistory();
    notify(Change::history);
}

void FileDesk::writeHistory() const {
    // A failed write leaves the file as it was; the list in memory is still current.
    try {
        SmallFile::writeAtomically(historyPath_, asBytes(Json::encode(history_)), SmallFile::Flush::yes);
    } catch (const JsonError&) {
    }
}

void FileDesk::setPreparing(std::optional<std::string> name) {
    if (preparing_ == name) return;
    preparing_ = std::move(name);
    notify(Change::preparing);
}

void FileDesk::setLastError(std::optional<std::string> text) {
    if (lastError_ == text) return;
    lastError_ = std::move(text);
    notify(Change::lastError);
}

FileDesk::Listening FileDesk::listen(Listener listener) {
    auto held = std::make_shared<const Listener>(std::move(listener));
    listeners_.push_back(held);
    return held;
}

void FileDesk::notify(Change change) {
    std::erase_if(listeners_, [](const auto& listener) { return listener.expired(); });
    // Locked first: a listener may start or stop listening.
    std::vector<Listening> listeners;
    for (const auto& listener : listeners_)
        if (auto held = listener.lock()) listeners.push_back(std::move(held));
    for (const auto& listener : listeners)
        if (*listener) (*listener)(change);
}

void FileDesk::sendMessage(Bytes message) const {
    if (send_) send_(std::move(message));
}

void FileDesk::sendFor(const UUID& id, Bytes message) {
    if (!isAttached() || !isFor(id, peer_)) return;
    handedOver_ += message.size();
    budget_ -= double(message.size());
    // A chunk the path had room for spends the floor only as far as it had built up: the floor is what files get
    // while the path has none.
    floor_ = std::max(floor_, 0.0) - double(message.size());
    send_(std::move(message));
}

bool FileDesk::isFor(const UUID& id, const std::string& peerDeviceID) const {
    const auto device = senderPeers_.find(id);
    return device != senderPeers_.end() && device->second == peerDeviceID;
}

// The keys, spelled once for both directions.
constexpr auto historyFields = Json::fields(
    Json::field("id", &FileDesk::HistoryEntry::id),
    Json::field("name", &FileDesk::HistoryEntry::name),
    Json::field("size", &FileDesk::HistoryEntry::size),
    Json::field("outgoing", &FileDesk::HistoryEntry::outgoing),
    Json::field("ok", &FileDesk::HistoryEntry::ok),
    Json::field("note", &FileDesk::HistoryEntry::note),
    Json::field("date", &FileDesk::HistoryEntry::date),
    Json::field("path", &FileDesk::HistoryEntry::path));

Json::Out FileDesk::HistoryEntry::toJson() const { return Json::writeFields(*this, historyFields); }

FileDesk::HistoryEntry FileDesk::HistoryEntry::fromJson(const Json::Value& json) {
    return Json::readFields<FileDesk::HistoryEntry>(json, historyFields);
}

}  // namespace kelderin
