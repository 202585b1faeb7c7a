/*
 * Declares the factory for the toolkit's GTK backend.
 */
#pragma once

#include <memory>

#include "toolkit/backend.hpp"

namespace tk::gtk {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace tk::gtk
