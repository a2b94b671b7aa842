#include "core/platform/process.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "core/platform/spawn_child.hpp"
#include "core/platform/windows_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace brindle::platform {

namespace {

// Quoting that the C runtime's argument splitter undoes exactly.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

bool is_file(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare name is looked up on PATH only (with ".exe" added when it has no extension), never in the
// current folder as CreateProcessW would.
std::optional<std::wstring> resolve_program(const std::string& program) {
  std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos)
    return is_file(name) ? std::optional(name) : std::nullopt;
  if (name.find(L'.') == std::wstring::npos)
    name += L".exe";
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0)
    return std::nullopt;
  std::wstring path(n, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos)
      end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::wstring candidate = dir;
      if (candidate.back() != L'\\' && candidate.back() != L'/')
        candidate += L'\\';
      candidate += name;
      if (is_file(candidate))
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

std::wstring environment_block(const ProcessSpec& spec) {
  std::vector<std::wstring> vars;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1)
      vars.emplace_back(p);
    FreeEnvironmentStringsW(env);
  }
  auto erase = [&](const std::wstring& name) {
    std::erase_if(vars, [&](const std::wstring& v) {
      // Entries such as "=C:=C:\\" start with "=": their name runs to the second "=".
      std::size_t eq = v.find(L'=', 1);
      return same_name(std::wstring_view(v).substr(0, eq), name);
    });
  };
  for (const auto& name : spec.unset_env)
    erase(widen(name));
  for (const auto& [key, value] : spec.extra_env) {
    std::wstring wkey = widen(key);
    erase(wkey);
    vars.push_back(wkey + L"=" + widen(value));
  }
  std::wstring block;
  for (const auto& v : vars) {
    block += v;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

namespace {

// One pipe drained on a thread of its own. Shared by the thread and the caller; whoever finishes
// last frees it, so a caller that stops waiting may simply walk away.
struct Drain {
  HANDLE pipe = nullptr;
  std::string data;
  std::size_t cap = SIZE_MAX;
  detail::LineCount lines{std::string()}; // RunLimits::failure_line, on standard error
  volatile LONG64 received = 0;           // what the waiting thread sees of the progress
  volatile LONG64 failures = 0;           // what it sees of `lines`
  volatile LONG overflow = 0; // set when more than `cap` arrived; the thread stopped reading
  DWORD error = 0;
  LONG refs = 2;
};

void release(Drain* d) {
  if (InterlockedDecrement(&d->refs) == 0) {
    CloseHandle(d->pipe);
    delete d;
  }
}

DWORD WINAPI drain_pipe(void* arg) {
  auto* d = static_cast<Drain*>(arg);
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(d->pipe, buffer, sizeof buffer, &got, nullptr)) {
      DWORD e = GetLastError();
      if (e != ERROR_BROKEN_PIPE)
        d->error = e;
      break;
    }
    if (got == 0)
      break;
    if (got > d->cap - d->data.size()) {
      InterlockedExchange(&d->overflow, 1);
      break;
    }
    d->data.append(buffer, got);
    InterlockedExchange64(&d->failures, static_cast<LONG64>(d->lines.update(d->data)));
    InterlockedExchangeAdd64(&d->received, got);
  }
  release(d);
  return 0;
}

// Starts the child with the given standard output and error handles (inheritable) and the
// parent's standard input; only those handles are inherited. `flags` are added to the creation
// flags (CREATE_SUSPENDED to put it in a job before it runs).
Result<PROCESS_INFORMATION> start(const ProcessSpec& spec, HANDLE out, HANDLE err,
                                  DWORD flags = 0) {
  auto program = resolve_program(spec.program);
  if (!program)
    return CoreError::io("program not found");
  std::wstring cmdline = quote_arg(widen(spec.program));
  for (const auto& a : spec.args)
    cmdline += L" " + quote_arg(widen(a));
  std::wstring env = environment_block(spec);
  std::wstring cwd = spec.cwd.empty() ? std::wstring() : spec.cwd.wstring();

  HANDLE in = nullptr;
  HANDLE std_in = GetStdHandle(STD_INPUT_HANDLE);
  if (std_in && std_in != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), std_in, GetCurrentProcess(), &in, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);

  HANDLE inherit[3] = {out, err, in};
  DWORD inherit_count = in ? 3 : 2;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    auto e = win_error(GetLastError());
    if (in)
      CloseHandle(in);
    return e;
  }
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            inherit_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(program->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | flags,
                           env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  DWORD error = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (in)
    CloseHandle(in);
  if (!ok)
    return error == ERROR_FILE_NOT_FOUND ? CoreError::io("program not found") : win_error(error);
  return pi;
}

// What the processes of `job` have done so far: bytes read and written (files, pipes, sockets
// alike) with the processes started and still running, and the processor time they have used.
detail::Activity job_activity(HANDLE job) {
  JOBOBJECT_BASIC_AND_IO_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAndIoAccountingInformation, &info, sizeof info,
                                 nullptr))
    return {};
  detail::Activity activity;
  activity.moved = info.BasicInfo.TotalProcesses + info.BasicInfo.ActiveProcesses +
                   info.IoInfo.ReadTransferCount + info.IoInfo.WriteTransferCount +
                   info.IoInfo.OtherTransferCount;
  // Processor times come in units of 100 ns.
  activity.busy = std::chrono::milliseconds(
      (static_cast<std::uint64_t>(info.BasicInfo.TotalUserTime.QuadPart) +
       static_cast<std::uint64_t>(info.BasicInfo.TotalKernelTime.QuadPart)) /
      10000);
  return activity;
}

// Every child of run_process with the job that holds it and all it starts, until the child has
// ended, so that a stopping program can end them all.
class Children {
public:
  static Children& instance() {
    static Children* children = new Children;
    return *children;
  }

  // Holds its own handles to `job` and `process`. False when the program is stopping: the caller
  // ends the job.
  bool add(HANDLE job, HANDLE process, std::string command) {
    std::lock_guard lock(mutex_);
    prune();
    if (stopping_)
      return false;
    Entry entry{nullptr, nullptr, std::move(command)};
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, job, self, &entry.job, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return true; // then it cannot be ended at the stop, but it runs as asked
    if (!DuplicateHandle(self, process, self, &entry.process, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      CloseHandle(entry.job);
      return true;
    }
    entries_.push_back(std::move(entry));
    return true;
  }

  std::vector<std::string> end_all(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    prune();
    std::vector<std::string> ended;
    // Windows has no polite request to a console child without a console of our own: the jobs
    // are ended at once, whatever the grace.
    (void)grace;
    for (auto& entry : entries_) {
      TerminateJobObject(entry.job, 1);
      ended.push_back(entry.command);
    }
    return ended;
  }

private:
  struct Entry {
    HANDLE job;
    HANDLE process;
    std::string command;
  };

  // Forgets the children that have ended.
  void prune() {
    std::erase_if(entries_, [](Entry& entry) {
      if (WaitForSingleObject(entry.process, 0) != WAIT_OBJECT_0)
        return false;
      CloseHandle(entry.job);
      CloseHandle(entry.process);
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  bool stopping_ = false;
};

std::string command_line(const ProcessSpec& spec) {
  std::string line = spec.program;
  for (const auto& arg : spec.args)
    line += " " + arg;
  return line;
}

} // namespace

std::vector<std::string> end_all_children(std::chrono::milliseconds grace) {
  return Children::instance().end_all(grace);
}

Result<ProcessOutput> run_process(const ProcessSpec& spec, const RunLimits& limits) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &sa, 0))
    return win_error(GetLastError());
  if (!CreatePipe(&err_read, &err_write, &sa, 0)) {
    auto e = win_error(GetLastError());
    CloseHandle(out_read);
    CloseHandle(out_write);
    return e;
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  // Every child runs in a job of its own, which sees (and ends) everything it starts.
  const bool watched = detail::may_end_child(limits);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) {
    auto e = win_error(GetLastError());
    for (HANDLE h : {out_read, out_write, err_read, err_write})
      CloseHandle(h);
    return e;
  }
  auto started = start(spec, out_write, err_write, CREATE_SUSPENDED);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    if (job)
      CloseHandle(job);
    return started.error();
  }
  PROCESS_INFORMATION pi = *started;
  std::optional<CoreError> refused;
  if (!AssignProcessToJobObject(job, pi.hProcess))
    refused = win_error(GetLastError());
  else if (!Children::instance().add(job, pi.hProcess, command_line(spec)))
    refused = CoreError::io("the service is stopping");
  if (refused) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(out_read);
    CloseHandle(err_read);
    CloseHandle(job);
    return *refused;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  auto* out = new Drain;
  out->pipe = out_read;
  out->cap = limits.max_out;
  auto* err = new Drain;
  err->pipe = err_read;
  err->cap = limits.max_err;
  err->lines = detail::LineCount(limits.failure_line);
  HANDLE threads[2] = {CreateThread(nullptr, 0, drain_pipe, out, 0, nullptr),
                       CreateThread(nullptr, 0, drain_pipe, err, 0, nullptr)};
  if (!threads[0] || !threads[1]) {
    auto e = win_error(GetLastError());
    for (int i = 0; i < 2; ++i) {
      Drain* d = i == 0 ? out : err;
      if (threads[i]) {
        CloseHandle(threads[i]);
      } else {
        release(d); // the thread's share
      }
      release(d);
    }
    TerminateJobObject(job, 1);
    CloseHandle(job);
    CloseHandle(pi.hProcess);
    return e;
  }

  // Ends the wait: the child keeps running (timeout) or its job is ended (a cut with a watchdog);
  // the drain threads end when the child's side of the pipes closes.
  ProcessOutput result;
  auto finish = [&](bool end_job) {
    if (end_job && watched)
      TerminateJobObject(job, 1);
    CloseHandle(job);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    CloseHandle(pi.hProcess);
  };
  auto cut_short = [&](ProcessOutput::Cut cut) -> Result<ProcessOutput> {
    // The drain threads may still be writing their data: none of it is taken.
    finish(true);
    release(out);
    release(err);
    result.cut = cut;
    return result;
  };
  auto abandon = [&](CoreError error) -> Result<ProcessOutput> {
    finish(false);
    release(out);
    release(err);
    return error;
  };

  using detail::Clock;
  const auto begun = Clock::now();
  const detail::DueTimes due(limits, begun);
  std::optional<detail::ProgressWatch> watch;
  if (limits.stall)
    watch.emplace(*limits.stall, job_activity(job), begun);
  const bool capped = limits.max_out != SIZE_MAX || limits.max_err != SIZE_MAX;
  LONG64 received = 0;
  // Waits for the drain threads, then for the child, in slices short enough for the limits.
  for (int phase = 0; phase < 2;) {
    auto now = Clock::now();
    DWORD slice = INFINITE;
    for (const auto& at : {due.timeout, due.deadline})
      if (at)
        slice = std::min<DWORD>(
            slice, static_cast<DWORD>(std::max<long long>(
                       0, std::chrono::ceil<std::chrono::milliseconds>(*at - now).count())));
    if (watch)
      slice =
          std::min<DWORD>(slice, static_cast<DWORD>(detail::look_interval(*limits.stall).count()));
    if (capped || !limits.failure_line.empty())
      slice = std::min<DWORD>(slice, 50);
    DWORD w = phase == 0 ? WaitForMultipleObjects(2, threads, TRUE, slice)
                         : WaitForSingleObject(pi.hProcess, slice);
    if (w == WAIT_FAILED)
      return abandon(win_error(GetLastError()));
    if (out->overflow)
      return cut_short(ProcessOutput::Cut::TooMuchOut);
    if (err->overflow)
      return cut_short(ProcessOutput::Cut::TooMuchErr);
    if (!limits.failure_line.empty() &&
        static_cast<std::size_t>(err->failures) >= limits.max_failures)
      return cut_short(ProcessOutput::Cut::KeptFailing);
    if (w != WAIT_TIMEOUT) {
      ++phase;
      continue;
    }
    now = Clock::now();
    if (due.deadline && now >= *due.deadline)
      return cut_short(ProcessOutput::Cut::Overran);
    if (due.timeout && now >= *due.timeout)
      return abandon(CoreError::io("timed out"));
    if (watch) {
      LONG64 arrived = out->received + err->received;
      if (arrived != received) {
        received = arrived;
        watch->output_arrived(now);
      } else if (watch->stalled(job_activity(job), now)) {
        return cut_short(ProcessOutput::Cut::Stalled);
      }
    }
  }

  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  finish(false);
  result.exit_code = static_cast<int>(code);
  DWORD read_error = out->error ? out->error : err->error;
  result.out = std::move(out->data);
  result.err = std::move(err->data);
  release(out);
  release(err);
  if (read_error)
    return win_error(read_error);
  return result;
}

Result<void> spawn_detached(const ProcessSpec& spec) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE)
    return win_error(GetLastError());
  auto started = start(spec, nul, nul);
  CloseHandle(nul);
  if (!started)
    return started.error();
  CloseHandle(started->hThread);
  CloseHandle(started->hProcess);
  return {};
}

} // namespace brindle::platform
