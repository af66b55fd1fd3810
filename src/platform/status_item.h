// The menu-bar status item and the progress panel, behind interfaces that a
// desktop backend can implement later. The headless implementation keeps the
// menu, icon, tooltip and panel state in memory, publishes them atomically to
// `status.json` in the application data directory whenever they change, and
// takes clicks through the Unix socket `control.sock` (mode 0600, same user
// only) in the same directory. `pelm-drive --status` and `--click` are its
// command-line side.
//
// Thread-safety: menus, the status item and the panel belong to the main
// thread. The control socket runs a thread of its own that only reads a
// published snapshot and queues click events; `try_recv_event` takes them on
// the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace pelm::platform::status {

// A menu of items, separators and submenus. Item ids are unique in the
// process and never reused.
class Menu {
 public:
  enum class Kind { Item, Separator, Submenu };
  struct Item {
    std::string id;
    Kind kind = Kind::Item;
    std::string label;
    bool enabled = false;
    std::shared_ptr<Menu> submenu;  // for Kind::Submenu
  };

  static std::shared_ptr<Menu> create();

  std::string append(std::string label, bool enabled);
  void append_separator();
  // Appends a submenu entry and returns the submenu; its id goes to `id`.
  std::shared_ptr<Menu> append_submenu(std::string label, bool enabled, std::string* id = nullptr);
  // Inserts an item at `pos` (clamped to the end).
  std::string insert(std::size_t pos, std::string label, bool enabled);
  bool set_text(const std::string& id, std::string label);
  bool remove(const std::string& id);

  const std::vector<Item>& items() const { return items_; }

  // Bumped by every change of any menu; publishers compare it.
  static std::uint64_t generation();

 private:
  Item& add(std::size_t pos, Kind kind, std::string label, bool enabled);
  std::vector<Item> items_;
};

using Rgba = std::vector<std::uint8_t>;  // 32 x 32 pixels, RGBA, row by row
inline constexpr int kIconSize = 32;

struct MenuEvent {
  std::string id;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // False when the image cannot be used as an icon (wrong size).
  virtual bool set_icon(const Rgba& rgba) = 0;
  virtual void set_tooltip(std::string tooltip) = 0;
  virtual void set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual std::shared_ptr<Menu> menu() const = 0;
  // The next click, without waiting.
  virtual std::optional<MenuEvent> try_recv_event() = 0;
};

// What the progress panel shows.
struct PanelState {
  bool on_screen = false;
  std::string title;
  double progress_max = 100;
  double progress_value = 0;
  std::string detail;
  std::string log;
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual void show() = 0;   // bring to the front
  virtual void hide() = 0;
  virtual bool on_screen() const = 0;
  virtual void set_title(std::string text) = 0;
  virtual void set_progress(double max, double value) = 0;
  virtual void set_detail(std::string text) = 0;
  virtual void set_log(std::string text) = 0;
};

// The headless status item and panel in one object, publishing to `dir`.
class HeadlessShell : public StatusItem, public Panel {
 public:
  // Creates `dir/status.json` and listens on `dir/control.sock`.
  static Result<std::shared_ptr<HeadlessShell>> create(const std::filesystem::path& dir);
  // Writes status.json when anything changed since the last write. Called
  // on the main thread (the application's idle hook).
  virtual void publish() = 0;
  // Closes the control socket, removes it and marks status.json stopped.
  virtual void close() = 0;
};

inline constexpr const char* kStatusFile = "status.json";
inline constexpr const char* kControlSocket = "control.sock";

// The command-line side. `print_menu` renders status.json as indented text;
// `click` asks the running program to click the item whose label or id is
// `text`, returning the clicked id or an error.
Result<std::string> render_status(const std::filesystem::path& dir);
Result<std::string> click(const std::filesystem::path& dir, const std::string& text);

}  // namespace pelm::platform::status
