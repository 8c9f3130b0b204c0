#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/find_program.h"
#include "platform/process.h"
#include "platform/windows_support.h"

namespace velloc::platform {

namespace {

// Kernel handles are kept in the owner's int fields: Windows documents that a handle's value
// fits in 32 bits and may be truncated and sign-extended again (INVALID_HANDLE_VALUE stays -1).
int to_field(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
HANDLE from_field(int v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }

void close_field(int& v) {
  if (v != -1 && v != 0) ::CloseHandle(from_field(v));
  v = -1;
}

// One argument as the C runtime's command-line parser (and CommandLineToArgvW) reads it back:
// quoted when it is empty or holds a blank or a quote; inside the quotes, backslashes are
// doubled where a quote follows them, and each quote is escaped.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // Before the closing quote, every backslash is doubled so that none escapes it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program);
  for (const auto& arg : args) {
    line += L' ';
    append_quoted(line, win::to_wide(arg));
  }
  return line;
}

// An inheritable copy of `h` for the child's handle list; the original stays as it is.
Result<win::Handle> inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return win::last_error();
  }
  return win::Handle(copy);
}

Result<win::Handle> open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::last_error();
  return win::Handle(h);
}

// The child's end of one standard stream (none for an Inherit of a stream this process lacks),
// and for Capture our reading end.
struct StreamEnds {
  win::Handle child;
  win::Handle ours;
};

Result<StreamEnds> stream_for(Stdio mode, DWORD std_handle) {
  StreamEnds ends;
  switch (mode) {
    case Stdio::Inherit: {
      HANDLE own = ::GetStdHandle(std_handle);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) return ends;
      auto copy = inheritable_copy(own);
      // A standard handle that cannot be handed on (a closed console, say) leaves the stream
      // unconnected, as a missing one does.
      if (copy) ends.child = std::move(*copy);
      return ends;
    }
    case Stdio::Null: {
      auto null = open_null(GENERIC_WRITE);
      if (!null) return std::move(null).error();
      ends.child = std::move(*null);
      return ends;
    }
    case Stdio::Capture: {
      HANDLE read = nullptr;
      HANDLE write = nullptr;
      // Both ends uninheritable at first: only the listed copy reaches the child.
      if (!::CreatePipe(&read, &write, nullptr, 1 << 16)) return win::last_error();
      ends.ours.reset(read);
      win::Handle write_end(write);
      auto copy = inheritable_copy(write_end.get());
      if (!copy) return std::move(copy).error();
      ends.child = std::move(*copy);
      return ends;
    }
  }
  return ends;
}

// Reads what the pipe holds without blocking; closes it at end of file (the writers are gone).
void drain_pipe(int& field, std::string& into, size_t limit) {
  char buf[65536];
  while (field != -1) {
    HANDLE pipe = from_field(field);
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      close_field(field);  // ERROR_BROKEN_PIPE: every writer has closed its end
      return;
    }
    if (available == 0) return;
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) {
      close_field(field);
      return;
    }
    const size_t room = into.size() < limit ? limit - into.size() : 0;
    into.append(buf, std::min<size_t>(n, room));
  }
}

uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Process id -> parent id, from one snapshot of the process table.
std::multimap<DWORD, DWORD> children_by_parent() {
  std::multimap<DWORD, DWORD> out;
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID != entry.th32ParentProcessID) out.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
  }
  return out;
}

// Ends `root` and every descendant that the process table links to it, parents first, as
// "taskkill /T /F" does. A parent id in the table may be stale (the parent ended and its id
// was reused): a process counts as a child only when it started after its parent did. The
// table is read again until a pass finds nobody new, since a process may start a child
// between the read and its end.
std::vector<win::Handle> terminate_tree(DWORD root_pid, HANDLE root) {
  std::vector<win::Handle> handles;
  std::map<DWORD, uint64_t> found{{root_pid, creation_time(root)}};
  std::set<DWORD> ended;
  ::TerminateProcess(root, 1);
  ended.insert(root_pid);
  for (int pass = 0; pass < 8; ++pass) {
    bool progress = false;
    const auto table = children_by_parent();
    std::vector<DWORD> frontier(ended.begin(), ended.end());
    while (!frontier.empty()) {
      const DWORD parent = frontier.back();
      frontier.pop_back();
      const auto [first, last] = table.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        const DWORD pid = it->second;
        if (ended.contains(pid)) continue;
        win::Handle child(
            ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
        if (!child.valid()) continue;
        const uint64_t started = creation_time(child.get());
        if (started < found[parent]) continue;
        found[pid] = started;
        ::TerminateProcess(child.get(), 1);
        ended.insert(pid);
        frontier.push_back(pid);
        handles.push_back(std::move(child));
        progress = true;
      }
    }
    if (!progress) break;
  }
  return handles;
}

Result<win::Handle> stdin_for(Stdin mode) {
  if (mode == Stdin::Null) return open_null(GENERIC_READ);
  HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return win::Handle();
  auto copy = inheritable_copy(own);
  if (!copy) return win::Handle();
  return copy;
}

// The job of the children that end with this process: kill-on-close, and its one handle is
// ours and never closed, so the system closes it (and ends the job) when we end however we end.
Result<HANDLE> process_wide_job() {
  static const Result<HANDLE> job = []() -> Result<HANDLE> {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return win::last_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      Error error = win::last_error();
      ::CloseHandle(h);
      return error;
    }
    return h;
  }();
  return job;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  const std::wstring& given = options.program.native();
  if (given.empty()) return win::error_from_code(ERROR_FILE_NOT_FOUND);
  std::filesystem::path exe;
  if (given.find_first_of(L"/\\:") == std::wstring::npos) {
    // The system folders first, then PATH, as the system's own program start searches, but
    // never the current folder.
    auto found = find_program(win::to_utf8(given), system_program_folders());
    if (!found) return win::error_from_code(ERROR_FILE_NOT_FOUND);
    exe = std::move(*found);
  } else {
    std::error_code ec;
    exe = std::filesystem::absolute(options.program, ec);
    if (ec) return Error::from_errc(ec);
  }

  auto in = stdin_for(options.stdin_mode);
  if (!in) return std::move(in).error();
  auto out = stream_for(options.stdout_mode, STD_OUTPUT_HANDLE);
  if (!out) return std::move(out).error();
  auto err = stream_for(options.stderr_mode, STD_ERROR_HANDLE);
  if (!err) return std::move(err).error();

  // Only the handles listed here reach the child, whatever else of ours is inheritable.
  std::vector<HANDLE> inherited;
  for (const win::Handle* h : {&*in, &out->child, &err->child}) {
    if (h->valid()) inherited.push_back(h->get());
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return win::last_error();
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { ::DeleteProcThreadAttributeList(list); }
  } attribute_guard{attributes};
  // An empty list is refused; a child with no standard handle at all inherits nothing anyway.
  const bool any = !inherited.empty();
  if (any && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                          inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return win::last_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in->valid() ? in->get() : nullptr;
  startup.StartupInfo.hStdOutput = out->child.valid() ? out->child.get() : nullptr;
  startup.StartupInfo.hStdError = err->child.valid() ? err->child.get() : nullptr;
  startup.lpAttributeList = attributes;

  // A process group of its own: a Ctrl+C in our console is not the child's.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (options.no_console_window) flags |= CREATE_NO_WINDOW;
  // A child that joins a job starts suspended, so that it cannot start anything outside the
  // job before it is in.
  const bool joins_job = options.own_job || options.end_with_this_process;
  if (joins_job) flags |= CREATE_SUSPENDED;
  win::Handle job;
  if (options.own_job) {
    job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return win::last_error();
    // A child may leave the job when it asks to as it starts a program of its own: a server
    // that is not the child's to end (LM Studio's) then outlives a tree kill of the child.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return win::last_error();
    }
  }
  std::wstring line = command_line(given, options.args);
  PROCESS_INFORMATION info{};
  const auto create = [&](DWORD creation_flags) {
    return ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, any ? TRUE : FALSE, creation_flags, nullptr,
                            options.working_dir.empty() ? nullptr : options.working_dir.c_str(), &startup.StartupInfo,
                            &info);
  };
  bool created = false;
  if (options.break_away_from_job) {
    created = create(flags | CREATE_BREAKAWAY_FROM_JOB);
    // A job of ours that does not allow it refuses the start with access denied.
    if (!created && ::GetLastError() != ERROR_ACCESS_DENIED) return win::last_error();
  }
  if (!created && !create(flags)) return win::last_error();
  win::Handle thread(info.hThread);
  win::Handle process(info.hProcess);
  if (joins_job) {
    Status joined;
    if (options.own_job && !::AssignProcessToJobObject(job.get(), process.get())) joined = win::last_error();
    if (joined.ok() && options.end_with_this_process) {
      if (Result<HANDLE> shared = process_wide_job(); !shared) {
        joined = std::move(shared).error();
      } else if (!::AssignProcessToJobObject(*shared, process.get())) {
        joined = win::last_error();
      }
    }
    if (!joined) {
      ::TerminateProcess(process.get(), 1);
      return std::move(joined).error().context("putting the child in its job");
    }
    ::ResumeThread(thread.get());
  }

  ChildProcess child;
  child.pid_ = static_cast<int>(info.dwProcessId);
  child.pidfd_ = to_field(process.release());
  child.job_ = job.valid() ? to_field(job.release()) : -1;
  child.capture_limit_ = options.capture_limit;
  child.out_fd_ = out->ours.valid() ? to_field(out->ours.release()) : -1;
  child.err_fd_ = err->ours.valid() ? to_field(err->ours.release()) : -1;
  return child;
}

// Closing the process handle neither waits for nor stops the child.
void ChildProcess::reset() {
  close_all();
  pid_ = -1;
  released_ = false;
}

// The job goes with the owner: without kill-on-close, closing it leaves its processes running.
void ChildProcess::close_all() {
  close_field(pidfd_);
  close_field(out_fd_);
  close_field(err_fd_);
  close_field(job_);
}

void ChildProcess::drain_ready() {
  drain_pipe(out_fd_, out_, capture_limit_);
  drain_pipe(err_fd_, err_, capture_limit_);
}

Result<std::optional<ExitStatus>> ChildProcess::peek_exit() {
  if (status_) return status_;
  HANDLE process = from_field(pidfd_);
  const DWORD rc = ::WaitForSingleObject(process, 0);
  if (rc == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (rc != WAIT_OBJECT_0) return win::last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return win::last_error();
  status_ = ExitStatus{static_cast<int>(code), 0};
  return status_;
}

// The child has ended: take the rest of its output and give up its handles (and with the
// process handle, the reservation of its id).
void ChildProcess::release() {
  drain_ready();
  close_all();
  released_ = true;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_until(std::optional<Clock::time_point> deadline) {
  if (pid_ <= 0) return Error("no child process");
  if (released_) return status_;
  // Anonymous pipes cannot be waited on: wait for the process in slices and empty the pipes
  // in between, so that a child writing more than a pipe holds never blocks on us.
  const bool capturing = out_fd_ != -1 || err_fd_ != -1;
  constexpr DWORD kSliceMs = 10;
  for (;;) {
    drain_ready();
    auto ended = peek_exit();
    if (!ended) return ended;
    if (*ended) {
      release();
      return status_;
    }
    DWORD timeout_ms = INFINITE;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::optional<ExitStatus>{};
      timeout_ms = static_cast<DWORD>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    if (capturing) timeout_ms = std::min(timeout_ms, kSliceMs);
    const DWORD rc = ::WaitForSingleObject(from_field(pidfd_), timeout_ms);
    if (rc == WAIT_FAILED) return win::last_error();
  }
}

Status ChildProcess::terminate() {
  if (pid_ <= 0) return Error("no child process");
  if (released_) return {};
  HANDLE process = from_field(pidfd_);
  if (!::TerminateProcess(process, 1)) {
    // An ended process refuses (access denied): it counts as ended.
    const DWORD code = ::GetLastError();
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};
    return win::error_from_code(code);
  }
  return {};
}

Status ChildProcess::kill_tree() {
  if (pid_ <= 0) return Error("no child process");
  // Once released, the id may belong to somebody else.
  if (released_) return {};
  if (job_ != -1) {
    if (!::TerminateJobObject(from_field(job_), 1)) return win::last_error();
    return {};
  }
  Status killed = kill_process_tree(pid_);
  // An ended child has no tree left to end.
  if (!killed && peek_exit().ok() && status_) return {};
  return killed;
}

Status kill_process_tree(int pid, std::chrono::milliseconds wait_limit) {
  if (pid <= 0 || static_cast<DWORD>(pid) == ::GetCurrentProcessId()) {
    return win::error_from_code(ERROR_INVALID_PARAMETER);
  }
  win::Handle root(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(pid)));
  if (!root.valid()) return win::last_error();
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // The system's own tool first, without a window of its own. Its report ("SUCCESS: The
  // process with PID ...", in the console's code page) must not land between our log lines.
  SpawnOptions taskkill;
  taskkill.program = "taskkill";
  taskkill.args = {"/PID", std::to_string(pid), "/T", "/F"};
  taskkill.no_console_window = true;
  taskkill.stdin_mode = Stdin::Null;
  taskkill.stdout_mode = Stdio::Null;
  taskkill.stderr_mode = Stdio::Null;
  bool done = false;
  if (auto tool = ChildProcess::spawn(taskkill)) {
    auto ended = tool->wait();
    done = ended.ok() && ended->success();
  }
  // Where the tool is missing or fails (some versions know no /T), the same walk here.
  std::vector<win::Handle> ended = done ? std::vector<win::Handle>{} : terminate_tree(static_cast<DWORD>(pid), root.get());
  ended.push_back(std::move(root));
  for (const win::Handle& h : ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ::WaitForSingleObject(h.get(), static_cast<DWORD>(std::max<int64_t>(left.count(), 0)));
  }
  return {};
}

}  // namespace velloc::platform
