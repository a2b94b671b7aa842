#include "core/platform/process.hpp"

#include "core/limits.hpp"
#include "core/util/text.hpp"

#include <fmt/format.h>
#include <string_view>

namespace brindle::platform {

std::string failure_text(std::string_view command, const ProcessOutput& output,
                         const RunLimits& limits) {
  switch (output.cut) {
  case ProcessOutput::Cut::Stalled:
    return fmt::format("{} made no progress for {} and was stopped", command,
                       seconds_text(limits.stall.value_or(Limits::Millis(0))));
  case ProcessOutput::Cut::TooMuchOut:
    return fmt::format("{} printed more than {}; the rest was not read", command,
                       byte_size_text(limits.max_out));
  case ProcessOutput::Cut::TooMuchErr:
    return fmt::format("{} wrote more than {} of errors; the rest was not read", command,
                       byte_size_text(limits.max_err));
  case ProcessOutput::Cut::None:
    break;
  }
  return cut_text(trim(sanitize_utf8(output.err)), error_text_limit);
}

} // namespace brindle::platform

#ifdef _WIN32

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
  volatile LONG64 received = 0; // what the waiting thread sees of the progress
  volatile LONG overflow = 0;   // set when more than `cap` arrived; the thread stopped reading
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

// How busy the processes of `job` have been, as one number that grows with any work: bytes read
// and written (files, pipes, sockets alike), processor time, processes started.
std::uint64_t job_activity(HANDLE job) {
  JOBOBJECT_BASIC_AND_IO_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAndIoAccountingInformation, &info, sizeof info,
                                 nullptr))
    return 0;
  return static_cast<std::uint64_t>(info.BasicInfo.TotalUserTime.QuadPart) +
         static_cast<std::uint64_t>(info.BasicInfo.TotalKernelTime.QuadPart) +
         info.BasicInfo.TotalProcesses + info.IoInfo.ReadTransferCount +
         info.IoInfo.WriteTransferCount + info.IoInfo.OtherTransferCount;
}

} // namespace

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

  // A watched child runs in a job of its own, which sees (and ends) everything it starts.
  const bool watched = limits.stall.has_value();
  HANDLE job = watched ? CreateJobObjectW(nullptr, nullptr) : nullptr;
  if (watched && !job) {
    auto e = win_error(GetLastError());
    for (HANDLE h : {out_read, out_write, err_read, err_write})
      CloseHandle(h);
    return e;
  }
  auto started = start(spec, out_write, err_write, watched ? CREATE_SUSPENDED : 0);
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
  if (watched) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      auto e = win_error(GetLastError());
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      CloseHandle(out_read);
      CloseHandle(err_read);
      CloseHandle(job);
      return e;
    }
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);

  auto* out = new Drain;
  out->pipe = out_read;
  out->cap = limits.max_out;
  auto* err = new Drain;
  err->pipe = err_read;
  err->cap = limits.max_err;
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
    if (job) {
      TerminateJobObject(job, 1);
      CloseHandle(job);
    }
    CloseHandle(pi.hProcess);
    return e;
  }

  // Ends the wait: the child keeps running (timeout) or its job is ended (a cut with a watchdog);
  // the drain threads end when the child's side of the pipes closes.
  ProcessOutput result;
  auto finish = [&](bool end_job) {
    if (job) {
      if (end_job)
        TerminateJobObject(job, 1);
      CloseHandle(job);
    }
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

  const ULONGLONG begun = GetTickCount64();
  const ULONGLONG deadline = limits.timeout ? begun + limits.timeout->count() : 0;
  const ULONGLONG look_every =
      watched ? std::clamp<ULONGLONG>(limits.stall->count() / 4, 10, 1000) : 0;
  const bool capped = limits.max_out != SIZE_MAX || limits.max_err != SIZE_MAX;
  ULONGLONG last_progress = begun;
  LONG64 received = 0;
  std::uint64_t activity = watched ? job_activity(job) : 0;
  // Waits for the drain threads, then for the child, in slices short enough for the limits.
  for (int phase = 0; phase < 2;) {
    ULONGLONG now = GetTickCount64();
    DWORD slice = INFINITE;
    if (limits.timeout)
      slice = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (watched)
      slice = std::min<DWORD>(slice, static_cast<DWORD>(look_every));
    if (capped)
      slice = std::min<DWORD>(slice, 50);
    DWORD w = phase == 0 ? WaitForMultipleObjects(2, threads, TRUE, slice)
                         : WaitForSingleObject(pi.hProcess, slice);
    if (w == WAIT_FAILED)
      return abandon(win_error(GetLastError()));
    if (out->overflow)
      return cut_short(ProcessOutput::Cut::TooMuchOut);
    if (err->overflow)
      return cut_short(ProcessOutput::Cut::TooMuchErr);
    if (w != WAIT_TIMEOUT) {
      ++phase;
      continue;
    }
    now = GetTickCount64();
    if (limits.timeout && now >= deadline)
      return abandon(CoreError::io("timed out"));
    if (watched) {
      LONG64 arrived = out->received + err->received;
      std::uint64_t seen = job_activity(job);
      if (arrived != received || seen != activity) {
        received = arrived;
        activity = seen;
        last_progress = now;
      } else if (now - last_progress >= static_cast<ULONGLONG>(limits.stall->count())) {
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

#else // POSIX

#include "core/platform/spawn_child.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brindle::platform {

namespace {

// Children we stopped waiting for are handed here and waited for, so none is left a zombie.
// One long-lived thread sweeps them; it sleeps while there is nothing to reap.
class Reaper {
public:
  static Reaper& instance() {
    // Never destroyed: the thread may outlive static destruction at exit.
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  void adopt(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      pids_.push_back(pid);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      });
      if (!pids_.empty())
        wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool started_ = false;
};

bool is_bare_name(const std::string& program) {
  return program.find('/') == std::string::npos;
}

// The parent's environment less the unset variables, with the extra variables replacing any of
// the same name.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped =
        std::any_of(spec.extra_env.begin(), spec.extra_env.end(),
                    [&](const auto& kv) { return kv.first == name; }) ||
        std::find(spec.unset_env.begin(), spec.unset_env.end(), name) != spec.unset_env.end();
    if (!dropped)
      vars.emplace_back(entry);
  }
  for (const auto& [key, value] : spec.extra_env)
    vars.push_back(key + "=" + value);
  return vars;
}

} // namespace

Result<pid_t> spawn_child(const ProcessSpec& spec, int in, int out, int err, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // Descriptors the rest of the program opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string cwd = spec.cwd.string();
  if (!cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& v : env)
    envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // A working folder that is missing fails the same way; only with the folder in place does
    // ENOENT for a bare name mean that the program is not on PATH.
    std::error_code ec;
    if (rc == ENOENT && is_bare_name(spec.program) &&
        (cwd.empty() || std::filesystem::is_directory(cwd, ec)))
      return CoreError::io("program not found");
    return CoreError::from_errno(rc);
  }
  return pid;
}

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return CoreError::from_errno(errno);
  return Pipe{fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How busy the processes of group `pgid` have been, as one number that grows with any work: the
// bytes each has read and written (files, pipes, sockets alike) and the processor time each has
// used. It also changes when a process joins or leaves the group. Processes that left the group
// (a daemon that made a session of its own) are not counted.
std::uint64_t group_activity(pid_t pgid) {
  std::uint64_t total = 0;
  DIR* proc = opendir("/proc");
  if (!proc)
    return 0;
  char path[64];
  char text[1024];
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0)
      continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
      continue;
    text[got] = '\0';
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime ..."; comm may hold anything, so the fields are read after the last ')'.
    const char* after = std::strrchr(text, ')');
    long group = 0;
    unsigned long long user = 0, system = 0;
    if (!after ||
        std::sscanf(after + 1, " %*c %*d %ld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &group,
                    &user, &system) != 3 ||
        group != pgid)
      continue;
    total += pid + user + system;
    std::snprintf(path, sizeof path, "/proc/%ld/io", pid);
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
      continue;
    text[got] = '\0';
    unsigned long long read_chars = 0, written_chars = 0;
    if (std::sscanf(text, "rchar: %llu wchar: %llu", &read_chars, &written_chars) == 2)
      total += read_chars + written_chars;
  }
  closedir(proc);
  return total;
}

// Has the child `pid` ended? Leaves it unreaped, so its id (and its group's) cannot be reused.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Ends the group that child `pid` leads: SIGTERM first, so that git can remove its lock and
// temporary files, then SIGKILL for whatever is left. The leader is not reaped before the last
// signal, so the group's id still belongs to it; the reaper takes it afterwards.
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto until = Clock::now() + milliseconds(1000);
  while (!has_ended(pid) && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  ::kill(-pid, SIGKILL);
  Reaper::instance().adopt(pid);
}

// How often the watchdog looks at a quiet group: a few times per stall limit.
milliseconds look_interval(milliseconds stall) {
  return std::clamp(stall / 4, milliseconds(10), milliseconds(1000));
}

// A watched child whose run stopped waiting for it (its time-out passed) may go on by itself, but
// it is still ended once it makes no progress for `stall`, and reaped either way.
void watch_in_background(pid_t pid, milliseconds stall) {
  std::thread([pid, stall] {
    const auto look_every = look_interval(stall);
    auto last_progress = Clock::now();
    auto activity = group_activity(pid);
    for (;;) {
      std::this_thread::sleep_for(look_every);
      if (has_ended(pid)) {
        Reaper::instance().adopt(pid);
        return;
      }
      auto now = Clock::now();
      auto seen = group_activity(pid);
      if (seen != activity) {
        activity = seen;
        last_progress = now;
      } else if (now - last_progress >= stall) {
        end_group(pid);
        return;
      }
    }
  }).detach();
}

} // namespace

Result<ProcessOutput> run_process(const ProcessSpec& spec, const RunLimits& limits) {
  auto out_pipe = make_pipe();
  if (!out_pipe)
    return out_pipe.error();
  auto err_pipe = make_pipe();
  if (!err_pipe) {
    close_fd(out_pipe->read);
    close_fd(out_pipe->write);
    return err_pipe.error();
  }
  int fds[2] = {out_pipe->read, err_pipe->read};
  const bool watched = limits.stall.has_value();
  auto spawned = spawn_child(spec, -1, out_pipe->write, err_pipe->write, watched);
  close_fd(out_pipe->write);
  close_fd(err_pipe->write);
  if (!spawned) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return spawned.error();
  }
  const pid_t pid = *spawned;
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (limits.timeout)
    deadline = started + *limits.timeout;

  // Whatever happens from here on, the child is waited for: by us, or by the reaper.
  auto let_go = [&] {
    close_fd(fds[0]);
    close_fd(fds[1]);
    if (watched)
      end_group(pid);
    else
      Reaper::instance().adopt(pid);
  };
  ProcessOutput result;
  auto cut_short = [&](ProcessOutput::Cut cut) -> Result<ProcessOutput> {
    let_go();
    result.cut = cut;
    return result;
  };
  auto abandon = [&](CoreError error) -> Result<ProcessOutput> {
    close_fd(fds[0]);
    close_fd(fds[1]);
    if (watched)
      watch_in_background(pid, *limits.stall);
    else
      Reaper::instance().adopt(pid);
    return error;
  };

  // The watchdog looks at the group only when the pipes have been quiet for a while.
  const milliseconds look_every = watched ? look_interval(*limits.stall) : milliseconds(0);
  auto last_progress = started;
  auto next_look = started + look_every;
  std::uint64_t activity = watched ? group_activity(pid) : 0;

  std::string* sinks[2] = {&result.out, &result.err};
  const std::size_t caps[2] = {limits.max_out, limits.max_err};
  const ProcessOutput::Cut overflow[2] = {ProcessOutput::Cut::TooMuchOut,
                                          ProcessOutput::Cut::TooMuchErr};
  char buffer[65536];
  int status = 0;
  auto pause = milliseconds(1);
  for (;;) {
    const bool pipes_open = fds[0] >= 0 || fds[1] >= 0;
    if (!pipes_open) {
      // Both pipes are closed but the child may still be running.
      if (!deadline && !watched) {
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r < 0)
          return CoreError::from_errno(errno);
        break;
      }
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid)
        break;
      if (r < 0 && errno != EINTR)
        return CoreError::from_errno(errno);
    }

    // Wait for output, the deadline or the watchdog's next look, whichever comes first.
    auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    if (deadline)
      wake = *deadline;
    if (watched && (!wake || next_look < *wake))
      wake = next_look;
    if (!pipes_open) {
      auto soon = now + pause;
      pause = std::min(pause * 2, milliseconds(20));
      if (!wake || soon < *wake)
        wake = soon;
    }
    int wait_ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<milliseconds>(*wake - now).count();
      wait_ms = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }

    if (pipes_open) {
      pollfd pfds[2];
      nfds_t n = 0;
      int which[2];
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
          pfds[n] = {fds[i], POLLIN, 0};
          which[n++] = i;
        }
      }
      int rc = ::poll(pfds, n, wait_ms);
      if (rc < 0 && errno != EINTR)
        return abandon(CoreError::from_errno(errno));
      for (nfds_t k = 0; rc > 0 && k < n; ++k) {
        if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
          continue;
        int i = which[k];
        ssize_t got = ::read(fds[i], buffer, sizeof buffer);
        if (got > 0) {
          auto size = static_cast<std::size_t>(got);
          if (size > caps[i] - sinks[i]->size())
            return cut_short(overflow[i]);
          sinks[i]->append(buffer, size);
          last_progress = Clock::now();
        } else if (got == 0) {
          close_fd(fds[i]);
        } else if (errno != EINTR && errno != EAGAIN) {
          return abandon(CoreError::from_errno(errno));
        }
      }
    } else if (wait_ms > 0) {
      std::this_thread::sleep_for(milliseconds(wait_ms));
    }

    now = Clock::now();
    if (deadline && now >= *deadline)
      return abandon(CoreError::io("timed out"));
    if (watched && now >= next_look) {
      next_look = now + look_every;
      if (now - last_progress >= look_every) {
        auto seen = group_activity(pid);
        if (seen != activity) {
          activity = seen;
          last_progress = now;
        } else if (now - last_progress >= *limits.stall) {
          return cut_short(ProcessOutput::Cut::Stalled);
        }
      }
    }
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<void> spawn_detached(const ProcessSpec& spec) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0)
    return CoreError::from_errno(errno);
  auto spawned = spawn_child(spec, null_fd, null_fd, null_fd);
  ::close(null_fd);
  if (!spawned)
    return spawned.error();
  Reaper::instance().adopt(*spawned);
  return {};
}

} // namespace brindle::platform

#endif
