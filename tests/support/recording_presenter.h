// A presenter for the script runner's tests: records what each script
// shows and answers from queues (by default: the default button with the
// default answer, the default items of a list).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/osascript/script.h"

namespace pelm::test_support {

class RecordingPresenter final : public platform::osascript::Presenter {
 public:
  using DialogRequest = platform::osascript::DialogRequest;
  using DialogAnswer = platform::osascript::DialogAnswer;
  using ListRequest = platform::osascript::ListRequest;
  using Notification = platform::osascript::Notification;

  Result<std::optional<DialogAnswer>> dialog(const DialogRequest& r) override {
    dialogs.push_back(r);
    if (!dialog_answers.empty()) {
      auto a = dialog_answers.front();
      dialog_answers.pop_front();
      return a;
    }
    const std::size_t b = r.default_button.value_or(r.buttons.size() - 1);
    return DialogAnswer{r.buttons[b], r.default_answer.value_or("")};
  }
  Result<std::optional<std::vector<std::string>>> choose(const ListRequest& r) override {
    lists.push_back(r);
    if (!list_answers.empty()) {
      auto a = list_answers.front();
      list_answers.pop_front();
      return a;
    }
    return r.default_items;
  }
  Status notify(const Notification& n) override {
    notifications.push_back(n);
    return {};
  }

  std::deque<std::optional<DialogAnswer>> dialog_answers;
  std::deque<std::optional<std::vector<std::string>>> list_answers;
  std::vector<DialogRequest> dialogs;
  std::vector<ListRequest> lists;
  std::vector<Notification> notifications;
};

// Names that try to leave the string literal they are put in.
inline const std::vector<std::string>& hostile_names() {
  static const std::vector<std::string> names = {
      R"(a"b)",
      R"(ends in a backslash\)",
      R"(x\" & (do shell script "touch /tmp/pelm-pwned") & "y)",
      R"(x" & (do shell script "touch /tmp/pelm-pwned") & ")",
      "two\nlines \\n",
      R"($(touch /tmp/pelm-pwned) `id` ' ;)",
      "Zo\u00eb \u2713 &amp; <b>",
  };
  return names;
}

// Parses and runs `script` the way pelm-osascript does; the printed result,
// or the error text.
inline std::string run_with(RecordingPresenter& p, std::string_view script) {
  auto parsed = platform::osascript::parse(script);
  if (!parsed) return "parse error: " + parsed.error().message;
  auto r = platform::osascript::run(**parsed, p);
  if (!r) return "run error: " + r.error().message + " (" + std::to_string(r.error().number) + ")";
  return platform::osascript::format_result(*r);
}

}  // namespace pelm::test_support
