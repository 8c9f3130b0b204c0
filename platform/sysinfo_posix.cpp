/*
 * Collects host facts on Linux: the host name, the raw text of os-release, cpuinfo, meminfo and
 * the mount table for callers to parse, the size of a mounted volume, the IP addresses of each
 * interface, and the graphics adapters under /sys/class/drm. Adapters come back as rows keyed by
 * the same property names the Windows build reads from WMI, so callers can handle both platforms
 * alike. Every file read goes through read_text_file. The functions keep no shared state and need
 * no call order.
 */
#include "platform/sysinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "platform/errno_error.h"

namespace velloc::platform {

namespace {

// Through platform::read_file for its close-on-exec handle: these reads run on the blocking
// threads while other threads may start child processes.
std::optional<std::string> read_text_file(const std::string& path) {
  auto text = platform::read_file(std::filesystem::path(path));
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// A one-line sysfs attribute without its trailing line feed; nothing when it is missing or empty.
std::optional<std::string> read_attribute(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path without a slash comes back whole, and a path ending in a slash gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> real_path(const std::string& path) {
  // With a null buffer, realpath allocates the result with malloc, hence the free below. Every
  // link is resolved, so two names for one device yield the same string.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The vendor names that Windows reports as AdapterCompatibility for the common PCI vendors.
std::optional<std::string> vendor_name(std::string_view pci_vendor_id) {
  if (pci_vendor_id == "0x10de") return "NVIDIA";
  if (pci_vendor_id == "0x1002") return "Advanced Micro Devices, Inc.";
  if (pci_vendor_id == "0x8086") return "Intel Corporation";
  return std::nullopt;
}

// NVIDIA's driver tells the model in /proc/driver/nvidia/gpus/<pci address>/information as a
// line "Model:" followed by blanks and the name.
std::optional<std::string> nvidia_model(const std::string& pci_address) {
  auto info = read_text_file("/proc/driver/nvidia/gpus/" + pci_address + "/information");
  if (!info) return std::nullopt;
  std::istringstream lines(*info);
  std::string line;
  while (std::getline(lines, line)) {
    // An rfind starting at position 0 can only match at the start, which makes it a prefix test.
    if (line.rfind("Model:", 0) != 0) continue;
    // Skips the blanks after the six characters of "Model:", so "Model: \t GeForce" gives
    // "GeForce". A line with nothing after the label gives nothing rather than an empty name.
    const size_t start = line.find_first_not_of(" \t", 6);
    if (start == std::string::npos) return std::nullopt;
    return line.substr(start);
  }
  return std::nullopt;
}

bool is_card_entry(std::string_view name, unsigned& number) {
  // Needs "card" plus at least one more character, so "card" alone fails. Any non-digit after it
  // rejects the entry: "card0" passes as 0, while connector entries such as "card0-DP-1" are
  // skipped.
  if (name.size() <= 4 || name.substr(0, 4) != "card") return false;
  number = 0;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::string_view os_name() { return "Linux"; }

std::optional<std::string> host_name() {
  // The zeroed buffer and the one byte held back keep the text terminated even when gethostname
  // truncates a name it need not terminate.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> read_os_release() {
  // /usr/lib/os-release is read only when /etc/os-release cannot be.
  if (auto text = read_text_file("/etc/os-release")) return text;
  return read_text_file("/usr/lib/os-release");
}

std::optional<std::string> read_cpuinfo() { return read_text_file("/proc/cpuinfo"); }
std::optional<std::string> read_meminfo() { return read_text_file("/proc/meminfo"); }
std::optional<std::string> read_mounts() { return read_text_file("/proc/self/mounts"); }

std::optional<SystemSnapshot> system_snapshot() { return std::nullopt; }
std::optional<std::vector<std::string>> volume_mount_points() { return std::nullopt; }

std::optional<VolumeSpace> volume_space(const std::string& mount_point) {
  // A file bind-mounted over another (as container runtimes do for /etc/hosts) is no volume.
  struct stat st {};
  // Anything that is not a folder, or that stat cannot reach, yields nothing before statvfs is
  // asked.
  if (::stat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(mount_point.c_str(), &vfs) != 0) return std::nullopt;
  // Block counts are in f_frsize units, with f_bsize used when f_frsize is 0. For example, 1000
  // blocks of 4096 bytes give a total of 4,096,000 bytes. The free figure uses f_bfree, which
  // includes blocks reserved for the superuser.
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return VolumeSpace{static_cast<uint64_t>(vfs.f_blocks) * unit,
                     static_cast<uint64_t>(vfs.f_bfree) * unit};
}

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  // On failure nothing was allocated, so there is nothing to free.
  if (::getifaddrs(&list) != 0) return errno_error(errno);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry such as an interface without an address carries a null pointer here. Non-IP
    // families, like link-layer entries, are dropped on the next line.
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
    // An address that cannot be formatted is left out rather than failing the whole listing.
    if (::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
    out.push_back(InterfaceAddress{it->ifa_name != nullptr ? it->ifa_name : "",
                                   family == AF_INET ? IpFamily::V4 : IpFamily::V6, text,
                                   (it->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::vector<WmiRow>> query_video_controllers() {
  const std::string root = "/sys/class/drm";
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    // A system without the DRM class has no adapters to report, which gives an empty list rather
    // than an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<WmiRow>{};
    return errno_error(errno).context("listing " + root);
  }
  // Directory order is arbitrary; cards are listed by their number, as the kernel numbers them.
  std::vector<std::pair<unsigned, std::string>> cards;
  while (const dirent* entry = ::readdir(dir)) {
    unsigned number = 0;
    if (is_card_entry(entry->d_name, number)) cards.emplace_back(number, entry->d_name);
  }
  ::closedir(dir);
  // Pairs sort by number first, so card2 comes before card10, which text order would reverse.
  std::sort(cards.begin(), cards.end());

  std::vector<WmiRow> rows;
  std::set<std::string> seen_devices;
  for (const auto& [number, name] : cards) {
    const std::string device = root + "/" + name + "/device";
    auto resolved = real_path(device);
    // Entries whose device link cannot be resolved are skipped. A device reached from a second
    // card entry is listed once, under its lowest card number.
    if (!resolved || !seen_devices.insert(*resolved).second) continue;
    WmiRow row;
    const auto vendor_id = read_attribute(device + "/vendor");
    const auto vendor = vendor_id ? vendor_name(*vendor_id) : std::nullopt;
    // An unknown or unreadable vendor leaves AdapterCompatibility out of the row.
    if (vendor) row["AdapterCompatibility"] = *vendor;

    std::optional<std::string> model;
    // Comparing the optional to a literal is false when the vendor file is missing. The last
    // component of the resolved device path is the PCI address that names the NVIDIA proc folder.
    if (vendor_id == "0x10de") model = nvidia_model(base_name(*resolved));
    // Falls back to the product_name attribute for other vendors, or when the NVIDIA file has no
    // model line.
    if (!model) model = read_attribute(device + "/product_name");
    if (model) row["Name"] = *model;

    // The driver link's target names the kernel module, and its version attribute becomes
    // DriverVersion. The key is left out when either the link or the attribute is missing.
    if (auto driver = real_path(device + "/driver")) {
      if (auto version = read_attribute("/sys/module/" + base_name(*driver) + "/version"))
        row["DriverVersion"] = *version;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<std::string>> registry_subkeys(std::string_view) { return std::nullopt; }

std::optional<RegistryValue> registry_value(std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace velloc::platform
