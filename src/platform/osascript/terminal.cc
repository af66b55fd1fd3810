// Dialogs as prompts on a terminal: the texts are printed, answers are
// read a line at a time. End of input counts as closing the dialog.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "platform/osascript/presenters.h"

namespace pelm::platform::osascript {
namespace {

// Unanswerable prompts are asked this often before the dialog counts as
// closed (a script must not spin on a terminal that answers nonsense).
constexpr int kAttempts = 5;

// Strips spaces, tabs and carriage returns from both ends; a string made only of these gives an
// empty result, so "  2 \r" becomes "2" and " \t" becomes "".
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r") - first + 1));
}

// Compares case-insensitively byte by byte, so "C" matches "c" and a typed button name matches in
// any case; the cast to unsigned char keeps bytes above 127 valid for tolower, and different
// lengths never match.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A 1-based number within [1, count], or nothing.
std::optional<std::size_t> number_in(std::string_view s, std::size_t count) {
  // Only plain digits pass: signs, spaces and the empty string are refused, and the six-digit cap
  // keeps stoul from overflowing or throwing. The result is the zero-based index, so "3" with
  // count 5 gives 2, while "0" or "6" give nothing.
  if (s.empty() || s.size() > 6 || !std::ranges::all_of(s, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  const std::size_t n = std::stoul(std::string(s));
  if (n < 1 || n > count) return std::nullopt;
  return n - 1;
}

// Talks over the two descriptors it is given and never closes them, so the caller keeps ownership.
class TerminalPresenter final : public Presenter {
 public:
  TerminalPresenter(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}

  // The header is printed once, then the answer field (if any) is asked before the button, and end
  // of input at either step returns an empty optional, the same as closing the dialog.
  Result<std::optional<DialogAnswer>> dialog(const DialogRequest& r) override {
    std::string head = "\n";
    if (!r.title.empty()) head += "== " + r.title + " ==\n";
    head += r.text + "\n";
    if (r.alert && !r.message.empty()) head += r.message + "\n";
    write(head);
    DialogAnswer answer;
    if (r.default_answer) {
      const bool show_default = !r.hidden_answer && !r.default_answer->empty();
      write(show_default ? fmt::format("Answer [{}]: ", *r.default_answer) : std::string("Answer: "));
      auto line = read_line(r.hidden_answer);
      // With echo off the user's Enter is not shown, so a line feed is printed here or the next
      // prompt would continue on the same line.
      if (r.hidden_answer) write("\n");
      if (!line) return std::optional<DialogAnswer>();
      // An empty line takes the default, so with default "x" pressing Enter gives "x"; the typed
      // line is not trimmed.
      answer.text = line->empty() ? *r.default_answer : *line;
    }
    auto button = pick_button(r);
    if (!button) return std::optional<DialogAnswer>();
    answer.button = r.buttons[*button];
    return answer;
  }

  // Items are numbered from 1 and the preset ones marked "*"; each of up to kAttempts prompts
  // accepts "c" to cancel, Enter for the marked items, "-" for none, or item numbers, and anything
  // unusable just asks again.
  Result<std::optional<std::vector<std::string>>> choose(const ListRequest& r) override {
    std::string text = "\n";
    if (!r.title.empty()) text += "== " + r.title + " ==\n";
    text += r.prompt + "\n";
    for (std::size_t i = 0; i < r.items.size(); ++i) {
      // Presets are matched by text, so two items with the same text are marked together.
      const bool preset = std::ranges::find(r.default_items, r.items[i]) != r.default_items.end();
      text += fmt::format(" {} {}) {}\n", preset ? '*' : ' ', i + 1, r.items[i]);
    }
    write(text);
    const std::string how = r.multiple ? "numbers separated by spaces" : "a number";
    const std::string none = r.empty_allowed ? ", \"-\" for none" : "";
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      write(fmt::format("{}: {}, Enter for the marked ones{}, \"c\" for {}: ", r.ok_name, how, none, r.cancel_name));
      auto line = read_line(false);
      if (!line) return std::optional<std::vector<std::string>>();
      const std::string answer = trim(*line);
      // This check runs before number parsing, so "c" or "C" always cancels.
      if (same_text(answer, "c")) return std::optional<std::vector<std::string>>();
      if (answer.empty()) {
        std::vector<std::string> chosen;
        for (const auto& item : r.items)
          if (std::ranges::find(r.default_items, item) != r.default_items.end()) chosen.push_back(item);
        // The marked items still have to satisfy valid(): two presets in a single-choice list, or
        // none where an empty choice is refused, make it ask again.
        if (valid(r, chosen.size())) return chosen;
        continue;
      }
      if (answer == "-") {
        if (r.empty_allowed) return std::vector<std::string>();
        continue;
      }
      auto chosen = numbers(answer, r.items);
      if (chosen && valid(r, chosen->size())) return *chosen;
    }
    return std::optional<std::vector<std::string>>();
  }

  // Prints "[title] subtitle: text" on one line; it returns success regardless of whether the text
  // could be written.
  Status notify(const Notification& n) override {
    std::string line = n.title.empty() ? "" : "[" + n.title + "] ";
    if (!n.subtitle.empty()) line += n.subtitle + ": ";
    write(line + n.text + "\n");
    return {};
  }

 private:
  // Zero items are allowed only with empty_allowed and more than one only with multiple; for
  // example two numbers in a single-choice list give false.
  static bool valid(const ListRequest& r, std::size_t count) {
    return (count > 0 || r.empty_allowed) && (count <= 1 || r.multiple);
  }

  // The items named by the answer's numbers, in list order.
  static std::optional<std::vector<std::string>> numbers(const std::string& answer,
                                                         const std::vector<std::string>& items) {
    // Flags per item make a repeated number count once and give the result in list order, so "3,1
    // 3" over a, b, c yields a, c.
    std::vector<bool> picked(items.size(), false);
    std::string token;
    // The loop runs one past the end and treats that position as a space, which flushes the last
    // token; runs of spaces or commas yield empty tokens that are skipped, and any bad token
    // rejects the whole answer.
    for (std::size_t i = 0; i <= answer.size(); ++i) {
      const char c = i < answer.size() ? answer[i] : ' ';
      if (c != ' ' && c != ',') {
        token.push_back(c);
        continue;
      }
      if (token.empty()) continue;
      auto n = number_in(token, items.size());
      if (!n) return std::nullopt;
      picked[*n] = true;
      token.clear();
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (picked[i]) out.push_back(items[i]);
    return out;
  }

  // A single button with no answer field only waits for Enter, and any line counts; if an answer
  // field was already filled, that line confirms the only button without another prompt.
  std::optional<std::size_t> pick_button(const DialogRequest& r) {
    if (r.buttons.size() == 1 && !r.default_answer) {
      write(fmt::format("[Enter: {}] ", r.buttons[0]));
      if (!read_line(false)) return std::nullopt;
      return 0;
    }
    if (r.buttons.size() == 1) return 0;
    std::string list;
    for (std::size_t i = 0; i < r.buttons.size(); ++i)
      list += fmt::format("{}{}) {}", i ? "  " : "", i + 1, r.buttons[i]);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      write(r.default_button ? fmt::format("{}  [Enter: {}] ", list, r.buttons[*r.default_button])
                             : list + "  ? ");
      auto line = read_line(false);
      if (!line) return std::nullopt;
      const std::string answer = trim(*line);
      // Without a default button an empty answer falls through: it fails as a number and matches
      // only an empty label.
      if (answer.empty() && r.default_button) return r.default_button;
      if (auto n = number_in(answer, r.buttons.size())) return n;
      for (std::size_t i = 0; i < r.buttons.size(); ++i)
        if (same_text(answer, r.buttons[i])) return i;
    }
    return std::nullopt;
  }

  // Retries after EINTR and keeps writing until all is out; any other error or a zero-byte write
  // drops the rest without reporting it.
  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(out_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One line without its end; nothing at the end of input.
  std::optional<std::string> read_line(bool hidden) {
    // Echo is turned off only when hiding was asked for and in_ is a terminal; on a pipe tcgetattr
    // fails and the line is read as usual. The saved settings are restored even at end of input.
    termios saved{};
    const bool quiet = hidden && ::tcgetattr(in_, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
      ::tcsetattr(in_, TCSANOW, &silent);
    }
    std::string line;
    bool got_any = false;
    for (;;) {
      char c = 0;
      // Reading one byte at a time consumes nothing past the line feed, so the next call starts
      // exactly at the next line.
      const ssize_t n = ::read(in_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got_any = true;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (quiet) ::tcsetattr(in_, TCSANOW, &saved);
    // got_any tells a blank line from end of input: "\n" gives "", immediate end gives nothing,
    // and a last line without a line feed is still returned.
    if (!got_any) return std::nullopt;
    // Drops one carriage return so lines ending in CR LF read the same as LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  int in_, out_;
};

// Each of its methods fails with the same error text given at construction.
class NoPresenter final : public Presenter {
 public:
  explicit NoPresenter(std::string why) : why_(std::move(why)) {}
  Result<std::optional<DialogAnswer>> dialog(const DialogRequest&) override {
    return std::unexpected(IoError::other(why_));
  }
  Result<std::optional<std::vector<std::string>>> choose(const ListRequest&) override {
    return std::unexpected(IoError::other(why_));
  }
  Status notify(const Notification&) override { return std::unexpected(IoError::other(why_)); }

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<Presenter> terminal_presenter(int in_fd, int out_fd) {
  return std::make_unique<TerminalPresenter>(in_fd, out_fd);
}

std::unique_ptr<Presenter> no_presenter(std::string why) { return std::make_unique<NoPresenter>(std::move(why)); }

}  // namespace pelm::platform::osascript
