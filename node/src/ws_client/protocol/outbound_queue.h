// The per-session outbound queue: every task that reports pushes NodeMessages through an
// OutboundSender; the session loop alone takes them out of the OutboundQueue, in order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "node/src/ws_client/protocol/node_message.h"

namespace velloc::node {

// inference_chunk messages of one job already written as their texts, back to back: what a
// job makes of one backend read, on its own thread, and the session loop sends as it is.
struct ChunkTexts {
  // The texts fill bytes[0, used()); what lies past that is room made earlier, kept (with
  // whatever it holds) through the queue and back.
  TextBuffer bytes;
  boost::container::small_vector<size_t, 8> ends;  // where each text ends in `bytes`

  // Appends the chunk `data` (well-formed UTF-8) of the job whose inference_chunk_opening is
  // `opening`.
  void add(std::string_view opening, std::string_view data) {
    ends.push_back(write_inference_chunk(bytes, used(), opening, data));
  }
  // Makes room for `n` more bytes of texts at once.
  void reserve(size_t n) {
    if (bytes.size() < used() + n) bytes.resize(used() + n);
  }
  size_t used() const { return ends.empty() ? 0 : ends.back(); }
  size_t count() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
};

namespace detail {
struct OutboundState;

// Messages pushed together: one kind of list, never two, never empty. Chunks are kept in
// their own small form (a quarter of a NodeMessage's size) until they are taken out.
struct OutboundBatch {
  std::vector<NodeMessage> messages;
  std::vector<NodeMessage::InferenceChunk> chunks;
  ChunkTexts texts;
  size_t size() const { return messages.size() + chunks.size() + texts.count(); }
};
}  // namespace detail

// One entry taken out of the queue: a message to write, or the text of one written by its
// producer (valid until the next call on the queue).
struct OutboundItem {
  std::optional<NodeMessage> message;
  std::string_view text;
};
class OutboundQueue;

// Bytes queued in one session above which streaming jobs stop reading their backends, and
// below which they read again. Pushes are never refused for size: control messages and the
// pushes of a read already in hand still go in, so the queue may overshoot the high mark by
// what the jobs had read before they saw it.
struct OutboundLimits {
  size_t high_water = size_t{16} << 20;
  size_t low_water = size_t{8} << 20;
};

// Sending handle. Copies are cheap and all feed the same queue; any number of threads and
// tasks may push at once. A default-constructed sender belongs to no queue and refuses
// every push.
class OutboundSender {
 public:
  OutboundSender() noexcept = default;
  OutboundSender(const OutboundSender& other) noexcept;
  OutboundSender(OutboundSender&& other) noexcept;
  OutboundSender& operator=(const OutboundSender& other) noexcept;
  OutboundSender& operator=(OutboundSender&& other) noexcept;
  ~OutboundSender();

  // Puts the message at the end of the queue. Never waits on the consumer and never
  // yields: a short mutex section plus a non-blocking doorbell ring, so it is safe from
  // coroutines and plain threads alike. Returns false when the queue is closed (its
  // receiving end discarded); the message is then destroyed before push returns and never
  // sent. Messages pushed by one producer are received in the order of its pushes.
  bool push(NodeMessage message) const;

  // Puts every chunk of `chunks` at the end of the queue as an inference_chunk message, in
  // their order, as one push: one mutex section and at most one ring for the lot, and no
  // other producer's message lands between them. Meant for a job that has several chunks in
  // hand at the same moment (the events cut from one socket read). The queue takes the
  // vector's buffer over as it is, so no chunk is moved or copied; `chunks` is left empty,
  // without capacity. Returns false when the queue is closed; the chunks are then destroyed
  // before it returns and never sent. An empty `chunks` pushes nothing and reports whether
  // the queue is open.
  bool push_chunks(std::vector<NodeMessage::InferenceChunk>& chunks) const;

  // The same for chunks already written as their texts: one push for all of `texts`, whose
  // buffers the queue takes over. `texts` is left empty, possibly holding the buffer of an
  // earlier batch that has been sent (keep it for the next batch: no new memory, no page
  // faults). Returns false when the queue is closed; an empty `texts` pushes nothing and
  // reports whether the queue is open.
  bool push_texts(ChunkTexts& texts) const;

  // True once the receiving end has been closed or discarded.
  bool is_closed() const noexcept;

  // False while the queue holds back streaming producers: from the moment its queued bytes
  // reach the high-water mark until the consumer has taken them below the low-water mark.
  // A closed queue always has room (its pushes fail anyway). One atomic load.
  bool has_room() const noexcept;

  // Completes when has_room() holds (at once when it already does), when the queue closes,
  // or when the awaiting coroutine's cancellation slot fires. True: room (or closed); false:
  // cancelled. Only the producers that can wait call it (jobs between backend reads); the
  // completion runs on the awaiting coroutine's executor.
  boost::asio::awaitable<bool> wait_for_room() const;

 private:
  friend std::pair<OutboundSender, OutboundQueue> new_outbound_queue(
      const boost::asio::any_io_executor& executor, OutboundLimits limits);
  explicit OutboundSender(std::shared_ptr<detail::OutboundState> state) noexcept;
  void release() noexcept;
  // Adds one batch that `fill` moves in (nothing when `empty`), counting `bytes`.
  template <class Fill>
  bool push_batch(bool empty, size_t bytes, Fill&& fill) const;

  std::shared_ptr<detail::OutboundState> state_;
};

// Receiving end, used by one consumer (the session loop's task) only. Lossless: pushes are
// never refused for size; the queue only holds streaming producers back (see
// OutboundLimits). Destroying it (or close()) closes the queue.
class OutboundQueue {
 public:
  OutboundQueue(OutboundQueue&& other) noexcept;
  OutboundQueue& operator=(OutboundQueue&& other) noexcept;
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;
  ~OutboundQueue();

  // Waits until a message is queued and takes the first one out. Gives nullopt when the
  // queue has ended (closed, or every sender gone and nothing left) and when the wait is
  // cancelled (ended() tells the two apart). Do not race receive() against another
  // operation with `||`: if both complete at once the taken message is dropped with the
  // losing branch. Use wait() + try_pop() for that. The queue must outlive the await.
  boost::asio::awaitable<std::optional<NodeMessage>> receive();

  // Takes the first entry out without waiting; nullopt when none is queued. The session loop's
  // way: a text comes out as it was pushed, without a copy.
  std::optional<OutboundItem> try_next();

  // True when the next try_next() gives an entry without looking at the shared queue: the
  // consumer still holds entries it took out together with the last one.
  bool holds_next() const noexcept { return batch_ < batches_.size(); }

  // Takes the first message out without waiting; nullopt when none is queued. A chunk pushed
  // as its text is read back into an InferenceChunk (for tests and tools).
  std::optional<NodeMessage> try_pop();

  // Completes when a message may be queued or the queue may have ended; takes nothing out,
  // so it can lose a `||` race without losing a message. Returns at once when a message
  // is already queued; may complete spuriously (drain with try_pop() and wait again).
  // Cancellation completes it normally. The queue must outlive the await.
  boost::asio::awaitable<void> wait();

  // A thread-safe call that rings the doorbell wait() and receive() wait on, for another
  // source of the same consumer (the frame reader): the consumer then waits on one doorbell
  // for both. Such a ring is a spurious wake-up as far as the queue is concerned.
  std::function<void()> doorbell_ringer() const;

  // Closes the queue: later pushes are refused, and every queued message is destroyed now,
  // its memory freed. Idempotent.
  void close();

  // True when nothing more can arrive: closed, or every sender gone with nothing queued.
  bool ended() const;

  // Bytes of the messages pushed and not yet taken out (an estimate of their memory: the
  // texts they carry plus a fixed overhead each).
  size_t queued_bytes() const noexcept;

 private:
  friend std::pair<OutboundSender, OutboundQueue> new_outbound_queue(
      const boost::asio::any_io_executor& executor, OutboundLimits limits);
  void taken(size_t bytes);
  // Waits for the doorbell unless something is queued; false when the wait was cancelled.
  boost::asio::awaitable<bool> park();
  explicit OutboundQueue(std::shared_ptr<detail::OutboundState> state) noexcept;

  std::shared_ptr<detail::OutboundState> state_;
  // Messages taken from the shared queue in one swap and handed out one by one without the
  // lock: batches_[batch_][next_..] and every later batch are still to be received. No batch
  // is empty; each is freed as soon as it has been handed out.
  std::vector<detail::OutboundBatch> batches_;
  size_t batch_ = 0;
  size_t next_ = 0;
  // The bytes of the last text batch, kept until the next call so that the text handed out
  // last stays valid.
  TextBuffer held_;
  // Buffers of sent text batches, handed to the producers at the next look at the queue.
  std::vector<TextBuffer> returned_;
};

// Creates an open, empty queue with its first sender. Completions of receive() and wait()
// run on the awaiting coroutine's executor; `executor` only backs the internal doorbell,
// whose execution context (the main io_context) must outlive the queue and every sender.
std::pair<OutboundSender, OutboundQueue> new_outbound_queue(const boost::asio::any_io_executor& executor,
                                                            OutboundLimits limits = {});

}  // namespace velloc::node
