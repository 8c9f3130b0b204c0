#include "node/src/ws_client/protocol/outbound_queue.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_reader.h"
#include "platform/handler_memory.h"

namespace velloc::node {

namespace net = boost::asio;

namespace detail {

constexpr size_t kDoorbellMemory = 512;

// A producer parked in wait_for_room(). Completed exactly once, on its own executor: by the
// consumer when room comes back (or the queue closes), or by its own cancellation.
struct RoomWaiter {
  virtual ~RoomWaiter() = default;
  // Posts the completion to the waiter's executor. Called once, outside the queue's lock.
  virtual void complete(boost::system::error_code ec) = 0;
};

struct OutboundState {
  OutboundState(const net::any_io_executor& executor, OutboundLimits l) : limits(l), doorbell(executor, 1) {}

  const OutboundLimits limits;

  std::mutex mutex;
  // Guarded by `mutex`: messages pushed and not yet taken by the consumer, oldest first, in
  // batches (never empty ones), and whether the receiving end is gone. A batch pushed whole
  // is added as it is, so no push ever moves messages that are already queued.
  std::vector<OutboundBatch> items;
  bool closed = false;

  std::atomic<size_t> senders{0};

  // Bytes pushed and not yet handed out. Raised by producers, lowered by the consumer alone;
  // the consumer takes the lock only when it carries the count across the low-water mark, so
  // the usual pop costs one atomic subtraction.
  std::atomic<size_t> bytes{0};
  // Set (under `mutex`) by a push that finds `bytes` at or above the high-water mark; cleared
  // (under `mutex`) by the consumer once `bytes` is below the low-water mark, or by close().
  std::atomic<bool> holding{false};
  // Guarded by `mutex`: producers waiting for `holding` to clear.
  std::vector<std::shared_ptr<RoomWaiter>> room_waiters;
  // Guarded by `mutex`: emptied buffers of sent text batches, for the next push_texts.
  std::vector<TextBuffer> spare_texts;
  size_t spare_bytes = 0;  // their capacities

  // The waiting receive's operation and the completion that a ring posts: a ring from a worker
  // frees the one and allocates the other on that worker, so with Asio's per-thread caches
  // both went to the heap on every wake (declared before the doorbell, which it outlives).
  rt::HandlerMemory<kDoorbellMemory> doorbell_memory;

  // Guarded by `mutex`: the consumer found nothing and is waiting, or about to wait, on the
  // doorbell. Set by the consumer under the lock, after its last look at `items`; cleared by
  // the one that rings (or by the consumer when its wait ends otherwise).
  bool parked = false;

  // Rung only while the consumer is parked, by whoever clears `parked`: a push, the last sender
  // going, or another source of the consumer (doorbell_ringer). Carries no data. A busy
  // consumer is never rung (it looks at `items` before it parks), so a steady stream of pushes
  // costs no wake-up and no lock of the consumer's thread. try_send never blocks, and the
  // completion is posted to the waiter's executor, never run inline on the ringing thread.
  net::experimental::concurrent_channel<void(boost::system::error_code)> doorbell;

  // Under `mutex`: whether the caller has to ring (the consumer was parked; now it is not).
  bool take_parked() { return std::exchange(parked, false); }
};

}  // namespace detail

namespace {

// The drained list of batches keeps its capacity for reuse unless a burst left it large.
constexpr size_t kKeptCapacity = 256;
// Room for single pushes that follow one another before the consumer takes them.
constexpr size_t kSinglesBatch = 8;

// What a queued message costs beyond its texts: the variant itself and the batch slot.
constexpr size_t kMessageOverhead = 64;

// Sent text buffers kept for reuse: a flood hands back as many per look at the queue as it
// sent batches (with 8 kept, its jobs allocated one buffer per read), so up to 64, none that a
// huge chunk made large, and at most 2 MiB in all.
constexpr size_t kSpareTexts = 64;
constexpr size_t kLargestSpare = size_t{256} << 10;
constexpr size_t kSpareBytes = size_t{2} << 20;
// While a backlog is sent, buffers go back this many at a time, without waiting for the
// consumer's next look at the queue: the jobs that fill the backlog need them now.
constexpr size_t kReturnedAtOnce = 16;

// Under the lock. What the spares have no room for is freed.
void give_back(std::vector<TextBuffer>& returned, detail::OutboundState& state) {
  for (TextBuffer& text : returned) {
    if (state.spare_texts.size() == kSpareTexts || state.spare_bytes + text.capacity() > kSpareBytes) break;
    state.spare_bytes += text.capacity();
    state.spare_texts.push_back(std::move(text));
  }
  returned.clear();
}

size_t message_bytes(const NodeMessage::InferenceChunk& chunk) {
  return kMessageOverhead + chunk.job_id.size() + chunk.data.size();
}

size_t message_bytes(const NodeMessage& message) {
  return std::visit(
      [](const auto& m) -> size_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NodeMessage::InferenceChunk>) {
          return message_bytes(m);
        } else if constexpr (std::is_same_v<T, NodeMessage::InferenceError>) {
          return kMessageOverhead + m.job_id.size() + m.message.size();
        } else if constexpr (std::is_same_v<T, NodeMessage::InferenceDone>) {
          return kMessageOverhead + m.job_id.size();
        } else {
          return sizeof(NodeMessage) + kMessageOverhead;  // control messages: small and few
        }
      },
      message.variant());
}

// Counts `added` bytes in. Called under the lock, before the pushed messages become visible
// to the consumer, so its subtraction for them can never come first.
size_t count_in(detail::OutboundState& state, size_t added) {
  return state.bytes.fetch_add(added, std::memory_order_acq_rel) + added;
}

// Waits for one ring of the doorbell. The operation and the completion a ring posts take their
// memory from the queue's own block; the completion is bound to the waiter's io_context by its
// own type, since the type-erased executor would allocate it from the ringing thread's cache
// whatever allocator the handler carries.
net::awaitable<boost::system::error_code> await_ring(detail::OutboundState& state) {
  auto token = net::bind_allocator(rt::HandlerAllocator<void, detail::kDoorbellMemory>(state.doorbell_memory),
                                   net::as_tuple(net::use_awaitable));
  const net::any_io_executor executor = co_await net::this_coro::executor;
  if (const auto* io = executor.target<net::io_context::executor_type>()) {
    auto [ec] = co_await state.doorbell.async_receive(net::bind_executor(*io, std::move(token)));
    co_return ec;
  }
  auto [ec] = co_await state.doorbell.async_receive(std::move(token));
  co_return ec;
}

size_t texts_bytes(const ChunkTexts& texts) { return texts.used() + kMessageOverhead * texts.count(); }

// A chunk text read back; only texts made by ChunkTexts::add come here.
NodeMessage chunk_from_text(std::string_view text) {
  NodeMessage::InferenceChunk chunk;
  if (Result<json::Value> value = json::parse(text)) {
    if (const json::Value* id = value->find("job_id"); id && id->as_string()) chunk.job_id = *id->as_string();
    if (const json::Value* data = value->find("data"); data && data->as_string()) chunk.data = *data->as_string();
  }
  return chunk;
}

// After a push that brought the count to `now`: holds the producers back once the high mark
// is reached. Called outside the lock.
void note_pushed(detail::OutboundState& state, size_t now) {
  if (now < state.limits.high_water || state.holding.load(std::memory_order_acquire)) return;
  std::lock_guard lock(state.mutex);
  // Seen again under the lock: the consumer lowers the count before it takes the lock to
  // release the producers, so either it sees `holding` set here or this sees its lower count.
  if (!state.closed && state.bytes.load(std::memory_order_acquire) >= state.limits.high_water) {
    state.holding.store(true, std::memory_order_release);
  }
}

void release_room_waiters(std::vector<std::shared_ptr<detail::RoomWaiter>>& waiters) {
  for (auto& w : waiters) w->complete(boost::system::error_code{});
  waiters.clear();
}

template <class Handler>
class RoomWaiterFor final : public detail::RoomWaiter, public std::enable_shared_from_this<RoomWaiterFor<Handler>> {
 public:
  explicit RoomWaiterFor(Handler handler)
      : handler_(std::move(handler)),
        work_(net::prefer(net::get_associated_executor(handler_), net::execution::outstanding_work.tracked)),
        slot_(net::get_associated_cancellation_slot(handler_)) {}

  // Parks the waiter in `state`, or completes it at once when there is room.
  static void start(std::shared_ptr<detail::OutboundState> state, Handler handler) {
    auto self = std::make_shared<RoomWaiterFor>(std::move(handler));
    bool park = false;
    {
      std::lock_guard lock(state->mutex);
      park = !state->closed && state->holding.load(std::memory_order_acquire);
      if (park) state->room_waiters.push_back(self);
    }
    if (!park) {
      self->complete(boost::system::error_code{});
      return;
    }
    if (self->slot_.is_connected()) {
      // Runs on the waiter's own executor (the task's abort emits there). Whoever takes the
      // waiter out of the list completes it; a consumer that got there first already has.
      self->slot_.assign([weak_state = std::weak_ptr<detail::OutboundState>(state),
                          weak_self = self->weak_from_this()](net::cancellation_type) {
        auto s = weak_state.lock();
        auto w = weak_self.lock();
        if (!s || !w) return;
        {
          std::lock_guard lock(s->mutex);
          auto& list = s->room_waiters;
          const auto it = std::find(list.begin(), list.end(), w);
          if (it == list.end()) return;
          list.erase(it);
        }
        w->complete(net::error::operation_aborted);
      });
    }
  }

  void complete(boost::system::error_code ec) override {
    // Never inline: the consumer calls this from its own thread, and a cancellation from
    // inside the slot's handler, which must not be cleared while it runs.
    net::post(work_, [self = this->shared_from_this(), ec]() mutable {
      if (self->slot_.is_connected()) self->slot_.clear();
      Handler handler = std::move(self->handler_);
      std::move(handler)(ec);
    });
  }

 private:
  Handler handler_;
  decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                       net::execution::outstanding_work.tracked)) work_;
  net::cancellation_slot slot_;
};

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
    bool ring;
    {
      std::lock_guard lock(state_->mutex);
      ring = state_->take_parked();
    }
    if (ring) state_->doorbell.try_send(boost::system::error_code{});
  }
  state_.reset();
}

bool OutboundSender::push(NodeMessage message) const {
  if (!state_) return false;
  size_t bytes = message_bytes(message);
  bool ring;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;  // `message` dies on return, outside the lock
    auto& items = state_->items;
    ring = state_->take_parked();
    if (items.empty() || !items.back().chunks.empty() ||
        items.back().messages.size() == items.back().messages.capacity()) {
      items.emplace_back();
      items.back().messages.reserve(kSinglesBatch);
    }
    items.back().messages.push_back(std::move(message));
    bytes = count_in(*state_, bytes);
  }
  note_pushed(*state_, bytes);
  if (ring) state_->doorbell.try_send(boost::system::error_code{});
  return true;
}

bool OutboundSender::push_chunks(std::vector<NodeMessage::InferenceChunk>& chunks) const {
  std::vector<NodeMessage::InferenceChunk> taken;
  taken.swap(chunks);
  size_t bytes = 0;
  for (const auto& chunk : taken) bytes += message_bytes(chunk);
  return push_batch(taken.empty(), bytes, [&](detail::OutboundBatch& batch) { batch.chunks = std::move(taken); });
}

bool OutboundSender::push_texts(ChunkTexts& texts) const {
  ChunkTexts taken = std::move(texts);
  // Made anew, not assigned: a moved-from small_vector that had outgrown its inline room is
  // left with no storage at all, which an assignment keeps, and every later read of the job
  // then allocated its list again.
  std::destroy_at(&texts);
  std::construct_at(&texts);
  return push_batch(taken.empty(), texts_bytes(taken), [&](detail::OutboundBatch& batch) {
    batch.texts = std::move(taken);
    // Under the lock that the push takes anyway.
    if (!state_->spare_texts.empty()) {
      texts.bytes = std::move(state_->spare_texts.back());
      state_->spare_texts.pop_back();
      state_->spare_bytes -= texts.bytes.capacity();
    }
  });
}

template <class Fill>
bool OutboundSender::push_batch(bool empty, size_t bytes, Fill&& fill) const {
  if (!state_) return false;
  bool ring;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;  // the caller's batch dies after return, outside the lock
    if (empty) return true;
    ring = state_->take_parked();
    fill(state_->items.emplace_back());
    bytes = count_in(*state_, bytes);
  }
  note_pushed(*state_, bytes);
  if (ring) state_->doorbell.try_send(boost::system::error_code{});
  return true;
}

bool OutboundSender::is_closed() const noexcept {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool OutboundSender::has_room() const noexcept {
  return !state_ || !state_->holding.load(std::memory_order_acquire);
}

net::awaitable<bool> OutboundSender::wait_for_room() const {
  if (has_room()) co_return true;
  auto token = net::as_tuple(net::use_awaitable);
  auto [ec] = co_await net::async_initiate<decltype(token), void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<detail::OutboundState> state) {
        RoomWaiterFor<decltype(handler)>::start(std::move(state), std::move(handler));
      },
      token, state_);
  co_return !ec;
}

// ---- OutboundQueue ----

OutboundQueue::OutboundQueue(std::shared_ptr<detail::OutboundState> state) noexcept : state_(std::move(state)) {}

OutboundQueue::OutboundQueue(OutboundQueue&& other) noexcept
    : state_(std::move(other.state_)),
      batches_(std::move(other.batches_)),
      batch_(std::exchange(other.batch_, 0)),
      next_(std::exchange(other.next_, 0)),
      held_(std::move(other.held_)),
      returned_(std::move(other.returned_)) {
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
    held_ = std::move(other.held_);
    returned_ = std::move(other.returned_);
  }
  return *this;
}

OutboundQueue::~OutboundQueue() { close(); }

void OutboundQueue::close() {
  std::vector<detail::OutboundBatch> dropped;
  std::vector<std::shared_ptr<detail::RoomWaiter>> waiters;
  std::vector<TextBuffer> spares;
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->items);
    state_->bytes.store(0, std::memory_order_release);
    state_->holding.store(false, std::memory_order_release);
    waiters.swap(state_->room_waiters);
    spares.swap(state_->spare_texts);
    state_->spare_bytes = 0;
  }
  release_room_waiters(waiters);
  // Destroyed here, outside the lock; both lists give their memory back.
  std::vector<detail::OutboundBatch>().swap(batches_);
  TextBuffer().swap(held_);
  std::vector<TextBuffer>().swap(returned_);
  batch_ = 0;
  next_ = 0;
}

std::optional<OutboundItem> OutboundQueue::try_next() {
  if (!held_.empty()) {
    // The last text has been sent: its buffer goes back to the producers.
    if (held_.capacity() <= kLargestSpare && returned_.size() < kReturnedAtOnce) {
      returned_.push_back(std::move(held_));  // not cleared: its room stays made
      if (returned_.size() == kReturnedAtOnce && batch_ < batches_.size() && state_) {
        std::lock_guard lock(state_->mutex);
        give_back(returned_, *state_);
      }
    }
    TextBuffer().swap(held_);
  }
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
      give_back(returned_, *state_);
    }
  }
  detail::OutboundBatch& batch = batches_[batch_];
  const auto past_item = [&] {
    if (next_ == batch.size()) {
      batch = detail::OutboundBatch();
      ++batch_;
      next_ = 0;
    }
  };
  // A text's item is made apart from a message's, last: GCC fills the whole room of an
  // item's empty message with zeros unless it sees that nothing reads it, and nearly every
  // item is a text.
  if (!batch.texts.empty()) {
    const size_t begin = next_ == 0 ? 0 : batch.texts.ends[next_ - 1];
    const size_t end = batch.texts.ends[next_++];
    if (next_ == batch.size()) {
      // A read's texts leave the count together, with the last of them: one step on the
      // counter that the producers share, instead of one per text.
      taken(texts_bytes(batch.texts));
      held_ = std::move(batch.texts.bytes);  // outlives the batch
    }
    const TextBuffer& bytes = next_ == batch.size() ? held_ : batch.texts.bytes;
    const std::string_view text(bytes.data() + begin, end - begin);
    past_item();
    OutboundItem item;
    item.text = text;
    return item;
  }
  OutboundItem item;
  if (!batch.chunks.empty()) {
    taken(message_bytes(batch.chunks[next_]));
    item.message.emplace(std::move(batch.chunks[next_++]));
  } else {
    item.message.emplace(std::move(batch.messages[next_++]));
    taken(message_bytes(*item.message));
  }
  past_item();
  return item;
}

std::optional<NodeMessage> OutboundQueue::try_pop() {
  std::optional<OutboundItem> item = try_next();
  if (!item) return std::nullopt;
  if (item->message) return std::move(item->message);
  return chunk_from_text(item->text);
}

void OutboundQueue::taken(size_t bytes) {
  const size_t before = state_->bytes.fetch_sub(bytes, std::memory_order_acq_rel);
  const size_t low = state_->limits.low_water;
  // Only the step across the low-water mark looks at the producers; see note_pushed().
  if (before < low || before - bytes >= low) return;
  std::vector<std::shared_ptr<detail::RoomWaiter>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->holding.load(std::memory_order_acquire)) return;
    if (state_->bytes.load(std::memory_order_acquire) >= low) return;
    state_->holding.store(false, std::memory_order_release);
    waiters.swap(state_->room_waiters);
  }
  release_room_waiters(waiters);
}

std::function<void()> OutboundQueue::doorbell_ringer() const {
  return [state = state_] {
    if (!state) return;
    bool ring;
    {
      std::lock_guard lock(state->mutex);
      ring = state->take_parked();
    }
    if (ring) state->doorbell.try_send(boost::system::error_code{});
  };
}

size_t OutboundQueue::queued_bytes() const noexcept {
  return state_ ? state_->bytes.load(std::memory_order_acquire) : 0;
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
    if (!co_await park()) co_return std::nullopt;  // cancelled
  }
}

net::awaitable<void> OutboundQueue::wait() {
  if (batch_ < batches_.size() || ended()) co_return;
  // Any outcome ends the wait: a ring, a stale ring from a message already taken, or a
  // cancellation. The caller looks at the queue afterwards either way.
  co_await park();
}

net::awaitable<bool> OutboundQueue::park() {
  auto state = state_;  // the doorbell stays alive across the wait
  {
    std::lock_guard lock(state->mutex);
    // With no sender left nothing will ring; the caller sees the end.
    if (!state->items.empty() || state->closed || state->senders.load(std::memory_order_acquire) == 0) {
      co_return true;
    }
    // From here every push rings, until one has.
    state->parked = true;
  }
  const boost::system::error_code ec = co_await await_ring(*state);
  if (ec) {
    std::lock_guard lock(state->mutex);
    state->parked = false;
  }
  co_return !ec;
}

std::pair<OutboundSender, OutboundQueue> new_outbound_queue(const net::any_io_executor& executor,
                                                            OutboundLimits limits) {
  auto state = std::make_shared<detail::OutboundState>(executor, limits);
  return {OutboundSender(state), OutboundQueue(state)};
}

}  // namespace velloc::node
