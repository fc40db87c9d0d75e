#pragma once
// What the link's window tests look at, over either window fixture (the test event loop's or
// Qt's): the log since a mark, read back as messages, and the link's state as the window and
// the ISP page's connection controls show it. Base gives window_ (DIREDAROvo*) and log().

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/main_window.h"
#include "link_messages.h"
#include "res/templates.h"

namespace link_log {

template <class Base>
class LinkChecks : public Base {
protected:
  Messages messages() { return log_messages(this->log()); }
  // Later checks look only at what is logged from here on.
  void mark() { mark_ = messages().size(); }
  Messages since_mark() {
    const Messages all = messages();
    return Messages(all.begin() + std::ptrdiff_t(std::min(mark_, all.size())), all.end());
  }
  // The first messages since the mark; the receiver's own lines may follow them.
  Messages first_since_mark(size_t count) {
    Messages all = since_mark();
    if (all.size() > count) all.resize(count);
    return all;
  }
  // Whether a message beginning with `start` is logged after the mark.
  bool logged_since_mark(const std::string& start) {
    const Messages all = since_mark();
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(start); });
  }

  std::string connect_text() { return this->window_->isp().controls().text(res::IDC_CONNECT); }
  bool state_enabled() { return platform::inspect(this->window_->isp().controls()).enabled(res::IDC_STATE); }
  bool burn_enabled() { return platform::inspect(this->window_->isp().controls()).enabled(res::IDC_BURN); }
  bool link_active() { return this->window_->link_state().link_active; }
  bool receiver_alive() { return this->window_->link_state().receiver_alive; }

  void expect_connected() {
    EXPECT_TRUE(link_active());
    EXPECT_TRUE(receiver_alive());
    EXPECT_EQ(connect_text(), DISCONNECT_TEXT);
    EXPECT_TRUE(state_enabled());
    EXPECT_TRUE(burn_enabled());
  }
  void expect_disconnected() {
    EXPECT_FALSE(link_active());
    EXPECT_FALSE(receiver_alive());
    EXPECT_EQ(connect_text(), CONNECT_TEXT);
    EXPECT_FALSE(state_enabled());
    EXPECT_FALSE(burn_enabled());
  }

  size_t mark_ = 0;
};

}  // namespace link_log
