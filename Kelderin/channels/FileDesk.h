#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Date.h"
#include "Kelderin/base/Json.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/base/UUID.h"
#include "Kelderin/channels/FileReceiver.h"
#include "Kelderin/channels/FileSender.h"
#include "Kelderin/channels/MountTable.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/channels/TransferProgress.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelderin {

// Where a file desk runs and what time it reads; tests give manual queues and a fake clock.
struct FileDeskEnvironment {
    std::shared_ptr<Queue> mainQueue;  // none: the Qt main thread
    // Where manifests are computed, sent files read and received files checked; none: a pool of each file
    // system's own (WorkerPool::shared) for what is sent, serial queues of the desk's own for what is received.
    std::shared_ptr<Queue> workQueue;
    const Clock* clock = nullptr;  // none: the system clock
    std::int64_t partialCap = 0;   // the least room partial data may take; 0: FileReceiver::partialCapFloor
    // Which file system a file sent is on; none: the process's (MountTable::process).
    MountTable* mounts = nullptr;
    // Where the file work of sends from one file system (by device) runs, for hashing offers or for the opens and
    // reads of accepted sends; none: lanes that every desk shares, at most FileDesk::fileSystemHashers and
    // FileDesk::fileSystemReaders items of one file system at once, on workQueue or on that file system's pool.
    std::function<std::shared_ptr<Queue>(dev_t device, bool hashing)> fileSystemQueue = nullptr;
};

// All file transfers with one peer: the receiver for incoming files, one sender per file being sent, the
// rows the files panel shows and the history of finished transfers, kept in a file in the receive folder.
// Transfers outlive connections: each send belongs to the device it was made for, and every attach of that
// device offers its unfinished sends again, the peer's receiver resuming from its verified blocks. Partial data of incoming files is swept when the desk starts
// and once a day (see FileReceiver). Lives on the main thread; the views redraw through its listeners.
class FileDesk {
public:
    struct HistoryEntry {
        UUID id;  // the transfer's manifest id
        std::string name;
        std::int64_t size = 0;
        bool outgoing = false;
        bool ok = false;
        std::string note;  // "Sent", "Saved" or the failure text of the row
        Date date;
        std::optional<std::string> path;  // where a received file was saved

        Json::Out toJson() const;
        static HistoryEntry fromJson(const Json::Value& value);
        bool operator==(const HistoryEntry&) const = default;
    };

    using Send = std::function<void(Bytes message)>;
    using Environment = FileDeskEnvironment;

    // What a view redraws on: the part of the desk that changed.
    enum class Change { transfers, preparing, lastError, history };
    using Listener = std::function<void(Change)>;
    // Several views may watch one desk (the window and its files panel), each for as long as it holds
    // what listen returns.
    using Listening = std::shared_ptr<const Listener>;

    static constexpr std::size_t historyLimit = 200;
    static constexpr const char* historyFileName = ".ostrel-history.json";
    static constexpr const char* tooLargeText = "That file is too large (20 GB max).";
    static constexpr const char* unreadableText = "Couldn't read that file.";
    // An offer the peer neither takes nor refuses in this long is withdrawn (the peer is told with a cancel).
    static constexpr double offerLifetime = 300;
    static constexpr const char* unansweredText = "No answer from the other side";
    // Accepted sends that hold their file and read it, per device and file system; later accepts wait their turn
    // in order, their files unopened, and open as places free. A mount that stops answering thus holds only its
    // own places, and the file work of one file system runs on threads of its own (fileSystemHashers offers hashed
    // side by side, so a large file holds back no small one, and fileSystemReaders reads), ended once idle for
    // fileSystemIdle seconds, so the sends from every other disk and mount still open and move however many stop.
    static constexpr std::size_t maxOpenSends = 4;
    static constexpr std::size_t fileSystemReaders = 2;
    static constexpr std::size_t fileSystemHashers = 3;
    static constexpr double fileSystemIdle = 10;
    // An offer still waiting for a hashing place is given up once the hashing on its file system has not moved
    // for FileSender::fileTimeout since it was asked for (a mount whose server stopped), with this text.
    static constexpr const char* waitedForDiskText = "Waited too long for its disk to answer";
    // How long an offer that is hashed waits for those of its file system asked for before it (see offerReady).
    static constexpr double orderHold = 1.0;
    // Accepted sends waiting for a place, per device: one more is cancelled at once (the peer is told), and one
    // that waits for waitLifetime is cancelled then, so a peer that accepts without end holds no growing queue.
    static constexpr std::size_t maxWaitingSends = 32;
    static constexpr double waitLifetime = 300;
    static constexpr const char* tooManyWaitingText = "Too many files waiting to be sent; try again later";
    static constexpr const char* waitedTooLongText = "Waited too long for its turn to be sent";
    // A send whose receiver has had everything it could take and answers nothing for this long is cancelled
    // (the peer is told).
    static constexpr double receiverSilence = 60;
    static constexpr const char* silentText = "The other side stopped answering";

    // How busy the connection is: the bytes it holds unsent, the video frames it has not yet written, whether its
    // measured delay holds the picture back (files wait too, so the delay can recover), and what the connection
    // measures of its path: the delay its queues add to a round trip now (seconds) and the rate it delivers
    // (bytes a second; 0 where it measures none, and the desk's own estimate of the drain stands in); and the
    // bytes of every video frame the connection has taken so far, from which the desk reads the picture's rate.
    struct LinkLoad {
        std::size_t unsent = 0;
        int videoFrames = 0;
        bool slow = false;
        std::optional<double> queueDelay;
        double rate = 0;
        std::uint64_t videoBytes = 0;
        double carried = 0;  // what the path has shown it carries (LinkTiming::carriedRate); 0: unknown
    };
    using Load = std::function<LinkLoad()>;
    // Files are a background flow that yields to everything else on the connection: where the connection measures
    // its path, a chunk joins only while a byte written now would wait less than targetDelay (the path's queueing
    // delay, and what the connection holds unsent at the path's rate), so the picture, pings and messages find the
    // path short while files take what they leave, and fill it when nothing else flows. Beside that, every sender
    // of the desk shares one window on the connection: a chunk goes out only while the connection holds less than
    // unsentSeconds of what it drains (at least minUnsentBound, at most maxUnsentBound), only while a waiting
    // video frame has no more than minUnsentBound ahead of it, and not while the link reads slow for the picture.
    // How far it has drained is looked at every drainCheckSeconds while chunks wait.
    static constexpr double targetDelay = 0.02;
    static constexpr std::size_t minUnsentBound = 8 * 1024;
    static constexpr std::size_t maxUnsentBound = 1 << 20;
    static constexpr double unsentSeconds = 0.25;
    static constexpr double drainCheckSeconds = 0.02;
    // A path too slow to carry a full chunk in wholeChunkSeconds takes chunks of what it drains in chunkSeconds (at
    // least minChunk bytes), so the picture and pings wait behind a file no longer than that; faster paths, and
    // those whose rate is not known yet, take full chunks.
    static constexpr double wholeChunkSeconds = 0.25;
    static constexpr double chunkSeconds = 0.02;
    static constexpr std::size_t minChunk = 4 * 1024;
    // Once the link no longer reads slow, the picture has this long to itself before files go on.
    static constexpr double videoTurnSeconds = 0.3;
    // Files never starve: whatever holds the path's queue up (a picture wanting more than the path carries, a
    // link that reads slow), they still hand over minFileShare of the path's rate, at most minUnsentBound ahead of
    // a waiting frame; where the path's rate is not known yet, one chunk of minChunk every starvedSeconds. That
    // rate is the most the path has shown it carries: a slow path's short samples can read it several times
    // faster, and a floor near the whole path would keep its queue long and the picture held for good.
    static constexpr double starvedSeconds = 1.0;
    // Files take only what the picture leaves: in one stream the path's delay cannot tell the picture's bytes from
    // the files', and the picture lowers its rate when it sees delay while files would not. While a picture flows,
    // files hand over at most max(minFileShare, videoHeadroom - the picture's share) of the path's rate, so the
    // picture keeps room to rise and files still move; the picture's rate is averaged over about
    // videoRateSeconds, and once no frame has gone for that long files fill the path again. The picture drops its
    // rate at once when the path crowds and takes it back slowly, so its share is the most it took lately, fading
    // over about videoPeakSeconds. Until the desk has watched the picture for videoRateSeconds on a connection
    // (files begin while it still runs at the rate it had alone), and for videoRateSeconds after a byte written
    // would have waited more than crowdedDelay on the path (the picture wants more than the path carries), files
    // take only the floor. The budget is a token bucket holding at most budgetBurstSeconds of it.
    static constexpr double minFileShare = 0.25;
    static constexpr double videoHeadroom = 0.85;
    static constexpr double videoRateSeconds = 1.0;
    static constexpr double videoPeakSeconds = 20.0;
    static constexpr double budgetBurstSeconds = 0.1;
    static constexpr double crowdedDelay = 0.1;

    // Creates `folder` if needed and reads the history (from `historyPath`, else the history file in
    // `folder`); a history entry that does not read is left out, the others kept.
    explicit FileDesk(std::filesystem::path folder, std::optional<std::filesystem::path> historyPath = {},
                      Environment environment = {});
    ~FileDesk();
    FileDesk(const FileDesk&) = delete;
    FileDesk& operator=(const FileDesk&) = delete;

    // The owner's accept rule (must call its reply exactly once, at once or later; the default accepts
    // every offer) and its hook for each file received whole (called before the row turns done).
    FileReceiver::ShouldAccept shouldAccept;
    FileReceiver::OnFile onFile;
    // Called with the row of a send the desk gave up on its own: its file stopped answering
    // (FileSender::stalledText), its receiver did (silentText), or it found no place to wait or waited too long
    // for one (tooManyWaitingText, waitedTooLongText).
    std::function<void(const TransferProgress& row)> onGivenUp;

    // One row per transfer in either direction, newest first.
    const std::vector<TransferProgress>& transfers() const { return transfers_; }
    // The name of the file whose offer is being computed.
    const std::optional<std::string>& preparing() const { return preparing_; }
    // The last failure of sendFile; none after a new send starts.
    const std::optional<std::string>& lastError() const { return lastError_; }
    // Finished transfers, newest first, at most historyLimit.
    const std::vector<HistoryEntry>& history() const { return history_; }
    // The folder of received files.
    const std::filesystem::path& folder() const { return receiver_->folder(); }
    const std::filesystem::path& historyPath() const { return historyPath_; }
    bool isAttached() const { return static_cast<bool>(send_); }
    // Whether the current connection leads to that device.
    bool isAttachedTo(const std::string& peerDeviceID) const { return isAttached() && peer_ == peerDeviceID; }

    // A connection that may carry files is ready: `send` puts one message on its files channel, and
    // `peerDeviceID` names the device at its other end (only that device resumes its own partial copies).
    // Every unfinished send made for that device is offered again; another device's sends wait for theirs.
    // `load` tells how busy the connection is; without it every chunk goes out at once.
    void attach(Send send, std::string peerDeviceID, Load load = {});
    // That connection went away: unfinished rows wait; transfers stay as they are.
    void detach();
    // One payload of the current connection's files channel.
    void handle(ByteView message);
    // Sends a file to the device attached now, or to the one last attached when there is none (the first
    // device to attach when none ever was): its offer is computed on the worker queue, then it is offered
    // whenever that device is attached.
    // Only a regular file is sent; a FIFO or a device is refused at once ("Couldn't read that file.").
    // `ended` runs once when the file is no longer needed: sent, failed, cancelled, refused, or the desk gone
    // (a transfer waiting for a connection keeps its file for the resume).
    void sendFile(const std::filesystem::path& path, std::function<void()> ended = {});
    // Whether a send was taken on: none when it was offered, else the refusal (tooLargeText, unreadableText).
    using Accepted = std::function<void(std::optional<std::string> refusal)>;
    // Sends the file already open on `file` under `name`: the file checked by the caller is the file read,
    // whatever happens to its path meanwhile. `accepted` runs on the main queue once the offer is made or
    // refused (not when the desk is gone by then); a file whose hashing stops moving is refused with
    // FileSender::stalledText. With `reopen`, the descriptor is closed once the offer is
    // made and the file at that path opened again when the peer accepts, sent only if it is still the same
    // file: an offer waiting for an answer holds no descriptor. `peerDeviceID` names the device the file is for
    // (none: the one attached now, or the one last attached).
    void sendFile(FileDescriptor file, std::string name, Accepted accepted = {}, std::filesystem::path reopen = {},
                  std::optional<std::string> peerDeviceID = {});
    // Offers to that device not yet accepted, those still being computed included; of files on one file system
    // (its device, as MountTable gives it).
    std::size_t unanswered(const std::string& peerDeviceID) const;
    std::size_t unanswered(const std::string& peerDeviceID, dev_t fileSystem) const;
    // Accepted sends to that device that hold a place (their file open or opening), and those waiting for one.
    std::size_t opened(const std::string& peerDeviceID) const;
    std::size_t waitingToOpen(const std::string& peerDeviceID) const;
    // Cancels an outgoing transfer (the peer is told) or hides an incoming row until its next report.
    void cancel(const UUID& id);
    // Removes the rows that are done or failed.
    void clearFinished();
    // Empties the history and deletes its file.
    void clearHistory();

    // Calls the listener on the main thread after each change until the returned handle is let go.
    [[nodiscard]] Listening listen(Listener listener);

private:
    struct Prepared;
    void prepare(std::shared_ptr<Prepared> request);
    // Hashes the file on its file system's queue: where its path leads, links followed.
    void hash(std::shared_ptr<Prepared> request);
    void prepared(std::shared_ptr<Prepared> result);
    // Makes the offers whose hashing is done, in order within a file system as far as orderHold allows, and lets go
    // of those given up.
    void offerReady();
    // The file system a send's file is on (0: not known), from its path or its descriptor's, never the disk itself.
    dev_t fileSystemOf(const Prepared& request) const;
    std::shared_ptr<Queue> fileSystemQueue(dev_t device, bool hashing) const;
    // Accepted sends to that device holding a place on that file system.
    std::size_t opened(const std::string& peerDeviceID, dev_t device) const;
    void startWaiting(const UUID& id);
    void stopWaiting(const UUID& id);
    void waitedTooLong(const UUID& id);
    // Gives up an offer whose hashing began and has read nothing for FileSender::fileTimeout (`seen`: the pieces
    // read at the last look, -1: it had not begun), or that waits for a place while the hashing of its file system
    // does not move.
    void watchPreparing(std::shared_ptr<Prepared> request, std::int64_t seen);
    // How far the hashing on a file system has come: grows with every piece read and every offer begun.
    std::int64_t hashingProgress(dev_t device) const;
    // The offer is no longer being computed: answered, refused or given up.
    void settle(Prepared& result);
    void refusePrepared(Prepared& result, const char* text);
    void updateProgress(const TransferProgress& row);
    void recordHistory(const TransferProgress& row, bool ok, std::string note);
    void setPreparing(std::optional<std::string> name);
    void setLastError(std::optional<std::string> text);
    void sendEnded(const UUID& id);
    void sendMessage(Bytes message) const;
    // A sender's message goes out only while its own device is attached.
    void sendFor(const UUID& id, Bytes message);
    bool isFor(const UUID& id, const std::string& peerDeviceID) const;
    void writeHistory() const;
    void notify(Change change);
    // Sends the offer and starts its time-out.
    void offer(FileSender& sender);
    void expire(const UUID& id);
    // Whether an accepted send may open its file now; if not, it waits its turn.
    bool mayOpen(const UUID& id);
    // Gives freed places to the sends waiting for one, in the order they were accepted.
    void openWaiting(const std::string& peerDeviceID);
    void watchSilence(const UUID& id, double after);
    void checkSilence(const UUID& id);
    void heard(const UUID& id);
    void unwatch(const UUID& id);
    void senderEnded(const UUID& id, const TransferProgress& row);
    // Lets go of a send and everything kept for it, and runs its `ended`.
    void forget(const UUID& id);
    // Writes the waiting chunks of every sender in turn while the connection has room.
    void flush();
    void markReady(const UUID& id);
    bool hasRoom();
    // The rule without the files' floor; `waiting` is what a byte written now would wait (none: the path is not
    // measured), `rate` the path's, in bytes a second (0: not known).
    bool pathHasRoom(const LinkLoad& load, std::optional<double> waiting, double rate, double now);
    // Takes the picture's bytes since the last look, `elapsed` seconds ago, into its rate.
    void noteVideo(std::uint64_t videoBytes, double elapsed, double now);
    // Whether the files' budget beside the picture has room, refilling it and their floor at the path's `rate`
    // to `now`.
    bool budgetHasRoom(double rate, double carried, double now);
    void waitForDrain();

    const std::filesystem::path historyPath_;
    const std::shared_ptr<Queue> mainQueue_;
    const std::shared_ptr<Queue> workQueue_;
    // Set when the desk goes: a manifest being computed stops at its next block instead of holding up the
    // desk's end for the rest of the file.
    const std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
    const Clock& clock_;
    MountTable& mounts_;
    const std::function<std::shared_ptr<Queue>(dev_t, bool)> fileSystemQueue_;
    std::vector<TransferProgress> transfers_;
    std::optional<std::string> preparing_;
    std::optional<std::string> lastError_;
    std::vector<HistoryEntry> history_;
    Send send_;
    Load load_;
    // Senders with chunks waiting, in the order they get their next turn.
    std::deque<UUID> ready_;
    std::shared_ptr<QueueTimer> drainTimer_;
    bool flushing_ = false;
    // What the connection drained, measured between looks: the unsent bytes then, the chunk bytes handed over
    // since, when, and the rate (bytes a second) it came to.
    std::size_t lastUnsent_ = 0;
    std::size_t handedOver_ = 0;
    double lastLook_ = 0;
    double drainRate_ = 0;
    // The most data the next chunk carries, from the last look at the link.
    std::size_t chunkLimit_ = FileTransfer::chunkDataLimit;
    std::optional<double> lastSlow_;     // when the link last read slow
    std::optional<double> lastCrowded_;  // when a byte written would last have waited over crowdedDelay
    // The picture: its bytes at the last look (none before the first on this connection), its rate and the most of
    // it lately (bytes a second), and when a frame was last seen. The files' budget and their floor: bytes they may
    // still hand over beside the picture, and whatever holds the path up (below zero after a chunk larger than what
    // was left), as of when.
    std::optional<std::uint64_t> lastVideoBytes_;
    double videoSince_ = 0;  // when the desk began to watch the picture on this connection
    double videoRate_ = 0;
    double videoPeak_ = 0;
    std::optional<double> lastVideoAt_;
    double budget_ = 0;
    double floor_ = 0;
    double budgetAt_ = 0;
    // When each sender's current offer went out (monotonic seconds).
    std::map<UUID, double> offeredAt_;
    // Accepted sends waiting for a place, in the order accepted, and the time-out of each.
    std::deque<UUID> waitingToOpen_;
    std::map<UUID, std::shared_ptr<QueueTimer>> waitTimers_;
    // The file system each sender's file is on.
    std::map<UUID, dev_t> senderFileSystems_;
    // For each placed sender: when it last heard from its receiver or handed a chunk over (monotonic seconds),
    // and the look at that which comes next.
    struct Watch {
        double heard = 0;
        std::shared_ptr<QueueTimer> timer;
    };
    std::map<UUID, Watch> watches_;
    // Offers being computed, by the device they are for.
    std::map<std::string, std::size_t> preparingFor_;
    // Offers being computed, in the order they were asked for, and the hashing progress of those no longer there.
    std::deque<std::shared_ptr<Prepared>> inOrder_;
    std::map<dev_t, std::int64_t> hashedBefore_;
    std::shared_ptr<QueueTimer> orderTimer_;  // looks again when the first offer held for order may go
    std::shared_ptr<FileReceiver> receiver_;
    // The device at the other end of the current or last connection.
    std::string peer_;
    std::map<UUID, std::shared_ptr<FileSender>> senders_;
    // The device each sender's file is for; empty: the next device to attach.
    std::map<UUID, std::string> senderPeers_;
    std::map<UUID, std::function<void()>> sendEnded_;
    std::map<UUID, std::string> savedPaths_;
    std::vector<std::weak_ptr<const Listener>> listeners_;
    // Held weakly by every callback the desk hands out, so one that runs after the desk is gone does
    // nothing. Declared last: it expires first, before any other member goes.
    const std::shared_ptr<FileDesk> self_{this, [](FileDesk*) {}};
};

}  // namespace kelderin
