/*
 * Writes and parses the one-line marks that record an installer process, and judges from a
 * ProcessTable whether that process still runs. identify_child gathers the boot id, the pid
 * namespace and the child's stat start time into an Identity. identified_mark serialises it, and
 * parse_mark reads back only that form or the unidentified one. liveness_of later compares a
 * stored Identity with fresh readings and answers Unknown whenever they cannot settle the
 * question.
 */
#include "installer_identity.hpp"

#include <charconv>
#include <vector>

namespace tk::installer {

namespace {

constexpr std::string_view kUnidentified = "unidentified";

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "12x" and "" both fail.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Splits on single spaces without merging them: "a  b" yields "a", "", "b", and an empty text
// yields no parts.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    parts.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return parts;
}

// Accepts only the lowercase 8-4-4-4-12 hex form: 36 characters with dashes at offsets 8, 13, 18
// and 23.
bool is_boot_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "pid:[<inode>]", as the kernel names a pid namespace.
bool is_pid_namespace(std::string_view text) {
  constexpr std::string_view kHead = "pid:[";
  // At least one character must sit between the brackets, and it must be digits: "pid:[42]"
  // passes, while "pid:[]" and "pid:[x]" do not.
  if (text.size() < kHead.size() + 2 || text.substr(0, kHead.size()) != kHead || text.back() != ']') return false;
  std::uint64_t inode = 0;
  return parse_number(text.substr(kHead.size(), text.size() - kHead.size() - 1), inode);
}

// An installer is a child of the program, never the first process of a namespace.
bool parse_installer_pid(std::string_view text, pid_t& pid) { return parse_number(text, pid) && pid > 1; }

// An unreadable or malformed boot id gives nothing, so callers never compare against a malformed
// value.
std::optional<std::string> valid_boot(const ProcessTable& processes) {
  auto boot = processes.boot_id();
  if (!boot || !is_boot_id(*boot)) return std::nullopt;
  return boot;
}

std::optional<std::string> valid_pid_namespace(const ProcessTable& processes) {
  auto ns = processes.pid_namespace();
  if (!ns || !is_pid_namespace(*ns)) return std::nullopt;
  return ns;
}

}  // namespace

std::string identified_mark(const Identity& id) {
  return std::to_string(id.pid) + " " + std::to_string(id.start) + " " + id.boot + " " + id.pid_namespace + "\n";
}

std::string unidentified_mark(pid_t pid) { return std::to_string(pid) + " " + std::string(kUnidentified) + "\n"; }

std::optional<Mark> parse_mark(std::string_view text) {
  Mark mark;
  // An empty text is the NeverRan mark, not a parse failure.
  if (text.empty()) return mark;
  // The size test is strict, so a text that is only "reported\n" is not stripped; it then fails as
  // a one-part mark.
  if (text.size() > kReportedLine.size() && text.substr(text.size() - kReportedLine.size()) == kReportedLine) {
    mark.reported = true;
    text.remove_suffix(kReportedLine.size());
  }
  // A mark without its final newline is rejected as incomplete.
  if (text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const auto parts = split_spaces(text);
  // For example, "1234 unidentified\n" gives an Unidentified mark with pid 1234; a pid of 0 or 1
  // fails.
  if (parts.size() == 2 && parts[1] == kUnidentified && parse_installer_pid(parts[0], mark.identity.pid)) {
    mark.kind = Mark::Kind::Unidentified;
    return mark;
  }
  Identity& id = mark.identity;
  // The reported line is accepted only after an unidentified mark; an identified mark carrying it
  // is rejected.
  if (mark.reported || parts.size() != 4 || !parse_installer_pid(parts[0], id.pid) || !parse_number(parts[1], id.start) ||
      !is_boot_id(parts[2]) || !is_pid_namespace(parts[3])) {
    return std::nullopt;
  }
  mark.kind = Mark::Kind::Identified;
  id.boot = parts[2];
  id.pid_namespace = parts[3];
  return mark;
}

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  // The command name, in parentheses, may hold spaces and parentheses: the
  // fields are counted from the last ")".
  const std::size_t close = text.rfind(')');
  // The rest starts two characters past ')', skipping the space before the state. Text that ends
  // right there yields no fields and fails below.
  if (close == std::string_view::npos || close + 2 > text.size()) return std::nullopt;
  const auto fields = split_spaces(text.substr(close + 2));
  // fields[0] is the third field (state), fields[1] the fourth (parent),
  // fields[19] the twenty-second (start time).
  ProcessStat stat;
  // Fewer than 20 fields after the name means the start time is missing; the state must be exactly
  // one character.
  if (fields.size() < 20 || fields[0].size() != 1 || !parse_number(fields[1], stat.parent) ||
      !parse_number(fields[19], stat.start)) {
    return std::nullopt;
  }
  stat.state = fields[0][0];
  return stat;
}

Result<Identity> identify_child(pid_t pid, pid_t parent, const ProcessTable& processes) {
  auto boot = valid_boot(processes);
  if (!boot) return make_error("the boot id cannot be read");
  auto ns = valid_pid_namespace(processes);
  if (!ns) return make_error("/proc does not show the pid namespace of this process");
  auto text = processes.stat(pid);
  if (!text) return text.error();
  // An empty optional (a process the table does not show) yields the same error as a wrong parent.
  const auto stat = *text ? parse_process_stat(**text) : std::nullopt;
  if (!stat || stat->parent != parent) return make_error("/proc does not show the installer as a child of this process");
  return Identity{pid, stat->start, std::move(*boot), std::move(*ns)};
}

Liveness liveness_of(const Identity& id, const ProcessTable& processes) {
  const auto boot = valid_boot(processes);
  if (!boot) return Liveness::Unknown;
  // A different boot id means the recorded process cannot still exist.
  if (*boot != id.boot) return Liveness::Ended;  // with the boot it ran in
  // A different or unreadable namespace gives the stored pid no meaning here, so nothing is
  // concluded.
  if (valid_pid_namespace(processes) != id.pid_namespace) return Liveness::Unknown;
  const auto text = processes.stat(id.pid);
  const auto stat = text && *text ? parse_process_stat(**text) : std::nullopt;
  if (!stat) {
    // Unreadable or hidden (a /proc mounted with hidepid, an installer that
    // changed user): only "no such process" settles it.
    return processes.may_exist(id.pid) ? Liveness::Unknown : Liveness::Ended;
  }
  if (stat->start != id.start) return Liveness::Ended;  // the pid names a later process
  // Zombie and dead states count as ended, even though the pid still shows a process.
  if (stat->state == 'Z' || stat->state == 'X') return Liveness::Ended;
  return Liveness::Running;
}

}  // namespace tk::installer
