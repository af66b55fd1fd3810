// Access lists, own rights, link passwords, custom attributes and share
// notification mails of TolmaClient.
#include <fmt/format.h>

#include "tolma/protocol.h"
#include "tolma/tolma.h"

namespace pelm::tolma {
namespace {

// Reads the custom-attribute section of a read-attributes reply.
KeyValueList parse_custom_attrs(std::string_view reply) {
  // Returns an empty list when the opening or closing custom-attribute tag is missing. Otherwise
  // only the text between the two is scanned for child elements, in order.
  KeyValueList attrs;
  const std::string open = proto::CUSTOM_ATTRS_OPEN.str();
  const auto a = reply.find(open);
  if (a == std::string_view::npos) return attrs;
  const auto b = reply.find(proto::CUSTOM_ATTRS_CLOSE.str(), a + open.size());
  if (b == std::string_view::npos) return attrs;
  const std::string_view section = reply.substr(a + open.size(), b - a - open.size());
  std::size_t pos = 0;
  // Each pass reads the next '<...>' tag and moves pos past what it consumed. Scanning stops at
  // the first tag with no '>' or no matching close tag, and the pairs found before it are still
  // returned.
  while (true) {
    const auto lt = section.find('<', pos);
    if (lt == std::string_view::npos) break;
    const auto gt = section.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    const std::string_view tag = section.substr(lt + 1, gt - lt - 1);
    // A self-closing tag gives an empty value. Trailing slashes are stripped and the name is
    // trimmed, so "<color />" yields ("color", "").
    if (tag.ends_with('/')) {
      std::string_view name = tag;
      while (name.ends_with('/')) name.remove_suffix(1);
      attrs.emplace_back(std::string(trim(name)), std::string());
      pos = gt + 1;
      continue;
    }
    const std::string close = fmt::format("</{}>", tag);
    const auto end = section.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    // The value is the raw text between the open and close tags, taken as it appears in the reply.
    attrs.emplace_back(std::string(tag), std::string(section.substr(gt + 1, end - gt - 1)));
    pos = end + close.size();
  }
  return attrs;
}

}  // namespace

// Sends one read-attributes request for a single selector and returns the reply body unparsed. The
// path is escaped; the selector is inserted as given.
Result<std::string> TolmaClient::attr_read(std::string_view path, std::string_view selector) {
  return request(fmt::format("{} id=\"1\" {}=\"{}\" {}=\"{}\" />", proto::GET_ATTRS_ELEMENT.str(),
                             proto::FILE_NAME_ATTR.str(), xml_esc(path), proto::ATTR_SELECT.str(), selector));
}

Result<KeyValueList> TolmaClient::get_acl(std::string_view path) {
  auto reply = attr_read(path, proto::ACL_SELECTOR.str());
  if (!reply) return std::unexpected(reply.error());
  const std::string split = proto::ACL_ITEM_SPLIT.str(), key_attr = proto::ACL_KEY_ATTR.str();
  KeyValueList acl;
  // Cuts the reply at each ACL item marker. A piece that has a key attribute contributes the key
  // and the trimmed text between its first '>' and the next '<'. For example,
  // `key="bob">rw</access>` gives ("bob", "rw"). Pieces without that text are skipped.
  std::string_view rest = *reply;
  while (true) {
    const auto at = rest.find(split);
    const std::string_view piece = rest.substr(0, at);
    if (auto key = extract_attr(piece, key_attr)) {
      const auto gt = piece.find('>');
      const auto lt = gt == std::string_view::npos ? gt : piece.find('<', gt + 1);
      if (lt != std::string_view::npos)
        acl.emplace_back(std::move(*key), std::string(trim(piece.substr(gt + 1, lt - gt - 1))));
    }
    // The break comes after the piece is handled, so the text after the last marker is parsed too.
    // The text before the first marker is checked as well.
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + split.size());
  }
  return acl;
}

// Writes the whole list in one request, escaping each key and value. An empty list writes an empty
// acl element. The reply body is ignored; only a failed request returns an error.
Status TolmaClient::write_acl(std::string_view path, const KeyValueList& acl) {
  std::string fragment = proto::ATTR_WRITE_HEAD.str() + xml_esc(path) + proto::ACL_WRITE_MID.str();
  const std::string item_open = proto::ACL_ITEM_OPEN.str(), item_close = proto::ACL_ITEM_CLOSE.str();
  for (const auto& [key, value] : acl)
    fragment += fmt::format("{} key=\"{}\">{}{}", item_open, xml_esc(key), xml_esc(value), item_close);
  fragment += proto::ACL_WRITE_TAIL.str();
  auto reply = request(fragment);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Read-modify-write on the full list. Every entry whose key equals user gets the new rights,
// including duplicates. A new entry is appended only when none matched.
Status TolmaClient::set_acl(std::string_view path, const std::string& user, const std::string& rights) {
  auto acl = get_acl(path);
  if (!acl) return std::unexpected(acl.error());
  bool found = false;
  for (auto& [key, value] : *acl) {
    if (key == user) {
      value = rights;
      found = true;
    }
  }
  if (!found) acl->emplace_back(user, rights);
  return write_acl(path, *acl);
}

Status TolmaClient::remove_acl(std::string_view path, const std::string& user) {
  auto acl = get_acl(path);
  if (!acl) return std::unexpected(acl.error());
  // Drops all entries for user and writes the list back even when nothing was removed.
  std::erase_if(*acl, [&](const auto& entry) { return entry.first == user; });
  return write_acl(path, *acl);
}

Result<std::string> TolmaClient::get_my_rights(std::string_view path) {
  auto reply = attr_read(path, proto::MY_RIGHTS_SELECTOR.str());
  if (!reply) return std::unexpected(reply.error());
  // A reply without the myRights tags gives an empty string rather than an error.
  return std::string(between(*reply, proto::MY_RIGHTS_OPEN.str(), proto::MY_RIGHTS_CLOSE.str()).value_or(""));
}

Result<std::string> TolmaClient::get_access_pwd(std::string_view path) {
  auto reply = attr_read(path, proto::ACCESS_PWD_SELECTOR.str());
  if (!reply) return std::unexpected(reply.error());
  // The key form wins when both forms appear. An empty result means no password was found in
  // either form.
  if (auto key = between(*reply, proto::PWD_KEY_OPEN.str(), proto::PWD_KEY_CLOSE.str())) return std::string(*key);
  if (auto text = between(*reply, proto::PWD_TEXT_OPEN.str(), proto::PWD_TEXT_CLOSE.str())) {
    if (text->find('<') != std::string_view::npos) return std::string();  // markup, not a password
    return std::string(*text);
  }
  return std::string();
}

Result<bool> TolmaClient::access_pwd_has_key_form(std::string_view path) {
  auto reply = attr_read(path, proto::ACCESS_PWD_SELECTOR.str());
  if (!reply) return std::unexpected(reply.error());
  // Only checks whether the key open tag appears anywhere in the reply.
  return reply->find(proto::PWD_KEY_OPEN.str()) != std::string::npos;
}

Status TolmaClient::set_access_pwd(std::string_view path, std::string_view password) {
  std::string fragment;
  // An empty password sends the clearing form with an empty accessPwd element, not a key holding
  // "".
  if (password.empty()) {
    fragment = proto::ATTR_WRITE_HEAD.str() + xml_esc(path) + proto::PWD_CLEAR_TAIL.str();
  } else {
    fragment = fmt::format("{} id=\"1\" {}=\"{}\" {}=\"{}\">{}{}{}", proto::SET_ATTRS_ELEMENT.str(),
                           proto::FILE_NAME_ATTR.str(), xml_esc(path), proto::ATTR_SELECT.str(),
                           proto::ACCESS_PWD_SELECTOR.str(), proto::PWD_VALUE_OPEN.str(), xml_esc(password),
                           proto::PWD_VALUE_CLOSE.str());
  }
  auto reply = request(fragment);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Status TolmaClient::set_custom_attr(std::string_view path, const std::string& name, const std::string& value) {
  // Reads without a selector, then merges name/value into the parsed custom list the way set_acl
  // does. The whole custom section is then rewritten.
  auto reply = request(fmt::format("{} id=\"1\" {}=\"{}\" />", proto::GET_ATTRS_ELEMENT.str(),
                                   proto::FILE_NAME_ATTR.str(), xml_esc(path)));
  if (!reply) return std::unexpected(reply.error());
  KeyValueList attrs = parse_custom_attrs(*reply);
  bool found = false;
  for (auto& [key, v] : attrs) {
    if (key == name) {
      v = value;
      found = true;
    }
  }
  if (!found) attrs.emplace_back(name, value);
  std::string fragment = fmt::format("{} id=\"1\" {}=\"{}\">{}", proto::SET_ATTRS_ELEMENT.str(),
                                     proto::FILE_NAME_ATTR.str(), xml_esc(path), proto::CUSTOM_ATTRS_OPEN.str());
  // Attribute names are element names chosen by the program; only values are escaped.
  for (const auto& [key, v] : attrs) fragment += fmt::format("<{}>{}</{}>", key, xml_esc(v), key);
  fragment += proto::CUSTOM_ATTRS_TAIL.str();
  auto written = request(fragment);
  if (!written) return std::unexpected(written.error());
  return {};
}

Status TolmaClient::send_file_share_notification(std::string_view recipient, std::string_view share_path,
                                                 std::string_view item_name, std::string_view sender_name) {
  // The caller's escaped canonical user name goes into the from element and the HTML text. The
  // sender name becomes the from name attribute, and the item name becomes the subject.
  const std::string me = xml_esc(canonical_username());
  const std::string path = xml_esc(share_path), item = xml_esc(item_name);
  const std::string html = fmt::format(
      "{} has granted you access to their file(s).<br><br>To view <b>{}</b> click on the Subscribe button above.",
      me, path);
  // The sync request names the item twice and passes the escaped share path as its params. The
  // recipient uses it to subscribe.
  const std::string invite = proto::INVITE_PART_1.str() + item + proto::INVITE_PART_2.str() + item +
                             proto::INVITE_PART_3.str() + path + proto::INVITE_PART_4.str();
  // The parts are joined in table order. The HTML goes into the CDATA body with only the user name
  // and path escaped.
  const std::string fragment = proto::NOTICE_PART_1.str() + xml_esc(sender_name) + proto::NOTICE_PART_2.str() + me +
                               proto::NOTICE_PART_3.str() + item + proto::NOTICE_PART_4.str() +
                               xml_esc(recipient) + proto::NOTICE_PART_5.str() + html +
                               proto::NOTICE_PART_6.str() + invite + proto::NOTICE_PART_7.str();
  // Only request failure matters; the reply content is not examined.
  auto reply = request(fragment);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace pelm::tolma
