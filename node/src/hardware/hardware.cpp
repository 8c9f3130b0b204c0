/*
 * Builds this machine's hardware report: detect_hardware asks the platform layer for raw facts and
 * passes them to pure parsers and mappers that turn text and registry bytes into report fields.
 * CPU and memory come from a system snapshot when there is one, and otherwise from /proc/cpuinfo
 * and /proc/meminfo text. Disks come from volume mount points when those can be listed, and
 * otherwise from the mounts text; either way each is sized through platform::volume_space. GPUs
 * join the video-controller rows with a VRAM map built from display-adapter registry subkeys,
 * matched by exact description. detect_hardware turns each unreadable source into its default
 * value instead of failing.
 */
#include "node/src/hardware/hardware.h"

#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace velloc::node {

namespace {

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kDisplayClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Strips spaces, tabs, CR and LF from both ends. An empty or all-blank view returns early as an
// empty view, so e - b + 1 is never computed with npos.
std::string_view trim_ascii(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Unsigned decimal with an optional leading '+', digits only, within T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // A lone "+" becomes empty here and is rejected. Overflow of T makes from_chars report an error,
  // so it gives nothing, and trailing text such as "12kB" fails the end check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Calls `f(line)` for every line of `text`, without its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Empty text calls f zero times. A last line without a line feed is still passed, and a trailing
  // line feed adds no empty last line because start then equals the size. Carriage returns stay in
  // the line.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

// An os-release value: double-quoted (with backslash escapes), single-quoted or bare.
std::string unquote_os_release(std::string_view v) {
  v = trim_ascii(v);
  // Single-quoted contents are taken verbatim, with no escape processing.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it is kept literally; a backslash that is
      // the last character is kept. A value with only one quote, such as "x, is returned bare with
      // its quote.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// Each backslash followed by exactly three octal digits becomes the byte they give: \040 ->
// (0<<6)|(4<<3)|0 = 32, a space. Any other backslash is copied. The check i + 3 < size requires
// all three digits to lie inside the field.
std::string decode_mount_field(std::string_view field) {
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) &&
        oct(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// Each subkey gives one entry even when a value is missing; build_vram_by_adapter then skips
// incomplete entries. When the subkeys cannot be listed the map is empty, and every GPU reports 0
// MiB.
VramByAdapter read_vram_by_adapter() {
  auto subkeys = platform::registry_subkeys(kDisplayClassKey);
  if (!subkeys) return {};
  std::vector<DisplayAdapterValues> values;
  values.reserve(subkeys->size());
  for (const auto& name : *subkeys) {
    const std::string key = std::string(kDisplayClassKey) + "\\" + name;
    values.push_back(DisplayAdapterValues{
        platform::registry_value(key, "DriverDesc"),
        platform::registry_value(key, "HardwareInformation.qwMemorySize")});
  }
  return build_vram_by_adapter(values);
}

// A failed controller query is logged and gives no GPUs; the registry is read only after the query
// succeeds.
std::vector<GpuInfo> detect_gpus() {
  auto rows = platform::query_video_controllers();
  if (!rows) {
    VLOG_WARN(log::target::kHardware, "GPU detection failed",
              log::display("error", std::string_view(rows.error().plain())));
    return {};
  }
  const VramByAdapter vram = read_vram_by_adapter();
  std::vector<GpuInfo> gpus;
  for (const auto& row : *rows) {
    if (auto gpu = map_gpu_row(video_controller_from_row(row), vram)) gpus.push_back(std::move(*gpu));
  }
  return gpus;
}

// os-release is used whenever it can be read, even if it yields an empty version. Only without it
// are the two CurrentVersion registry values used, and either of those may be absent.
std::string os_version() {
  if (auto release = platform::read_os_release()) {
    return linux_os_version(text::utf8_lossy(*release));
  }
  return format_windows_os_version(platform::registry_value(kCurrentVersionKey, "CurrentBuildNumber"),
                                   platform::registry_value(kCurrentVersionKey, "CurrentMajorVersionNumber"));
}

}  // namespace

// ---- GPUs -------------------------------------------------------------------------------

Win32_VideoController video_controller_from_row(const platform::WmiRow& row) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    const auto it = row.find(name);
    if (it == row.end()) return std::nullopt;
    return text::utf8_lossy(it->second);
  };
  return Win32_VideoController{get("Name"), get("DriverVersion"), get("AdapterCompatibility")};
}

std::optional<GpuInfo> map_gpu_row(const Win32_VideoController& row, const VramByAdapter& vram) {
  if (!row.Name) return std::nullopt;
  GpuInfo gpu;
  gpu.vendor = row.AdapterCompatibility.value_or("");
  gpu.model = *row.Name;
  gpu.driver_version = row.DriverVersion.value_or("");
  // The flags test the joined, lower-cased vendor and model text, so a vendor of "AMD" alone sets
  // ROCm, and both flags can be set when both groups of words appear.
  const std::string search = text::ascii_lower(gpu.vendor + " " + gpu.model);
  gpu.supports_cuda = contains(search, "nvidia") || contains(search, "geforce") || contains(search, "quadro");
  gpu.supports_rocm = contains(search, "amd") || contains(search, "radeon");
  // The lookup is exact and case-sensitive, with no trimming, against the registry description; a
  // model without a match gets 0.
  const auto it = vram.find(gpu.model);
  gpu.vram_mb = it != vram.end() ? it->second : 0;
  return gpu;
}

VramByAdapter build_vram_by_adapter(const std::vector<DisplayAdapterValues>& subkeys) {
  VramByAdapter map;
  for (const auto& key : subkeys) {
    if (!key.driver_desc || !key.memory_size) continue;
    auto desc = registry_text(*key.driver_desc);
    auto bytes = registry_qword(*key.memory_size);
    if (!desc || !bytes) continue;
    // Shifting by 20 rounds down to whole MiB: 8589934592 bytes >> 20 = 8192.
    map[std::move(*desc)] = *bytes >> 20;
  }
  return map;
}

std::optional<std::string> registry_text(const platform::RegistryValue& value) {
  if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz &&
      value.type != platform::kRegMultiSz)
    return std::nullopt;
  std::u16string units;
  // Byte pairs form little-endian UTF-16 units, so bytes 41 00 give u'A'. An odd final byte is
  // ignored.
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                          (static_cast<unsigned char>(value.data[i + 1]) << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  std::string out;
  // A high surrogate followed by a low one joins into one code point: D83D DE00 -> 0x10000 + (0x3D
  // << 10) + 0x200 = 0x1F600. Any unpaired surrogate becomes U+FFFD. Inner NULs become line feeds
  // for a multi-string and are passed on as code point 0 for other types.
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cp = 0xFFFD;
    } else if (u == 0 && value.type == platform::kRegMultiSz) {
      cp = '\n';
    }
    text::append_utf8(out, cp);
  }
  return out;
}

std::optional<uint64_t> registry_qword(const platform::RegistryValue& value) {
  if (value.type != platform::kRegQword || value.data.size() != 8) return std::nullopt;
  uint64_t v = 0;
  // The loop starts at the last byte, so data[0] ends up as the low byte: 00 00 00 00 02 00 00 00
  // gives 0x200000000, that is 8 GiB.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
  return v;
}

std::optional<uint32_t> registry_dword(const platform::RegistryValue& value) {
  if (value.type != platform::kRegDword || value.data.size() != 4) return std::nullopt;
  uint32_t v = 0;
  // Little-endian in the same way: 0A 00 00 00 gives 10.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
  return v;
}

// ---- operating system ---------------------------------------------------------------------

std::string format_windows_os_version(const std::optional<platform::RegistryValue>& build_value,
                                      const std::optional<platform::RegistryValue>& major_value) {
  // An absent or non-text build value leaves the build empty, which gives results such as "10 ()";
  // an absent major gives "0 (...)".
  std::string build;
  if (build_value) build = registry_text(*build_value).value_or("");
  uint32_t major = 0;
  const auto build_number = parse_unsigned<uint32_t>(build);
  // A build such as "22631" gives "11 (22631)" whatever the major value holds. A non-numeric build
  // such as "22000a" falls through to the DWORD.
  if (build_number && *build_number >= 22000) {
    major = 11;
  } else if (major_value) {
    major = registry_dword(*major_value).value_or(0);
  }
  return std::to_string(major) + " (" + build + ")";
}

std::string linux_os_version(std::string_view os_release) {
  // Keys are trimmed, and values are taken after the first '=' and unquoted. A later line for the
  // same key replaces an earlier one, and lines without '=' are ignored.
  std::map<std::string, std::string, std::less<>> values;
  for_each_line(os_release, [&](std::string_view line) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    values[std::string(trim_ascii(line.substr(0, eq)))] = unquote_os_release(line.substr(eq + 1));
  });
  auto get = [&](std::string_view key) -> std::string {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  if (std::string pretty = get("PRETTY_NAME"); !pretty.empty()) return pretty;
  const std::string name = get("NAME");
  const std::string version = get("VERSION_ID");
  // When one part is empty the other is returned alone, without a blank: NAME=Foo without
  // VERSION_ID gives "Foo". An empty PRETTY_NAME counts as missing.
  if (name.empty() || version.empty()) return name + version;
  return name + " " + version;
}

// ---- CPU and memory --------------------------------------------------------------------------

CpuFacts parse_cpuinfo(std::string_view text) {
  CpuFacts cpu;
  // Hyper-threads sharing a (physical id, core id) pair count once: two processors both with ids
  // 0/0 give logical 2, physical 1. If no block has a core id, physical_cores stays nothing.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  // A flag beside a plain text rather than an optional: g++ 12 at -O2 takes the optional's
  // text for uninitialised on the reset path (-Wmaybe-uninitialized).
  std::string core_id;
  bool has_core_id = false;
  bool in_processor = false;
  // Closes the current processor block and then clears its ids, so a block without "physical id"
  // records an empty id instead of inheriting the previous block's.
  auto finish = [&] {
    if (in_processor && has_core_id) cores.emplace(physical_id, core_id);
    physical_id.clear();
    core_id.clear();
    has_core_id = false;
  };
  for_each_line(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    // Lines without a colon, such as the blank separators, are skipped and do not close a block;
    // only the next "processor" line, or the final call, does that.
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim_ascii(line.substr(0, colon));
    const std::string_view value = trim_ascii(line.substr(colon + 1));
    if (key == "processor") {
      finish();
      in_processor = true;
      ++cpu.logical_count;
    } else if (key == "model name" && cpu.logical_count == 1 && !cpu.first_brand) {
      cpu.first_brand = std::string(line.substr(colon + 1));
    } else if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "core id") {
      core_id = std::string(value);
      has_core_id = true;
    }
  });
  // The last block has no "processor" line after it, so it is closed here.
  finish();
  if (!cores.empty()) cpu.physical_cores = cores.size();
  return cpu;
}

std::string cpu_model_of(const CpuFacts& cpu) {
  // Processors without a model name give an empty text, not "unknown".
  if (cpu.logical_count == 0) return "unknown";
  return std::string(text::trim_white_space(text::utf8_lossy(cpu.first_brand.value_or(""))));
}

MemoryFacts parse_meminfo(std::string_view text) {
  MemoryFacts mem;
  for_each_line(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The key is compared untrimmed, so only lines that start exactly with MemTotal or
    // MemAvailable match.
    const std::string_view key = line.substr(0, colon);
    uint64_t* target = key == "MemTotal" ? &mem.total_bytes
                       : key == "MemAvailable" ? &mem.available_bytes
                                               : nullptr;
    if (target == nullptr) return;
    std::string_view value = trim_ascii(line.substr(colon + 1));
    uint64_t unit = 1;
    // A trailing kB multiplies by 1024: "16318532 kB" -> 16710176768 bytes. A value without a unit
    // is taken as bytes.
    if (value.size() >= 2 && value.substr(value.size() - 2) == "kB") {
      unit = 1024;
      value = trim_ascii(value.substr(0, value.size() - 2));
    }
    // An unparseable value leaves the field as it was (0, or an earlier line's value). A product
    // that would overflow saturates at the maximum.
    if (auto n = parse_unsigned<uint64_t>(value)) {
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      *target = *n > kMax / unit ? kMax : *n * unit;
    }
  });
  return mem;
}

// ---- disks -----------------------------------------------------------------------------------

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> out;
  for_each_line(text, [&](std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Only the first three space-separated fields are taken, skipping runs of spaces; lines with
    // fewer are dropped. Splitting happens before decoding, so an escaped \040 does not split a
    // field.
    while (start < line.size() && fields.size() < 3) {
      const size_t b = line.find_first_not_of(' ', start);
      if (b == std::string_view::npos) break;
      size_t e = line.find(' ', b);
      if (e == std::string_view::npos) e = line.size();
      fields.push_back(line.substr(b, e - b));
      start = e;
    }
    if (fields.size() < 3) return;
    out.push_back(MountEntry{decode_mount_field(fields[0]), decode_mount_field(fields[1]),
                             decode_mount_field(fields[2])});
  });
  return out;
}

bool is_local_disk_mount(const MountEntry& mount) {
  // rfind at position 0 is a prefix test on the decoded source.
  if (mount.source.rfind("/dev/", 0) != 0) return false;
  return mount.fs_type != "squashfs" && mount.fs_type != "iso9660" && mount.fs_type != "udf";
}

std::vector<DiskSpace> list_local_disks(
    std::string_view mounts_text,
    const std::function<std::optional<platform::VolumeSpace>(const std::string&)>& space_of) {
  std::vector<DiskSpace> disks;
  std::set<std::string> seen;
  for (const auto& mount : parse_mounts(mounts_text)) {
    // A mount point is recorded as seen before it is sized. If its first local entry cannot be
    // sized, later entries for the same point are skipped as well, and space_of is called at most
    // once per point.
    if (!is_local_disk_mount(mount) || !seen.insert(mount.mount_point).second) continue;
    const auto space = space_of(mount.mount_point);
    if (!space || space->total_bytes == 0) continue;
    disks.push_back(DiskSpace{mount.mount_point, space->total_bytes, space->free_bytes});
  }
  return disks;
}

std::vector<DiskSpace> size_volumes(
    const std::vector<std::string>& mount_points,
    const std::function<std::optional<platform::VolumeSpace>(const std::string&)>& space_of) {
  std::vector<DiskSpace> disks;
  for (const auto& mount_point : mount_points) {
    const auto space = space_of(mount_point);
    // Unlike list_local_disks, this removes no duplicates.
    if (!space || space->total_bytes == 0) continue;
    disks.push_back(DiskSpace{mount_point, space->total_bytes, space->free_bytes});
  }
  return disks;
}

std::vector<DiskInfo> collect_disks(const std::vector<DiskSpace>& disks) {
  std::vector<DiskInfo> out;
  out.reserve(disks.size());
  for (const auto& d : disks) {
    // Sizes round down to decimal GB: 499963174912 bytes gives 499, and a volume under 1 GB
    // reports 0.
    out.push_back(DiskInfo{text::utf8_lossy(d.mount_point), bytes_to_gb(d.total_bytes),
                           bytes_to_gb(d.free_bytes)});
  }
  return out;
}

// ---- network ---------------------------------------------------------------------------------

std::vector<std::string> collect_local_ips(const std::vector<platform::InterfaceAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    if (a.family != platform::IpFamily::V4) continue;
    // The first octet is the text up to the first dot; an address without a dot is compared whole.
    const std::string_view first_octet = std::string_view(a.address).substr(0, a.address.find('.'));
    if (first_octet == "127") continue;
    out.push_back(a.address);
  }
  return out;
}

Result<std::vector<std::string>> local_ipv4_addresses() {
  auto list = platform::list_interface_addresses();
  // The listing error is returned as it is; detect_hardware ignores it and leaves local_ips empty.
  if (!list) return std::move(list).error();
  return collect_local_ips(*list);
}

// ---- the report ------------------------------------------------------------------------------

HardwareInfo detect_hardware() {
  HardwareInfo info;
  CpuFacts cpu;
  MemoryFacts mem;
  if (const auto snapshot = platform::system_snapshot()) {
    cpu = CpuFacts{snapshot->logical_processors, snapshot->cpu_brand, snapshot->physical_cores};
    mem = MemoryFacts{snapshot->total_memory_bytes, snapshot->available_memory_bytes};
  } else {
    // Unreadable /proc files parse as empty text. This gives a logical count of 0 (so cpu_model is
    // "unknown"), no physical core count, and memory of 0.
    cpu = parse_cpuinfo(platform::read_cpuinfo().value_or(""));
    mem = parse_meminfo(platform::read_meminfo().value_or(""));
  }
  info.cpu_model = cpu_model_of(cpu);
  if (const auto volumes = platform::volume_mount_points()) {
    info.disks = collect_disks(size_volumes(*volumes, platform::volume_space));
  } else {
    // An unreadable mounts file becomes empty text, which gives no disks.
    info.disks = collect_disks(list_local_disks(platform::read_mounts().value_or(""), platform::volume_space));
  }
  info.hostname = text::utf8_lossy(platform::host_name().value_or(""));
  info.os = std::string(platform::os_name());
  info.os_version = os_version();
  // An unknown physical core count is reported as 0.
  info.cpu_physical_cores = cpu.physical_cores.value_or(0);
  info.cpu_logical_cores = cpu.logical_count;
  // 16710176768 bytes >> 20 = 15936 MiB, rounded down.
  info.total_ram_mb = bytes_to_mib(mem.total_bytes);
  info.available_ram_mb = bytes_to_mib(mem.available_bytes);
  info.gpus = detect_gpus();
  if (auto ips = local_ipv4_addresses()) info.local_ips = std::move(*ips);
  return info;
}

}  // namespace velloc::node
