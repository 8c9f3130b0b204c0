/*
 * Runs the session's one-off self-benchmark. run_benchmark waits out a start delay and a bounded
 * wait for the running-job count to reach zero, then calls measure_benchmark. That lists models,
 * picks one through pick_benchmark_model, streams a chat completion built by
 * benchmark_request_body and counts its event payloads. benchmark_figures turns the two measured
 * spans and the count into the reported message. The AbortHandle is checked after every
 * suspension, so an aborted run returns before logging or pushing anything.
 */
#include "node/src/backend/benchmark.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/float_format.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "node/src/backend/sse.h"

namespace velloc::node {

namespace {

Error benchmark_aborted() { return Error(ErrorCode::cancelled, "benchmark aborted"); }

// Sleeps `d` on the task's executor. False when the sleep was cut short by the task's abort.
net::awaitable<bool> sleep_for(Duration d) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(d);
  // as_tuple hands the timer's error back as a value instead of throwing, so a cancelled wait
  // shows up as a set `ec` and the function returns false.
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return !ec;
}

}  // namespace

std::optional<std::string> pick_benchmark_model(const std::vector<ModelInfo>& models) {
  for (const ModelInfo& m : models) {
    std::string lower = m.id;
    for (char& c : lower) {
      // The lower-casing is ASCII-only, so "Nomic-Embed-Text" is skipped just like
      // "nomic-embed-text", while the id returned keeps its own case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("embed") == std::string::npos) return m.id;
  }
  return std::nullopt;
}

std::string benchmark_request_body(std::string_view model) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object();
  w.key("max_tokens");
  w.uint(128);
  w.key("messages");
  w.begin_array();
  w.begin_object();
  w.key("content");
  w.string(kBenchmarkPrompt);
  w.key("role");
  w.string("user");
  w.end_object();
  w.end_array();
  w.key("model");
  w.string(model);
  w.key("stream");
  w.boolean(true);
  w.end_object();
  return out;
}

NodeMessage::Benchmark benchmark_figures(std::string model, Duration to_first_token, Duration streaming,
                                         uint32_t tokens) {
  using std::chrono::duration_cast;
  const auto ttft = duration_cast<std::chrono::milliseconds>(to_first_token).count();
  const auto ttft_ms = static_cast<uint32_t>(
      std::clamp<int64_t>(ttft, 0, std::numeric_limits<uint32_t>::max()));
  // A lone token leaves no gap between tokens, so 1 is used rather than 0; e.g. 51 tokens over 2.5
  // s give 50 / 2.5 = 20 tokens per second.
  const uint32_t after_first = tokens > 1 ? tokens - 1 : 1;
  const auto whole = duration_cast<std::chrono::seconds>(streaming);
  // Whole seconds and the nanosecond remainder are turned into float separately and then added,
  // e.g. 2.5 s becomes 2 + 500000000 / 1e9.
  const auto nanos = duration_cast<std::chrono::nanoseconds>(streaming - whole).count();
  float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9f;
  // The 1 ms floor keeps a stream whose payloads all arrive in one read from dividing by zero.
  seconds = std::max(seconds, 0.001f);
  return NodeMessage::Benchmark{std::move(model), static_cast<float>(after_first) / seconds, ttft_ms};
}

net::awaitable<Result<NodeMessage::Benchmark>> measure_benchmark(std::shared_ptr<const BackendClient> client,
                                                                 Timings timings, AbortHandle abort) {
  Result<std::vector<ModelInfo>> models = co_await client->list_models();
  if (abort.aborted()) co_return benchmark_aborted();
  if (!models) co_return std::move(models).error();
  std::optional<std::string> model = pick_benchmark_model(*models);
  if (!model) co_return Error("no language model available to benchmark");

  http::Request request;
  request.method = http::Method::post;
  request.body = benchmark_request_body(*model);
  request.url = client->base_url() + "/v1/chat/completions";
  request.headers.push_back({"content-type", "application/json"});
  request.timeout = timings.benchmark_request_timeout;

  // Timing starts before the send, so the time to first token includes connecting and waiting for
  // the response head, not only generation.
  const auto start = std::chrono::steady_clock::now();
  Result<http::Response> sent = co_await client->send(std::move(request));
  if (abort.aborted()) co_return benchmark_aborted();
  if (!sent) co_return std::move(sent).error();
  http::Response response = std::move(sent).value();
  if (!response.success()) co_return Error("benchmark request returned " + response.status_text());

  SseEventBuffer events;
  uint32_t tokens = 0;
  std::optional<std::chrono::steady_clock::time_point> first_token;
  while (!events.done()) {
    Result<http::BodyPiece> piece = co_await response.read_some(timings.benchmark_chunk_timeout);
    if (abort.aborted()) co_return benchmark_aborted();
    if (!piece) co_return std::move(piece).error().context("reading benchmark stream");
    if (piece->kind == http::BodyPiece::Kind::idle_timeout) co_return Error("benchmark stream idle timeout");
    if (piece->kind == http::BodyPiece::Kind::end) break;
    events.append(piece->bytes);
    while (events.next_payload()) {
      if (!first_token) first_token = std::chrono::steady_clock::now();
      // The count stops at the uint32 maximum instead of wrapping around past zero.
      if (tokens != std::numeric_limits<uint32_t>::max()) ++tokens;
    }
    if (events.pending_size() > kMaxEventBytes) {
      co_return Error("reading benchmark stream", {std::string(kEventTooLarge)});
    }
  }
  // A zero count means no payload ever set first_token, so this return is what makes the
  // dereferences below valid.
  if (tokens == 0) co_return Error("benchmark produced no output");
  const auto end = std::chrono::steady_clock::now();
  co_return benchmark_figures(std::move(*model), *first_token - start, end - *first_token, tokens);
}

net::awaitable<void> run_benchmark(std::shared_ptr<RunningJobCounter> running,
                                   std::shared_ptr<const BackendClient> client, OutboundSender outbound,
                                   Timings timings, AbortHandle abort) {
  try {
    if (!co_await sleep_for(timings.benchmark_start_delay) || abort.aborted()) co_return;
    // There are at most benchmark_idle_checks waits; if jobs are still running after the last one,
    // the benchmark runs anyway.
    for (uint32_t look = 0; look < timings.benchmark_idle_checks; ++look) {
      if (running->load() == 0) break;
      if (!co_await sleep_for(timings.benchmark_idle_wait) || abort.aborted()) co_return;
    }
    // The log line sits inside unless_aborted, so the start is logged only when the run has not
    // been aborted at that moment.
    if (!abort.unless_aborted([] { VLOG_INFO(log::target::kWsClient, "running self-benchmark"); })) co_return;

    Result<NodeMessage::Benchmark> result = co_await measure_benchmark(client, timings, abort);
    if (abort.aborted()) co_return;
    // The log lines and the push share one unless_aborted, so an abort that lands after the
    // measurement suppresses the whole report.
    abort.unless_aborted([&] {
      if (!result) {
        VLOG_WARN(log::target::kWsClient, "benchmark failed", log::display("error", std::string_view(result.error().plain())));
        return;
      }
      NodeMessage::Benchmark& b = *result;
      std::string rate;
      append_shortest(rate, b.tokens_per_sec);
      VLOG_INFO(log::target::kWsClient, "benchmark complete", log::display("model", std::string_view(b.model)),
                log::Field{"tokens_per_sec", std::move(rate)}, log::display("ttft_ms", b.ttft_ms));
      outbound.push(std::move(b));
    });
  } catch (const std::exception&) {
    // Asio throws operation_aborted at the co_await after an abort; an aborted run says nothing.
    if (abort.aborted()) co_return;
    // An exception from a run that was not aborted propagates to whoever spawned the task.
    throw;
  }
}

}  // namespace velloc::node
