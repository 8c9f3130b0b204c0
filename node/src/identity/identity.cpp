#include "node/src/identity/identity.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace velloc::node {

static_assert(crypto_sign_SEEDBYTES == kSeedSize);
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_sign_BYTES == kSignatureSize);

namespace {

std::string shown(const std::filesystem::path& p) { return text::utf8_lossy(p.string()); }

// A seed on the stack that is wiped however the scope is left.
struct SeedBuffer {
  std::array<uint8_t, kSeedSize> bytes{};
  SeedBuffer() = default;
  SeedBuffer(const SeedBuffer&) = delete;
  SeedBuffer& operator=(const SeedBuffer&) = delete;
  ~SeedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

constexpr std::string_view kCorrupt = "identity file is corrupt (expected 32 bytes)";

Result<NodeIdentity> read_identity(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content) {
    return std::move(content).error().context(fmt::format("reading identity {}", shown(path)));
  }
  std::string& bytes = content.value();
  if (bytes.size() != kSeedSize) {
    sodium_memzero(bytes.data(), bytes.size());
    return Error(std::string(kCorrupt));
  }
  SeedBuffer seed;
  std::copy(bytes.begin(), bytes.end(), seed.bytes.begin());
  sodium_memzero(bytes.data(), bytes.size());
  return NodeIdentity::from_seed(seed.bytes);
}

}  // namespace

NodeIdentity NodeIdentity::from_seed(std::span<const uint8_t, kSeedSize> seed) {
  // Idempotent and thread-safe; picks libsodium's implementations before first use.
  static const int init = sodium_init();
  (void)init;
  NodeIdentity id;
  crypto_sign_seed_keypair(id.public_key_.data(), id.secret_key_.data(), seed.data());
  return id;
}

NodeIdentity::NodeIdentity(NodeIdentity&& other) noexcept
    : secret_key_(other.secret_key_), public_key_(other.public_key_) {
  other.wipe();
}

NodeIdentity& NodeIdentity::operator=(NodeIdentity&& other) noexcept {
  if (this != &other) {
    secret_key_ = other.secret_key_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

NodeIdentity::~NodeIdentity() { wipe(); }

void NodeIdentity::wipe() noexcept { sodium_memzero(secret_key_.data(), secret_key_.size()); }

std::string NodeIdentity::node_id() const { return base64::encode(public_key_); }

Signature NodeIdentity::sign(std::span<const uint8_t> message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

Result<std::filesystem::path> resolve_identity_path(const NodeConfig& config) {
  if (config.identity_path) return *config.identity_path;
  auto folder = platform::local_data_folder();
  if (!folder) return Error("no local data directory on this OS");
  return folder.value() / "Velloc" / "node_identity.key";
}

Result<NodeIdentity> load_or_create_identity(const std::filesystem::path& path) {
  std::error_code ec;
  // Anything at the path, even a folder or an unreadable file, counts as an existing key file
  // and goes to the read, which reports it; only a failed lookup leads to creation.
  const auto st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st)) return read_identity(path);

  SeedBuffer seed;
  platform::fill_secure_random(seed.bytes);
  NodeIdentity identity = NodeIdentity::from_seed(seed.bytes);

  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::from_errc(ec).context(fmt::format("creating {}", shown(parent)));
  }

  auto created = platform::create_file_exclusive(path, seed.bytes);
  if (!created) {
    return std::move(created).error().context(fmt::format("writing identity {}", shown(path)));
  }
  if (created.value() == platform::CreateOutcome::AlreadyExists) {
    // Another agent created the key between our lookup and our write: its key is the node's
    // identity, and ours is dropped unused.
    return read_identity(path);
  }

  VLOG_INFO(log::target::kIdentity, "generated new node identity", log::display("path", path));
  return identity;
}

}  // namespace velloc::node
