// Provisioning of the llama.cpp release that distributed inference runs (rpc-server and
// llama-server): a configured installation, or one downloaded into the agent's data folder
// from the project's release archives, checked against known digests and unpacked in place.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "node/src/backend/timings.h"
#include "node/src/config/config.h"
#include "node/src/hardware/hardware_info.h"

namespace velloc::rt {
class Runtime;
}

namespace velloc::node {

namespace net = boost::asio;

// The llama.cpp release the agent uses. It names the default folder and the archives.
inline constexpr std::string_view kLlamaCppRelease = "b10759";

// Archive names on the release host.
inline constexpr std::string_view kLlamaCppCudaArchive = "llama-b10759-bin-win-cuda-12.4-x64.zip";
inline constexpr std::string_view kLlamaCppCudaRuntimeArchive = "cudart-llama-bin-win-cuda-12.4-x64.zip";
inline constexpr std::string_view kLlamaCppVulkanArchive = "llama-b10759-bin-win-vulkan-x64.zip";

// Where the archives come from and what their bytes must hash to.
struct LlamaCppSource {
  // Host (optionally ":port") of the llama.cpp project's code host; always reached over https.
  std::string host = "github.com";
  // Archive name -> expected SHA-256 of its bytes, lower-case hex. A name without an entry,
  // or with an empty one, is refused before it is requested ("no known checksum for {archive}").
  std::map<std::string, std::string, std::less<>> sha256;
  // Bounds one archive's whole exchange (connect, head, body).
  Duration download_timeout = Timings{}.llamacpp_download_timeout;
  // Gives the hardware report the archives are chosen from; run on the blocking pool. Empty:
  // detect_hardware(). Tests set a fixed report here.
  std::function<HardwareInfo()> detect;
};

// The built-in source: the public host and the digest table shipped with the agent.
const LlamaCppSource& default_llamacpp_source();

// The archives to fetch for this machine, in fetch order: the CUDA build then its runtime
// when any GPU supports CUDA, the Vulkan build alone otherwise.
std::vector<std::string> llamacpp_archives(const HardwareInfo& hardware);

// "https://{host}/ggml-org/llama.cpp/releases/download/b10759/{archive}".
std::string llamacpp_download_url(std::string_view host, std::string_view archive);

// The agent's own installation folder: local data folder / "Velloc" / "llamacpp" / "b10759".
// Nothing is created. Fails with "no local data dir" when the OS names no local data folder.
Result<std::filesystem::path> default_llamacpp_dir();

// The full path of the RPC server executable in `folder` ("ggml-rpc-server", else
// "rpc-server", with the platform's executable suffix), or nothing. Anything of that name
// whose metadata can be read counts, a folder included; an unreadable path counts as absent.
// Never fails; one or two metadata reads.
std::optional<std::filesystem::path> find_rpc_server_binary(const std::filesystem::path& folder);

// Gives the folder of a llama.cpp installation that holds an RPC server executable:
// `config.llamacpp_dir` as configured when it holds one (it is never created or changed),
// else the default folder, downloading and unpacking `llamacpp_archives` of the detected
// hardware into it when it holds none yet. Hardware detection runs on the blocking pool of
// `runtime`; the awaiting executor must run one handler at a time.
// Concurrent calls in the process are serialised: a later caller waits for the running one,
// then checks the folder afresh, so the same archives are never fetched twice at once.
// A failed download leaves what was unpacked so far in place; a failed unpack removes the
// default folder with everything in it, the archives unpacked before included, so that
// nothing of it counts as installed. The next call starts over.
// An archive's body is written as it arrives, beside the archive under its name plus
// ".partial", and renamed to the archive's name only once its digest matches; a body that
// fails or does not match is removed again.
// Errors: "no local data dir"; folder creation / file write errors unchanged; "hardware
// detection task failed"; "GET {url}" over the client's error; the client's status error for
// 400-599; a failed body read unchanged; "no known checksum for {archive}" (nothing
// requested); "checksum mismatch for {archive}" (nothing kept); "extracting {archive}
// failed" over the unpack reason (the folder is removed). Unpacking and deleting an archive
// run on the blocking pool; "llama.cpp download incomplete" when no executable is
// there after all archives; "llama.cpp provisioning cancelled" when cancelled while waiting
// for another caller.
// Taken by value: a spawned call starts later, when the caller's objects may be gone.
net::awaitable<Result<std::filesystem::path>> ensure_llamacpp(
    NodeConfig config, rt::Runtime& runtime, LlamaCppSource source = default_llamacpp_source());

}  // namespace velloc::node
