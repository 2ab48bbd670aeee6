#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/channels/FileDescriptor.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/channels/TransferProgress.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace kelderin {

// The sending end of one file transfer. It keeps at most `FileTransfer::window` blocks unverified on the
// wire, resends what the receiver found bad, and ends only on the receiver's `done` (or a refusal, a
// cancel, or a file that can no longer be read). Runs on the thread that delivers the channel; `send`
// must not call back into the sender before it returns. Its file work (the open on accept, each chunk's read,
// the check of a block sent too often) runs on a work queue when given one, one piece at a time, so a disk or
// mount that stops answering holds up only this transfer, which is given up fileTimeout after that work started.
class FileSender {
public:
    using Send = std::function<void(Bytes message)>;
    using OnProgress = std::function<void(const TransferProgress& row)>;

    // Resends of one block the receiver may ask for before the transfer is given up: a file that
    // changes while it is sent, or a receiver that cannot write, would otherwise loop forever.
    static constexpr int maxResends = 3;

    // Shown when the cap is reached because the file on this side no longer matches its offer.
    static constexpr const char* changedText = "The file changed while it was being sent";
    // Shown when the file opened on accept is not the file that was offered.
    static constexpr const char* changedSinceOfferText = "The file changed after it was offered";
    // How long one piece of file work may take, from when it starts, before the transfer is given up with
    // stalledText: the disk or mount holding the file stopped answering. Time spent waiting for a worker (behind
    // other work on the same file system) is no fault of the file and does not count.
    static constexpr double fileTimeout = 20;
    static constexpr const char* stalledText = "The file stopped answering";

    // Opens the file read-only without waiting on a FIFO or a device; throws TransferError (unreadable)
    // when it cannot be opened or is not a regular file.
    FileSender(const std::filesystem::path& path, FileTransfer::Manifest manifest, Send send);
    // Sends through a file already open, the one the manifest was made from; throws TransferError
    // (unreadable) when it is not open.
    FileSender(FileDescriptor file, FileTransfer::Manifest manifest, Send send);
    // Holds no descriptor until the receiver accepts: the file at `path` is opened then, and sent only when it
    // is still the file the manifest was made from (`identity`). An offer nobody answers costs nothing.
    FileSender(std::filesystem::path path, FileIdentity identity, FileTransfer::Manifest manifest, Send send);
    // File work still under way answers nowhere from now on.
    ~FileSender();
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    const FileTransfer::Manifest& manifest() const { return manifest_; }
    const TransferProgress& progress() const { return progress_; }

    // Called with a copy of the row after each change, as FileReceiver's is. A report is always the last
    // thing a step does, so the handler may destroy the sender once the row is finished.
    OnProgress onProgress;
    // Set by an owner that shares one connection among its senders: called when chunks are ready, which the
    // owner then takes with writeChunk as the link has room. Unset, every chunk goes out at once.
    std::function<void()> onReady;

    // Runs the file work on `work` and takes its answers on `home`, the thread the sender lives on. Unset, the
    // work runs at once on the caller's thread. Work that has not started when the sender gives it up (the
    // transfer ended or was given up, the sender went) never runs: it would only stick in the same mount.
    void runFileWorkOn(std::shared_ptr<Queue> work, std::shared_ptr<Queue> home);
    // Asked when the receiver accepts and the sender holds no place yet: false keeps the accept, the file
    // unopened, until openHeldAccept (an owner bounding how many transfers read at once). Unset: always.
    std::function<bool()> mayOpen;
    // Acts on the accept that mayOpen kept back.
    void openHeldAccept();
    // Whether the sender acts on an accept of the current offer: it holds its file, or is opening it.
    bool hasPlace() const { return placed_ && !progress_.state.isFinished(); }
    // Whether the receiver has everything that can be sent now and the next step is its answer.
    bool awaitsReceiver() const;

    // (Re)offers the file: forgets the blocks in flight (they went with the old connection) and the
    // resends counted so far, and sends the manifest.
    void start();
    // Tells the receiver and fails the transfer with "Cancelled".
    void cancel();
    // One files-channel message; true when it was for this transfer and acted on.
    bool handle(ByteView message);
    // Fails the transfer with `text`, telling the receiver (an offer left unanswered too long).
    void abandon(const std::string& text);

    // Whether writeChunk has something to do: a chunk read and waiting, or one to read.
    bool hasChunks() const;
    // Sends the chunk read and waiting, of whatever length the limit was when its read started, and starts
    // reading the next of at most `maxBytes` data bytes. False when none was sent: none was ready (its read
    // starts now, and onReady says when it is), or the file no longer reads and the transfer failed, after
    // which the owner may have let this sender go.
    bool writeChunk(std::size_t maxBytes = FileTransfer::chunkDataLimit);
    // Whether the receiver has accepted the current offer.
    bool isAccepted() const { return accepted_; }
    // Closes a file that can be opened again from its path (the connection went; the next accept reopens it).
    void release();

private:
    void handleAccept(const FileTransfer::Accept& accept);
    void handleVerified(std::int64_t block);
    void handleResend(std::int64_t block);
    void proceed();
    void finish(TransferProgress::State state);
    void updateBytesDone();
    void pump();
    // Hands the chunks on: to the owner through onReady, else straight out.
    void offerChunks();
    void deliver();
    void startRead(std::size_t maxBytes);
    void giveUp(std::int64_t block);
    void sendCancel();
    void report();
    void unqueue(std::int64_t block);
    void stopWriting(std::int64_t block);
    template <class Work, class Done>
    void fileWork(Work work, Done done);
    void dropFileWork();
    void stalled();

    struct Chunk {
        std::int64_t block = 0;
        Bytes message;
    };

    FileTransfer::Manifest manifest_;
    TransferProgress progress_;
    Send send_;
    // Shared with the read under way, so the descriptor closes only when that read is back too.
    std::shared_ptr<const FileDescriptor> file_;
    std::filesystem::path reopenPath_;  // empty: the file stays open for the sender's life
    std::optional<FileIdentity> identity_;
    // Where the answers of file work go, shared with the work; emptied when the sender goes, so work that comes
    // back later (from a mount that answered again, or as the program ends) posts to no queue that may be gone.
    struct Home {
        std::mutex mutex;
        std::shared_ptr<Queue> queue;
    };
    std::shared_ptr<Queue> workQueue_;
    std::shared_ptr<Home> home_;
    bool accepted_ = false;
    bool placed_ = false;
    std::optional<FileTransfer::Accept> heldAccept_;  // waiting for a place or for the file to open
    // The piece of file work under way (0: none); an answer for another one is dropped. The worker reads the
    // same through `current_`, and skips a piece no longer wanted. Its deadline is set by the worker as it starts.
    std::uint64_t pending_ = 0;
    std::uint64_t lastTicket_ = 0;
    const std::shared_ptr<std::atomic<std::uint64_t>> current_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    void setPending(std::uint64_t ticket);
    std::optional<Chunk> ready_;                // read, waiting to be written
    std::optional<std::int64_t> readingBlock_;  // the block of the read under way, none once it is dropped
    bool delivering_ = false;
    bool ending_ = false;  // given up, waiting for the check of why
    // Blocks in flight whose chunks are not all written, with the offset of the next chunk, in sending order.
    std::deque<std::pair<std::int64_t, std::int64_t>> writing_;
    std::deque<std::int64_t> queue_;   // blocks still to send, in sending order
    std::set<std::int64_t> inFlight_;  // sent and not yet answered
    std::vector<bool> good_;           // verified by the receiver, by block
    std::vector<int> resends_;         // resends asked for, by block
    // Held weakly by the work handed out, so an answer coming back after the sender is gone does nothing.
    // Declared last: it expires first.
    const std::shared_ptr<FileSender> self_{this, [](FileSender*) {}};
};

}  // namespace kelderin
