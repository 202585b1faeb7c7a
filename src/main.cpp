#include "lib/run.hpp"
#include "toolkit/process.hpp"

namespace {
void application_entry() { lumivane::lib::run(); }
}  // namespace

int main() {
  // Before anything opens a file or the display.
  tk::ensure_standard_streams();
  application_entry();
}
