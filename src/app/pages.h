#pragma once
// The four tab pages. A page only holds controls; its buttons send the main window's
// messages and the main window's handlers change the controls.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "image/config_decoder.h"
#include "platform/dialog_window.h"
#include "app/translated.h"
#include "platform/message_window.h"
#include "res/templates.h"

// A child dialog without caption or border in the main window's tab control, built from its
// template.
class Page : public platform::DialogEvents {
public:
  Page(platform::Dialog& owner, const platform::DialogTemplate& page);
  platform::Dialog& controls() { return *controls_; }
  // Every text from the template again, in the language chosen now.
  virtual void retranslate();
  const platform::Dialog& controls() const { return *controls_; }
  void on_command(int id) override;

protected:
  // Clicking button id sends msg to window and waits for its handler.
  void bind_button(int id, platform::MessageWindow& window, unsigned msg);

private:
  const platform::DialogTemplate& source_;
  TranslatedDialog translated_;
  std::unique_ptr<platform::Dialog> controls_;
  std::map<int, std::pair<platform::MessageWindow*, unsigned>> bindings_;
};

// Emulator page: connect, connection state, and the result of the last chip operation (no
// result yet, pass or fail, told apart by colour, symbol and word, with the reason under the
// word); burn and calibration controls stay hidden.
class CMyISP : public Page {
public:
  CMyISP(platform::Dialog& owner, platform::MessageWindow& window);
  // The reason of a result, made in the language chosen whenever it is called, so that a
  // switch of language redraws it; null for none.
  using Reason = std::function<std::string()>;
  // The reason (one line) is broken at words into the lines under the word, shortened at a
  // word in the last when it does not fit, and shown whole in the tooltips of the icon, the
  // word and the reason.
  void show_result(const res::ResultLook& look, Reason reason = {});
  // A reason that reads the same in every language (it names a file and an answer of that moment).
  static Reason fixed(std::string text) {
    return [text = std::move(text)] { return text; };
  }
  std::string reason() const { return reason_ ? reason_() : std::string(); }
  const Reason& reason_maker() const { return reason_; }
  const res::ResultLook& result() const { return *result_; }
  void retranslate() override;

private:
  const res::ResultLook* result_ = &res::NO_RESULT_LOOK;
  Reason reason_;
};

// Configuration page: the decoded configuration words, display only.
class CMyFuse : public Page {
public:
  explicit CMyFuse(platform::Dialog& owner);
  // Every label back to its template text, which stands for no value.
  void show_no_values();
  // The label that shows a decoded field.
  static int control_of(image::ConfigItem item);
};

// Firmware page: enter the bootloader, start the firmware update.
class CMyBoot : public Page {
public:
  CMyBoot(platform::Dialog& owner, platform::MessageWindow& window);
};

// Production page: the job opened, the operator's confirmation of its checksum, each emulator's
// last chip in large text, the counters, and the engineer's password to leave operator mode.
class CMyProduction : public Page {
public:
  CMyProduction(platform::Dialog& owner, platform::MessageWindow& window);
};
