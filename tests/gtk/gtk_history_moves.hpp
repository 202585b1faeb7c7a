/*
 * Counts changes to a web view's back-forward list through a signal handler bound to this object's
 * counter, and reads the current entry's URI, so that a test can wait for the history to move and
 * see where it has landed.
 */
#pragma once

#include <string>

#include "gtk_test_support.hpp"

namespace tk::gtk::testing {

// Counts the moves of a web view's history (its "changed" signal).
class HistoryMoves {
 public:
  explicit HistoryMoves(WebKitWebView* view) : list_(webkit_web_view_get_back_forward_list(view)) {
    id_ = g_signal_connect(list_, "changed",
                           G_CALLBACK(+[](WebKitBackForwardList*, gpointer, gpointer, gpointer data) {
                             ++*static_cast<int*>(data);
                           }),
                           &count_);
  }
  ~HistoryMoves() { g_signal_handler_disconnect(list_, id_); }
  // Copies are barred because the handler holds the address of this object's count_, and only this
  // object's destructor disconnects it.
  HistoryMoves(const HistoryMoves&) = delete;
  HistoryMoves& operator=(const HistoryMoves&) = delete;

  int count() const { return count_; }
  std::string current() const {
    WebKitBackForwardListItem* item = webkit_back_forward_list_get_current_item(list_);
    return item != nullptr ? webkit_back_forward_list_item_get_uri(item) : "";
  }

 private:
  WebKitBackForwardList* list_;
  gulong id_ = 0;
  int count_ = 0;
};

}  // namespace tk::gtk::testing
