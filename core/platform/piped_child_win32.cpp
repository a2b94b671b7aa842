/*
 * Starts a program with its standard streams on pipes and turns its output and exit into events.
 * Two detached threads pump output and error into a shared queue, and a third waits on the process
 * and pushes its exit code. The returned object keeps the process handle and the write end of the
 * child's input. The parent must drop its copies of the child's pipe ends after the start, or the
 * readers would never see the output end.
 */
#include "core/platform/piped_child.hpp"

#include "core/platform/spawn_child.hpp"
#include "core/platform/windows_text.hpp"

#include <thread>

namespace brindle::platform {

namespace {

CoreError last_error() {
  return win_error(GetLastError());
}

// A process handle keeps the process object alive, so TerminateProcess can never reach another
// process that reuses the id.
class WindowsChild final : public ChildHandle {
public:
  WindowsChild(HANDLE process, DWORD pid, HANDLE stdin_write)
      : process_(process), pid_(pid), stdin_write_(stdin_write) {}
  // Closing the write end lets the child read end of input; the process itself is left running.
  ~WindowsChild() override {
    CloseHandle(stdin_write_);
    CloseHandle(process_);
  }
  Result<void> kill() override {
    // A process that has already ended counts as killed; TerminateProcess would report an error
    // for it.
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0)
      return {};
    if (!TerminateProcess(process_, 1))
      return last_error();
    return {};
  }
  long pid() const override { return static_cast<long>(pid_); }

private:
  HANDLE process_;
  DWORD pid_;
  HANDLE stdin_write_;
};

} // namespace

Result<SpawnedChild> spawn_piped(const std::filesystem::path& program,
                                 const std::vector<std::string>& unset_env) {
  if (!program.is_absolute())
    return CoreError::io("not an absolute path: " + program.string());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r, &in_w, &inherit, 0))
    return last_error();
  if (!CreatePipe(&out_r, &out_w, &inherit, 0))
    return last_error();
  if (!CreatePipe(&err_r, &err_w, &inherit, 0))
    return last_error();
  // The pipes were created inheritable for the child's sake, so the parent's ends are taken out
  // again. A child holding the write end of its own input would never see that input end.
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_r;
  startup.hStdOutput = out_w;
  startup.hStdError = err_w;
  PROCESS_INFORMATION info{};
  std::wstring exe = program.wstring();
  // The quotes keep a path with spaces together as the child's first argument. CreateProcessW may
  // write into this buffer, so it has to be a mutable string.
  std::wstring command_line = L"\"" + exe + L"\"";
  ProcessSpec spec;
  spec.unset_env = unset_env;
  std::wstring env = environment_block(spec);
  const BOOL started = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(),
                                      nullptr, &startup, &info);
  // The error is taken before the CloseHandle calls below, which could overwrite the thread's last
  // error.
  const CoreError start_error = started ? CoreError::io("") : last_error();
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!started) {
    CloseHandle(in_w);
    CloseHandle(out_r);
    CloseHandle(err_r);
    return start_error;
  }
  CloseHandle(info.hThread);

  auto events = std::make_shared<ChildEvents>(3);
  auto reader = [](HANDLE h) {
    return [h](char* buf, std::size_t size) -> long {
      DWORD n = 0;
      // ReadFile fails with a broken pipe once the last writer has closed, so ordinary end of
      // output also arrives here as -1.
      if (!ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr))
        return -1;
      return static_cast<long>(n);
    };
  };
  std::thread([out_r, events, read = reader(out_r)] {
    detail::pump_stream(read, ChildEvent::Kind::Stdout, events);
    CloseHandle(out_r);
  }).detach();
  std::thread([err_r, events, read = reader(err_r)] {
    detail::pump_stream(read, ChildEvent::Kind::Stderr, events);
    CloseHandle(err_r);
  }).detach();
  // The waiting thread gets a handle of its own, since the WindowsChild may be destroyed, closing
  // its handle, while the wait goes on.
  HANDLE waitable = nullptr;
  DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &waitable, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  std::thread([waitable, events] {
    WaitForSingleObject(waitable, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(waitable, &code);
    CloseHandle(waitable);
    // A killed child shows exit code 1, the value kill() passes, and the signal field stays empty.
    // Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
    events->push({ChildEvent::Kind::Terminated, {}, static_cast<int>(code), {}});
    events->producer_done();
  }).detach();

  return SpawnedChild{std::make_unique<WindowsChild>(info.hProcess, info.dwProcessId, in_w),
                      events};
}

} // namespace brindle::platform
