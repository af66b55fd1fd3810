// Dialogs as zenity windows. Every text goes in as one "--option=value"
// argument (never through a shell). Texts that zenity reads as Pango markup
// (list prompts, notifications) are escaped for it; labels that it reads
// with mnemonics (buttons, the entry's text) get each "_" doubled, and a
// pressed button's printed label is mapped back to the button. List rows go in on standard input, one cell a line:
// as arguments, a row that looks like an option would shift the columns.
#include <algorithm>

#include "platform/osascript/presenters.h"

namespace pelm::platform::osascript {
namespace {

// zenity's exit statuses: 0 for OK (or the answer), 1 for Cancel, an extra
// button or a closed window.
constexpr int kOk = 0;
constexpr int kCancelOrExtra = 1;

std::string chomp(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string icon_name(const std::string& icon) {
  if (icon == "caution") return "dialog-warning";
  if (icon == "stop") return "dialog-error";
  if (icon == "note") return "dialog-information";
  return {};
}

// A label shown with mnemonics: "_" would underline the next letter.
std::string label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

// The button whose label zenity printed.
std::optional<std::size_t> pressed_button(const std::vector<std::string>& buttons, const std::string& printed) {
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (label(buttons[i]) == printed || buttons[i] == printed) return i;
  return std::nullopt;
}

IoError failed(int status) {
  return IoError::other("zenity could not show the dialog (status " + std::to_string(status) + ")");
}

class ZenityPresenter final : public Presenter {
 public:
  ZenityPresenter(commands::Runner& runner, std::string zenity) : runner_(runner), zenity_(std::move(zenity)) {}

  Result<std::optional<DialogAnswer>> dialog(const DialogRequest& r) override {
    std::vector<std::string> args;
    std::string text = r.text;
    if (r.alert && !r.message.empty()) text += "\n\n" + r.message;
    if (!r.title.empty()) args.push_back("--title=" + r.title);
    if (const auto icon = icon_name(r.icon); !icon.empty()) args.push_back("--icon-name=" + icon);
    if (r.default_answer) return entry(r, text, std::move(args));
    // Buttons only: zenity's own OK and Cancel are switched off and each
    // button of the dialog is an extra button, whose label zenity prints.
    args.insert(args.begin(), {"--question", "--no-markup", "--switch"});
    args.push_back("--text=" + text);
    for (const auto& b : r.buttons) args.push_back("--extra-button=" + label(b));
    auto out = runner_.run(zenity_, args, {});
    if (!out) return std::unexpected(out.error());
    if (out->exit_status == kCancelOrExtra || out->exit_status == kOk) {
      if (auto i = pressed_button(r.buttons, chomp(out->out))) return DialogAnswer{r.buttons[*i], {}};
      return std::optional<DialogAnswer>();  // window closed
    }
    return std::unexpected(failed(out->exit_status));
  }

  Result<std::optional<std::vector<std::string>>> choose(const ListRequest& r) override {
    std::vector<std::string> args = {"--list", r.multiple ? "--checklist" : "--radiolist", "--hide-header",
                                     "--separator=\n", "--column=", "--column=", "--print-column=2"};
    if (!r.title.empty()) args.push_back("--title=" + r.title);
    args.push_back("--text=" + markup_escape(r.prompt));
    args.push_back("--ok-label=" + label(r.ok_name));
    args.push_back("--cancel-label=" + label(r.cancel_name));
    // A cell is one line: line ends inside an item show as spaces, and the
    // printed row is mapped back to the item it shows.
    std::string rows;
    std::vector<std::pair<std::string, std::string>> shown;  // (row text, item)
    for (const auto& item : r.items) {
      std::string row = item;
      std::ranges::replace(row, '\n', ' ');
      std::ranges::replace(row, '\r', ' ');
      const bool preset = std::ranges::find(r.default_items, item) != r.default_items.end();
      rows += std::string(preset ? "TRUE" : "FALSE") + "\n" + row + "\n";
      shown.emplace_back(std::move(row), item);
    }
    auto out = runner_.run(zenity_, args, rows);
    if (!out) return std::unexpected(out.error());
    if (out->exit_status == kCancelOrExtra) return std::optional<std::vector<std::string>>();
    if (out->exit_status != kOk) return std::unexpected(failed(out->exit_status));
    std::vector<std::string> chosen;
    const std::string text = chomp(out->out);
    for (std::size_t start = 0; start <= text.size() && !text.empty();) {
      const auto end = std::min(text.find('\n', start), text.size());
      const std::string row = text.substr(start, end - start);
      const auto it = std::ranges::find(shown, row, &std::pair<std::string, std::string>::first);
      chosen.push_back(it == shown.end() ? row : it->second);
      start = end + 1;
    }
    return chosen;
  }

  Status notify(const Notification& n) override {
    std::string text = n.title.empty() ? n.text : n.title + "\n" + n.text;
    if (!n.subtitle.empty()) text = (n.title.empty() ? n.subtitle : n.title + "\n" + n.subtitle) + "\n" + n.text;
    auto out = runner_.run(zenity_, {"--notification", "--text=" + markup_escape(text)}, {});
    if (!out) return std::unexpected(out.error());
    if (out->exit_status != kOk) return std::unexpected(failed(out->exit_status));
    return {};
  }

 private:
  // A dialog with an answer field: zenity's entry, OK labelled as the
  // dialog's accepting button and Cancel as its cancel button; any further
  // button is an extra button.
  Result<std::optional<DialogAnswer>> entry(const DialogRequest& r, const std::string& text,
                                            std::vector<std::string> args) {
    std::optional<std::size_t> ok;
    if (r.default_button && r.default_button != r.cancel_button) ok = r.default_button;
    for (std::size_t i = r.buttons.size(); !ok && i-- > 0;)
      if (i != r.cancel_button) ok = i;
    args.insert(args.begin(), "--entry");
    args.push_back("--text=" + label(text));
    args.push_back("--entry-text=" + *r.default_answer);
    if (r.hidden_answer) args.push_back("--hide-text");
    if (ok) args.push_back("--ok-label=" + label(r.buttons[*ok]));
    if (r.cancel_button) args.push_back("--cancel-label=" + label(r.buttons[*r.cancel_button]));
    for (std::size_t i = 0; i < r.buttons.size(); ++i)
      if (i != ok && i != r.cancel_button) args.push_back("--extra-button=" + label(r.buttons[i]));
    auto out = runner_.run(zenity_, args, {});
    if (!out) return std::unexpected(out.error());
    const std::string printed = chomp(out->out);
    if (out->exit_status == kOk) {
      if (!ok) return std::optional<DialogAnswer>();
      return DialogAnswer{r.buttons[*ok], printed};
    }
    if (out->exit_status == kCancelOrExtra) {
      if (auto i = pressed_button(r.buttons, printed); i && i != ok && i != r.cancel_button)
        return DialogAnswer{r.buttons[*i], {}};
      if (r.cancel_button) return DialogAnswer{r.buttons[*r.cancel_button], {}};
      return std::optional<DialogAnswer>();
    }
    return std::unexpected(failed(out->exit_status));
  }

  commands::Runner& runner_;
  std::string zenity_;
};

}  // namespace

std::unique_ptr<Presenter> zenity_presenter(commands::Runner& runner, std::string zenity) {
  return std::make_unique<ZenityPresenter>(runner, std::move(zenity));
}

std::string markup_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

}  // namespace pelm::platform::osascript
