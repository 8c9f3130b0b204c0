#include "node/src/ws_client/protocol/outbound_queue.h"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velloc::node {

namespace net = boost::asio;

namespace detail {

struct OutboundState {
  explicit OutboundState(const net::any_io_executor& executor) : doorbell(executor, 1) {}

  std::mutex mutex;
  // Guarded by `mutex`: messages pushed and not yet taken by the consumer, oldest first, in
  // batches (never empty ones), and whether the receiving end is gone. A batch pushed whole
  // is added as it is, so no push ever moves messages that are already queued.
  std::vector<OutboundBatch> items;
  bool closed = false;

  std::atomic<size_t> senders{0};

  // Rung by the push that makes `items` non-empty and when the last sender goes; carries no
  // data, and one pending ring is enough because the consumer always looks at `items` after
  // waking and before waiting. try_send never blocks, and the completion is posted to the waiter's executor, never run inline
  // on the pushing thread.
  net::experimental::concurrent_channel<void(boost::system::error_code)> doorbell;
};

}  // namespace detail

namespace {

// The drained list of batches keeps its capacity for reuse unless a burst left it large.
constexpr size_t kKeptCapacity = 256;
// Room for single pushes that follow one another before the consumer takes them.
constexpr size_t kSinglesBatch = 8;

}  // namespace

// ---- OutboundSender ----

OutboundSender::OutboundSender(std::shared_ptr<detail::OutboundState> state) noexcept : state_(std::move(state)) {
  if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
}

OutboundSender::OutboundSender(const OutboundSender& other) noexcept : state_(other.state_) {
  if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
}

OutboundSender::OutboundSender(OutboundSender&& other) noexcept : state_(std::move(other.state_)) {}

OutboundSender& OutboundSender::operator=(const OutboundSender& other) noexcept {
  if (this != &other) {
    OutboundSender copy(other);
    release();
    state_ = std::move(copy.state_);
  }
  return *this;
}

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutboundSender::~OutboundSender() { release(); }

void OutboundSender::release() noexcept {
  if (!state_) return;
  // The last sender wakes the consumer so that it can see the end of the queue.
  if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    state_->doorbell.try_send(boost::system::error_code{});
  }
  state_.reset();
}

bool OutboundSender::push(NodeMessage message) const {
  if (!state_) return false;
  bool was_empty;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;  // `message` dies on return, outside the lock
    auto& items = state_->items;
    was_empty = items.empty();
    if (was_empty || !items.back().chunks.empty() ||
        items.back().messages.size() == items.back().messages.capacity()) {
      items.emplace_back();
      items.back().messages.reserve(kSinglesBatch);
    }
    items.back().messages.push_back(std::move(message));
  }
  // Only the push that makes the queue non-empty rings: the consumer looks at `items` under
  // the lock before every wait and takes them all at once, so later pushes are seen without
  // a ring, and the producers do not contend on the doorbell's own lock per message.
  if (was_empty) state_->doorbell.try_send(boost::system::error_code{});
  return true;
}

bool OutboundSender::push_chunks(std::vector<NodeMessage::InferenceChunk>& chunks) const {
  std::vector<NodeMessage::InferenceChunk> taken;
  taken.swap(chunks);
  if (!state_) return false;
  bool was_empty;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;  // `taken` dies on return, outside the lock
    if (taken.empty()) return true;
    was_empty = state_->items.empty();
    state_->items.emplace_back().chunks = std::move(taken);
  }
  if (was_empty) state_->doorbell.try_send(boost::system::error_code{});
  return true;
}

bool OutboundSender::is_closed() const noexcept {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// ---- OutboundQueue ----

OutboundQueue::OutboundQueue(std::shared_ptr<detail::OutboundState> state) noexcept : state_(std::move(state)) {}

OutboundQueue::OutboundQueue(OutboundQueue&& other) noexcept
    : state_(std::move(other.state_)),
      batches_(std::move(other.batches_)),
      batch_(std::exchange(other.batch_, 0)),
      next_(std::exchange(other.next_, 0)) {
  other.batches_.clear();
}

OutboundQueue& OutboundQueue::operator=(OutboundQueue&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    batches_ = std::move(other.batches_);
    other.batches_.clear();
    batch_ = std::exchange(other.batch_, 0);
    next_ = std::exchange(other.next_, 0);
  }
  return *this;
}

OutboundQueue::~OutboundQueue() { close(); }

void OutboundQueue::close() {
  std::vector<detail::OutboundBatch> dropped;
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->items);
  }
  // Destroyed here, outside the lock; both lists give their memory back.
  std::vector<detail::OutboundBatch>().swap(batches_);
  batch_ = 0;
  next_ = 0;
}

std::optional<NodeMessage> OutboundQueue::try_pop() {
  if (batch_ == batches_.size()) {
    if (!state_) return std::nullopt;
    batches_.clear();
    batch_ = 0;
    next_ = 0;
    if (batches_.capacity() > kKeptCapacity) std::vector<detail::OutboundBatch>().swap(batches_);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->items.empty()) return std::nullopt;
      // The producers get the drained list back, with its capacity.
      batches_.swap(state_->items);
    }
  }
  detail::OutboundBatch& batch = batches_[batch_];
  std::optional<NodeMessage> message;
  if (batch.chunks.empty()) {
    message.emplace(std::move(batch.messages[next_++]));
  } else {
    message.emplace(std::move(batch.chunks[next_++]));
  }
  if (next_ == batch.size()) {
    batch = detail::OutboundBatch();
    ++batch_;
    next_ = 0;
  }
  return message;
}

bool OutboundQueue::ended() const {
  if (!state_) return true;
  if (batch_ < batches_.size()) return false;
  // With no sender left nothing can be pushed any more, so an empty queue stays empty.
  const bool no_senders = state_->senders.load(std::memory_order_acquire) == 0;
  std::lock_guard lock(state_->mutex);
  return state_->closed || (no_senders && state_->items.empty());
}

net::awaitable<std::optional<NodeMessage>> OutboundQueue::receive() {
  for (;;) {
    if (auto message = try_pop()) co_return message;
    if (ended()) co_return std::nullopt;
    auto state = state_;  // the doorbell stays alive across the wait
    auto [ec] = co_await state->doorbell.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return std::nullopt;  // cancelled
  }
}

net::awaitable<void> OutboundQueue::wait() {
  if (batch_ < batches_.size() || ended()) co_return;
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (!state->items.empty()) co_return;
  }
  // Any outcome ends the wait: a ring, a stale ring from a message already taken, or a
  // cancellation. The caller looks at the queue afterwards either way.
  auto [ec] = co_await state->doorbell.async_receive(net::as_tuple(net::use_awaitable));
  (void)ec;
}

std::pair<OutboundSender, OutboundQueue> new_outbound_queue(const net::any_io_executor& executor) {
  auto state = std::make_shared<detail::OutboundState>(executor);
  return {OutboundSender(state), OutboundQueue(state)};
}

}  // namespace velloc::node
