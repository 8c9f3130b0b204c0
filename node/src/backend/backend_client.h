// The agent's handle on one OpenAI-compatible inference server (the local backend, or a
// distributed llama-server): its base URL, the backend kind reported for its models, model
// listing and the HTTP half of an inference job.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "node/src/backend/abort.h"
#include "node/src/backend/http_client.h"
#include "node/src/backend/timings.h"
#include "node/src/ws_client/protocol/node_message.h"
#include "node/src/ws_client/protocol/outbound_queue.h"

namespace velloc::node {

// The contexts put on a request whose send failed (no response head): "GET {url}" and
// "POST {url}", the URL exactly as handed to the HTTP client. http::send already adds them.
std::string http_get_context(std::string_view url);
std::string http_post_context(std::string_view url);

// Immutable after creation; shared read-only by every task that talks to the server. Requests
// from several tasks may run on one client at once (each request has a connection of its own).
class BackendClient {
 public:
  // `url` with every trailing "/" removed (nothing else is checked: a malformed URL fails at
  // the first request) and a copy of `kind`. Each request gets `timings.backend_connect_timeout`
  // as its connect time-out. The HTTP client needs no set-up, so this does not fail today;
  // the error side ("building http client") is kept for callers written against it.
  static Result<std::shared_ptr<const BackendClient>> create(std::string_view url, std::string_view kind,
                                                             const Timings& timings = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& kind() const { return kind_; }
  const Timings& timings() const { return timings_; }

  // GET "{base_url}/v1/models" within `timings.list_models_timeout` (the whole exchange) and
  // the "data" array's string "id"s, in order, as ModelInfo {id, kind(), true}. Elements that
  // are not objects with a string "id" are skipped; a document of another shape gives an
  // empty list. Errors: "GET {url}" over the cause (no response head), "backend returned
  // {status text} for {url}" (status outside 2xx; body not read), "parsing model list" over
  // the cause (body unreadable, timed out, larger than 16 MiB, not one JSON document). Run on
  // one thread (a task's worker).
  net::awaitable<Result<std::vector<ModelInfo>>> list_models() const;

  // Sends `request` with this client's connect time-out filled in. Run on one thread.
  net::awaitable<Result<http::Response>> send(http::Request request) const;

  // The HTTP half of one job: POSTs `request_json` unchanged (content-type application/json)
  // to "{base_url}/v1/embeddings" when `endpoint` is exactly "embeddings", else
  // "{base_url}/v1/chat/completions", with `total_timeout` bounding the whole exchange. Pushes
  // the answer as inference_chunk messages for `job_id`: the whole decoded body as one chunk
  // (non-streamed), or one chunk per event-stream payload as soon as its event is complete,
  // each wait for body bytes bounded by `idle_timeout` (streamed, whatever the content type;
  // an answer not declared as text/event-stream that ends without a payload goes out as one
  // chunk of its whole decoded body, none when it is empty). Success at the end of the body
  // or at "[DONE]"; the final message is the caller's.
  //
  // Errors (plain text): "POST {url}" (send failed), "backend returned {status text}: {first
  // 500 characters of the body}" (no cause), "reading backend response" / "reading backend
  // stream" over the cause, "backend stream idle timeout". Once `abort` is set nothing more
  // is pushed and the call fails with code `cancelled` (the caller reports nothing). The client must outlive
  // the call (hold it by shared_ptr). Run on the task's worker thread.
  net::awaitable<Status> relay_inference(std::string job_id, std::string request_json,
                                         std::optional<std::string> endpoint, bool stream,
                                         Duration idle_timeout, Duration total_timeout,
                                         OutboundSender outbound, AbortHandle abort) const;

 private:
  BackendClient(std::string base_url, std::string kind, const Timings& timings)
      : base_url_(std::move(base_url)), kind_(std::move(kind)), timings_(timings) {}

  std::string base_url_;
  std::string kind_;
  Timings timings_;
};

}  // namespace velloc::node
