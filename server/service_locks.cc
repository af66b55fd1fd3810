// File locks: test, exclusive acquire with token and expiry, refresh, release.
// A lock lapses when its expiry text (local time, or UTC with "Z") passes on
// the service's clock.
#include <pugixml.hpp>

#include "protocol_plain.h"
#include "service.h"
#include "xml_reply.h"

namespace tolma_server {
namespace {

// Failures go back as XML error replies with HTTP status 200.
Answer err(std::string_view id, std::string_view text) { return {200, error_reply(id, text)}; }

std::string attr(const pugi::xml_node& n, std::string_view name) {
  // A missing attribute reads as an empty string.
  return n.attribute(std::string(name).c_str()).as_string();
}

}  // namespace

Answer Service::on_lock(const Ctx& ctx, const pugi::xml_node& n) {
  auto p = path_attr(ctx, n, proto::FILE_NAME_ATTR);
  if (!p) return err(ctx.id, p.error());
  if (p->is_root()) return err(ctx.id, "the root cannot be locked");
  std::string verb = attr(n, proto::ACTION_ATTR);
  std::string token = attr(n, proto::TOKEN_ATTR);
  const std::string_view element = element_of(proto::LOCK_ELEMENT);
  std::string display = p->display_for(ctx.account());

  if (verb == "testLock") {
    if (auto ok = need(ctx, *p, "lr"); !ok) return err(ctx.id, ok.error());
    auto lock = active_lock(p->owner, p->rel);
    // With no active lock, the test answers with an empty success reply. Otherwise it describes
    // the lock with its expiry and escaped owner text.
    if (!lock) return {200, ok_reply(element, ctx.id, "")};
    std::string content = "<lock" + xml_attr(proto::LOCK_SCOPE_ATTR, "exclusive") +
                          xml_attr(proto::TYPE_ATTR, "write") +
                          xml_attr(proto::EXPIRES_ATTR, lock->expires_text) + "><owner>" +
                          xml_escape(lock->owner_text) + "</owner></lock>";
    return {200, ok_reply(element, ctx.id, "", content)};
  }

  // A lock action without a token acquires. It requires an exclusive write scope, a readable
  // expiry, a non-blank owner, the write right and an existing parent folder.
  if (verb == "lock" && token.empty()) {
    if (attr(n, proto::LOCK_SCOPE_ATTR) != "exclusive" || attr(n, proto::TYPE_ATTR) != "write")
      return err(ctx.id, "only exclusive write locks are offered");
    std::string expires = attr(n, proto::EXPIRES_ATTR);
    auto expires_at = parse_expiry(expires);
    if (!expires_at) return err(ctx.id, "unreadable expiry time " + expires);
    std::string owner_text = n.child("owner").text().get();
    if (owner_text.find_first_not_of(" \t\r\n") == std::string::npos)
      return err(ctx.id, "a lock needs an owner");
    if (auto ok = need(ctx, *p, "w"); !ok) return err(ctx.id, ok.error());
    StoragePath parent{p->owner, p->parent(), p->tilde};
    if (!storage_.is_dir(parent)) return err(ctx.id, not_found_text(parent.display_for(ctx.account())));
    // The active-lock check and the store run under change_mu_, so two concurrent acquires cannot
    // both succeed.
    std::lock_guard guard(change_mu_);
    if (auto held = active_lock(p->owner, p->rel))
      return err(ctx.id, std::string(proto::ERR_LOCKED) + " by " + held->owner_text);
    // The fresh token from random_token(24) is returned to the client together with the expiry.
    LockRecord rec{p->owner, p->rel, random_token(24), ctx.account(), owner_text, expires, *expires_at};
    meta_.put_lock(rec);
    // Lock changes are announced in the locked list, not as changed files.
    announce(p->owner, {}, {p->rel}, ctx.session.id);
    return {200, ok_reply(element, ctx.id,
                          xml_attr(proto::TOKEN_ATTR, rec.token) + xml_attr(proto::EXPIRES_ATTR, expires))};
  }

  if (verb == "lock" || verb == "unlock") {
    std::lock_guard guard(change_mu_);
    auto held = active_lock(p->owner, p->rel);
    // Refresh and release both require an active lock on the path whose token matches the one
    // sent.
    if (!held) return err(ctx.id, "no lock is held on " + display);
    if (held->token != token) return err(ctx.id, "the lock token does not match for " + display);
    if (verb == "unlock") {
      meta_.remove_lock(p->owner, p->rel);
      announce(p->owner, {}, {p->rel}, ctx.session.id);
      return {200, ok_reply(element, ctx.id, "")};
    }
    std::string expires = attr(n, proto::EXPIRES_ATTR);
    auto expires_at = parse_expiry(expires);
    if (!expires_at) return err(ctx.id, "unreadable expiry time " + expires);
    // Refresh replaces only the expiry; the token and owner stay as they were.
    held->expires_text = expires;
    held->expires_at = *expires_at;
    meta_.put_lock(*held);
    announce(p->owner, {}, {p->rel}, ctx.session.id);
    return {200, ok_reply(element, ctx.id, xml_attr(proto::EXPIRES_ATTR, expires))};
  }
  return err(ctx.id, "unknown lock action " + verb);
}

}  // namespace tolma_server
