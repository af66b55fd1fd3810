// The /_admin/ test-control API: JSON in, JSON out, behind a bearer token.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server.h"

namespace tolma_server {
namespace {

using nlohmann::json;

// Every admin reply, success or error, is JSON with the given status.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Errors take the form {"error": text}.
void fail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, json{{"error", text}});
}

// Reads a string member; missing or non-string members are an error.
bool member(const json& j, const char* name, std::string* out, httplib::Response& res) {
  // Writes a 400 reply itself on failure, so callers only return when it yields false.
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) {
    fail(res, 400, std::string("missing string member ") + name);
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

}  // namespace

// Registers the admin routes on http_. Every handler holds a reference to the Service, so the
// Service must outlive the routes.
void TolmaServer::install_admin_routes() {
  Service& svc = *service_;
  // The header must equal "Bearer " followed by the configured token exactly.
  const std::string expected = "Bearer " + svc.options().admin_token;
  // Captures expected by value, because the handlers run after this function returns.
  auto authorised = [expected](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == expected) return true;
    fail(res, 401, "admin token required");
    return false;
  };
  // Every POST endpoint parses a JSON object first.
  auto post = [this, authorised](const std::string& path, auto action) {
    http_->Post("/_admin/" + path, [authorised, action](const httplib::Request& req, httplib::Response& res) {
      if (!authorised(req, res)) return;
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return fail(res, 400, "body must be a JSON object");
      try {
        action(body, res);
      } catch (const json::exception& e) {
        fail(res, 400, std::string("bad member type: ") + e.what());
      }
    });
  };

  http_->Get("/_admin/state", [&svc, authorised](const httplib::Request& req, httplib::Response& res) {
    if (authorised(req, res)) reply(res, 200, svc.state());
  });

  post("grant", [&svc](const json& b, httplib::Response& res) {
    std::string owner, path, account, rights;
    // The first missing member writes the 400 and stops, so later members are not checked.
    if (!member(b, "owner", &owner, res) || !member(b, "path", &path, res) ||
        !member(b, "account", &account, res) || !member(b, "rights", &rights, res))
      return;
    auto r = svc.grant(owner, path, account, rights);
    // On failure the error text from the Service is sent as a 400.
    r ? reply(res, 200, json{{"ok", true}}) : fail(res, 400, r.error());
  });

  post("subscribe", [&svc](const json& b, httplib::Response& res) {
    std::string account, path;
    if (!member(b, "account", &account, res) || !member(b, "path", &path, res)) return;
    auto r = svc.subscribe(account, path);
    r ? reply(res, 200, json{{"ok", true}}) : fail(res, 400, r.error());
  });

  post("kill", [&svc](const json& b, httplib::Response& res) {
    std::string account;
    if (!member(b, "account", &account, res)) return;
    // The reply carries whatever kill returns for the account.
    reply(res, 200, json{{"killed", svc.kill(account)}});
  });

  post("faults", [&svc](const json& b, httplib::Response& res) {
    Fault f;
    // Absent members default to kind "any", count 1, status 0, an empty body, no delay and no
    // drop; a member of the wrong type throws and is answered with 400 by the post wrapper.
    f.kind = b.value("kind", std::string("any"));
    f.count = b.value("count", 1);
    f.status = b.value("status", 0);
    f.body = b.value("body", std::string());
    f.delay_ms = b.value("delay_ms", 0);
    f.drop = b.value("drop", false);
    if (!valid_fault_kind(f.kind)) return fail(res, 400, "unknown fault kind " + f.kind);
    // Requires a count of at least 1, a non-negative delay, and a status that is either 0 or from
    // 100 to 599; a status of 600, for example, is rejected.
    if (f.count < 1 || f.delay_ms < 0 || (f.status != 0 && (f.status < 100 || f.status > 599)))
      return fail(res, 400, "bad fault");
    // Validated faults are queued on the service.
    svc.faults().push(f);
    reply(res, 200, json{{"ok", true}});
  });

  post("mail", [&svc](const json& b, httplib::Response& res) {
    std::string account, from, subject, body;
    if (!member(b, "account", &account, res) || !member(b, "from", &from, res) ||
        !member(b, "subject", &subject, res) || !member(b, "body", &body, res))
      return;
    // An optional sync request block travels with the message as markup.
    std::string block = b.value("block", std::string());
    // Returns the delivered message's uid, or the Service's error text as a 400.
    auto uid = svc.deliver_mail(account, from, subject, body, block);
    uid ? reply(res, 200, json{{"uid", *uid}}) : fail(res, 400, uid.error());
  });
}

}  // namespace tolma_server
