// A child program for the Windows process and lock tests. Usage:
//   args A...            each argument as "<byte count>:<UTF-8 bytes>" on a line of its own
//   exit CODE OUT ERR    OUT to standard output, ERR to standard error, exit status CODE
//   sleep MS             sleeps, then exits 0
//   cwd                  the current folder
//   tree DEPTH           prints its id, starts "tree DEPTH-1" (sharing its standard streams)
//                        while DEPTH > 0, then sleeps for a minute
//   lock PATH            takes the single-instance lock on PATH: exit 0 when it got it, 3 when not
//   --config PATH run    stands in for the agent: writes its own path to agent-ran.txt in the
//                        current folder, exit 0
//   keep                 starts "sleep 60000" to end with this process, prints its id, sleeps
//   away [strict]        starts "sleep 60000" outside this process's jobs, prints its id, sleeps;
//                        with "strict" it first joins a job of its own that allows no breakaway
//   killtree             starts "sleep 60000", ends it with kill_process_tree; exit 0 once it
//                        has ended, 5 when it still runs
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/windows_support.h"

namespace win = velloc::platform::win;

namespace {

void out(const std::string& text, DWORD which = STD_OUTPUT_HANDLE) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int tree(int depth, const wchar_t* self) {
  out(std::to_string(::GetCurrentProcessId()) + "\n");
  if (depth > 0) {
    std::wstring line = L"helper tree " + std::to_wstring(depth - 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The standard handles this helper got are inheritable copies: the child shares them.
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 2;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
  ::Sleep(60000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      const std::string arg = win::to_utf8(argv[i]);
      out(std::to_string(arg.size()) + ":" + arg + "\n");
    }
    return 0;
  }
  if (mode == L"exit" && argc == 5) {
    out(win::to_utf8(argv[3]));
    out(win::to_utf8(argv[4]), STD_ERROR_HANDLE);
    return _wtoi(argv[2]);
  }
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t folder[MAX_PATH];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, folder);
    out(win::to_utf8(std::wstring_view(folder, n)));
    return 0;
  }
  if (mode == L"tree" && argc == 3) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return tree(_wtoi(argv[2]), self);
  }
  if (mode == L"keep") {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    velloc::platform::SpawnOptions options;
    options.program = self;
    options.args = {"sleep", "60000"};
    options.end_with_this_process = true;
    auto child = velloc::platform::ChildProcess::spawn(options);
    if (!child) return 2;
    out(std::to_string(child->pid()) + "\n");
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"away" || mode == L"killtree") {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (argc == 3 && std::wstring(argv[2]) == L"strict") {
      HANDLE job = ::CreateJobObjectW(nullptr, nullptr);  // kept to the end: the job lives on
      if (job == nullptr || !::AssignProcessToJobObject(job, ::GetCurrentProcess())) return 3;
    }
    velloc::platform::SpawnOptions options;
    options.program = self;
    options.args = {"sleep", "60000"};
    options.break_away_from_job = mode == L"away";
    auto child = velloc::platform::ChildProcess::spawn(options);
    if (!child) return 2;
    if (mode == L"away") {
      out(std::to_string(child->pid()) + "\n");
      ::Sleep(60000);
      return 0;
    }
    (void)velloc::platform::kill_process_tree(child->pid());
    auto ended = child->wait_for(std::chrono::seconds(10));
    return ended.ok() && ended->has_value() ? 0 : 5;
  }
  if (mode == L"--config" && argc == 4) {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    HANDLE f = ::CreateFileW(L"agent-ran.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 2;
    const std::string path = win::to_utf8(std::wstring_view(self, n));
    DWORD written = 0;
    ::WriteFile(f, path.data(), static_cast<DWORD>(path.size()), &written, nullptr);
    ::CloseHandle(f);
    return 0;
  }
  if (mode == L"lock" && argc == 3) {
    return velloc::platform::FileLock::acquire(argv[2]).ok() ? 0 : 3;
  }
  return 64;
}
