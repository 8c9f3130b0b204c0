#include "node/src/ws_client/frame_reader.h"

#include <cassert>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "node/src/backend/spawn.h"

namespace velloc::node::ws {

namespace {
bool is_terminal(FrameKind kind) {
  return kind == FrameKind::close || kind == FrameKind::end_of_stream || kind == FrameKind::error;
}
}  // namespace

FrameReader::FrameReader(net::any_io_executor executor, std::shared_ptr<WsConnection> connection)
    : connection_(std::move(connection)), filled_(executor, 1), taken_(executor, 1) {}

FrameReader::~FrameReader() {
  if (connection_) connection_->set_control_observer({});
}

std::shared_ptr<FrameReader> FrameReader::start(net::any_io_executor executor,
                                                std::shared_ptr<WsConnection> connection) {
  std::shared_ptr<FrameReader> reader(new FrameReader(executor, std::move(connection)));
  // The observer runs inside the reader's own read, while the coroutine holds the reader.
  reader->connection_->set_control_observer([raw = reader.get()] {
    ++raw->control_frames_;
    raw->filled_.try_send(boost::system::error_code{});
  });
  // The reader catches nothing itself: an exception here (allocation failure) only ends it,
  // with a log line; the consumer then waits on the other sources until its session ends.
  spawn_logged(executor, run(reader), log::target::kWsClient, "frame reader ended by an exception");
  return reader;
}

net::awaitable<void> FrameReader::run(std::shared_ptr<FrameReader> self) {
  // The coroutine owns the reader and the connection until it ends, so the read in progress
  // always has a live stream under it.
  std::shared_ptr<WsConnection> connection = self->connection_;
  while (!self->stopped_) {
    IncomingFrame frame = co_await connection->read();
    if (self->stopped_) co_return;
    const bool terminal = is_terminal(frame.kind);
    self->slot_ = std::move(frame);
    self->filled_.try_send(boost::system::error_code{});
    if (self->doorbell_) self->doorbell_();
    if (terminal) co_return;
    while (self->slot_ && !self->stopped_) {
      auto [ec] = co_await self->taken_.async_receive(net::as_tuple(net::use_awaitable));
      (void)ec;
    }
  }
}

IncomingFrame FrameReader::take() {
  assert(slot_);
  IncomingFrame frame = std::move(*slot_);
  slot_.reset();
  taken_.try_send(boost::system::error_code{});
  return frame;
}

net::awaitable<void> FrameReader::wait_ready() {
  while (!slot_) {
    auto [ec] = co_await filled_.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) {
      // Cancelled: the caller stops waiting. The rethrow lets `a || b` see a failed branch.
      throw boost::system::system_error(ec);
    }
  }
}

net::awaitable<void> FrameReader::wait_activity(uint64_t seen_control) {
  while (!slot_ && control_frames_ == seen_control) {
    auto [ec] = co_await filled_.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
}

void FrameReader::set_doorbell(const void* key, std::function<void()> ring) {
  doorbell_key_ = key;
  doorbell_ = std::move(ring);
  if (slot_ && doorbell_) doorbell_();
}

void FrameReader::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (connection_) {
    connection_->set_control_observer({});
    connection_->drop();
  }
  taken_.try_send(boost::system::error_code{});
}

}  // namespace velloc::node::ws
