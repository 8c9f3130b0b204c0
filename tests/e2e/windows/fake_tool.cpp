// fake-tool: stands in for the outside programs the agent and the tray start under Wine, where
// Wine has none of its own (nvidia-smi), and looks at the screen and the process table for the
// tests.
// What it does depends on the name it is started under (copies of it are made per name):
//
//   every name     appends one JSON line to calls.log beside the executable: the tool name,
//                  process id, parent process id, current folder and the raw command line
//   nvidia-smi     prints nvidia-smi.out (beside it) and ends with the status in
//                  nvidia-smi.status (default 0)
//   probe          "PID...": prints the ids among them of processes that still run, one a line;
//                  "menu X Y MS ENTRY...": shows a popup menu of its own (see show_menu);
//                  "trust|untrust FILE.der": changes the current user's root certificates;
//                  "tips": prints the texts of the tooltips on the screen
//   child          stays for 120 s
//   any other      (the agent, rpc-server...) starts "child.exe" beside it when that exists,
//                  then stays for 120 s
#include <windows.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::wstring own_path() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

std::wstring stem_of(const std::wstring& path) {
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  if (auto dot = name.rfind(L'.'); dot != std::wstring::npos) name.resize(dot);
  for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
  return name;
}

DWORD parent_of(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pid) parent = e.th32ParentProcessID;
  }
  CloseHandle(snap);
  return parent;
}

void log_call(const std::wstring& folder, const std::wstring& stem) {
  std::wstring cwd(32768, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  const DWORD pid = GetCurrentProcessId();
  const std::string line = "{\"tool\":" + json_string(utf8(stem)) + ",\"pid\":" + std::to_string(pid) +
                           ",\"ppid\":" + std::to_string(parent_of(pid)) + ",\"cwd\":" + json_string(utf8(cwd)) +
                           ",\"command_line\":" + json_string(utf8(GetCommandLineW())) + "}\n";
  // Appends from concurrent callers stay whole lines: one write with FILE_APPEND_DATA.
  HANDLE f = CreateFileW((folder + L"calls.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

std::string read_file(const std::wstring& path, bool* found = nullptr) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (found) *found = f != INVALID_HANDLE_VALUE;
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(f);
  return data;
}

void write_out(const std::string& s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void CALLBACK end_menu(HWND, UINT, UINT_PTR, DWORD) { EndMenu(); }

// "X Y MS ENTRY...": a popup menu of our own at X, Y for MS milliseconds, drawn by the same
// system as another program's, so that the two pictures can be compared. An entry is "-" for
// a separator, "+text" for an enabled item, "~text" for a grayed one.
int show_menu(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  WNDCLASSW cls{};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"fake-tool-menu-owner";
  RegisterClassW(&cls);
  HWND owner = CreateWindowW(cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, cls.hInstance, nullptr);
  HMENU menu = CreatePopupMenu();
  UINT id = 1;
  for (int i = 5; i < argc; ++i) {
    const wchar_t* e = argv[i];
    if (e[0] == L'-') AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    else AppendMenuW(menu, MF_STRING | (e[0] == L'~' ? MF_GRAYED : MF_ENABLED), id++, e + 1);
  }
  SetForegroundWindow(owner);
  SetTimer(nullptr, 0, static_cast<UINT>(_wtoi(argv[4])), &end_menu);
  TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, _wtoi(argv[2]), _wtoi(argv[3]), 0, owner, nullptr);
  return 0;
}

// "trust|untrust FILE.der": adds the certificate to the current user's root store, or takes it
// out again (Windows asks the user first; Wine does not).
int change_roots(bool add, const wchar_t* file) {
  const std::string der = read_file(file);
  if (der.empty()) return 2;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) return 3;
  const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
  BOOL ok = FALSE;
  if (add) {
    ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes, static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  } else if (PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, bytes, static_cast<DWORD>(der.size()))) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    ok = found == nullptr || CertDeleteCertificateFromStore(found);
    CertFreeCertificateContext(cert);
  }
  CertCloseStore(store, 0);
  return ok ? 0 : 1;
}

BOOL CALLBACK print_tip(HWND w, LPARAM) {
  wchar_t cls[64] = {};
  GetClassNameW(w, cls, 64);
  if (_wcsicmp(cls, L"tooltips_class32") != 0) return TRUE;
  wchar_t text[512] = {};
  DWORD_PTR n = 0;
  SendMessageTimeoutW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &n);
  if (text[0] != 0) write_out(utf8(text) + "\n");
  return TRUE;
}

int probe(int argc, wchar_t** argv) {
  if (argc > 1 && _wcsicmp(argv[1], L"tips") == 0) return EnumWindows(&print_tip, 0) ? 0 : 1;

  if (argc > 1 && _wcsicmp(argv[1], L"menu") == 0) return show_menu(argc, argv);
  if (argc > 2 && _wcsicmp(argv[1], L"trust") == 0) return change_roots(true, argv[2]);
  if (argc > 2 && _wcsicmp(argv[1], L"untrust") == 0) return change_roots(false, argv[2]);
  for (int i = 1; i < argc; ++i) {
    const DWORD pid = static_cast<DWORD>(_wtoi(argv[i]));
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) continue;
    if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) write_out(std::to_string(pid) + "\n");
    CloseHandle(h);
  }
  return 0;
}

void start_child(const std::wstring& folder) {
  const std::wstring child = folder + L"child.exe";
  if (GetFileAttributesW(child.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  std::wstring cmd = L"\"" + child + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(child.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring self = own_path();
  const std::wstring folder = folder_of(self);
  const std::wstring stem = stem_of(self);
  if (stem == L"probe") return probe(argc, argv);
  log_call(folder, stem);
  if (stem == L"nvidia-smi") {
    write_out(read_file(folder + L"nvidia-smi.out"));
    return std::atoi(read_file(folder + L"nvidia-smi.status").c_str());
  }
  if (stem != L"child") start_child(folder);
  Sleep(120000);
  return 0;
}
