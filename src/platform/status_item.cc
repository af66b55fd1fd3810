/*
 * Publishes a tray-like status (icon colour, tooltip, menu and progress panel) as a JSON file in a
 * directory and takes menu clicks over a Unix socket in that directory. HeadlessShell::create
 * binds the socket and builds a Shell, whose background thread serves one connection at a time,
 * matches "click TEXT" against the last published menu and queues a MenuEvent that the main thread
 * drains with try_recv_event. Setters and Menu edits bump a process-wide generation counter, and
 * publish rewrites the file only when that counter has moved. The last published menu and the
 * event queue are the only state the two threads share, both guarded by mu_. render_status and
 * click are the client side: the first formats the file, the second sends one click line and
 * returns the reply.
 */
#include "platform/status_item.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/log.h"

namespace pelm::platform::status {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto lg() { return log::get("pelm_drive::platform::status"); }

// Shared by every menu in the process, so ids such as "item-1", "item-2" are unique across menus
// and submenus and are not reused after removal.
std::atomic<std::uint64_t> g_next_id{1};
// Starts at 1 while published_generation_ starts at 0, so the first publish always writes; any
// menu or shell change in the process bumps it, including edits to a menu not set on the shell.
std::atomic<std::uint64_t> g_generation{1};

void touch() { g_generation.fetch_add(1); }

// Recurses into submenus, writing an empty array for a submenu without a menu; separators keep
// their id and enabled fields but no label.
json menu_json(const Menu& menu) {
  json items = json::array();
  for (const auto& item : menu.items()) {
    json j = {{"id", item.id}, {"enabled", item.enabled}};
    switch (item.kind) {
      case Menu::Kind::Separator: j["kind"] = "separator"; break;
      case Menu::Kind::Item: j["kind"] = "item"; j["label"] = item.label; break;
      case Menu::Kind::Submenu:
        j["kind"] = "submenu";
        j["label"] = item.label;
        j["items"] = item.submenu ? menu_json(*item.submenu) : json::array();
        break;
    }
    items.push_back(std::move(j));
  }
  return items;
}

// The first enabled item (depth first) whose id or label is `text`.
const json* find_clickable(const json& items, const std::string& text) {
  // Matching ignores "enabled", so a disabled item or a submenu can be returned; answer() rejects
  // disabled ones afterwards. Depth first means a submenu whose label matches wins over items
  // inside it.
  for (const auto& item : items) {
    if (item.value("kind", "") == "separator") continue;
    if (item.value("id", "") == text || item.value("label", "") == text) return &item;
    if (item.contains("items"))
      if (const json* found = find_clickable(item["items"], text)) return found;
  }
  return nullptr;
}

// Indents two spaces per level, brackets enabled labels and marks submenus with " >", so an
// enabled "Sync" at depth 1 renders as "  [Sync]".
void render_menu(const json& items, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  for (const auto& item : items) {
    const std::string kind = item.value("kind", "");
    if (kind == "separator") {
      out += indent + "----\n";
      continue;
    }
    const std::string label = item.value("label", "");
    const bool enabled = item.value("enabled", false);
    out += indent + (enabled ? "[" + label + "]" : label) + (kind == "submenu" ? " >" : "") + "\n";
    if (kind == "submenu") render_menu(item["items"], depth + 1, out);
  }
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the buffer leaves the last byte zero, so the path stays terminated;
  // create refuses paths that would not fit.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that hung up into an error here instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line (without its line feed), at most 64 KiB.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  // Stops with nothing on error, on a receive timeout, at end of input before a line feed, or
  // after 65536 bytes without one; bytes are read singly so nothing after the line is consumed.
  while (line.size() < 65536) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

class Shell final : public HeadlessShell {
 public:
  Shell(fs::path dir, int listen_fd, int wake_fd) : dir_(std::move(dir)), listen_fd_(listen_fd), wake_fd_(wake_fd) {
    // The thread is started in the body, after all members are built, because serve() uses them
    // through this.
    thread_ = std::thread([this] { serve(); });
  }
  // close() runs only once, so an explicit close followed by destruction is harmless.
  ~Shell() override { close(); }

  bool set_icon(const Rgba& rgba) override {
    // Only the pixel at column 24, row 24 is kept, as "#rrggbb" with alpha ignored: bytes 255,
    // 128, 0 there give "#ff8000". A buffer of the wrong size is refused without any change.
    if (rgba.size() != static_cast<std::size_t>(kIconSize * kIconSize * 4)) return false;
    const std::size_t centre = static_cast<std::size_t>(24 * kIconSize + 24) * 4;
    icon_dot_ = fmt::format("#{:02x}{:02x}{:02x}", rgba[centre], rgba[centre + 1], rgba[centre + 2]);
    touch();
    return true;
  }
  void set_tooltip(std::string tooltip) override {
    tooltip_ = std::move(tooltip);
    touch();
  }
  void set_menu(std::shared_ptr<Menu> menu) override {
    menu_ = std::move(menu);
    touch();
  }
  std::shared_ptr<Menu> menu() const override { return menu_; }

  // Non-blocking, oldest first; the control thread fills the queue and the caller drains it.
  std::optional<MenuEvent> try_recv_event() override {
    std::lock_guard lock(mu_);
    if (events_.empty()) return std::nullopt;
    MenuEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  void show() override { set_panel([](PanelState& p) { p.on_screen = true; }); }
  void hide() override { set_panel([](PanelState& p) { p.on_screen = false; }); }
  bool on_screen() const override { return panel_.on_screen; }
  void set_title(std::string text) override { set_panel([&](PanelState& p) { p.title = std::move(text); }); }
  void set_progress(double max, double value) override {
    set_panel([&](PanelState& p) {
      p.progress_max = max;
      p.progress_value = value;
    });
  }
  void set_detail(std::string text) override { set_panel([&](PanelState& p) { p.detail = std::move(text); }); }
  void set_log(std::string text) override { set_panel([&](PanelState& p) { p.log = std::move(text); }); }

  void publish() override {
    const std::uint64_t gen = g_generation.load();
    // Nothing is written while the generation is unchanged since the last publish.
    if (gen == published_generation_) return;
    published_generation_ = gen;
    json doc = {{"running", true},
                {"tooltip", tooltip_},
                {"icon", {{"dot", icon_dot_}}},
                {"menu", menu_ ? menu_json(*menu_) : json::array()},
                {"panel",
                 {{"on_screen", panel_.on_screen},
                  {"title", panel_.title},
                  {"progress_max", panel_.progress_max},
                  {"progress_value", panel_.progress_value},
                  {"detail", panel_.detail},
                  {"log", panel_.log}}}};
    // The file is written before the lock is taken, so file I/O never holds mu_; clicks match only
    // the menu as published, so an item added after the last publish cannot be clicked yet.
    write(doc);
    std::lock_guard lock(mu_);
    clickable_ = std::move(doc["menu"]);
  }

  void close() override {
    // The eventfd write wakes the poll in serve(), and joining before closing the descriptors
    // keeps the thread from polling closed ones.
    if (closed_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
    std::error_code ec;
    fs::remove(dir_ / kControlSocket, ec);
    auto text = common::read_file(dir_ / kStatusFile);
    // Parsing without exceptions yields a discarded value for bad text, which is not an object, so
    // an unreadable file is left alone; otherwise only "running" changes.
    json doc = text ? json::parse(*text, nullptr, false) : json();
    if (doc.is_object()) {
      doc["running"] = false;
      write(doc);
    }
  }

 private:
  template <typename F>
  void set_panel(F&& change) {
    change(panel_);
    touch();
  }

  void write(const json& doc) {
    // Invalid UTF-8 is replaced instead of throwing. A failed write is only logged, and publish
    // still records the generation, so it is not retried until the next change.
    const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    if (auto st = common::write_file_atomic(dir_ / kStatusFile, text, 0600); !st)
      lg()->warn("[Tray] cannot publish the status: {}", st.error().message);
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // EINTR leaves revents at zero and loops; any other poll error ends the thread, and a
      // readable wake descriptor ends it too.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Connections are answered one at a time on this thread, so a slow client holds up the
      // others until its receive timeout.
      answer(conn);
      ::close(conn);
    }
  }

  void answer(int conn) {
    // Only the user running the program may click its menu.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The peer's user id must equal this process's real user id, on top of the 0600 mode set on
    // the socket.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      send_all(conn, "error permission denied\n");
      return;
    }
    // Two seconds bound how long one client can hold the only serving thread.
    timeval tv{2, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto line = read_line(conn);
    if (!line || !line->starts_with("click ")) {
      send_all(conn, "error expected: click TEXT\n");
      return;
    }
    // Everything after "click " is taken verbatim, spaces included, and must equal an id or label
    // exactly.
    const std::string text = line->substr(6);
    std::string reply;
    {
      std::lock_guard lock(mu_);
      const json* item = find_clickable(clickable_, text);
      if (item == nullptr) {
        reply = "error no menu item " + text + "\n";
      } else if (!item->value("enabled", false)) {
        reply = "error menu item is disabled: " + text + "\n";
      } else {
        // The event and the reply carry the item's id, not its label.
        events_.push_back(MenuEvent{item->value("id", "")});
        reply = "ok " + item->value("id", "") + "\n";
      }
    }
    send_all(conn, reply);
  }

  const fs::path dir_;
  const int listen_fd_;
  const int wake_fd_;
  std::atomic<bool> closed_{false};

  // Main thread.
  std::string tooltip_;
  std::string icon_dot_;
  std::shared_ptr<Menu> menu_;
  PanelState panel_;
  std::uint64_t published_generation_ = 0;

  // Shared with the control thread.
  std::mutex mu_;
  // A copy of the menu JSON from the last publish, read by the control thread.
  json clickable_ = json::array();
  std::deque<MenuEvent> events_;

  std::thread thread_;
};

}  // namespace

std::shared_ptr<Menu> Menu::create() { return std::make_shared<Menu>(); }

Menu::Item& Menu::add(std::size_t pos, Kind kind, std::string label, bool enabled) {
  // The id comes from the global counter; an out-of-range position appends, so with three items
  // pos 10 inserts at index 3.
  Item item{fmt::format("item-{}", g_next_id.fetch_add(1)), kind, std::move(label), enabled, nullptr};
  pos = std::min(pos, items_.size());
  touch();
  return *items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
}

std::string Menu::append(std::string label, bool enabled) {
  return add(items_.size(), Kind::Item, std::move(label), enabled).id;
}

void Menu::append_separator() { add(items_.size(), Kind::Separator, "", false); }

std::shared_ptr<Menu> Menu::append_submenu(std::string label, bool enabled, std::string* id) {
  Item& item = add(items_.size(), Kind::Submenu, std::move(label), enabled);
  item.submenu = create();
  if (id != nullptr) *id = item.id;
  return item.submenu;
}

std::string Menu::insert(std::size_t pos, std::string label, bool enabled) {
  return add(pos, Kind::Item, std::move(label), enabled).id;
}

// Looks only at this menu's own items, not inside submenus; remove works the same way.
bool Menu::set_text(const std::string& id, std::string label) {
  for (auto& item : items_) {
    if (item.id == id) {
      item.label = std::move(label);
      touch();
      return true;
    }
  }
  return false;
}

bool Menu::remove(const std::string& id) {
  const auto n = std::erase_if(items_, [&](const Item& item) { return item.id == id; });
  if (n > 0) touch();
  return n > 0;
}

std::uint64_t Menu::generation() { return g_generation.load(); }

Result<std::shared_ptr<HeadlessShell>> HeadlessShell::create(const fs::path& dir) {
  common::create_dirs(dir);
  const fs::path sock_path = dir / kControlSocket;
  // sun_path has a fixed size, so a longer path is refused here instead of being cut short.
  if (sock_path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(IoError::other("control socket path too long: " + sock_path.string()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::other(fmt::format("socket: {}", std::strerror(errno))));
  ::unlink(sock_path.c_str());  // left over from a process that did not end cleanly
  const sockaddr_un addr = socket_address(sock_path);
  // chmod runs after bind, when the socket file exists; errno is kept before close can change it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(sock_path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::other(fmt::format("{}: {}", sock_path.string(), std::strerror(err))));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return std::unexpected(IoError::other(fmt::format("eventfd: {}", std::strerror(errno))));
  }
  auto shell = std::make_shared<Shell>(dir, fd, wake);
  // Publishing right away creates the status file before the caller changes anything.
  shell->publish();
  return shell;
}

Result<std::string> render_status(const fs::path& dir) {
  auto text = common::read_file(dir / kStatusFile);
  if (!text) return std::unexpected(IoError::other("no status: is pelm-drive running? (" + text.error().message + ")"));
  const json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::unexpected(IoError::other("unreadable status file " + (dir / kStatusFile).string()));
  std::string out;
  // The first line is "running" or "not running"; title, progress and detail follow only while the
  // panel is shown, and the log is never printed.
  out += fmt::format("{}\n", doc.value("running", false) ? "running" : "not running");
  out += fmt::format("icon: {}\ntooltip: {}\nmenu:\n", doc["icon"].value("dot", ""), doc.value("tooltip", ""));
  render_menu(doc.value("menu", json::array()), 1, out);
  if (doc.contains("panel")) {
    const json& p = doc["panel"];
    out += fmt::format("panel: {}\n", p.value("on_screen", false) ? "shown" : "hidden");
    if (p.value("on_screen", false)) {
      out += fmt::format("  {}\n  [{}/{}] {}\n", p.value("title", ""), p.value("progress_value", 0.0),
                         p.value("progress_max", 0.0), p.value("detail", ""));
    }
  }
  return out;
}

Result<std::string> click(const fs::path& dir, const std::string& text) {
  // The protocol is one line per request, so a label with a line feed could not be sent.
  if (text.find('\n') != std::string::npos) return std::unexpected(IoError::other("a menu label has no line feed"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::other(fmt::format("socket: {}", std::strerror(errno))));
  const sockaddr_un addr = socket_address(dir / kControlSocket);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    // A failed connect is reported as NotConnected and no reply as ConnectionReset; "ok ID"
    // returns the id, and "error TEXT" returns TEXT as the error.
    return std::unexpected(IoError{IoError::Kind::NotConnected,
                                   fmt::format("pelm-drive is not running ({})", std::strerror(err))});
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const bool sent = send_all(fd, "click " + text + "\n");
  const auto reply = sent ? read_line(fd) : std::nullopt;
  ::close(fd);
  if (!reply) return std::unexpected(IoError{IoError::Kind::ConnectionReset, "no answer from pelm-drive"});
  if (reply->starts_with("ok ")) return reply->substr(3);
  return std::unexpected(IoError::other(reply->starts_with("error ") ? reply->substr(6) : *reply));
}

}  // namespace pelm::platform::status
