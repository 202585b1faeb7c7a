#pragma once

// Levelled records with a target, written by the log facility to standard
// output and to a size-limited file. Records written before the facility is
// initialised are lost.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tk::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

void write(Level level, std::string_view target, std::string_view message);
bool enabled(Level level);

// Text that a page, a peer or a server supplied, made safe for one log line:
// control characters (C0, DEL, C1), the line and paragraph separators, the
// bidirectional format characters and bytes that are no UTF-8 become '?',
// and the text is cut after at most kUntrustedMax bytes, on a character
// boundary, with "…" marking the cut: long enough for an ordinary URL. A
// frame cannot forge a line or flood the log into rotation with it.
inline constexpr std::size_t kUntrustedMax = 500;
std::string untrusted(std::string_view text);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tk::log
