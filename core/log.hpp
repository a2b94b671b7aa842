#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Structured log events. The core only writes events; the program installs the sink that filters,
// formats and stores them. With no sink installed, events go nowhere.
//
// A target names the program and module a line comes from, and it is what a user's filter
// (BRINDLE_LOG) selects by, so each is fixed where it is written (`log_target` in each file): the
// engine and the git adapter write as brindle_core::engine and brindle_core::git; the parts of
// core that only the service runs (the poller, the browser sign-in, the token file) write under
// the service's names, brindled::poller, brindled::auth_flow and brindled::secrets.
namespace brindle::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
  // Text values are written in their quoted debug form; display values are written bare.
  bool quoted;
};

// A field recorded as a text value: written in double quotes with escapes.
inline Field text(std::string_view name, std::string value) {
  return {name, std::move(value), true};
}
// A field recorded in display form: written unchanged.
inline Field display(std::string_view name, std::string value) {
  return {name, std::move(value), false};
}

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (or removes it with nullptr). Safe to call from any thread.
void set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}

} // namespace brindle::log
