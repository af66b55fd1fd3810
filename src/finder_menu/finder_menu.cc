/*
 * Installs and removes the "Share via Pelm" context-menu entries. One entry is a Services workflow
 * bundle whose two property-list files the Plist writer builds around marker strings; replace_all
 * then fills in the menu title and an XML-escaped shell loop. Outside Apple builds, four
 * file-manager entries are also written through ensure_file. install checks home, executable and
 * disk-image location before anything else, writes those entries, enables the service through the
 * defaults tool, and rewrites the bundle only when either file's text differs. uninstall deletes
 * the same paths, and both reload the services list through pbs after changing the bundle.
 */
#include "finder_menu/finder_menu.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "tolma/text.h"

namespace pelm::finder_menu {
namespace fs = std::filesystem;

namespace {

auto lg() { return log::get("pelm_drive::finder_menu"); }

// Path of the services server binary, run with "-flush" after a preference change and with
// "-update" to reload the services list.
constexpr std::string_view kPbs = "/System/Library/CoreServices/pbs";
// Value added under the service's key in NSServicesStatus, passed to defaults as a single
// argument.
constexpr std::string_view kPresentation =
    "{presentation_modes = {ContextMenu = 1; FinderPreview = 1; ServicesMenu = 1; TouchBar = 0;};}";
// Placeholders written into the templates. They hold no XML-special characters, so they survive as
// written and are swapped once the template is built.
constexpr std::string_view kTitleMarker = "{{MENU_TITLE}}";
constexpr std::string_view kCommandMarker = "{{COMMAND}}";

// Searches again just past the inserted text, so a replacement is never rescanned: replacing
// "{{COMMAND}}" with a script that itself contains "{{COMMAND}}" inserts it once and stops. Text
// without `from` comes back unchanged.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A property list written one element a line, one tab per level.
class Plist {
 public:
  // The header and the opening plist tag are written up front, and finish() appends only the
  // closing tag. The caller must open the root dict and match every dict() and array() with its
  // end call before finishing.
  Plist() {
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
  }
  Plist& key(std::string_view k) { return line(fmt::format("<key>{}</key>", k)); }
  // Text goes in unescaped, so callers pass only XML-safe values; the shell script is escaped
  // before it replaces its marker.
  Plist& string(std::string_view v) { return line(v.empty() ? "<string></string>" : fmt::format("<string>{}</string>", v)); }
  Plist& integer(int v) { return line(fmt::format("<integer>{}</integer>", v)); }
  Plist& boolean(bool v) { return line(v ? "<true/>" : "<false/>"); }
  Plist& empty_dict() { return line("<dict/>"); }
  Plist& empty_array() { return line("<array/>"); }
  Plist& dict() { return open("<dict>"); }
  Plist& end_dict() { return close("</dict>"); }
  Plist& array() { return open("<array>"); }
  Plist& end_array() { return close("</array>"); }
  // An array of string elements one level deeper: {"public.item"} gives "<array>", one
  // tab-indented string line and "</array>".
  Plist& strings(std::initializer_list<std::string_view> values) {
    array();
    for (auto v : values) string(v);
    return end_array();
  }
  std::string finish() { return out_ + "</plist>\n"; }

 private:
  // Indents by the current depth, one tab per level, so lines after an opening tag sit one tab
  // deeper.
  Plist& line(std::string_view text) {
    out_ += std::string(depth_, '\t');
    out_ += text;
    out_ += '\n';
    return *this;
  }
  Plist& open(std::string_view tag) {
    line(tag);
    ++depth_;
    return *this;
  }
  // Decrements before writing so a closing tag lines up with its opening tag. Each close needs an
  // earlier open, since depth_ is unsigned.
  Plist& close(std::string_view tag) {
    --depth_;
    return line(tag);
  }
  std::string out_;
  std::size_t depth_ = 0;
};

// The Services declaration: one service limited to Finder, titled by the marker, accepting any
// item through public.item.
std::string info_plist_template() {
  Plist p;
  p.dict().key("NSServices").array().dict();
  p.key("NSBackgroundColorName").string("background");
  p.key("NSIconName").string("NSActionTemplate");
  p.key("NSMenuItem").dict().key("default").string(kTitleMarker).end_dict();
  p.key("NSMessage").string("runWorkflowAsService");
  p.key("NSRequiredContext").dict().key("NSApplicationIdentifier").string("com.apple.finder").end_dict();
  p.key("NSSendFileTypes").strings({"public.item"});
  p.end_dict().end_array().end_dict();
  return p.finish();
}

// An Automator document with one Run Shell Script action whose COMMAND_STRING is the marker. The
// braced block fills that action's dictionary, which is opened on the actions line and closed on
// the line after the block.
std::string document_wflow_template() {
  Plist p;
  p.dict();
  p.key("AMApplicationBuild").string("523");
  p.key("AMApplicationVersion").string("2.10");
  p.key("AMDocumentVersion").string("2");
  p.key("actions").array().dict().key("action").dict();
  {
    p.key("AMAccepts").dict();
    p.key("Container").string("List").key("Optional").boolean(true).key("Types").strings({"com.apple.cocoa.string"});
    p.end_dict();
    p.key("AMActionVersion").string("2.0.3");
    p.key("AMApplication").strings({"Automator"});
    p.key("AMParameterProperties").dict();
    // Each listed parameter gets an empty property dictionary.
    for (auto k : {"COMMAND_STRING", "CheckedForUserDefaultShell", "inputMethod", "shell", "source"})
      p.key(k).empty_dict();
    p.end_dict();
    p.key("AMProvides").dict();
    p.key("Container").string("List").key("Types").strings({"com.apple.cocoa.string"});
    p.end_dict();
    p.key("ActionBundlePath").string("/System/Library/Automator/Run Shell Script.action");
    p.key("ActionName").string("Run Shell Script");
    p.key("ActionParameters").dict();
    p.key("COMMAND_STRING").string(kCommandMarker);
    p.key("CheckedForUserDefaultShell").boolean(true);
    p.key("inputMethod").integer(1);
    p.key("shell").string("/bin/bash");
    p.key("source").string("");
    p.end_dict();
    p.key("BundleIdentifier").string("com.apple.RunShellScript");
    p.key("CFBundleVersion").string("2.0.3");
    p.key("CanShowSelectedItemsWhenRun").boolean(false);
    p.key("CanShowWhenRun").boolean(true);
    p.key("Category").strings({"AMCategoryUtilities"});
    p.key("Class Name").string("RunShellScriptAction");
    p.key("InputUUID").string("6C1A2D7E-8F43-4B1A-9C2E-3D5F7A9B1C01");
    p.key("Keywords").strings({"Shell", "Script", "Command", "Run", "Unix"});
    p.key("OutputUUID").string("6C1A2D7E-8F43-4B1A-9C2E-3D5F7A9B1C02");
    p.key("UUID").string("6C1A2D7E-8F43-4B1A-9C2E-3D5F7A9B1C03");
    p.key("UnlocalizedApplications").strings({"Automator"});
    p.key("arguments").dict();
    // names[i] pairs with index i. The loop gives integer 0 to inputMethod, false to
    // CheckedForUserDefaultShell, "/bin/sh" to shell, and an empty string to source and
    // COMMAND_STRING.
    const char* names[] = {"inputMethod", "CheckedForUserDefaultShell", "source", "COMMAND_STRING", "shell"};
    for (int i = 0; i < 5; ++i) {
      p.key(std::to_string(i)).dict();
      p.key("default value");
      if (i == 0) p.integer(0);
      else if (i == 1) p.boolean(false);
      else if (i == 4) p.string("/bin/sh");
      else p.string("");
      p.key("name").string(names[i]);
      p.key("required").string("0");
      p.key("type").string("0");
      p.key("uuid").string(std::to_string(i));
      p.end_dict();
    }
    p.end_dict();
    p.key("isViewVisible").integer(1);
    p.key("location").string("309.000000:316.000000");
    p.key("nibPath").string("/System/Library/Automator/Run Shell Script.action/Contents/Resources/Base.lproj/main.nib");
  }
  // Closes the action dict, adds the entry's own isViewVisible, then closes the entry dict and the
  // actions array.
  p.end_dict().key("isViewVisible").integer(1).end_dict().end_array();
  p.key("connectors").empty_dict();
  p.key("workflowMetaData").dict();
  p.key("applicationBundleIDsByPath").empty_dict();
  p.key("applicationPaths").empty_array();
  p.key("inputTypeIdentifier").string("com.apple.Automator.fileSystemObject");
  p.key("outputTypeIdentifier").string("com.apple.Automator.nothing");
  p.key("presentationMode").integer(15);
  p.key("processesInput").integer(0);
  p.key("serviceApplicationBundleID").string("com.apple.finder");
  p.key("serviceApplicationPath").string("/System/Library/CoreServices/Finder.app");
  p.key("serviceInputTypeIdentifier").string("com.apple.Automator.fileSystemObject");
  p.key("serviceOutputTypeIdentifier").string("com.apple.Automator.nothing");
  p.key("serviceProcessesInput").integer(0);
  p.key("systemImageName").string("NSActionTemplate");
  p.key("useAutomaticInputType").integer(0);
  p.key("workflowTypeIdentifier").string("com.apple.Automator.servicesMenu");
  p.end_dict().end_dict();
  return p.finish();
}

// True only when the first two path elements are the root and "Volumes": "/Volumes/X/a" matches,
// while "/Volumesx/a" and any relative path do not.
bool below_volumes(const fs::path& exe) {
  auto it = exe.begin();
  if (it == exe.end() || *it != "/") return false;
  return ++it != exe.end() && *it == "Volumes";
}

// Writes `text` with `mode` unless the file already holds exactly that.
// True when something was written.
Result<bool> ensure_file(const fs::path& path, std::string_view text, mode_t mode) {
  // Returns false only when both the content and the permission bits (masked with 07777) match. A
  // file with the right text but the wrong mode, such as a script saved as 0644, is rewritten.
  struct stat st {};
  if (auto old = common::read_file(path); old && *old == text && ::stat(path.c_str(), &st) == 0 &&
                                           (st.st_mode & 07777) == mode)
    return false;
  // Missing parent folders are created first. A failure there or in the atomic write is returned
  // as an error.
  if (!common::create_dirs(path.parent_path()))
    return std::unexpected(IoError::other("cannot create " + path.parent_path().string()));
  if (auto w = common::write_file_atomic(path, text, mode); !w) return std::unexpected(w.error());
  return true;
}

// Enables the service in the services server's preferences, once. Systems
// without the preference tool have no services server: nothing to do.
void enable_in_services_preferences(platform::commands::Runner& runner) {
  // A failed run stands for an absent defaults tool, and then nothing else runs. Only whether the
  // run happened matters here, not the read's exit status.
  auto read = runner.run("defaults", {"read", "pbs", "NSServicesStatus"}, {});
  if (!read) return;
  const std::string quoted_key = fmt::format("\"{}\"", kServiceKey);
  // Searches the output for the bare key, so once the service is listed, every later install skips
  // all writes here. Invalid UTF-8 is made valid before searching.
  if (common::to_valid_utf8(read->out).find(kServiceKey) != std::string::npos) return;
  // Only this write's success decides the flush, the reload and the log message. The two writes
  // that follow set FinderActive and FinderOrdering, and their results are ignored.
  auto write = runner.run("defaults",
                          {"write", "pbs", "NSServicesStatus", "-dict-add", quoted_key, std::string(kPresentation)}, {});
  const bool written = write && write->exit_status == 0;
  (void)runner.run("defaults", {"write", "pbs", "FinderActive", "-dict-add", quoted_key, "-int", "1"}, {});
  (void)runner.run("defaults", {"write", "pbs", "FinderOrdering", "-dict-add", quoted_key, "-int", "99"}, {});
  // Flushes first, then reloads, so the server reads the new preferences before rebuilding its
  // list.
  if (written) {
    (void)runner.run(kPbs, {"-flush"}, {});
    refresh_services(runner);
    lg()->info("[Finder] Quick Action enabled in Finder context menu");
  } else {
    lg()->warn("[Finder] could not enable Quick Action in pbs preferences");
  }
}

// Each entry goes through ensure_file on its own; a failure is logged and the remaining entries
// are still written.
void install_file_manager_entries(const Context& ctx, const fs::path& exe) {
  const std::string script = launcher_script(exe);
  struct Entry {
    fs::path path;
    std::string text;
    mode_t mode;
  };
  // Both launcher copies hold the same script for the running executable. The action file refers
  // to its script by path rather than to the executable.
  const Entry entries[] = {
      {nautilus_script_path(ctx.data_dir), script, 0755},
      {nemo_script_path(ctx.data_dir), script, 0755},
      {nemo_action_path(ctx.data_dir), nemo_action_text(ctx.data_dir), 0644},
      // Service menus run only when executable (newer Dolphin releases).
      {dolphin_menu_path(ctx.data_dir), dolphin_menu_text(exe), 0755},
  };
  for (const auto& e : entries) {
    auto written = ensure_file(e.path, e.text, e.mode);
    if (!written) lg()->warn("[Finder] could not write {}: {}", e.path.string(), written.error().message);
    else if (*written) lg()->info("[Finder] context menu entry installed: {}", e.path.string());
  }
}

}  // namespace

// Snapshot of this process: the system command runner, the user's home and data directories, and
// the running executable's path.
Context Context::current() {
  return Context{platform::commands::system_runner().get(), platform::dirs::home(), platform::dirs::data_dir(),
                 platform::desktop::self_executable()};
}

std::optional<fs::path> workflow_dir(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  // For a home of "/h" this gives "/h/Library/Services/Share via Pelm.workflow".
  return *home / "Library" / "Services" / "Share via Pelm.workflow";
}

std::optional<fs::path> workflow_dir() { return workflow_dir(platform::dirs::home()); }

std::string sh_dq(std::string_view text) {
  // Invalid UTF-8 is replaced first, so "bad\xff" yields "bad" plus U+FFFD. Then backslash, quote,
  // dollar and backtick each get a preceding backslash, since these four stay special inside
  // double quotes.
  const std::string valid = common::to_valid_utf8(text);
  std::string out;
  for (char c : valid) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string share_command(const fs::path& executable) {
  // Goes three levels up: ".../Pelm Drive.app/Contents/MacOS/pelm-drive" gives ".../Pelm
  // Drive.app", which is started through open -n -a. Any other layout runs the executable
  // directly, detached with nohup. "$f" stays literal for the loop in document_wflow_text.
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  if (bundle.extension() == ".app")
    return fmt::format("open -n -a \"{}\" --args --share \"$f\"", sh_dq(bundle.string()));
  return fmt::format("nohup \"{}\" --share \"$f\" >/dev/null 2>&1 &", sh_dq(executable.string()));
}

std::string info_plist_text() { return replace_all(info_plist_template(), kTitleMarker, kMenuTitle); }

std::string document_wflow_text(std::string_view command) {
  // The command runs once per argument inside a for loop. The whole script is XML-escaped before
  // replacing the marker, because Plist::string does not escape; a quote in the command becomes
  // "&quot;".
  const std::string script = fmt::format("for f in \"$@\"; do\n  {}\ndone\n", command);
  return replace_all(document_wflow_template(), kCommandMarker, tolma::xml_esc(script));
}

fs::path nautilus_script_path(const fs::path& data_dir) {
  return data_dir / "nautilus" / "scripts" / std::string(kMenuTitle);
}
fs::path nemo_action_path(const fs::path& data_dir) { return data_dir / "nemo" / "actions" / "pelm-drive-share.nemo_action"; }
fs::path nemo_script_path(const fs::path& data_dir) { return data_dir / "nemo" / "actions" / "pelm-drive-share.sh"; }
fs::path dolphin_menu_path(const fs::path& data_dir) {
  return data_dir / "kio" / "servicemenus" / "pelm-drive-share.desktop";
}

std::string launcher_script(const fs::path& executable) {
  // Names not starting with "/" get "$PWD/" in front, so "a b.txt" run from /w becomes "/w/a
  // b.txt". Each file starts its own background process.
  return fmt::format(
      "#!/bin/sh\n"
      "# Shares each chosen file through Pelm Drive.\n"
      "for f in \"$@\"; do\n"
      "  case \"$f\" in /*) ;; *) f=\"$PWD/$f\" ;; esac\n"
      "  nohup \"{}\" --share \"$f\" >/dev/null 2>&1 &\n"
      "done\n",
      sh_dq(executable.string()));
}

std::string sh_sq(std::string_view text) {
  // Each single quote closes the quoted run, adds an escaped quote and reopens, so "it's" becomes
  // 'it'\''s'. No other character needs escaping inside single quotes.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string nemo_action_text(const fs::path& data_dir) {
  // Exec runs the action's script by its single-quoted path, with %F standing for the selected
  // files.
  return fmt::format(
      "[Nemo Action]\n"
      "Name={}\n"
      "Comment=Share the selected items with Pelm Drive\n"
      "Exec={} %F\n"
      "Icon-Name=emblem-shared\n"
      "Selection=notnone\n"
      "Extensions=any;\n"
      "Quote=double\n",
      kMenuTitle, sh_sq(nemo_script_path(data_dir).string()));
}

std::string desktop_exec_arg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The value is then a desktop-entry string, and "%" starts a field code.
  std::string out;
  // Second layer, applied to the whole quoted text: backslashes doubled, control characters
  // written as escapes, % doubled. /a"b becomes "/a\"b" and then "/a\\"b"; /100% becomes "/100%%".
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '%') out += "%%";
    else out.push_back(c);
  }
  return out;
}

std::string dolphin_menu_text(const fs::path& executable) {
  // One action for all MIME types; Exec runs the quoted executable with --share and %f, which
  // stands for a single file.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Service\n"
      "MimeType=all/all;\n"
      "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
      "Actions=sharePelm\n"
      "\n"
      "[Desktop Action sharePelm]\n"
      "Name={}\n"
      "Icon=emblem-shared\n"
      "Exec={} --share %f\n",
      kMenuTitle, desktop_exec_arg(executable.string()));
}

// The run's result is ignored; a missing pbs leaves nothing to report.
void refresh_services(platform::commands::Runner& runner) { (void)runner.run(kPbs, {"-update"}, {}); }

void install(const Context& ctx) {
  const auto dir = workflow_dir(ctx.home);
  // Without a home or a known executable, nothing is written and no program runs.
  if (!dir || !ctx.executable) return;
  const fs::path& exe = *ctx.executable;
  // A path under /Volumes is treated as a mounted disk image and skipped before any file is
  // written or command run.
  if (below_volumes(exe)) {
    lg()->info("[Finder] running from a disk image — Quick Action not installed (move Pelm Drive to Applications)");
    return;
  }
  auto& runner = *ctx.runner;
#ifndef __APPLE__
  install_file_manager_entries(ctx, exe);
#endif
  // Runs before the bundle comparison, so a missing preference entry is added even when the bundle
  // is already current.
  enable_in_services_preferences(runner);

  const std::string info = info_plist_text();
  const std::string wflow = document_wflow_text(share_command(exe));
  const fs::path contents = *dir / "Contents";
  const auto info_now = common::read_file(contents / "Info.plist");
  const auto wflow_now = common::read_file(contents / "document.wflow");
  // Both files must exist and match. A difference in either rewrites both; after the executable
  // moves, share_command changes, and document.wflow with it.
  if (info_now && wflow_now && *info_now == info && *wflow_now == wflow) return;

  // Short-circuits: if the folder cannot be created neither file is written, and if Info.plist
  // fails, document.wflow is not tried.
  const bool ok = common::create_dirs(contents) && common::write_file_atomic(contents / "Info.plist", info, 0644) &&
                  common::write_file_atomic(contents / "document.wflow", wflow, 0644);
  if (!ok) {
    lg()->warn("[Finder] could not write Quick Action to {}", dir->string());
    return;
  }
  // Reloads only after a successful write, so an unchanged bundle costs no pbs call.
  refresh_services(runner);
  lg()->info("[Finder] Quick Action installed: {}", dir->string());
}

void install() { install(Context::current()); }

void uninstall(const Context& ctx) {
  const auto dir = workflow_dir(ctx.home);
  // Without a home nothing is removed, the file-manager entries included.
  if (!dir) return;
#ifndef __APPLE__
  for (const auto& p : {nautilus_script_path(ctx.data_dir), nemo_script_path(ctx.data_dir),
                        nemo_action_path(ctx.data_dir), dolphin_menu_path(ctx.data_dir)}) {
    std::error_code ec;
    // remove reports true only when a file was actually deleted, so only existing entries are
    // logged. Errors stay in ec and are not reported.
    if (fs::remove(p, ec)) lg()->info("[Finder] context menu entry removed: {}", p.string());
  }
#endif
  std::error_code ec;
  // Without the bundle folder no program runs; otherwise the folder is deleted recursively, errors
  // ignored, and the services list reloaded.
  if (!fs::exists(*dir, ec)) return;
  fs::remove_all(*dir, ec);
  refresh_services(*ctx.runner);
}

void uninstall() { uninstall(Context::current()); }

}  // namespace pelm::finder_menu
