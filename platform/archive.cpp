#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/archive.h"
#include "platform/archive_library.h"

namespace velloc::platform {

namespace {

// Only called once extract_zip has found the library.
const ArchiveLibrary& lib() {
  std::string unused;
  return *archive_library(unused);
}

struct ReadFree {
  void operator()(struct archive* a) const { lib().archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { lib().archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadFree>;
using Writer = std::unique_ptr<struct archive, WriteFree>;

std::string reason_of(struct archive* a) {
  const char* text = lib().archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// A failed write's text and, when the system gave one, its reason ("Write failed: No space
// left on device"); libarchive's own text names only the step.
std::string write_reason(struct archive* a) {
  std::string reason = reason_of(a);
  if (const int code = lib().archive_errno(a); code > 0) {
    reason += ": " + std::generic_category().message(code);
  }
  return reason;
}

// The entry's name as stored. Zip names are UTF-8 (or taken as bytes); asking for the UTF-8
// form avoids a conversion through the C locale, which fails for any non-ASCII name.
std::string entry_text(const char* utf8, const char* native) {
  if (utf8 != nullptr) return utf8;
  if (native != nullptr) return native;
  return {};
}

// Zip archives written on Windows may use either separator; both count, so that a name that
// is harmless here is also refused when it would escape on Windows.
std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_absolute_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return true;
  // A drive letter ("C:..."), which Windows resolves outside the destination.
  return name.size() >= 2 && name[1] == ':';
}

// The entry's path inside the destination, components joined by '/', "." and empty
// components dropped; nothing when the name is absolute or has a ".." component.
std::optional<std::string> normalized_name(std::string_view name) {
  if (is_absolute_name(name)) return std::nullopt;
  std::string out;
  for (std::string_view part : split_components(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::size_t depth_of(std::string_view normalized) {
  if (normalized.empty()) return 0;
  std::size_t depth = 1;
  for (char c : normalized) depth += (c == '/') ? 1 : 0;
  return depth;
}

// A link target stays inside the destination when it is relative, climbs ("..") only at its
// start and no higher than the link's own folder, and never climbs after descending: a ".."
// after a component that may itself be a link would be resolved physically, not lexically.
bool link_target_stays_inside(std::string_view target, std::size_t link_folder_depth) {
  if (target.empty() || is_absolute_name(target)) return false;
  std::size_t ups = 0;
  bool descended = false;
  for (std::string_view part : split_components(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descended) return false;
      ++ups;
    } else {
      descended = true;
    }
  }
  return ups <= link_folder_depth;
}

// The path forms of libarchive's calls follow the system's path characters: narrow bytes on
// POSIX, UTF-16 on Windows (the narrow calls there would go through the ANSI code page).
[[maybe_unused]] int open_file(struct archive* a, const char* path, std::size_t block) {
  return lib().archive_read_open_filename(a, path, block);
}
[[maybe_unused]] int open_file(struct archive* a, const wchar_t* path, std::size_t block) {
  return lib().archive_read_open_filename_w(a, path, block);
}
[[maybe_unused]] void set_pathname(struct archive_entry* entry, const char* path) { lib().archive_entry_copy_pathname(entry, path); }
[[maybe_unused]] void set_pathname(struct archive_entry* entry, const wchar_t* path) { lib().archive_entry_copy_pathname_w(entry, path); }
[[maybe_unused]] void set_hardlink(struct archive_entry* entry, const char* path) { lib().archive_entry_copy_hardlink(entry, path); }
[[maybe_unused]] void set_hardlink(struct archive_entry* entry, const wchar_t* path) { lib().archive_entry_copy_hardlink_w(entry, path); }

// An entry name (UTF-8) as a path: the plain std::string constructor would read the bytes in
// the ANSI code page on Windows.
std::filesystem::path utf8_path(std::string_view name) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

Error refused(const std::filesystem::path& archive, std::string reason) {
  return Error(fmt::format("extracting {} failed", archive.filename().string()), {std::move(reason)});
}

Result<Reader> open_reader(const std::filesystem::path& archive) {
  Reader reader(lib().archive_read_new());
  if (!reader) return refused(archive, "out of memory");
  lib().archive_read_support_format_zip(reader.get());
  if (open_file(reader.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return refused(archive, reason_of(reader.get()));
  }
  return reader;
}

// What one entry means for the disk, once its header passed the rules of extract_zip.
struct CheckedEntry {
  std::string name;                     // normalized
  std::optional<std::string> hardlink;  // normalized
  bool is_link = false;
};

// The entry's checked names, or the reason it is refused. Needs nothing of other entries.
Result<CheckedEntry> check_entry(struct archive_entry* entry) {
  const std::string name = entry_text(lib().archive_entry_pathname_utf8(entry), lib().archive_entry_pathname(entry));
  const std::string shown = text::debug_quote(name);
  std::optional<std::string> normalized = normalized_name(name);
  if (!normalized) return Error(fmt::format("entry {} leaves the destination folder", shown));

  CheckedEntry checked;
  const auto type = lib().archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return Error(fmt::format("entry {} is not a file, folder or link", shown));
  }
  if (normalized->empty() && type != AE_IFDIR) return Error(fmt::format("entry {} has no name", shown));
  if (type == AE_IFLNK) {
    const std::string target = entry_text(lib().archive_entry_symlink_utf8(entry), lib().archive_entry_symlink(entry));
    if (!link_target_stays_inside(target, depth_of(*normalized) - 1)) {
      return Error(fmt::format("link {} points outside the destination folder", shown));
    }
    checked.is_link = true;
  }
  const char* hardlink = lib().archive_entry_hardlink_utf8(entry);
  if (hardlink == nullptr) hardlink = lib().archive_entry_hardlink(entry);
  if (hardlink != nullptr) {
    checked.hardlink = normalized_name(hardlink);
    if (!checked.hardlink || checked.hardlink->empty()) {
      return Error(fmt::format("link {} points outside the destination folder", shown));
    }
  }
  checked.name = std::move(*normalized);
  return checked;
}

// Reads every entry header and applies the rules of extract_zip; no file is touched.
Status check_entries(const std::filesystem::path& archive) {
  Result<Reader> reader = open_reader(archive);
  if (!reader) return std::move(reader).error();
  struct archive* a = reader->get();

  std::vector<std::string> names;
  std::set<std::string, std::less<>> links;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int rc = lib().archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return refused(archive, reason_of(a));
    Result<CheckedEntry> checked = check_entry(entry);
    if (!checked) return refused(archive, checked.error().plain());
    if (checked->is_link) links.insert(checked->name);
    if (checked->hardlink) names.push_back(std::move(*checked->hardlink));
    names.push_back(std::move(checked->name));
    lib().archive_read_data_skip(a);
  }

  // Writing below a link of the archive would write wherever the link points.
  for (const std::string& name : names) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (links.contains(std::string_view(name).substr(0, slash))) {
        return refused(archive, fmt::format("entry {} lies below a link", text::debug_quote(name)));
      }
    }
  }
  return {};
}

Status copy_data(struct archive* reader, struct archive* writer, const std::filesystem::path& archive) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = lib().archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return refused(archive, reason_of(reader));
    // A data write that fails (a full disk, a file size limit) is only a warning to libarchive,
    // which goes on and at the entry's end extends the file to its full size: a program of the
    // right size with zeros past the failure, indistinguishable from a good one afterwards.
    if (lib().archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      return refused(archive, write_reason(writer));
    }
  }
}

}  // namespace

Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  std::string missing;
  if (archive_library(missing) == nullptr) return refused(archive, "cannot load libarchive: " + missing);
  if (Status checked = check_entries(archive); !checked) return checked;

  // libarchive's own guards check every component of the final path, the destination's
  // included: a canonical destination has no link or ".." of its own for them to trip on.
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(dest, ec);
  if (ec) return refused(archive, ec.message());

  Result<Reader> reader = open_reader(archive);
  if (!reader) return std::move(reader).error();
  Writer writer(lib().archive_write_disk_new());
  if (!writer) return refused(archive, "out of memory");
  // No ARCHIVE_EXTRACT_PERM: the entry's mode goes through the umask and loses set-id bits,
  // while the executable bits stay. UNLINK replaces what is in the way instead of writing
  // through it.
  lib().archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  struct archive_entry* entry = nullptr;
  for (;;) {
    const int rc = lib().archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return refused(archive, reason_of(reader->get()));

    // Checked again: a file changed since the first pass must not bring an unchecked name
    // to the disk.
    Result<CheckedEntry> checked = check_entry(entry);
    if (!checked) return refused(archive, checked.error().plain());
    set_pathname(entry, (root / utf8_path(checked->name)).c_str());
    if (checked->hardlink) set_hardlink(entry, (root / utf8_path(*checked->hardlink)).c_str());

    if (lib().archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return refused(archive, reason_of(writer.get()));
    if (lib().archive_entry_size(entry) > 0 || lib().archive_entry_size_is_set(entry) == 0) {
      if (Status copied = copy_data(reader->get(), writer.get(), archive); !copied) return copied;
    }
    if (lib().archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return refused(archive, reason_of(writer.get()));
  }
  if (lib().archive_write_close(writer.get()) < ARCHIVE_WARN) return refused(archive, reason_of(writer.get()));
  return {};
}

}  // namespace velloc::platform
