#pragma once

// Internal: which process an installer is, as its folder's "started" mark
// records it before the installer runs anything, and whether that process
// still runs. Everything is read through a process table, so that the
// decisions do not depend on the /proc this process happens to see.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/result.hpp"
#include "toolkit/updater.hpp"

namespace tk::installer {

// The process an installer is, told apart from any later process that gets
// the same pid: when it started (clock ticks after boot), in which boot, and
// the pid namespace in which its pid means it.
struct Identity {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string boot;
  std::string pid_namespace;
};

// What a folder's mark says of its installer.
struct Mark {
  enum class Kind {
    NeverRan,      // empty: the install ended before its installer ran
    Identified,    // the installer ran, and this is the process it is
    Unidentified,  // the installer ran, but which process it is could not be read
  };
  Kind kind = Kind::NeverRan;
  Identity identity;      // only the pid when unidentified
  bool reported = false;  // an unidentified installer's folder, already logged as left
};

// "<pid> <start> <boot id> <pid namespace>\n".
std::string identified_mark(const Identity& id);
// "<pid> unidentified\n".
std::string unidentified_mark(pid_t pid);
// Appended to an unidentified mark once a start has logged that its folder stays.
inline constexpr std::string_view kReportedLine = "reported\n";

// Exactly what the functions above write (an unidentified mark possibly
// followed by kReportedLine), or nothing.
std::optional<Mark> parse_mark(std::string_view text);

// What a process's stat text tells of it.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  std::uint64_t start = 0;
};
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The identity of `pid`, a child of `parent` that has not been waited for
// (so that its pid cannot name another process yet); an error says why it
// cannot be read.
Result<Identity> identify_child(pid_t pid, pid_t parent, const ProcessTable& processes);

enum class Liveness { Running, Ended, Unknown };

// Whether the process an identity names still runs. Unknown when nothing can
// tell: its folder is then left alone.
Liveness liveness_of(const Identity& id, const ProcessTable& processes);

}  // namespace tk::installer
