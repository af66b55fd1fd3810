// Reading hub events out of session data, and turning them into handler
// events: framing variants, every failure text, sequence numbers, owners.
#include "notify_client/notify_client.h"

#include <gtest/gtest.h>

#include "tolma/protocol.h"

namespace pelm::notify_client {
namespace {

namespace proto = tolma::proto;
using nlohmann::json;

// Base64 encoder with padding, used to build test replies. Each full 3-byte group becomes 4
// characters. A trailing single byte becomes 2 characters plus "==", and a trailing pair becomes 3
// characters plus "=". So b64 of the two-byte text "[]" is four characters ending in one '=', and
// the three-character case in the failure test is that text without its padding.
std::string b64(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The byte goes through unsigned char first, so bytes above 0x7F are not sign-extended into the
  // shifted group value.
  auto at = [&](std::size_t n) { return static_cast<unsigned>(static_cast<unsigned char>(in[n])); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) out += {k[at(i) >> 2], k[(at(i) & 3) << 4], '=', '='};
  if (i + 2 == in.size()) {
    unsigned v = at(i) << 8 | at(i + 1);
    out += {k[v >> 10], k[(v >> 4) & 63], k[(v & 15) << 2], '='};
  }
  return out;
}

// Session data as the server frames it, around `inner`.
std::string record(std::string_view inner) {
  // The reply carries the events mark right after the opening of the record tag and never closes
  // the record. The decoder therefore has to find the events by their marks, not by well-formed
  // element structure.
  return "<tolma><sessionDataGet id=\"1\" status=\"done\"><record " + proto::EVENTS_MARK.str() + std::string(inner) +
         "</sessionDataGet></tolma>";
}
// The element framing: the encoded text sits between the base64 open and close markers, followed
// by the events end mark. The bare-text cases below leave the markers out.
std::string in_element(std::string_view encoded) {
  return record(proto::EVENTS_B64_OPEN.str() + std::string(encoded) + proto::EVENTS_B64_CLOSE.str() +
                proto::EVENTS_END.str());
}

// Two events numbered 1 and 2. Checking the second one's seq proves that both came through in
// order.
const std::string kTwoEvents = R"([{"kind":"lockActivity","payload":{},"seq":1},{"kind":"other","payload":{},"seq":2}])";

TEST(HubEventDecoding, FramingVariantsYieldTheEvents) {
  const std::string enc = b64(kTwoEvents);
  // With CRLF after every 16 characters, the decoder must skip line breaks inside the encoded
  // text.
  std::string wrapped;  // line breaks every 16 characters, as some encoders write
  for (std::size_t i = 0; i < enc.size(); i += 16) wrapped += enc.substr(i, 16) + "\r\n";
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"element", in_element(enc)},
      {"line breaks inside", in_element(wrapped)},
      {"unicode spaces inside", in_element(enc.substr(0, 8) + "\u00a0\u2003\u3000" + enc.substr(8))},
      {"bare text up to the record end", record(enc + proto::EVENTS_END.str())},
      {"bare text up to the next tag", record(enc + "<other/>")},
      {"trailing NUL and blanks after the JSON", in_element(b64(kTwoEvents + std::string("\n\r \t\f\0\0", 7)))},
  };
  // Every framing has to yield exactly the same two events, not merely succeed.
  for (const auto& c : cases) {
    auto events = decode_session_events(c.reply);
    ASSERT_TRUE(events) << c.name << ": " << events.error();
    ASSERT_EQ(events->size(), 2u) << c.name;
    EXPECT_EQ((*events)[1]["seq"], 2) << c.name;
  }
}

// A reply with no events section, an empty or blank-only element, or an end mark straight after
// the events mark all count as no events rather than as a failure.
TEST(HubEventDecoding, NothingToReadIsNoEvents) {
  for (const std::string& reply : {std::string("<tolma><sessionDataGet id=\"1\" status=\"done\"/></tolma>"),
                                   in_element(""), in_element(" \n\t "), record(proto::EVENTS_END.str())}) {
    auto events = decode_session_events(reply);
    ASSERT_TRUE(events) << reply << ": " << events.error();
    EXPECT_TRUE(events->empty()) << reply;
  }
}

// Only the start of the text is compared, because the decode and parse failures append the
// underlying error's own detail.
TEST(HubEventDecoding, FailuresCarryTheirTexts) {
  struct Case {
    std::string reply;
    std::string text;  // the failure text, or its start
  } cases[] = {
      {record(proto::EVENTS_B64_OPEN.str() + b64("[]")), "no </base64> close"},
      {"<x " + proto::EVENTS_MARK.str() + b64("[]"), "no events_b64 terminator"},
      {in_element("!!!!"), "base64 decode: "},
      {in_element("W10"), "base64 decode: "},  // "[]" without its padding
      {in_element(b64("[1,")), "events_b64 JSON parse: "},
      {in_element(b64(R"({"seq":1})")), "events_b64 root not array"},
  };
  for (const auto& c : cases) {
    auto events = decode_session_events(c.reply);
    ASSERT_FALSE(events) << c.reply;
    EXPECT_TRUE(events.error().starts_with(c.text)) << events.error();
  }
}

// Zero and the largest 64-bit value are accepted. Negative, fractional and string values are
// refused, as are a missing seq and a root that is not an object.
TEST(HubEventDecoding, SequenceNumbersMustBeNonNegativeIntegers) {
  EXPECT_EQ(event_sequence(json::parse(R"({"seq":0})")), 0u);
  EXPECT_EQ(event_sequence(json::parse(R"({"seq":18446744073709551615})")), 18446744073709551615u);
  for (const char* bad : {R"({"seq":-1})", R"({"seq":2.5})", R"({"seq":"3"})", R"({"kind":"x"})", "[1]", "7"})
    EXPECT_FALSE(event_sequence(json::parse(bad))) << bad;
}

// The payload's account becomes the owner, entries stay as they are, changed becomes paths and
// resync becomes everything.
TEST(HubEventDecoding, EventsBecomeLockOrOtherEvents) {
  auto lock = to_hub_event(json::parse(R"({"kind":"lockActivity","seq":3,"payload":{"account":"bob",
      "entries":[{"path":"~bob/a","locks":"[]"}],"changed":["~bob/a"],"resync":true}})"),
                           "alice");
  ASSERT_TRUE(std::holds_alternative<LockEvent>(lock));
  const auto& l = std::get<LockEvent>(lock);
  EXPECT_EQ(l.owner, "bob");
  EXPECT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.paths, json::array({"~bob/a"}));
  EXPECT_TRUE(l.everything);

  // Members of the wrong type fall back to their defaults; the owner to the
  // client's own account.
  auto odd = to_hub_event(json::parse(R"({"kind":"lockActivity","seq":4,"payload":{"account":7,
      "entries":{},"changed":"x","resync":"yes"}})"),
                          "alice");
  const auto& o = std::get<LockEvent>(odd);
  EXPECT_EQ(o.owner, "alice");
  EXPECT_TRUE(o.entries.empty());
  EXPECT_TRUE(o.paths.empty());
  EXPECT_FALSE(o.everything);

  // Any kind other than lockActivity keeps its kind, its payload's account as owner, and the whole
  // payload.
  auto other = to_hub_event(json::parse(R"({"kind":"presence","seq":5,"payload":{"account":"carol","x":1}})"), "alice");
  ASSERT_TRUE(std::holds_alternative<OtherEvent>(other));
  EXPECT_EQ(std::get<OtherEvent>(other).kind, "presence");
  EXPECT_EQ(std::get<OtherEvent>(other).owner, "carol");
  EXPECT_EQ(std::get<OtherEvent>(other).payload["x"], 1);
}

// The folders differ in leading '~' and '/' and in depth, yet each reduces to its account. Bob's
// two folders give one owner.
TEST(HubEventDecoding, FollowedAccountsAreTheSubscriptionOwners) {
  std::vector<sync::SubscribedFolder> subs = {
      {"~bob/Projects", "bob/Projects"}, {"~bob/Photos/2024", "bob/Photos/2024"},
      {"~~carol/x", "carol/x"},         {"~/dave/y", "dave/y"},
      {"~erin", "erin"},
  };
  auto owners = followed_accounts(subs);
  // Sorted first, because followed_accounts promises no order.
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{"bob", "carol", "dave", "erin"}));
  EXPECT_TRUE(followed_accounts({}).empty());
}

}  // namespace
}  // namespace pelm::notify_client
