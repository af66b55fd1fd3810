// File storage requests: list, totals, folders, removal, inline write, store
// of an upload, and the download and upload targets.
#include <pugixml.hpp>

#include "protocol_plain.h"
#include "service.h"
#include "xml_reply.h"

namespace fs = std::filesystem;

namespace tolma_server {
namespace {

// Turns a storage error into the text sent back to the client, with the path shown as the client
// wrote it. Io gets no text of its own and falls through to the generic storage error.
std::string fs_error_text(FsError e, std::string_view display) {
  switch (e) {
    case FsError::NotFound: return not_found_text(display);
    case FsError::NotADirectory: return "not a folder: " + std::string(display);
    case FsError::IsADirectory: return "is a folder: " + std::string(display);
    case FsError::Exists: return "already exists: " + std::string(display);
    case FsError::NotEmpty: return "folder is not empty: " + std::string(display);
    case FsError::Io: break;
  }
  return "storage error on " + std::string(display);
}

// Request-level failures still travel with HTTP status 200, and the failure is carried inside the
// XML error reply for the request id.
Answer err(std::string_view id, std::string_view text) { return {200, error_reply(id, text)}; }

// Standard base64 with padding; white space is skipped, anything else fails.
std::optional<std::string> base64_decode(std::string_view in) {
  // Maps one base64 alphabet character to its 6-bit value, or to -1 for anything outside the
  // alphabet.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0, pad = 0;
  for (char c : in) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    // Padding is only counted here. A data character after any padding makes the decode fail at
    // the check below.
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = value(c);
    if (v < 0 || pad > 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Six or more leftover bits mean a lone trailing character that cannot form a byte: "Y" alone
  // leaves 6 bits and fails. More than two padding signs also fail.
  if (pad > 2 || bits >= 6) return std::nullopt;
  return out;
}

// Upload ids become file names in the staging area. Only 1 to 64 letters, digits, underscores and
// hyphens pass, so slashes and dots are rejected.
bool valid_upload_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

Answer Service::on_list(const Ctx& ctx, const pugi::xml_node& n) {
  // Without a directory attribute, the listing covers the caller's own storage root.
  StoragePath dir{ctx.account(), "", false};
  if (n.attribute("directory")) {
    auto p = path_attr(ctx, n, "directory");
    if (!p) return err(ctx.id, p.error());
    dir = *p;
  }
  if (auto ok = need(ctx, dir, "lr"); !ok) return err(ctx.id, ok.error());
  auto entries = storage_.list(dir);
  if (!entries) return err(ctx.id, fs_error_text(entries.error(), dir.display_for(ctx.account())));
  // The opening mark carries the entry count taken from the same vector that is iterated below, so
  // the count matches the items.
  std::string items = std::string(proto::LIST_OK_MARK) + "\"" + std::to_string(entries->size()) + "\">";
  for (const auto& e : *entries) {
    items += proto::LIST_ITEM_SPLIT;
    items += xml_attr(proto::FILE_NAME_ATTR, e.name);
    // Entries are typed only as folder or file. Size and stamp come straight from the storage
    // listing.
    items += xml_attr(proto::TYPE_ATTR, e.is_dir ? proto::DIR_TYPE : std::string_view("file"));
    items += xml_attr(proto::SIZE_ATTR, std::to_string(e.size));
    items += xml_attr(proto::MODIFIED_ATTR, e.stamp);
    items += "/>";
  }
  items += "</listing>";
  return {200, ok_reply(element_of(proto::LIST_ELEMENT), ctx.id,
                        xml_attr("directory", dir.display_for(ctx.account())), items)};
}

Answer Service::on_dir_info(const Ctx& ctx, const pugi::xml_node& n) {
  StoragePath dir{ctx.account(), "", false};
  if (n.attribute("directory")) {
    auto p = path_attr(ctx, n, "directory");
    if (!p) return err(ctx.id, p.error());
    dir = *p;
  }
  // The totals are those of the storage that holds the directory.
  if (auto ok = need(ctx, dir, "lr"); !ok) return err(ctx.id, ok.error());
  Totals t = storage_.totals(dir.owner);
  // Used amounts come from the storage and limits from the service options, so every directory of
  // one owner reports the same numbers.
  std::string attrs = xml_attr(proto::SIZE_ATTR, std::to_string(t.bytes)) +
                      xml_attr(proto::LIMIT_ATTR, std::to_string(options_.quota_bytes)) +
                      xml_attr(proto::FILES_ATTR, std::to_string(t.files)) +
                      xml_attr(proto::FILES_LIMIT_ATTR, std::to_string(options_.quota_files));
  return {200, ok_reply(element_of(proto::INFO_HEAD), ctx.id, attrs)};
}

Answer Service::on_mkdir(const Ctx& ctx, const pugi::xml_node& n) {
  auto p = path_attr(ctx, n, proto::FILE_NAME_ATTR);
  if (!p) return err(ctx.id, p.error());
  // The root has an empty relative path and exists already, so it is refused before any rights
  // check.
  if (p->is_root()) return err(ctx.id, "the root exists already");
  if (auto ok = need(ctx, *p, "wi"); !ok) return err(ctx.id, ok.error());
  // Missing parents are created too, each checked on the way.
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = p->rel.find('/', pos + 1);
    StoragePath step{p->owner, p->rel.substr(0, pos), p->tilde};
    if (auto r = storage_.make_dir(step); !r)
      return err(ctx.id, fs_error_text(r.error(), step.display_for(ctx.account())));
  }
  // Only the requested folder is announced, not the parents made along the way, and the acting
  // session is left out.
  announce(p->owner, {p->rel}, {}, ctx.session.id);
  return {200, ok_reply(element_of(proto::MKDIR_HEAD), ctx.id, "")};
}

Answer Service::on_rmdir(const Ctx& ctx, const pugi::xml_node& n) {
  auto p = path_attr(ctx, n, proto::FILE_NAME_ATTR);
  if (!p) return err(ctx.id, p.error());
  if (p->is_root()) return err(ctx.id, "the root cannot be removed");
  if (auto ok = need(ctx, *p, "d"); !ok) return err(ctx.id, ok.error());
  // change_mu_ is held from the lock checks through removal, the same mutex that lock acquisition
  // takes, so no new lock can appear in the subtree in between.
  std::lock_guard lock(change_mu_);
  // Every lock of the same owner at or below the folder must be free or held by the caller,
  // because removing the folder removes those items too.
  for (const auto& l : meta_.all_locks()) {
    if (l.owner != p->owner || !is_same_or_below(l.path, p->rel)) continue;
    StoragePath locked{l.owner, l.path, p->tilde};
    if (auto ok = not_locked_by_other(ctx, locked); !ok) return err(ctx.id, ok.error());
  }
  if (auto r = storage_.remove_dir(*p); !r)
    return err(ctx.id, fs_error_text(r.error(), p->display_for(ctx.account())));
  // Metadata such as locks for everything under the removed path is dropped, so it cannot outlive
  // the files.
  meta_.forget_subtree(p->owner, p->rel);
  announce(p->owner, {p->rel}, {}, ctx.session.id);
  return {200, ok_reply(element_of(proto::RMDIR_HEAD), ctx.id, "")};
}

Answer Service::on_remove(const Ctx& ctx, const pugi::xml_node& n) {
  auto p = path_attr(ctx, n, proto::FILE_NAME_ATTR);
  if (!p) return err(ctx.id, p.error());
  // Existence is checked before rights, so a missing file reports not found rather than a rights
  // error.
  if (auto ok = need_existing(ctx, *p); !ok) return err(ctx.id, ok.error());
  if (auto ok = need(ctx, *p, "d"); !ok) return err(ctx.id, ok.error());
  std::lock_guard lock(change_mu_);
  if (auto ok = not_locked_by_other(ctx, *p); !ok) return err(ctx.id, ok.error());
  if (auto r = storage_.remove_file(*p); !r)
    return err(ctx.id, fs_error_text(r.error(), p->display_for(ctx.account())));
  meta_.forget_subtree(p->owner, p->rel);
  announce(p->owner, {p->rel}, {}, ctx.session.id);
  return {200, ok_reply(element_of(proto::REMOVE_HEAD), ctx.id, "")};
}

// Shared by the inline write and the store of an upload. A non-null staged path is committed;
// otherwise bytes are written. The parent is checked first, then rights and locks are checked
// under change_mu_, so nothing changes between the checks and the write.
std::expected<void, std::string> Service::store_bytes_checked(const Ctx& ctx, const StoragePath& p,
                                                              const fs::path* staged,
                                                              std::string_view bytes) {
  std::string display = p.display_for(ctx.account());
  if (p.is_root()) return std::unexpected("is a folder: " + display);
  StoragePath parent{p.owner, p.parent(), p.tilde};
  // The parent must already be a folder. Unlike mkdir, this path creates no parents.
  if (!storage_.is_dir(parent)) return std::unexpected(not_found_text(parent.display_for(ctx.account())));
  std::lock_guard lock(change_mu_);
  // Replacing needs the write right; a new file may also come in by insert.
  bool replacing = storage_.exists(p);
  if (auto ok = need(ctx, p, replacing ? "w" : "wi"); !ok) return ok;
  if (auto ok = not_locked_by_other(ctx, p); !ok) return ok;
  auto r = staged ? storage_.commit(*staged, p) : storage_.write_file(p, bytes);
  if (!r) return std::unexpected(fs_error_text(r.error(), display));
  announce(p.owner, {p.rel}, {}, ctx.session.id);
  return {};
}

// Stores without a session, so no rights are checked. Failures carry HTTP statuses: 400 for the
// root, 404 for a missing parent, 409 for an existence mismatch, 423 for an active lock, and 500
// for a failed write.
std::expected<void, std::pair<int, std::string>> Service::store_anonymous(const StoragePath& p,
                                                                          std::string_view bytes, bool replace) {
  using Fail = std::pair<int, std::string>;
  if (p.is_root()) return std::unexpected(Fail{400, "is a folder"});
  StoragePath parent{p.owner, p.parent(), p.tilde};
  if (!storage_.is_dir(parent)) return std::unexpected(Fail{404, not_found_text(p.parent())});
  std::lock_guard lock(change_mu_);
  // replace must match the current state: true demands an existing file and false a new one. For
  // example, replace=false on an existing file gives 409 "already exists".
  if (storage_.exists(p) != replace) return std::unexpected(Fail{409, replace ? "not found" : "already exists"});
  if (auto held = active_lock(p.owner, p.rel))
    return std::unexpected(Fail{423, std::string(proto::ERR_LOCKED) + " by " + held->owner_text});
  if (auto r = storage_.write_file(p, bytes); !r) return std::unexpected(Fail{500, "cannot store the file"});
  announce(p.owner, {p.rel}, {}, "");
  return {};
}

Answer Service::on_write(const Ctx& ctx, const pugi::xml_node& n) {
  auto p = path_attr(ctx, n, proto::FILE_NAME_ATTR);
  if (!p) return err(ctx.id, p.error());
  std::string_view type = n.attribute("type").as_string();
  // Inline writes accept only the binary form, with base64 content in a child element.
  if (type != "binary") return err(ctx.id, "inline writes carry type=\"binary\"");
  pugi::xml_node data = n.child("base64");
  if (!data) return err(ctx.id, "inline write without <base64>");
  auto bytes = base64_decode(data.text().get());
  if (!bytes) return err(ctx.id, "bad base64 content");
  // The limit is checked on the decoded size, not on the longer base64 text.
  if (bytes->size() > options_.max_upload)
    return err(ctx.id, "file is " + std::string(proto::ERR_TOO_LARGE));
  if (auto ok = store_bytes_checked(ctx, *p, nullptr, *bytes); !ok) return err(ctx.id, ok.error());
  return {200, ok_reply(element_of(proto::WRITE_ELEMENT), ctx.id, "")};
}

Answer Service::on_store(const Ctx& ctx, const pugi::xml_node& n) {
  // The id names a file already placed in the caller's staging area, and it is validated before it
  // becomes part of a path.
  std::string upload_id = n.attribute(std::string(proto::UPLOAD_ID_ATTR).c_str()).as_string();
  if (!valid_upload_id(upload_id)) return err(ctx.id, "bad upload id");
  auto p = path_attr(ctx, n, proto::FILE_NAME_ATTR);
  if (!p) return err(ctx.id, p.error());
  fs::path staged = storage_.stage_path(ctx.account(), upload_id);
  std::error_code ec;
  if (!fs::is_regular_file(staged, ec)) return err(ctx.id, "no upload with id " + upload_id);
  // Unless the flag is "yes", an existing target is refused here, because the shared store step
  // would otherwise replace it.
  bool overwrite = std::string_view(n.attribute(std::string(proto::STORE_FLAG_ATTR).c_str()).as_string()) == "yes";
  if (!overwrite && storage_.exists(*p))
    return err(ctx.id, "already exists: " + p->display_for(ctx.account()));
  auto ok = store_bytes_checked(ctx, *p, &staged, {});
  if (!ok) {
    // On any failure the staged upload is deleted, so the same id cannot be stored again.
    fs::remove(staged, ec);
    return err(ctx.id, ok.error());
  }
  return {200, ok_reply(element_of(proto::STORE_ELEMENT), ctx.id, "")};
}

std::expected<Service::DownloadTarget, Answer> Service::download(const SessionInfo& s,
                                                                 const std::string& path) {
  // Plain HTTP download for a session. Replies use the fixed request id "1" and real statuses: 400
  // for an unreadable path, 404 when the item is missing or a folder, and 403 without the read
  // right.
  auto p = parse_storage_path(path, s.account);
  if (!p) return std::unexpected(Answer{400, error_reply("1", p.error()), "text/xml"});
  Ctx ctx{s, "1"};
  std::string display = p->display_for(s.account);
  // A tilde path naming an unknown owner is reported as not found, the same as a missing file.
  if ((p->tilde && !owner_exists(p->owner)) || !storage_.exists(*p))
    return std::unexpected(Answer{404, error_reply("1", not_found_text(display)), "text/xml"});
  if (auto ok = need(ctx, *p, "r"); !ok)
    return std::unexpected(Answer{403, error_reply("1", ok.error()), "text/xml"});
  auto st = storage_.stat(*p);
  if (!st || st->is_dir)
    return std::unexpected(Answer{404, error_reply("1", "is a folder: " + display), "text/xml"});
  auto full = storage_.resolve(*p);
  if (!full) return std::unexpected(Answer{404, error_reply("1", not_found_text(display)), "text/xml"});
  // The target carries the resolved disk path, the size from stat, and a content type chosen from
  // the relative path.
  return DownloadTarget{*full, st->size, content_type_for(p->rel)};
}

std::expected<fs::path, Answer> Service::upload_target(const SessionInfo& s, const std::string& upload_id) {
  if (!valid_upload_id(upload_id))
    return std::unexpected(Answer{400, error_reply("1", "bad upload id"), "text/xml"});
  // Before handing out a target, asks the storage to sweep the account's staging area with a
  // one-hour age.
  storage_.sweep_stage(s.account, std::chrono::hours(1));
  return storage_.stage_path(s.account, upload_id);
}

}  // namespace tolma_server
