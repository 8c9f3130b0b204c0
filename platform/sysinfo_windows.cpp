// winsock2.h before windows.h: the adapter listing needs the socket address types, and the
// other order declares the old Winsock over them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <cpuid.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/sysinfo.h"
#include "platform/windows_support.h"

namespace velloc::platform {

namespace {

// The processor's brand string from the extended CPUID leaves, as the processor stores it
// (padded with blanks on some models, trimmed by the report).
std::optional<std::string> cpu_brand() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000004u) return std::nullopt;
  std::array<char, 49> text{};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    std::array<unsigned, 4> regs{};
    __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
    std::memcpy(text.data() + leaf * 16, regs.data(), 16);
  }
  return std::string(text.data());
}

// The processor-core records of the whole system, or nothing when the listing fails.
std::optional<uint64_t> physical_cores() {
  DWORD size = 0;
  ::GetLogicalProcessorInformationEx(RelationAll, nullptr, &size);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
  if (!::GetLogicalProcessorInformationEx(RelationAll, first, &size)) return std::nullopt;
  uint64_t cores = 0;
  for (DWORD offset = 0; offset < size;) {
    const auto* record = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
    if (record->Size == 0) break;
    if (record->Relationship == RelationProcessorCore) ++cores;
    offset += record->Size;
  }
  return cores;
}

class Key {
 public:
  explicit Key(HKEY key) : key_(key) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

std::optional<HKEY> open_machine_key(std::string_view key) {
  HKEY out = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::to_wide(key).c_str(), 0, KEY_READ, &out) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return out;
}

// Releases a COM interface pointer.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : s_(::SysAllocString(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(s_); }
  BSTR get() const { return s_; }

 private:
  BSTR s_;
};

Error com_error(std::string_view step, HRESULT hr) {
  return win::error_from_code(static_cast<DWORD>(hr))
      .context(fmt::format("{} failed (0x{:08x})", step, static_cast<uint32_t>(hr)));
}

}  // namespace

std::string_view os_name() { return "Windows"; }

std::optional<std::string> host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return std::nullopt;
  name.resize(size);
  return win::to_utf8(name);
}

// Windows keeps none of these files; its figures come from system_snapshot and the registry.
std::optional<std::string> read_os_release() { return std::nullopt; }
std::optional<std::string> read_cpuinfo() { return std::nullopt; }
std::optional<std::string> read_meminfo() { return std::nullopt; }
std::optional<std::string> read_mounts() { return std::nullopt; }

std::optional<SystemSnapshot> system_snapshot() {
  SystemSnapshot snapshot;
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (::GlobalMemoryStatusEx(&memory)) {
    snapshot.total_memory_bytes = memory.ullTotalPhys;
    snapshot.available_memory_bytes = memory.ullAvailPhys;
  }
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  snapshot.logical_processors = system.dwNumberOfProcessors;
  if (snapshot.logical_processors > 0) snapshot.cpu_brand = cpu_brand();
  snapshot.physical_cores = physical_cores();
  return snapshot;
}

std::optional<std::vector<std::string>> volume_mount_points() {
  std::vector<std::string> out;
  wchar_t volume[MAX_PATH];
  HANDLE search = ::FindFirstVolumeW(volume, MAX_PATH);
  if (search == INVALID_HANDLE_VALUE) return out;
  do {
    DWORD size = 0;
    ::GetVolumePathNamesForVolumeNameW(volume, nullptr, 0, &size);
    if (size == 0) continue;
    std::vector<wchar_t> names(size);
    if (!::GetVolumePathNamesForVolumeNameW(volume, names.data(), size, &size)) continue;
    // A list of NUL-terminated mount points, ended by an empty one.
    for (const wchar_t* name = names.data(); *name != L'\0'; name += std::wcslen(name) + 1) {
      // Asked of the mount point, not of the volume's own name: that answer is the one every
      // system gives (some report an unknown type for volume names).
      const UINT type = ::GetDriveTypeW(name);
      if (type == DRIVE_FIXED || type == DRIVE_REMOVABLE) out.push_back(win::to_utf8(name));
    }
  } while (::FindNextVolumeW(search, volume, MAX_PATH));
  ::FindVolumeClose(search);
  return out;
}

std::optional<VolumeSpace> volume_space(const std::string& mount_point) {
  ULARGE_INTEGER available{}, total{}, free{};
  // A removable drive without a medium (an empty card reader) would otherwise have the system
  // ask the user to insert a disk, in a dialog that holds the call until somebody answers it.
  // Only this thread's mode changes, and only for the call.
  DWORD previous = 0;
  const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != FALSE;
  const BOOL ok = ::GetDiskFreeSpaceExW(win::to_wide(mount_point).c_str(), &available, &total, &free);
  if (quiet) ::SetThreadErrorMode(previous, nullptr);
  if (!ok) return std::nullopt;
  return VolumeSpace{total.QuadPart, free.QuadPart};
}

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                &size);
  }
  std::vector<InterfaceAddress> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return win::error_from_code(rc);
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    const std::string name =
        adapter->FriendlyName != nullptr ? win::to_utf8(adapter->FriendlyName) : std::string(adapter->AdapterName);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = address->sa_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
      if (::inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr) continue;
      out.push_back(InterfaceAddress{name, address->sa_family == AF_INET ? IpFamily::V4 : IpFamily::V6, text,
                                     adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK});
    }
  }
  return out;
}

Result<std::vector<WmiRow>> query_video_controllers() {
  // COM stays initialised on this thread afterwards: the thread is a pool thread that may run
  // the query again.
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return com_error("initialising COM", hr);
  hr = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                              nullptr, EOAC_NONE, nullptr);
  // Security set up earlier in the process stands.
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) return com_error("setting COM security", hr);

  ComPtr<IWbemLocator> locator;
  hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return com_error("creating the WMI locator", hr);
  ComPtr<IWbemServices> services;
  const Bstr space(L"ROOT\\CIMV2");
  hr = locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
  if (FAILED(hr)) return com_error("connecting to ROOT\\CIMV2", hr);
  hr = ::CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return com_error("setting the WMI proxy security", hr);

  ComPtr<IEnumWbemClassObject> rows;
  const Bstr language(L"WQL");
  const Bstr query(L"SELECT Name, DriverVersion, AdapterCompatibility FROM Win32_VideoController");
  hr = services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                           nullptr, rows.out());
  if (FAILED(hr)) return com_error("the Win32_VideoController query", hr);

  static constexpr const wchar_t* kProperties[] = {L"Name", L"DriverVersion", L"AdapterCompatibility"};
  std::vector<WmiRow> out;
  for (;;) {
    ComPtr<IWbemClassObject> row;
    ULONG returned = 0;
    hr = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, row.out(), &returned);
    if (FAILED(hr)) return com_error("reading a Win32_VideoController row", hr);
    if (returned == 0) break;
    WmiRow values;
    for (const wchar_t* property : kProperties) {
      VARIANT value;
      ::VariantInit(&value);
      hr = row->Get(property, 0, &value, nullptr, nullptr);
      if (FAILED(hr)) return com_error("reading a Win32_VideoController property", hr);
      // NULL (and a missing value) leaves the property out; the three are strings, anything
      // else is taken in its text form.
      if (value.vt != VT_NULL && value.vt != VT_EMPTY) {
        VARIANT text;
        ::VariantInit(&text);
        const HRESULT changed = ::VariantChangeType(&text, &value, 0, VT_BSTR);
        ::VariantClear(&value);
        if (FAILED(changed)) return com_error("reading a Win32_VideoController property", changed);
        if (text.bstrVal != nullptr) {
          values[win::to_utf8(property)] = win::to_utf8(std::wstring_view(text.bstrVal, ::SysStringLen(text.bstrVal)));
        } else {
          values[win::to_utf8(property)] = std::string();
        }
        ::VariantClear(&text);
      }
    }
    out.push_back(std::move(values));
  }
  return out;
}

std::optional<std::vector<std::string>> registry_subkeys(std::string_view key) {
  const std::optional<HKEY> opened = open_machine_key(key);
  if (!opened) return std::nullopt;
  const Key k(*opened);
  std::vector<std::string> out;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];  // key names are at most 255 characters
    DWORD length = 256;
    const LONG rc = ::RegEnumKeyExW(k.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    out.push_back(win::to_utf8(std::wstring_view(name, length)));
  }
  return out;
}

std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name) {
  const std::optional<HKEY> opened = open_machine_key(key);
  if (!opened) return std::nullopt;
  const Key k(*opened);
  const std::wstring value_name = win::to_wide(name);
  // The value may grow between the size query and the read.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(k.get(), value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::string data(size, '\0');
    const LONG rc = ::RegQueryValueExW(k.get(), value_name.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return RegistryValue{type, std::move(data)};
  }
  return std::nullopt;
}

}  // namespace velloc::platform
