// The node's long-lived Ed25519 identity: the 32-byte seed kept in the key file, the public
// key whose standard Base64 text is the node id, and signing with the key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/error.h"
#include "node/src/config/config.h"

namespace velloc::node {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;

// One key pair made from a seed. The secret material is wiped from memory when the value is
// destroyed or moved from. Move-only; share it by reference or shared_ptr. Every method is
// const and safe to call from several threads at once.
class NodeIdentity {
 public:
  // The key pair of RFC 8032 for this seed; every 32-byte value is a valid seed.
  static NodeIdentity from_seed(std::span<const uint8_t, kSeedSize> seed);

  NodeIdentity(NodeIdentity&& other) noexcept;
  NodeIdentity& operator=(NodeIdentity&& other) noexcept;
  NodeIdentity(const NodeIdentity&) = delete;
  NodeIdentity& operator=(const NodeIdentity&) = delete;
  ~NodeIdentity();

  const PublicKey& public_key() const { return public_key_; }

  // The public key in padded standard Base64: always 44 characters, the last one "=".
  std::string node_id() const;

  // The pure Ed25519 signature (no context, no prehash) of `message`.
  Signature sign(std::span<const uint8_t> message) const;

 private:
  NodeIdentity() = default;
  void wipe() noexcept;

  // libsodium's expanded secret key: the seed followed by the public key.
  std::array<uint8_t, 64> secret_key_{};
  PublicKey public_key_{};
};

// The key file's path: `identity_path` exactly as configured (a relative path stays relative),
// else <local data folder>/Velloc/node_identity.key. Creates nothing. Fails with the plain
// error "no local data directory on this OS" when the OS names no local data folder.
Result<std::filesystem::path> resolve_identity_path(const NodeConfig& config);

// Reads the identity from the key file at `path`, or creates the file when nothing exists
// there: a fresh random seed, the missing parent folders, then the file (owner-only, written
// whole or not at all, never replacing a file that appeared meanwhile: that file is read
// instead), and the INFO event "generated new node identity". An existing key file is never
// changed. Errors: "reading identity {path}", "identity file is corrupt (expected 32 bytes)",
// "creating {parent}", "writing identity {path}". Synchronous, on the calling thread.
Result<NodeIdentity> load_or_create_identity(const std::filesystem::path& path);

}  // namespace velloc::node
