// Sharing requests: subscriptions, access lists, own rights, link passwords,
// custom attributes and the share notification mail.
#include <sstream>

#include <pugixml.hpp>

#include "protocol_plain.h"
#include "service.h"
#include "xml_reply.h"

namespace tolma_server {
namespace {

// Handles sharing requests on storage paths. It lists and adds subscriptions to other accounts'
// folders, and it reads and writes a path's access list, the caller's own rights, the link
// password and custom attributes. It also sends a share notification that lands as a message in
// the recipient's INBOX. The path handlers resolve the path through path_attr and check existence
// and rights through need_existing and need before touching meta_. Each failure becomes an error
// reply with status 200. on_share_notify ends by calling mail_arrived, which queues a
// mailboxChanged event for the recipient's live sessions.
Answer err(std::string_view id, std::string_view text) { return {200, error_reply(id, text)}; }

std::string attr_name(std::string_view name) { return std::string(name); }

// "<accessPwd>" -> "accessPwd".
std::string tag_of(std::string_view open_tag) { return std::string(element_of(open_tag)); }

// Empty rights pass, as does any mix of letters from kAllRights, in any order and repeated.
bool valid_rights(std::string_view rights) {
  return rights.find_first_not_of(kAllRights) == std::string_view::npos;
}

// Strips spaces, tabs and line breaks at both ends; input that is all whitespace gives an empty
// string.
std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Answer Service::on_sub_list(const Ctx& ctx, const pugi::xml_node&) {
  auto subs = meta_.subscriptions(ctx.account());
  // The listing opens with the number of subscriptions, followed by one item per stored
  // subscription.
  std::string items = std::string(proto::LIST_OK_MARK) + "\"" + std::to_string(subs.size()) + "\">";
  for (const auto& s : subs) {
    items += proto::SUBS_ITEM_SPLIT;
    items += xml_attr(proto::FILE_NAME_ATTR, s).substr(1);
    items += "/>";
  }
  items += "</listing>";
  return {200, ok_reply(element_of(proto::SUBS_REQUEST), ctx.id, "", items)};
}

Answer Service::on_sub_update(const Ctx& ctx, const pugi::xml_node& n) {
  int count = 0;
  // Text nodes are skipped, and each element must be a subscribe item with action add. Items are
  // checked and stored one at a time, so an error on a later item leaves the earlier subscriptions
  // stored.
  for (pugi::xml_node item : n.children()) {
    if (item.type() != pugi::node_element) continue;
    if (std::string_view(item.name()) != proto::SUBSCRIBE_ITEM)
      return err(ctx.id, std::string("unknown element <") + item.name() + ">");
    std::string_view verb = item.attribute(attr_name(proto::ACTION_ATTR).c_str()).as_string();
    if (verb != "add") return err(ctx.id, "unknown subscription action " + std::string(verb));
    auto p = path_attr(ctx, item, proto::FILE_NAME_ATTR);
    if (!p) return err(ctx.id, p.error());
    // Only tilde paths into another owner's tree are accepted, and the subscription is stored as
    // display_for renders the path for the caller.
    if (!p->tilde || p->owner == ctx.account())
      return err(ctx.id, "subscriptions name another account's folder in tilde form");
    if (auto ok = need(ctx, *p, "lr"); !ok) return err(ctx.id, ok.error());
    if (auto ok = need_existing(ctx, *p); !ok) return err(ctx.id, ok.error());
    meta_.add_subscription(ctx.account(), p->display_for(ctx.account()));
    ++count;
  }
  // A request with no subscribe items at all is refused.
  if (count == 0) return err(ctx.id, "subscription update without items");
  return {200, ok_reply(element_of(proto::SUBSCRIBE_HEAD), ctx.id, "")};
}

Answer Service::on_attr_read(const Ctx& ctx, const pugi::xml_node& n) {
  auto p = path_attr(ctx, n, proto::FILE_NAME_ATTR);
  if (!p) return err(ctx.id, p.error());
  if (auto ok = need_existing(ctx, *p); !ok) return err(ctx.id, ok.error());
  std::string_view select = n.attribute(attr_name(proto::ATTR_SELECT).c_str()).as_string();
  std::string content;
  // The selector picks one section. The access list and the link password need "a", and the
  // own-rights answer needs only an existing path. An empty selector returns the custom attributes
  // under "lr".
  if (select == proto::ACL_SELECTOR) {
    if (auto ok = need(ctx, *p, "a"); !ok) return err(ctx.id, ok.error());
    content = "<acl>";
    for (const auto& e : meta_.acl(p->owner, p->rel)) {
      content += proto::ACL_ITEM_OPEN;
      content += xml_attr(proto::ACL_KEY_ATTR, e.account) + ">" + xml_escape(e.rights);
      content += proto::ACL_ITEM_CLOSE;
    }
    content += "</acl>";
  } else if (select == proto::MY_RIGHTS_SELECTOR) {
    content = std::string(proto::MY_RIGHTS_OPEN) + rights_of(ctx.account(), *p) +
              std::string(proto::MY_RIGHTS_CLOSE);
  } else if (select == proto::ACCESS_PWD_SELECTOR) {
    if (auto ok = need(ctx, *p, "a"); !ok) return err(ctx.id, ok.error());
    auto pwd = meta_.link_password(p->owner, p->rel);
    // No password gives an empty element; a key-form password sits inside the key element, and a
    // plain one sits directly in the text element.
    if (!pwd) {
      content = "<" + tag_of(proto::PWD_TEXT_OPEN) + "/>";
    } else if (pwd->key_form) {
      content = std::string(proto::PWD_TEXT_OPEN) + std::string(proto::PWD_KEY_OPEN) +
                xml_escape(pwd->password) + std::string(proto::PWD_KEY_CLOSE) +
                std::string(proto::PWD_TEXT_CLOSE);
    } else {
      content = std::string(proto::PWD_TEXT_OPEN) + xml_escape(pwd->password) +
                std::string(proto::PWD_TEXT_CLOSE);
    }
  } else if (select.empty()) {
    if (auto ok = need(ctx, *p, "lr"); !ok) return err(ctx.id, ok.error());
    content = proto::CUSTOM_ATTRS_OPEN;
    for (const auto& [name, value] : meta_.custom_attrs(p->owner, p->rel))
      content += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
    content += proto::CUSTOM_ATTRS_CLOSE;
  } else {
    return err(ctx.id, "unknown attribute " + std::string(select));
  }
  return {200, ok_reply(element_of(proto::GET_ATTRS_ELEMENT), ctx.id, "", content)};
}

Answer Service::on_attr_write(const Ctx& ctx, const pugi::xml_node& n) {
  auto p = path_attr(ctx, n, proto::FILE_NAME_ATTR);
  if (!p) return err(ctx.id, p.error());
  if (auto ok = need_existing(ctx, *p); !ok) return err(ctx.id, ok.error());
  std::string_view select = n.attribute(attr_name(proto::ATTR_SELECT).c_str()).as_string();
  if (select == proto::ACL_SELECTOR) {
    if (auto ok = need(ctx, *p, "a"); !ok) return err(ctx.id, ok.error());
    pugi::xml_node acl = n.child(std::string(proto::ACL_SELECTOR).c_str());
    if (!acl) return err(ctx.id, "access-list write without <acl>");
    std::vector<AclEntry> entries;
    std::string item_tag = tag_of(proto::ACL_ITEM_OPEN);
    // Every entry is validated before replace_acl runs, so a bad entry leaves the old list
    // untouched; an empty <acl> replaces the list with nothing.
    for (pugi::xml_node item : acl.children()) {
      if (item.type() != pugi::node_element) continue;
      if (item_tag != item.name()) return err(ctx.id, std::string("unknown element <") + item.name() + ">");
      std::string key = item.attribute(attr_name(proto::ACL_KEY_ATTR).c_str()).as_string();
      // Surrounding whitespace in the item text is trimmed, so rights may be written on their own
      // indented line.
      std::string rights = trimmed(item.text().get());
      if (!valid_account_name(key)) return err(ctx.id, "bad account name in access list: " + key);
      if (!valid_rights(rights)) return err(ctx.id, "bad rights for " + key + ": " + rights);
      entries.push_back({key, rights});
    }
    meta_.replace_acl(p->owner, p->rel, entries);
  } else if (select == proto::ACCESS_PWD_SELECTOR) {
    if (auto ok = need(ctx, *p, "a"); !ok) return err(ctx.id, ok.error());
    pugi::xml_node pwd = n.child(tag_of(proto::PWD_TEXT_OPEN).c_str());
    if (!pwd) return err(ctx.id, "password write without <" + tag_of(proto::PWD_TEXT_OPEN) + ">");
    pugi::xml_node key = pwd.child(tag_of(proto::PWD_KEY_OPEN).c_str());
    // A key child wins over the element's own text and marks the password as key form; an empty
    // value removes the password.
    std::string value = key ? key.text().get() : pwd.text().get();
    if (value.empty())
      meta_.set_link_password(p->owner, p->rel, std::nullopt);
    else
      meta_.set_link_password(p->owner, p->rel, LinkPassword{value, static_cast<bool>(key)});
  } else if (select.empty()) {
    if (auto ok = need(ctx, *p, "w"); !ok) return err(ctx.id, ok.error());
    pugi::xml_node section = n.child(tag_of(proto::CUSTOM_ATTRS_OPEN).c_str());
    if (!section) return err(ctx.id, "attribute write without <" + tag_of(proto::CUSTOM_ATTRS_OPEN) + ">");
    AttrList attrs;
    for (pugi::xml_node a : section.children()) {
      if (a.type() != pugi::node_element) continue;
      // An attribute whose first child is an element is refused; the others store their text, and
      // the whole list replaces the old one.
      if (a.first_child().type() == pugi::node_element)
        return err(ctx.id, std::string("custom attribute <") + a.name() + "> holds markup");
      attrs.emplace_back(a.name(), a.text().get());
    }
    meta_.replace_custom_attrs(p->owner, p->rel, attrs);
  } else {
    return err(ctx.id, "unknown attribute " + std::string(select));
  }
  return {200, ok_reply(element_of(proto::SET_ATTRS_ELEMENT), ctx.id, "")};
}

// The notification names sender, recipient, subject, an HTML body and the sync
// request block; it becomes a message in the recipient's INBOX.
Answer Service::on_share_notify(const Ctx& ctx, const pugi::xml_node& n) {
  pugi::xml_node mail = n.child("mail");
  if (!mail) return err(ctx.id, "notification without <mail>");
  pugi::xml_node from = mail.child("from");
  std::string sender_name = from.attribute("name").as_string();
  std::string sender = from.text().get();
  std::string subject = mail.child("subject").text().get();
  std::string recipient = mail.child("to").text().get();
  std::string body = mail.child("body").text().get();
  pugi::xml_node block = mail.child("attachment").child("syncRequest");
  // All checks run before add_message, so a refused notification stores nothing.
  if (sender != ctx.account()) return err(ctx.id, "the sender must be the session's account");
  if (!valid_account_name(recipient) || !owner_exists(recipient))
    return err(ctx.id, "no such recipient: " + recipient);
  if (!block) return err(ctx.id, "notification without a sync request");
  std::ostringstream markup;
  // format_raw prints the sync request without indentation or line breaks, and that markup becomes
  // the message's block.
  block.print(markup, "", pugi::format_raw);
  MailMessage m;
  m.account = recipient;
  // With the name Alice and the sender alice, the From becomes "Alice <alice>"; without a name it
  // is just the sender.
  m.from = sender_name.empty() ? sender : sender_name + " <" + sender + ">";
  m.subject = subject;
  m.body = body;
  m.block = markup.str();
  auto uid = meta_.add_message(m);
  // Runs after the message is stored, so the event's UID already refers to a readable message.
  mail_arrived(recipient, uid);
  return {200, ok_reply(element_of(proto::NOTICE_PART_1), ctx.id, "")};
}

}  // namespace tolma_server
