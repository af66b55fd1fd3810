// The script runner's language: the small part of AppleScript this program
// writes. Scripts are parsed whole before anything is shown, so a script
// with anything outside that part fails without a dialog.
//
// Understood statements (keywords compare without regard to case):
//   display dialog TEXT [default answer TEXT] [with hidden answer]
//       [with title TEXT] [buttons {TEXT, ...}] [default button TEXT|N]
//       [cancel button TEXT|N] [with icon note|caution|stop|N]
//   display alert TEXT [message TEXT] [as critical|warning|informational]
//       [buttons {...}] [default button TEXT|N] [cancel button TEXT|N]
//   display notification TEXT [with title TEXT] [subtitle TEXT]
//   choose from list {TEXT, ...} [with title TEXT] [with prompt TEXT]
//       [default items {...}] [OK button name TEXT] [cancel button name TEXT]
//       [with|and multiple selections allowed] [with|and empty selection allowed]
//   set NAME to TEXT | a dialog or list command
//   set AppleScript's text item delimiters to TEXT
//   if NAME is false then ... [else ...] end if
//   return TEXT
// where TEXT is a string literal, a variable, one of the constants return,
// linefeed, tab, space and quote, or several of them joined by "&",
// optionally followed by "as text".
//
// Results print as the system's runner prints them: a dialog as
// "button returned:OK" (", text returned:abc" with an answer field), a list
// choice as its items joined by ", ", a cancelled list as "false".
//
// Thread-safety: plain functions and values; a Presenter is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.h"

namespace pelm::platform::osascript {

// A dialog as the presenter shows it; buttons, default and cancel already
// resolved to the runner's rules.
struct DialogRequest {
  bool alert = false;
  std::string text;
  std::string message;  // an alert's second text
  std::string title;
  std::optional<std::string> default_answer;
  bool hidden_answer = false;
  std::vector<std::string> buttons;
  std::optional<std::size_t> default_button;  // index into buttons
  std::optional<std::size_t> cancel_button;   // index into buttons
  std::string icon;                           // "note", "caution", "stop" or empty
};

struct DialogAnswer {
  std::string button;  // one of the request's buttons
  std::string text;    // the answer field, when the dialog had one
};

struct ListRequest {
  std::vector<std::string> items;
  std::string title;
  std::string prompt;
  std::vector<std::string> default_items;
  bool multiple = false;
  bool empty_allowed = false;
  std::string ok_name = "OK";
  std::string cancel_name = "Cancel";
};

struct Notification {
  std::string text;
  std::string title;
  std::string subtitle;
};

// Shows dialogs to the user. An error means the dialog could not be shown
// at all (no display, no terminal): the script then fails like a cancelled
// dialog.
class Presenter {
 public:
  virtual ~Presenter() = default;
  // Nothing when the user closed the dialog without pressing a button.
  virtual Result<std::optional<DialogAnswer>> dialog(const DialogRequest& request) = 0;
  // The chosen items, or nothing when the list was cancelled.
  virtual Result<std::optional<std::vector<std::string>>> choose(const ListRequest& request) = 0;
  virtual Status notify(const Notification& notification) = 0;
};

// A script's value.
struct Value {
  enum class Kind { Nothing, Text, Boolean, List, Record };
  Kind kind = Kind::Nothing;
  std::string text;
  bool boolean = false;
  std::vector<std::string> items;
  std::vector<std::pair<std::string, std::string>> fields;

  static Value of_text(std::string t);
  static Value of_boolean(bool b);
  static Value of_list(std::vector<std::string> items);
};

// The value as the runner prints it (no line end; empty for no value).
std::string format_result(const Value& value);

struct Script;
struct ScriptDeleter {
  void operator()(Script* s) const;
};
using ScriptPtr = std::unique_ptr<Script, ScriptDeleter>;

// Parses a script. The error names what was not understood and where.
Result<ScriptPtr> parse(std::string_view source);

// How a run ended: with the script's result, or with an error message and
// the runner's error number (-128 for a cancelled dialog).
struct RunError {
  std::string message;
  int number = 0;
};
std::expected<Value, RunError> run(const Script& script, Presenter& presenter);

}  // namespace pelm::platform::osascript
