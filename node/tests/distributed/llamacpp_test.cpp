/*
 * Tests the llama.cpp provisioning code: which release archives a GPU report selects, how the
 * rpc-server program is found in a folder, and ensure_llamacpp, which either uses a folder that
 * already holds the program or downloads, checks and unpacks archives into the data folder. The
 * fixture gives each test its own XDG_DATA_HOME. It trusts a self-signed certificate through
 * SSL_CERT_FILE, unsets the proxy variables, and serves archives from a loopback FakeBackend. Each
 * call is driven on the fixture's io_context under a time limit. The server's recorded requests
 * and the captured distributed log then show what the call did.
 */
#include "node/src/distributed/llamacpp.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "node/src/hardware/hardware.h"
#include "node/tests/support/fake_backend.h"
#include "node/tests/support/log_capture.h"
#include "node/tests/support/run_async.h"
#include "node/tests/support/scoped_env.h"
#include "node/tests/support/test_tls.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/runtime.h"
#include "platform/tests/test_dir.h"
#include "platform/tests/zip_writer.h"

namespace velloc::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ZipEntry;
using testing::FakeBackend;
using testing::Reply;
using testing::ScopedEnv;

// Lines of the distributed target, without time stamp and level.
class DistributedLog {
 public:
  // Keeps only INFO lines of the distributed target and cuts each line down to what follows the
  // prefix. Tests compare these exact messages. The second-call checks expect an empty result
  // after an earlier take, so each take returns only lines logged since the previous one.
  std::vector<std::string> take() {
    const std::string_view prefix = " INFO velloc_node::distributed: ";
    std::vector<std::string> out;
    for (const std::string& line : capture_.take()) {
      const auto at = line.find(prefix);
      // Lines of other targets or levels lack this prefix and are dropped.
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(line).substr(at + prefix.size());
      // Only one trailing newline is removed, so a message that ends in a blank line would still
      // keep one newline.
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      out.emplace_back(rest);
    }
    return out;
  }

 private:
  testing::LogCapture capture_;
};

// Hex digest in the form the source's sha256 map holds. The buffer has room for 32 bytes as 64 hex
// characters plus the terminating NUL that sodium_bin2hex writes.
std::string sha256_of(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return hex.data();
}

// Only the name matters to the code under test, so the file gets one byte of arbitrary content.
// Missing parent folders are created first.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The error_code overload makes a missing folder give an empty list instead of throwing. Tests
// rely on this when they expect the default folder not to exist.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Only the GPU list is filled in; every other hardware field stays default.
HardwareInfo with_gpus(std::vector<GpuInfo> gpus) {
  HardwareInfo info;
  info.gpus = std::move(gpus);
  return info;
}

// The model string follows the CUDA flag, but the archive cases turn only on the two support
// flags.
GpuInfo gpu(bool cuda, bool rocm) {
  GpuInfo g;
  g.model = cuda ? "GeForce RTX 4090" : "Radeon RX 7900";
  g.supports_cuda = cuda;
  g.supports_rocm = rocm;
  return g;
}

// The two program names the search accepts, spelled by executable_name for the running platform.
const std::string kRpcServer = platform::executable_name("rpc-server");
const std::string kGgmlRpcServer = platform::executable_name("ggml-rpc-server");

// The cases show that any GPU with CUDA, even one that is not first, selects the CUDA build
// followed by its runtime archive, in that order. Everything else, including ROCm-only machines
// and no GPU at all, gets the single Vulkan archive.
TEST(LlamaCppArchives, FollowTheGpusOfTheReport) {
  const std::vector<std::string> cuda{std::string(kLlamaCppCudaArchive), std::string(kLlamaCppCudaRuntimeArchive)};
  const std::vector<std::string> vulkan{std::string(kLlamaCppVulkanArchive)};
  const struct {
    const char* name;
    HardwareInfo hardware;
    std::vector<std::string> expected;
  } cases[] = {
      {"no GPU", with_gpus({}), vulkan},
      {"ROCm only", with_gpus({gpu(false, true)}), vulkan},
      {"CUDA on the second GPU only", with_gpus({gpu(false, false), gpu(true, false)}), cuda},
      {"two CUDA GPUs", with_gpus({gpu(true, false), gpu(true, false)}), cuda},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(llamacpp_archives(c.hardware), c.expected);
  }
}

// When both names are present, ggml-rpc-server wins. A folder carrying the name also counts. Names
// that merely contain rpc-server do not match.
TEST(FindRpcServerBinary, LooksForEitherNameAndNeverFails) {
  platform::testing::TempDir tmp;
  const struct {
    const char* name;
    std::vector<std::string> files;    // created as files, relative to the folder
    std::vector<std::string> folders;  // created as folders
    std::optional<std::string> found;  // relative to the folder
  } cases[] = {
      {"empty folder", {}, {}, std::nullopt},
      {"rpc-server only", {kRpcServer}, {}, kRpcServer},
      {"both names: ggml first", {kRpcServer, kGgmlRpcServer}, {}, kGgmlRpcServer},
      {"a folder of that name", {}, {kGgmlRpcServer}, kGgmlRpcServer},
      {"other programs only", {"llama-server", "rpc-server.exe.old"}, {}, std::nullopt},
  };
  // Each case gets its own numbered subfolder, so files from one case never show up in another.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = tmp.path() / std::to_string(n++);
    fs::create_directories(folder);
    for (const auto& f : c.files) touch(folder / f);
    for (const auto& d : c.folders) fs::create_directories(folder / d);
    const auto found = find_rpc_server_binary(folder);
    if (c.found) {
      EXPECT_EQ(found, std::optional<fs::path>(folder / *c.found));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }

  // A missing path, a regular file in place of a folder, and a folder whose only entry is a
  // dangling symlink all give nullopt without throwing. A real folder named like the program
  // counts, but a dangling link does not, so the entry must exist once the link is followed.
  SCOPED_TRACE("unusable folders");
  touch(tmp.path() / "a file");
  fs::create_directory(tmp.path() / "dangling");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling" / kRpcServer);
  for (const fs::path& folder : {tmp.path() / "missing", tmp.path() / "a file", tmp.path() / "dangling"}) {
    EXPECT_EQ(find_rpc_server_binary(folder), std::nullopt) << folder;
  }
}

// A data folder of its own per test (XDG_DATA_HOME), a runtime for hardware detection, and a
// loopback HTTPS host that serves the release archives.
class EnsureLlamaCppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identity_ = new testing::TlsIdentity(testing::make_self_signed_identity({"IP:127.0.0.1"}));
    trust_file_ = new std::string(testing::write_temp_file("llamacpp-ca", identity_->cert_pem));
  }
  static void TearDownTestSuite() {
    // The file is removed while the pointer that holds its path is still valid.
    fs::remove(*trust_file_);
    delete trust_file_;
    delete identity_;
  }

  // Every test starts with a data folder under its own temp folder and a source pointing at its
  // own server's port. The default detection reports no GPU, so the Vulkan archive is chosen
  // unless a test replaces detect.
  EnsureLlamaCppTest() : runtime_(1, 2), server_(*identity_) {
    use_data_folder(tmp_.path() / "data");
    source_.host = fmt::format("127.0.0.1:{}", server_.port());
    source_.detect = [] { return with_gpus({}); };
  }
  // Moves XDG_DATA_HOME and default_dir together. Tests use this to get an empty install location
  // for each case.
  void use_data_folder(const fs::path& folder) {
    data_ = folder;
    data_env_.set(folder.string());
  }
  // Where ensure_llamacpp installs when no configured folder holds the program: the data folder,
  // then Velloc/llamacpp, then the fixed release tag.
  fs::path default_dir() const { return data_ / "Velloc" / "llamacpp" / "b10759"; }

  // The path that routes are registered under and that recorded requests are compared against.
  static std::string path_of(std::string_view archive) {
    return fmt::format("/ggml-org/llama.cpp/releases/download/b10759/{}", archive);
  }
  // The full URL, as it appears in log lines and error messages.
  std::string url_of(std::string_view archive) const {
    return fmt::format("https://{}{}", source_.host, path_of(archive));
  }

  // The zips_ counter gives every archive its own file, so several archives built in one test do
  // not overwrite each other. A failed read records a non-fatal failure and yields an empty body.
  std::string zip_bytes(const std::vector<ZipEntry>& entries) {
    const fs::path file = tmp_.path() / fmt::format("made-{}.zip", zips_++);
    platform::testing::write_zip(file, entries);
    Result<std::string> bytes = platform::read_file(file);
    EXPECT_TRUE(bytes.ok());
    return bytes ? *bytes : std::string();
  }
  // An archive laid out as the release's: the programs at the top level.
  std::string release_zip() {
    // The 0755 mode lets the tests check that the executable bit survives the unpack.
    return zip_bytes({ZipEntry::file(kRpcServer, "#!/bin/sh\n", 0755), ZipEntry::file("ggml.dll", "lib")});
  }

  // Serves `bytes` for the archive, with its true digest in the source.
  void serve(std::string_view archive, const std::string& bytes) {
    server_.route("GET", path_of(archive), Reply::text(200, bytes, "application/octet-stream"));
    // The digest of exactly the served bytes, so the check passes. Tests that need another digest
    // overwrite this entry after calling serve.
    source_.sha256[std::string(archive)] = sha256_of(bytes);
  }

  // Paths come in the order the server received them, so comparisons also check the download
  // order.
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : server_.requests()) paths.push_back(r.path);
    return paths;
  }

  // A call that does not finish within 20s becomes an error rather than a hang, so ASSERT lines
  // can print it.
  Result<fs::path> ensure(const NodeConfig& config = {}) {
    auto result = testing::run_for(io_, ensure_llamacpp(config, runtime_, source_), 20s);
    if (!result) return Error("ensure_llamacpp did not finish");
    return std::move(*result);
  }

  static testing::TlsIdentity* identity_;
  static std::string* trust_file_;

  platform::testing::TempDir tmp_;
  // Reads the suite's trust file, which SetUpTestSuite has already written before any fixture is
  // constructed.
  ScopedEnv cert_env_{"SSL_CERT_FILE", *trust_file_};
  // Starts unset; the constructor body then sets it through use_data_folder.
  ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  // All seven proxy variables, both spellings, are unset so the loopback requests go straight to
  // server_.
  ScopedEnv proxy_env_[7] = {{"http_proxy", std::nullopt},  {"https_proxy", std::nullopt},
                             {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                             {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt}};
  fs::path data_;
  net::io_context io_;
  rt::Runtime runtime_;  // after io_: its blocking threads are joined before io_ goes away
  FakeBackend server_;
  LlamaCppSource source_;
  DistributedLog logs_;
  // Counter that names the files written by zip_bytes.
  int zips_ = 0;
};

// Null until SetUpTestSuite runs.
testing::TlsIdentity* EnsureLlamaCppTest::identity_ = nullptr;
std::string* EnsureLlamaCppTest::trust_file_ = nullptr;

TEST_F(EnsureLlamaCppTest, UsesAnInstallationInPlaceWithoutNetworkOrLog) {
  const fs::path configured = tmp_.path() / "configured";
  const fs::path missing = tmp_.path() / "not there";
  // A default installation already in place, so every fallback case succeeds without a download.
  touch(default_dir() / kRpcServer);
  fs::create_directories(configured / "empty");
  touch(configured / "rpc" / kRpcServer);
  const struct {
    const char* name;
    std::optional<fs::path> llamacpp_dir;
    fs::path expected;
  } cases[] = {
      {"configured folder with rpc-server", configured / "rpc", configured / "rpc"},
      {"configured folder without executable", configured / "empty", default_dir()},
      {"configured folder missing", missing, default_dir()},
      {"nothing configured", std::nullopt, default_dir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeConfig config;
    config.llamacpp_dir = c.llamacpp_dir;
    Result<fs::path> dir = ensure(config);
    ASSERT_TRUE(dir.ok()) << dir.error().one_line();
    EXPECT_EQ(*dir, c.expected);
  }
  // A configured folder that does not exist is not created by the call.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(logs_.take().empty());
}

TEST_F(EnsureLlamaCppTest, ConfiguredFolderNeedsNoDataFolder) {
  touch(tmp_.path() / "configured" / kRpcServer);
  // With both XDG_DATA_HOME and HOME unset there is no data folder to fall back to.
  data_env_.set(std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  NodeConfig config;
  config.llamacpp_dir = tmp_.path() / "configured";
  Result<fs::path> dir = ensure(config);
  ASSERT_TRUE(dir.ok()) << dir.error().one_line();
  EXPECT_EQ(*dir, tmp_.path() / "configured");

  // A configured folder without the program needs the fallback, and that fallback fails for lack
  // of a data folder.
  config.llamacpp_dir = tmp_.path() / "elsewhere";
  dir = ensure(config);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().one_line(), "no local data dir");
}

// The data folder's path holds a quote and brackets: nothing of it may be taken as syntax.
TEST_F(EnsureLlamaCppTest, DownloadsChecksAndUnpacksTheArchivesOfTheHardware) {
  // A quote and brackets in the install path.
  use_data_folder(tmp_.path() / "it's [data]");
  const std::string build = release_zip();
  const std::string runtime = zip_bytes({ZipEntry::file("cudart64_12.dll", "cuda runtime")});
  serve(kLlamaCppCudaArchive, build);
  serve(kLlamaCppCudaRuntimeArchive, runtime);
  // CUDA only on the second GPU still selects the two CUDA archives.
  source_.detect = [] { return with_gpus({gpu(false, false), gpu(true, false)}); };

  Result<fs::path> dir = ensure();
  ASSERT_TRUE(dir.ok()) << dir.error().one_line();
  EXPECT_EQ(*dir, default_dir());
  EXPECT_EQ(requested_paths(),
            (std::vector<std::string>{path_of(kLlamaCppCudaArchive), path_of(kLlamaCppCudaRuntimeArchive)}));
  // Both archives are unpacked into the same folder, side by side.
  EXPECT_EQ(names_in(default_dir()), (std::vector<std::string>{"cudart64_12.dll", "ggml.dll", kRpcServer}));
  struct stat st {};
  ASSERT_EQ(::stat((default_dir() / kRpcServer).c_str(), &st), 0);
  // The program's executable bit from the zip entry survives the unpack.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(logs_.take(), (std::vector<std::string>{
                              "downloading llama.cpp component url=" + url_of(kLlamaCppCudaArchive),
                              "downloading llama.cpp component url=" + url_of(kLlamaCppCudaRuntimeArchive),
                              "llama.cpp provisioned dir=" + default_dir().string(),
                          }));

  // The second call finds the installation: no new request and no log line.
  SCOPED_TRACE("second call");
  dir = ensure();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(logs_.take().empty());
}

// Without a fixed report the machine's own hardware decides; every archive is on offer.
TEST_F(EnsureLlamaCppTest, ChoosesByTheDetectedHardware) {
  const std::string build = release_zip();
  // The same build is served under both build names, so whichever the machine selects unpacks to a
  // usable folder.
  serve(kLlamaCppCudaArchive, build);
  serve(kLlamaCppCudaRuntimeArchive, zip_bytes({ZipEntry::file("cudart64_12.dll", "x")}));
  serve(kLlamaCppVulkanArchive, build);
  // With no detect function the call examines this machine itself. The expectation is computed the
  // same way, so the test holds on any hardware.
  source_.detect = nullptr;

  Result<fs::path> dir = ensure();
  ASSERT_TRUE(dir.ok()) << dir.error().one_line();
  std::vector<std::string> expected;
  for (const auto& archive : llamacpp_archives(detect_hardware())) expected.push_back(path_of(archive));
  EXPECT_EQ(requested_paths(), expected);
}

TEST_F(EnsureLlamaCppTest, AFailedRuntimeArchiveLeavesAnUsableBuild) {
  serve(kLlamaCppCudaArchive, release_zip());
  server_.route("GET", path_of(kLlamaCppCudaRuntimeArchive), Reply::text(503, "busy"));
  // The digest of the error body makes sure the failure comes from the HTTP status, not from the
  // checksum.
  source_.sha256[std::string(kLlamaCppCudaRuntimeArchive)] = sha256_of("busy");
  source_.detect = [] { return with_gpus({gpu(true, false)}); };

  Result<fs::path> first = ensure();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().one_line(),
            "HTTP status server error (503 Service Unavailable) for url (" + url_of(kLlamaCppCudaRuntimeArchive) + ")");

  // The build archive was already unpacked during the first call, so this call finds the program
  // and makes no request for the missing runtime: the total stays at two.
  Result<fs::path> second = ensure();
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  EXPECT_EQ(*second, default_dir());
  EXPECT_EQ(server_.requests().size(), 2u);
}

// One Vulkan archive, served or broken in each way; `files` is what the default folder holds
// afterwards.
TEST_F(EnsureLlamaCppTest, FailuresNameTheirCauseAndWriteNothingUnchecked) {
  const std::string archive(kLlamaCppVulkanArchive);
  const std::string good = release_zip();
  const std::string without_program = zip_bytes({ZipEntry::file("README.md", "other layout")});
  const std::string escaping = zip_bytes({ZipEntry::file(kRpcServer, "x", 0755), ZipEntry::file("../evil", "x")});
  Reply cut_short = Reply::text(200, good);
  // The server closes the connection partway through the body.
  cut_short.close_mid_body = true;
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> digest;  // nullopt: the true one of the body
    std::string error;                  // one_line()
    std::vector<std::string> files;
    size_t requests = 1;
  };
  const Case cases[] = {
      {"404", Reply::text(404, "gone"), std::nullopt,
       "HTTP status client error (404 Not Found) for url (" + url_of(archive) + ")", {}},
      {"digest mismatch", Reply::text(200, good), std::string(64, '0'), "checksum mismatch for " + archive, {}},
      {"body cut short", cut_short, std::nullopt, "reading response body: stream truncated", {}},
      // Refused before the download: hundreds of MB that could never be accepted.
      {"no known digest", Reply::text(200, good), std::string(), "no known checksum for " + archive, {}, 0},
      {"archive of another layout", Reply::text(200, without_program), std::nullopt, "llama.cpp download incomplete",
       {"README.md"}},
      // A failed unpack leaves no folder at all, the archive file included.
      {"not a zip", Reply::text(200, "garbage"), std::nullopt, "", {}},
      {"entry leaving the folder", Reply::text(200, escaping), std::nullopt, "", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t requests_before = server_.requests().size();
    // A fresh data folder per case, so leftovers from one case are never taken for an installation
    // by the next.
    use_data_folder(tmp_.path() / fmt::format("data-{}", n++));
    server_.set_handler([reply = c.reply](const testing::RecordedRequest&) { return reply; });
    // Cases without a fixed digest get the true digest of the first piece's bytes, so only the
    // breakage under test can fail.
    source_.sha256[archive] = c.digest ? *c.digest : sha256_of(c.reply.pieces.empty() ? "" : c.reply.pieces[0].bytes);

    Result<fs::path> dir = ensure();
    ASSERT_FALSE(dir.ok());
    // Extraction failures are checked by their top message naming the archive, and by a chain of
    // exactly two entries, the cause sitting below it.
    if (c.error.empty()) {
      EXPECT_EQ(dir.error().plain(), "extracting " + archive + " failed");
      EXPECT_EQ(dir.error().chain().size(), 2u) << dir.error().one_line();
    } else {
      EXPECT_EQ(dir.error().one_line(), c.error);
    }
    // Only the other-layout case leaves files: its archive unpacks but lacks the program, so the
    // folder is not taken as installed.
    EXPECT_EQ(names_in(default_dir()), c.files);
    // Relative to the install folder, the entry ../evil would land in its parent.
    EXPECT_FALSE(fs::exists(default_dir().parent_path() / "evil"));
    EXPECT_EQ(server_.requests().size() - requests_before, c.requests);
  }
}

// An unpack that fails after it wrote the program (a full disk, data that does not inflate)
// leaves nothing that the next order could take for an installation: that order downloads
// and unpacks afresh.
TEST_F(EnsureLlamaCppTest, AFailedUnpackLeavesNothingInstalled) {
  const std::string archive(kLlamaCppVulkanArchive);
  // Two entries, the first holding the program, so the program is already on disk by the time the
  // second entry fails.
  std::string broken = zip_bytes({ZipEntry::file(kRpcServer, "#!/bin/sh\n", 0755), ZipEntry::file("ggml.dll", "lib")});
  // The second entry's deflate data begins with a block of the reserved type. Its headers
  // pass every check before the unpack, so the program is on disk when the unpack fails.
  const std::size_t second = broken.find("PK\x03\x04", broken.find("PK\x03\x04") + 4);
  // The ZIP local file header signature is searched for again past the first one's four bytes,
  // which finds the second entry's header.
  ASSERT_NE(second, std::string::npos);
  // Reads a little-endian 16-bit field of the header.
  const auto u16_at = [&broken](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(broken[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(broken[at + 1])) << 8;
  };
  ASSERT_EQ(u16_at(second + 8), 8u);  // deflated
  // The local header is 30 bytes, followed by the name and the extra field, whose lengths sit at
  // offsets 26 and 28. The byte after them is the first byte of the compressed data, and 0xFF sets
  // that deflate block's type bits to 11. The central directory is left unchanged.
  broken[second + 30 + u16_at(second + 26) + u16_at(second + 28)] = '\xFF';
  // The digest is taken over the broken bytes, so the download passes its check and only the
  // inflate fails.
  serve(archive, broken);

  Result<fs::path> first = ensure();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().plain(), "extracting " + archive + " failed");
  // Not even the folder remains, the extracted program included.
  EXPECT_FALSE(fs::exists(default_dir()));

  const std::string good = release_zip();
  server_.set_handler([good](const testing::RecordedRequest&) { return Reply::text(200, good); });
  source_.sha256[archive] = sha256_of(good);
  Result<fs::path> second_call = ensure();
  ASSERT_TRUE(second_call.ok()) << second_call.error().one_line();
  // The second call downloads again, since nothing left by the first counts as installed.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(names_in(default_dir()), (std::vector<std::string>{"ggml.dll", kRpcServer}));
}

// The body goes to disk as it arrives: while the server holds the rest back, what came so far
// is already in a file beside the archive's name, and the digest taken over many reads is the
// whole body's.
TEST_F(EnsureLlamaCppTest, WritesTheArchiveAsItArrives) {
  const std::string archive(kLlamaCppVulkanArchive);
  // Random bytes do not compress, so the archive stays large enough to need many reads.
  std::string noise(600 * 1024, '\0');  // incompressible: the archive spans many reads
  randombytes_buf(noise.data(), noise.size());
  const std::string bytes = zip_bytes({ZipEntry::file(kRpcServer, "#!/bin/sh\n", 0755), ZipEntry::file("ggml.dll", noise)});
  const std::size_t held_from = bytes.size() / 2;
  auto gate = std::make_shared<testing::Gate>();
  Reply reply = Reply::text(200, bytes.substr(0, held_from), "application/octet-stream");
  // The second half is sent only once the gate opens.
  reply.pieces.push_back(testing::Piece{bytes.substr(held_from), {}, gate});
  server_.route("GET", path_of(archive), reply);
  source_.sha256[archive] = sha256_of(bytes);

  const fs::path partial = default_dir() / (archive + ".partial");
  // Zero while the partial file does not exist yet.
  const auto written = [&partial] {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(partial, ec);
    return ec ? 0 : size;
  };
  testing::AsyncTask<Result<fs::path>> task(io_, ensure_llamacpp(NodeConfig{}, runtime_, source_));
  // Waits until exactly the unheld half is on disk.
  ASSERT_TRUE(task.run_until([&] { return written() == held_from; }, 10s)) << written();
  // Until the body is complete it exists only under the .partial name.
  EXPECT_FALSE(fs::exists(default_dir() / archive));
  gate->open();
  ASSERT_TRUE(task.run_until_done(10s));
  ASSERT_TRUE(task.has_result());
  ASSERT_TRUE(task.result().ok()) << task.result().error().one_line();
  EXPECT_EQ(names_in(default_dir()), (std::vector<std::string>{"ggml.dll", kRpcServer}));
  // The whole noise came through intact and matched the digest taken over every read.
  EXPECT_EQ(platform::read_file(default_dir() / "ggml.dll").value(), noise);
}

TEST_F(EnsureLlamaCppTest, NetworkFailuresKeepTheirContextRules) {
  const std::string archive(kLlamaCppVulkanArchive);
  source_.sha256[archive] = std::string(64, '0');  // known, so that the request is made
  Reply hang_after_head = Reply::text(200, "never sent");
  hang_after_head.hang_after_head = true;
  Reply hang_before_head = Reply::text(200, "never sent");
  hang_before_head.hang_before_head = true;
  // The body case needs the handshake and head to arrive before the time-out, even on a
  // loaded machine; the head case gives the same error however slow the machine is.
  const struct {
    const char* name;
    Reply reply;
    // The download time-out given to the source for this case.
    Duration timeout;
    std::string error;
  } cases[] = {
      {"no head in time", hang_before_head, 300ms, "GET " + url_of(archive) + ": request timed out"},
      {"body not in time", hang_after_head, 3s, "request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one source, so each sets its own time-out before the call.
    source_.download_timeout = c.timeout;
    server_.set_handler([reply = c.reply](const testing::RecordedRequest&) { return reply; });
    Result<fs::path> dir = ensure();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().one_line(), c.error);
  }

  SCOPED_TRACE("nobody listening");
  // A port with no listener, so the connection is refused.
  source_.host = fmt::format("127.0.0.1:{}", testing::unused_port());
  Result<fs::path> dir = ensure();
  ASSERT_FALSE(dir.ok());
  // The top message is the request itself, with the cause chained beneath it.
  EXPECT_EQ(dir.error().plain(), "GET " + url_of(archive));
}

// A task spawned with temporaries runs after they are gone: the call must hold its own copies.
TEST_F(EnsureLlamaCppTest, OutlivesTheArgumentsItWasStartedWith) {
  serve(kLlamaCppVulkanArchive, release_zip());
  auto source = std::make_unique<LlamaCppSource>(source_);
  auto config = std::make_unique<NodeConfig>();
  // This folder lacks the program, so the call falls back to the default folder and downloads.
  config->llamacpp_dir = tmp_.path() / "configured without executable";
  testing::AsyncTask<Result<fs::path>> task(io_, ensure_llamacpp(*config, runtime_, *source));
  // Both arguments are freed before the task first runs; success afterwards relies on the call
  // holding its own copies.
  config.reset();
  source.reset();
  ASSERT_TRUE(task.run_until_done(20s));
  ASSERT_TRUE(task.has_result());
  ASSERT_TRUE(task.result().ok()) << task.result().error().one_line();
  EXPECT_EQ(task.result().value(), default_dir());
  EXPECT_EQ(requested_paths(), std::vector<std::string>{path_of(kLlamaCppVulkanArchive)});
}

// A detection that holds state gets it back whole: the job that runs it is destroyed once.
TEST_F(EnsureLlamaCppTest, DetectionStateIsReleasedOnce) {
  const std::string bytes = release_zip();
  serve(kLlamaCppVulkanArchive, bytes);
  auto held = std::make_shared<std::string>("state of the detection, on the heap");
  source_.detect = [held] { return with_gpus({}); };
  Result<fs::path> got = ensure();
  ASSERT_TRUE(got.ok()) << got.error().one_line();
  // Drops the fixture's own copy of the lambda.
  source_.detect = nullptr;
  // One owner left means no copy of the detect function survives inside the finished call.
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(EnsureLlamaCppTest, FailedHardwareDetectionEndsTheCall) {
  source_.detect = []() -> HardwareInfo { throw std::runtime_error("boom"); };
  Result<fs::path> dir = ensure();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().one_line(), "hardware detection task failed");
  // The failure ends the call before any archive is requested.
  EXPECT_TRUE(server_.requests().empty());
}

// Two tasks provisioning at once: the second waits for the first, then finds its result.
// A third, cancelled while it waits, must not keep the turn from later callers.
TEST_F(EnsureLlamaCppTest, ConcurrentCallersShareOneDownload) {
  const std::string archive(kLlamaCppVulkanArchive);
  const std::string bytes = release_zip();
  auto gate = std::make_shared<testing::Gate>();
  Reply held = Reply::text(200, bytes, "application/octet-stream");
  // The whole body waits on the gate, so the first task keeps the turn until it opens.
  held.pieces[0].gate = gate;
  server_.route("GET", path_of(archive), held);
  source_.sha256[archive] = sha256_of(bytes);

  const NodeConfig config;
  testing::AsyncTask<Result<fs::path>> first(io_, ensure_llamacpp(config, runtime_, source_));
  // Once its request reaches the server, the first task holds the turn.
  ASSERT_TRUE(first.run_until([&] { return !server_.requests().empty(); }, 10s));
  testing::AsyncTask<Result<fs::path>> second(io_, ensure_llamacpp(config, runtime_, source_));
  testing::AsyncTask<Result<fs::path>> cancelled(io_, ensure_llamacpp(config, runtime_, source_));
  // Runs every ready handler: both new tasks reach their wait for the turn (the first one
  // stays blocked on its held body), with no guess at how long that takes.
  ASSERT_TRUE(first.run_until([&] { return io_.poll() == 0; }, 10s));
  // Cancelled while it waits for the turn held by the first task.
  cancelled.cancel();
  ASSERT_TRUE(cancelled.run_until_done(5s));
  gate->open();
  ASSERT_TRUE(first.run_until_done(10s));
  ASSERT_TRUE(second.run_until_done(10s));

  ASSERT_TRUE(first.has_result() && first.result().ok());
  ASSERT_TRUE(second.has_result() && second.result().ok()) << second.result().error().one_line();
  EXPECT_EQ(first.result().value(), default_dir());
  EXPECT_EQ(second.result().value(), default_dir());
  // One request in total: the second caller found the first caller's installation.
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_TRUE(cancelled.has_result());
  ASSERT_FALSE(cancelled.result().ok());
  EXPECT_EQ(cancelled.result().error().one_line(), "llama.cpp provisioning cancelled");

  SCOPED_TRACE("a later caller on a fresh folder");
  use_data_folder(tmp_.path() / "fresh");
  // On a fresh folder this call must take the turn and download. The second request shows that the
  // cancelled waiter did not leave the turn held.
  Result<fs::path> later = ensure();
  ASSERT_TRUE(later.ok()) << later.error().one_line();
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace velloc::node
