/*
 * Serves anonymous requests that carry an item's link password as their key. resolve splits a
 * target into kind, owner path and key, decodes and checks each path piece on its own, and matches
 * the key against the item's link password or that of a folder above it. get, put and upload act
 * on the resolved link after checking the flag attributes that open an item for editing or
 * uploads, and they read or store through the service. public_link instead finds an item by
 * account, password and plain name among the account's link passwords. Refusals are short
 * plain-text answers, and album links answer selected fields of a JSON record.
 */
#include "gateway.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "protocol_plain.h"
#include "xml_reply.h"

namespace tolma_server {
namespace {

// An album id X is looked up as the organizer's file at this folder plus "/X.json".
constexpr std::string_view kAlbumFolder = "private/kelpo-albums";

// Plain-text answer whose body is the message plus a newline.
Answer text(int status, std::string_view message) { return {status, std::string(message) + "\n", "text/plain"}; }

// Percent-encodes every byte outside letters, digits and "-._~". For example, "a b" becomes
// "a%20b", since the space byte 0x20 has high nibble 2 and low nibble 0.
std::string pct(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    // Taking each byte as unsigned char keeps std::isalnum's argument in its valid range for bytes
    // above 0x7f.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Splits on '/'. Empty pieces between slashes are kept, but a trailing slash adds no empty last
// piece: "a//b/" gives {"a", "", "b"}, and "" gives no pieces.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
  }
  return out;
}

// Builds "~OWNER" plus each percent-encoded piece of rel. For example, alice with "Shared/a b.txt"
// gives "~alice/Shared/a%20b.txt", while an empty rel gives just "~alice".
std::string gw_path(const StoragePath& p) {
  std::string out = "~" + p.owner;
  for (auto seg : split(p.rel)) out += "/" + pct(seg);
  return out;
}

// Both uses of the title are escaped, but the body is inserted as given, so callers escape what
// they put into it.
std::string page(std::string_view title, std::string_view body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + xml_escape(title) +
         "</title></head><body><h1>" + xml_escape(title) + "</h1>\n" + std::string(body) + "</body></html>\n";
}

}  // namespace

// The loop always runs over every byte of a and never stops at the first difference. Bytes of a
// beyond b's end are compared against 0, and a length mismatch has already set diff.
bool same_secret(std::string_view a, std::string_view b) {
  // Takes as long for a near miss as for a far one (only the length shows).
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ (i < b.size() ? static_cast<unsigned char>(b[i]) : 0u);
  return diff == 0;
}

// Splits KIND/~OWNER/SEG.../pwd/KEY/ and checks the key against the link
// passwords of the item and the folders above it.
std::expected<Gateway::Link, Answer> Gateway::resolve(std::string_view target) {
  // "view/~alice/Shared/a%20b.txt/pwd/K/" splits into view, ~alice, Shared, a%20b.txt, pwd and K.
  // Four pieces are the minimum, and with exactly four the item is the account root.
  auto segs = split(target);
  if (segs.size() < 4 || segs[segs.size() - 2] != "pwd" || !segs[1].starts_with('~'))
    return std::unexpected(text(404, "not a link"));
  Link link;
  link.kind = segs[0];
  auto key = percent_decode(segs.back());
  // For a target ending in "pwd//", the last piece is empty, so it answers 403 rather than
  // treating the item path as the key.
  if (!key || key->empty()) return std::unexpected(text(403, "the link key is missing"));
  link.key = *key;
  // The owner piece is not percent-decoded. It is judged below by parse_storage_path and the
  // account lookup.
  std::string raw = "~" + std::string(segs[1].substr(1));
  // Only the pieces between the owner and "pwd" form the path. Each is decoded after splitting and
  // checked as one component, so a decoded slash can never become a new path step.
  for (std::size_t i = 2; i + 2 < segs.size(); ++i) {
    auto seg = percent_decode(segs[i]);
    if (!seg || !valid_component(*seg)) return std::unexpected(text(404, "not a link"));
    raw += "/" + *seg;
  }
  auto p = parse_storage_path(raw, "");
  // An unknown account answers the same 403 as a wrong key.
  if (!p || !svc_.meta().account(p->owner)) return std::unexpected(text(403, "wrong key"));
  link.item = *p;
  if (link.kind == "album") {
    // An album id must be exactly one piece. The record alone is checked for the key, and no
    // folder above it is.
    if (link.item.rel.empty() || link.item.rel.find('/') != std::string::npos)
      return std::unexpected(text(404, "not an album link"));
    // For example, the id album-abc-xyz123 becomes private/kelpo-albums/album-abc-xyz123.json.
    link.item.rel = std::string(kAlbumFolder) + "/" + link.item.rel + ".json";
    auto pwd = svc_.meta().link_password(link.item.owner, link.item.rel);
    if (!pwd || !same_secret(pwd->password, link.key)) return std::unexpected(text(403, "wrong key"));
    return link;
  }
  // The key of a folder opens what lies inside it.
  for (std::string rel = link.item.rel;; rel = StoragePath{link.item.owner, rel, true}.parent()) {
    auto pwd = svc_.meta().link_password(link.item.owner, rel);
    if (pwd && same_secret(pwd->password, link.key)) return link;
    // The root is checked last, and then the loop stops.
    if (rel.empty()) break;
  }
  return std::unexpected(text(403, "wrong key"));
}

// A flag counts as set only when its custom attribute's value is exactly "1".
bool Gateway::has_flag(const StoragePath& p, std::string_view attr) {
  for (const auto& [name, value] : svc_.meta().custom_attrs(p.owner, p.rel))
    if (name == attr && value == "1") return true;
  return false;
}

// Storage resolve and opening the file can each fail, and both answer 404. The whole file is read
// into memory, and its content type comes from its name.
Answer Gateway::file(const StoragePath& p) {
  auto full = svc_.storage().resolve(p);
  if (!full) return text(404, "not found");
  std::ifstream in(*full, std::ios::binary);
  if (!in) return text(404, "not found");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {200, std::move(bytes), content_type_for(p.rel)};
}

// With a key, each entry becomes a view link carrying that same key. Without one, as for public
// links, the page is a plain list. The upload marker is never shown, and folders get a trailing
// slash.
Answer Gateway::folder_page(const StoragePath& dir, const std::string* key) {
  auto entries = svc_.storage().list(dir);
  if (!entries) return text(404, "not found");
  std::string body = "<ul>\n";
  for (const auto& e : *entries) {
    if (e.name == proto::UPLOAD_MARKER_NAME) continue;
    std::string label = xml_escape(e.name) + (e.is_dir ? "/" : "");
    if (key) {
      // At the root, rel is empty, so the child path has no leading slash.
      StoragePath child{dir.owner, dir.rel.empty() ? e.name : dir.rel + "/" + e.name, true};
      // The href is percent-encoded piece by piece and then escaped again for the HTML attribute.
      std::string href = std::string(proto::GATEWAY_PATH) + "view/" + gw_path(child) + "/pwd/" + pct(*key) + "/";
      body += "<li><a href=\"" + xml_escape(href) + "\">" + label + "</a></li>\n";
    } else {
      body += "<li>" + label + "</li>\n";
    }
  }
  body += "</ul>\n";
  // The root's page is titled with the owner's name.
  std::string title = dir.rel.empty() ? dir.owner : dir.name();
  return {200, page(title, body), "text/html; charset=utf-8"};
}

// Reads the record through file(), so a missing record keeps its 404. Parsing with exceptions off
// turns bad JSON into a discarded value and a 500. Only title, organizerName and images are copied
// out, and other fields of the record are never returned.
Answer Gateway::album(const Link& link) {
  auto record = file(link.item);
  if (record.status != 200) return record;
  auto j = nlohmann::json::parse(record.body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("images") || !j["images"].is_array())
    return text(500, "the album record is damaged");
  nlohmann::json out = {{"title", j.value("title", "")}, {"organizerName", j.value("organizerName", "")},
                        {"images", j["images"]}};
  return {200, out.dump(), "application/json"};
}

Answer Gateway::get(std::string_view target, std::string_view format) {
  auto link = resolve(target);
  if (!link) return link.error();
  if (link->kind == "album") return album(*link);
  const StoragePath& p = link->item;
  // Existence is checked before is_dir, so a missing item answers 404 for every link kind.
  if (!svc_.storage().exists(p)) return text(404, "not found");
  bool dir = svc_.storage().is_dir(p);
  if (link->kind == "view") return dir ? folder_page(p, &link->key) : file(p);
  // Edit links serve only files that carry the edit flag, even when the key is right.
  if (link->kind == "edit") {
    if (dir || !has_flag(p, proto::EDIT_LINK_ATTR)) return text(403, "this item is not open for editing");
    return file(p);
  }
  if (link->kind == "convert") {
    if (dir || format != "pdf") return text(400, "conversions are to format=pdf, of files");
    // A file already in PDF form is served as is. Any other file gets 501, but only after the key
    // has been checked.
    if (content_type_for(p.rel) == proto::MIME_PDF) return file(p);
    return text(501, "this server has no document converter; the link and its key are valid");
  }
  // Upload links show a form only for folders that carry the upload flag.
  if (link->kind == "upload") {
    if (!dir || !has_flag(p, proto::UPLOAD_LINK_ATTR)) return text(403, "this folder takes no uploads");
    return {200,
            page("Upload to " + (p.rel.empty() ? p.owner : p.name()),
                 "<form method=\"post\" enctype=\"multipart/form-data\"><input type=\"file\" name=\"file\" "
                 "multiple><button>Upload</button></form>\n"),
            "text/html; charset=utf-8"};
  }
  return text(404, "not a link");
}

// The checks run in order: link kind, existence, not a folder, edit flag, size limit. A failure
// from the store comes back as its own status and message, for example 423 for a locked document.
Answer Gateway::put(std::string_view target, std::string_view bytes) {
  auto link = resolve(target);
  if (!link) return link.error();
  const StoragePath& p = link->item;
  if (link->kind != "edit") return text(405, "only edit links take a new version");
  if (!svc_.storage().exists(p) || svc_.storage().is_dir(p)) return text(404, "not found");
  if (!has_flag(p, proto::EDIT_LINK_ATTR)) return text(403, "this item is not open for editing");
  if (bytes.size() > svc_.options().max_upload) return text(413, proto::ERR_TOO_LARGE);
  auto stored = svc_.store_anonymous(p, bytes, true);
  if (!stored) return text(stored.error().first, stored.error().second);
  return text(200, "saved");
}

// Each file is reduced to its plain name, given a free name in the folder, and stored. The answer
// is 201 with the chosen names as JSON.
Answer Gateway::upload(std::string_view target, const std::vector<UploadedFile>& files) {
  auto link = resolve(target);
  if (!link) return link.error();
  const StoragePath& dir = link->item;
  if (link->kind != "upload") return text(405, "only upload links take files");
  if (!svc_.storage().is_dir(dir) || !has_flag(dir, proto::UPLOAD_LINK_ATTR))
    return text(403, "this folder takes no uploads");
  if (files.empty()) return text(400, "no files in the upload");
  nlohmann::json stored = nlohmann::json::array();
  for (const auto& f : files) {
    // Only a plain name is taken from the sender, never a path.
    std::string name = f.name.substr(f.name.find_last_of("/\\") == std::string::npos ? 0 : f.name.find_last_of("/\\") + 1);
    if (!valid_component(name) || name == proto::UPLOAD_MARKER_NAME || name == proto::SKIP_NAME)
      return text(400, "bad file name");
    if (f.bytes.size() > svc_.options().max_upload) return text(413, proto::ERR_TOO_LARGE);
    // A drop zone never replaces a file: a taken name gets a number.
    std::string base = name, ext;
    // Splits at the last dot unless that dot is the first character, so ".profile" keeps its whole
    // name as the base. For example, "x.txt" gives "x" and ".txt".
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
      base = name.substr(0, dot);
      ext = name.substr(dot);
    }
    std::string chosen = name;
    // Counts up until a name is free: x.txt, then "x (1).txt", then "x (2).txt", and so on.
    for (int n = 1; svc_.storage().exists({dir.owner, dir.rel.empty() ? chosen : dir.rel + "/" + chosen, true}); ++n)
      chosen = base + " (" + std::to_string(n) + ")" + ext;
    StoragePath dest{dir.owner, dir.rel.empty() ? chosen : dir.rel + "/" + chosen, true};
    // Reparses the final path so that a numbered name must still form a valid storage path.
    if (!parse_storage_path(dest.display_for(""), "")) return text(400, "bad file name");
    auto r = svc_.store_anonymous(dest, f.bytes, false);
    if (!r) return text(r.error().first, r.error().second);
    stored.push_back(chosen);
  }
  return {201, nlohmann::json{{"stored", stored}}.dump(), "application/json"};
}

// Finds the item by the account's address, a link password and the item's last name piece, then
// serves it like a view link without a key.
Answer Gateway::public_link(std::string_view address, std::string_view password, std::string_view encoded_name) {
  auto name = percent_decode(encoded_name);
  auto pwd = percent_decode(password);
  if (!name || !pwd || !valid_component(*name) || pwd->empty()) return text(404, "not a link");
  // The address is the account, or the account followed by "@" and a host.
  std::string owner(address);
  if (!valid_account_name(owner) || !svc_.meta().account(owner)) {
    auto at = owner.rfind('@');
    owner = at == std::string::npos ? std::string() : owner.substr(0, at);
  }
  if (!valid_account_name(owner) || !svc_.meta().account(owner)) return text(403, "wrong key");
  // Scans every link password of the account and skips the root. An item matches when its last
  // name piece equals the name and the password matches. If the first match no longer exists, the
  // search stops with 403.
  for (const auto& [rel, lp] : svc_.meta().link_passwords(owner)) {
    StoragePath p{owner, rel, true};
    if (rel.empty() || p.name() != *name || !same_secret(lp.password, *pwd)) continue;
    if (!svc_.storage().exists(p)) break;
    return svc_.storage().is_dir(p) ? folder_page(p, nullptr) : file(p);
  }
  return text(403, "wrong key");
}

}  // namespace tolma_server
