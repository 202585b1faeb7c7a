#include "lib/run.hpp"

namespace {
void application_entry() { lumivane::lib::run(); }
}  // namespace

int main() { application_entry(); }
