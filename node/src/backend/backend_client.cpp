#include "node/src/backend/backend_client.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/json_reader.h"
#include "node/src/backend/body_text.h"
#include "node/src/backend/sse.h"

namespace velloc::node {

namespace {

constexpr size_t kErrorBodyChars = 500;

// The most a backend may make us hold of a whole body: the bound of one event's text
// (kMaxEventBytes) and of a coordinator frame.
constexpr size_t kMaxHeldBytes = size_t{64} << 20;

Error body_too_large() { return Error("reading backend response", {"body larger than 64 MiB"}); }

// A model list is a few KiB; this is far above any real one, and keeps a backend that streams
// an endless body from filling memory for as long as the listing's time-out lets it.
constexpr size_t kMaxModelListBytes = size_t{16} << 20;

// True when the media type of a Content-Type value is text/event-stream (parameters ignored,
// ASCII case-insensitive).
bool is_event_stream(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) content_type.remove_prefix(1);
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) content_type.remove_suffix(1);
  constexpr std::string_view kEventStream = "text/event-stream";
  if (content_type.size() != kEventStream.size()) return false;
  for (size_t i = 0; i < kEventStream.size(); ++i) {
    char c = content_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kEventStream[i]) return false;
  }
  return true;
}

// What a job returns once it has seen its abort.
Error aborted_error() { return Error(ErrorCode::cancelled, "job aborted"); }

// Pushes a whole answer's body, decoded, as the job's one chunk. False once the job is aborted.
bool push_whole_body(const std::string& job_id, std::string body, std::string_view content_type,
                     const OutboundSender& outbound, const AbortHandle& abort) {
  std::string text = decode_body_text(body, content_type);
  std::string().swap(body);
  ChunkTexts chunk;
  const std::string opening = inference_chunk_opening(job_id);
  chunk.bytes.reserve(opening.size() + text.size() + text.size() / 8 + 128);
  chunk.add(opening, text);
  std::string().swap(text);
  return abort.unless_aborted([&] { outbound.push_texts(chunk); });
}

using Clock = std::chrono::steady_clock;

// `now + d`, saturating: a configured time-out may be too large for the clock.
Clock::time_point deadline_after(Clock::time_point now, Duration d) {
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// Waits while the session's queue holds streaming jobs back, at most until `deadline`: the
// time spent here is ours, not the backend's, so no idle time-out runs; the request's total
// time-out still ends the job, at the next read. Only reached when the queue is full.
net::awaitable<void> wait_for_room(const OutboundSender& outbound, Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  co_await (outbound.wait_for_room() || timer.async_wait(net::as_tuple(net::use_awaitable)));
}

}  // namespace

std::string http_get_context(std::string_view url) { return http::request_context(http::Method::get, url); }
std::string http_post_context(std::string_view url) { return http::request_context(http::Method::post, url); }

Result<std::shared_ptr<const BackendClient>> BackendClient::create(std::string_view url, std::string_view kind,
                                                                   const Timings& timings) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::shared_ptr<const BackendClient>(new BackendClient(std::string(url), std::string(kind), timings));
}

net::awaitable<Result<http::Response>> BackendClient::send(http::Request request) const {
  request.connect_timeout = timings_.backend_connect_timeout;
  co_return co_await http::send(std::move(request));
}

net::awaitable<Result<std::vector<ModelInfo>>> BackendClient::list_models() const {
  http::Request request;
  request.method = http::Method::get;
  request.url = fmt::format("{}/v1/models", base_url_);
  request.timeout = timings_.list_models_timeout;
  const std::string url = request.url;

  Result<http::Response> response = co_await send(std::move(request));
  if (!response) co_return std::move(response).error();
  if (!response->success()) {
    co_return Error(fmt::format("backend returned {} for {}", response->status_text(), url));
  }
  // One byte past the bound tells a list at the bound from a larger one.
  Result<std::string> body = co_await response->read_prefix(kMaxModelListBytes + 1);
  if (!body) co_return std::move(body).error().context("parsing model list");
  if (body->size() > kMaxModelListBytes) co_return Error("parsing model list", {"body larger than 16 MiB"});
  Result<json::Value> document = json::parse(*body);
  if (!document) co_return std::move(document).error().context("parsing model list");

  std::vector<ModelInfo> models;
  const json::Value* data = document->find("data");
  const json::Array* entries = data == nullptr ? nullptr : data->as_array();
  if (entries == nullptr) co_return models;
  for (const json::Value& entry : *entries) {
    const json::Value* id = entry.find("id");
    const std::string* text = id == nullptr ? nullptr : id->as_string();
    if (text == nullptr) continue;
    models.push_back(ModelInfo{*text, kind_, true});
  }
  co_return models;
}

net::awaitable<Status> BackendClient::relay_inference(std::string job_id, std::string request_json,
                                                      std::optional<std::string> endpoint, bool stream,
                                                      Duration idle_timeout, Duration total_timeout,
                                                      OutboundSender outbound, AbortHandle abort) const {
  const bool embeddings = endpoint.has_value() && *endpoint == "embeddings";
  http::Request request;
  request.method = http::Method::post;
  request.url = base_url_ + (embeddings ? "/v1/embeddings" : "/v1/chat/completions");
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(request_json);
  request.timeout = total_timeout;
  const Clock::time_point deadline = deadline_after(Clock::now(), total_timeout);

  Result<http::Response> sent = co_await send(std::move(request));
  if (abort.aborted()) co_return aborted_error();
  if (!sent) co_return std::move(sent).error();
  http::Response response = std::move(sent).value();
  const std::string content_type(response.header("content-type").value_or(""));

  if (!response.success()) {
    // Only the first characters are shown, so only the bytes they can need are read: an
    // endless or huge error body costs nothing more.
    Result<std::string> body = co_await response.read_prefix(http::prefix_bytes_for_chars(kErrorBodyChars));
    if (abort.aborted()) co_return aborted_error();
    const std::string text = body ? decode_body_text(*body, content_type) : std::string();
    co_return Error(fmt::format("backend returned {}: {}", response.status_text(),
                                truncate_chars(text, kErrorBodyChars)));
  }

  if (!stream) {
    // One byte past the bound tells a body at the bound from a larger one.
    Result<std::string> body = co_await response.read_prefix(kMaxHeldBytes + 1);
    if (abort.aborted()) co_return aborted_error();
    if (!body) co_return std::move(body).error().context("reading backend response");
    if (body->size() > kMaxHeldBytes) co_return body_too_large();
    if (!push_whole_body(job_id, std::move(body).value(), content_type, outbound, abort)) co_return aborted_error();
    co_return Status();
  }

  // Some servers and proxies send an event stream with no content type or as text/plain, so a
  // streamed answer is cut into events whatever its type says. One not declared as an event
  // stream may also be an answer in one piece (a backend that ignores "stream"): its bytes are
  // kept until it gives its first event, and one that ends without any goes out whole.
  bool holding = !is_event_stream(content_type);
  std::string held;

  // The chunks leave as their finished texts, written here on the job's own thread straight
  // from the payloads in the event buffer; the id is escaped once for all of them.
  const std::string opening = inference_chunk_opening(job_id);
  SseEventBuffer events;
  size_t last_bytes = 0;  // text written for the previous read: the likely size of the next
  ChunkTexts chunks;      // refilled for every read, on the buffer a push hands back
  while (true) {
    Result<http::BodyPiece> piece = co_await response.read_some(idle_timeout);
    if (abort.aborted()) co_return aborted_error();
    if (!piece) co_return std::move(piece).error().context("reading backend stream");
    switch (piece->kind) {
      case http::BodyPiece::Kind::idle_timeout: co_return Error("backend stream idle timeout");
      case http::BodyPiece::Kind::end:
        if (holding && !held.empty() && !push_whole_body(job_id, std::move(held), content_type, outbound, abort)) {
          co_return aborted_error();
        }
        co_return Status();
      case http::BodyPiece::Kind::data: break;
    }
    // Every event that this read completes is pushed at once, together: one queue lock and
    // one abort check per read instead of per event, in stream order all the same.
    events.append(piece->bytes);
    bool first = true;
    while (std::optional<std::string_view> payload = events.next_payload_view()) {
      if (first) {
        // Room for this read's texts at once (with the escaper's working room), so that they
        // are not copied as they grow.
        chunks.reserve(std::max(last_bytes + last_bytes / 8, 2 * piece->bytes.size()) + 256);
        first = false;
      }
      chunks.add(opening, *payload);
    }
    last_bytes = chunks.used();
    if (!chunks.empty() && !abort.unless_aborted([&] { outbound.push_texts(chunks); })) {
      co_return aborted_error();
    }
    if (events.done()) co_return Status();
    if (holding) [[unlikely]] {
      if (!first) {
        holding = false;  // an event stream after all
        std::string().swap(held);
      } else {
        held.append(piece->bytes);
        if (held.size() > kMaxHeldBytes) co_return body_too_large();
      }
    }
    if (events.pending_size() > kMaxEventBytes) {
      co_return Error("reading backend stream", {std::string(kEventTooLarge)});
    }
    if (!outbound.has_room()) {
      co_await wait_for_room(outbound, deadline);
      if (abort.aborted()) co_return aborted_error();
    }
  }
}

}  // namespace velloc::node
