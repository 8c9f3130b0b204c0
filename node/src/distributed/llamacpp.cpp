#include "node/src/distributed/llamacpp.h"

#include <sodium.h>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "node/src/backend/http_client.h"
#include "node/src/hardware/hardware.h"
#include "platform/archive.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/run_blocking.h"
#include "platform/runtime.h"

namespace velloc::node {

namespace {

// Digests of the release archives, lower-case hex SHA-256 of each file's bytes.
// RELEASE: fill in from the published archives before shipping. Until then an empty value
// makes every download fail with "no known checksum for {archive}", never run unchecked code.
LlamaCppSource make_default_source() {
  LlamaCppSource source;
  source.sha256 = {
      {std::string(kLlamaCppCudaArchive), ""},
      {std::string(kLlamaCppCudaRuntimeArchive), ""},
      {std::string(kLlamaCppVulkanArchive), ""},
  };
  return source;
}

// Serialises provisioning in this process: two distributed tasks started together on a fresh
// machine would otherwise download, unpack and delete the same files in the same folder at
// once. Waiters are served in arrival order; a waiter that is cancelled (or whose coroutine
// is destroyed) leaves the queue, or passes the turn on when it was already handed one.
class ProvisionGuard {
 public:
  using Channel = net::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Whether the caller holds the turn; a holder must call release() exactly once.
  net::awaitable<bool> acquire() {
    auto executor = co_await net::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!busy_) {
        busy_ = true;
      } else {
        waiter = std::make_shared<Waiter>(executor);
        queue_.push_back(waiter);
      }
    }
    if (!waiter) co_return true;

    Ticket ticket{this, waiter};
    auto [ec] = co_await waiter->channel.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return false;
    ticket.taken = true;
    co_return true;
  }

  void release() { wake(hand_on()); }

 private:
  struct Waiter {
    explicit Waiter(const net::any_io_executor& executor) : channel(executor, 1) {}
    Channel channel;
    bool granted = false;  // guarded by ProvisionGuard::mutex_
  };

  // Undoes an unfinished wait: out of the queue, or the turn handed on.
  struct Ticket {
    ProvisionGuard* guard;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    ~Ticket() {
      if (taken) return;
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(guard->mutex_);
        if (!waiter->granted) {
          std::erase(guard->queue_, waiter);
          return;
        }
        next = guard->hand_on_locked();
      }
      wake(std::move(next));
    }
  };

  std::shared_ptr<Waiter> hand_on() {
    std::lock_guard lock(mutex_);
    return hand_on_locked();
  }

  // Gives the turn to the first waiter (to be woken by the caller), or frees it.
  std::shared_ptr<Waiter> hand_on_locked() {
    if (queue_.empty()) {
      busy_ = false;
      return nullptr;
    }
    std::shared_ptr<Waiter> next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
    return next;
  }

  // Outside the lock: the send may resume the waiter inline, and it may release at once.
  // A waiter cancelled in between finds itself granted and hands the turn on in turn.
  static void wake(std::shared_ptr<Waiter> waiter) {
    if (waiter) waiter->channel.try_send(boost::system::error_code{});
  }

  std::mutex mutex_;  // guards busy_, queue_ and every Waiter::granted
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

ProvisionGuard& provision_guard() {
  static ProvisionGuard guard;
  return guard;
}

class TurnRelease {
 public:
  TurnRelease() = default;
  TurnRelease(const TurnRelease&) = delete;
  TurnRelease& operator=(const TurnRelease&) = delete;
  ~TurnRelease() { provision_guard().release(); }
};

std::string hex_digest(crypto_hash_sha256_state& state) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data());
}

// The expected digest, lower-case; known before anything is fetched, so that an archive that
// could never be accepted is not downloaded first.
Result<std::string> expected_digest(const LlamaCppSource& source, const std::string& archive) {
  auto it = source.sha256.find(archive);
  if (it == source.sha256.end() || it->second.empty()) {
    return Error(fmt::format("no known checksum for {}", archive));
  }
  std::string expected = it->second;
  for (char& c : expected) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return expected;
}

// The folder to use when no download is needed, or nothing.
std::optional<std::filesystem::path> installed_folder(const NodeConfig& config,
                                                      const std::filesystem::path& default_dir) {
  if (config.llamacpp_dir && find_rpc_server_binary(*config.llamacpp_dir)) return *config.llamacpp_dir;
  if (find_rpc_server_binary(default_dir)) return default_dir;
  return std::nullopt;
}

void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// Unpacks the checked archive and deletes it: file-system work of seconds for hundreds of MB,
// so it runs on the blocking pool. A plain function object, not a lambda made inside the
// coroutine: g++ 12 destroys a lambda temporary of a co_await expression twice.
struct UnpackJob {
  std::filesystem::path file;
  std::filesystem::path dir;

  Status operator()() const {
    if (Status unpacked = platform::extract_zip(file, dir); !unpacked) {
      // A failed unpack may leave files cut short (a full disk) beside whole ones, and the
      // RPC server's name is all that marks an installation: none of the folder may stay to
      // be taken for one by the next order.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      return unpacked;
    }
    remove_quietly(file);
    return {};
  }
};

// The archives of the detected hardware, on the blocking pool. A plain function object, not a
// lambda made inside the coroutine: g++ 12 destroys a lambda temporary of a co_await
// expression twice, which frees what a stateful `detect` holds twice.
struct DetectJob {
  std::function<HardwareInfo()> detect;

  std::vector<std::string> operator()() const { return llamacpp_archives(detect ? detect() : detect_hardware()); }
};

// Writes the body to `partial` as it arrives, hashing it on the way, and gives its digest;
// the body is never held whole. Each piece (one socket read, at most a few tens of KiB) is
// written on the awaiting task's thread. On a failure the file is removed again.
net::awaitable<Result<std::string>> download_to(http::Response& response, const std::filesystem::path& partial) {
  Result<platform::FileWriter> file = platform::FileWriter::create(partial);
  if (!file) co_return std::move(file).error();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const http::BodySink sink = [&state, &file](std::string_view bytes) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return file->write(bytes);
  };
  Status received = co_await response.read_to(sink);
  response.close();
  // Closed before any removal: Windows deletes no file that is still open.
  Status closed = file->close();
  if (!received || !closed) {
    remove_quietly(partial);
    co_return std::move(received ? closed : received).error();
  }
  co_return hex_digest(state);
}

// Fetches, checks, writes, unpacks and deletes one archive.
net::awaitable<Status> install_archive(const LlamaCppSource& source, const std::string& archive,
                                       const std::filesystem::path& dir, rt::Runtime& runtime) {
  Result<std::string> expected = expected_digest(source, archive);
  if (!expected) co_return std::move(expected).error();
  const std::string url = llamacpp_download_url(source.host, archive);
  VLOG_INFO(log::target::kDistributed, "downloading llama.cpp component", log::display("url", url));

  http::Request request;
  request.method = http::Method::get;
  request.url = url;
  request.timeout = source.download_timeout;
  Result<http::Response> response = co_await http::send(std::move(request));
  if (!response) co_return std::move(response).error();
  if (response->status() >= 400 && response->status() <= 599) {
    co_return http::status_error(response->status(), response->url());
  }

  // Only a body whose digest matches ever stands under the archive's name.
  const std::filesystem::path file = dir / archive;
  std::filesystem::path partial = file;
  partial += ".partial";
  Result<std::string> digest = co_await download_to(*response, partial);
  if (!digest) co_return std::move(digest).error();
  if (*digest != *expected) {
    remove_quietly(partial);
    co_return Error(fmt::format("checksum mismatch for {}", archive));
  }
  std::error_code renamed;
  std::filesystem::rename(partial, file, renamed);
  if (renamed) {
    remove_quietly(partial);
    co_return Error::from_errc(renamed);
  }

  UnpackJob job{file, dir};
  std::optional<Status> unpacked = co_await rt::run_blocking(runtime.blocking_pool(), std::move(job));
  if (!unpacked) co_return Error("unpacking task did not finish").context(fmt::format("extracting {} failed", archive));
  co_return std::move(*unpacked);
}

}  // namespace

const LlamaCppSource& default_llamacpp_source() {
  static const LlamaCppSource source = make_default_source();
  return source;
}

std::vector<std::string> llamacpp_archives(const HardwareInfo& hardware) {
  for (const GpuInfo& gpu : hardware.gpus) {
    if (gpu.supports_cuda) {
      return {std::string(kLlamaCppCudaArchive), std::string(kLlamaCppCudaRuntimeArchive)};
    }
  }
  return {std::string(kLlamaCppVulkanArchive)};
}

std::string llamacpp_download_url(std::string_view host, std::string_view archive) {
  return fmt::format("https://{}/ggml-org/llama.cpp/releases/download/{}/{}", host, kLlamaCppRelease, archive);
}

Result<std::filesystem::path> default_llamacpp_dir() {
  Result<std::filesystem::path> base = platform::local_data_folder();
  if (!base) return Error("no local data dir");
  return *base / "Velloc" / "llamacpp" / std::string(kLlamaCppRelease);
}

std::optional<std::filesystem::path> find_rpc_server_binary(const std::filesystem::path& folder) {
  for (std::string_view stem : {"ggml-rpc-server", "rpc-server"}) {
    std::filesystem::path candidate = folder / platform::executable_name(stem);
    // Anything readable of that name counts (a folder too): the name is the only mark of an
    // installation. A link is followed, so a dangling one counts as absent.
    if (platform::metadata_readable(candidate)) return candidate;
  }
  return std::nullopt;
}

net::awaitable<Result<std::filesystem::path>> ensure_llamacpp(NodeConfig config, rt::Runtime& runtime,
                                                              LlamaCppSource source) {
  if (config.llamacpp_dir && find_rpc_server_binary(*config.llamacpp_dir)) co_return *config.llamacpp_dir;
  Result<std::filesystem::path> default_dir = default_llamacpp_dir();
  if (!default_dir) co_return std::move(default_dir).error();
  if (find_rpc_server_binary(*default_dir)) co_return std::move(*default_dir);

  if (!co_await provision_guard().acquire()) co_return Error(ErrorCode::cancelled, "llama.cpp provisioning cancelled");
  TurnRelease turn;
  // Another task may have provisioned the folder while this one waited.
  if (auto found = installed_folder(config, *default_dir)) co_return std::move(*found);

  std::error_code ec;
  std::filesystem::create_directories(*default_dir, ec);
  if (ec) co_return Error::from_errc(ec);

  DetectJob detect{source.detect};
  std::optional<std::vector<std::string>> archives = co_await rt::run_blocking(runtime.blocking_pool(), std::move(detect));
  if (!archives) co_return Error("hardware detection task failed");

  for (const std::string& archive : *archives) {
    if (Status installed = co_await install_archive(source, archive, *default_dir, runtime); !installed) {
      co_return std::move(installed).error();
    }
  }

  if (!find_rpc_server_binary(*default_dir)) co_return Error("llama.cpp download incomplete");
  VLOG_INFO(log::target::kDistributed, "llama.cpp provisioned", log::display("dir", *default_dir));
  co_return std::move(*default_dir);
}

}  // namespace velloc::node
