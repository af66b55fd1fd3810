/*
 * Builds reply texts by plain concatenation: xml_attr escapes each value through xml_escape, and
 * ok_reply and error_reply wrap one element between the protocol's open and close marks, with the
 * id attribute always placed first.
 */
#include "xml_reply.h"

#include "protocol_plain.h"
#include "tolma/text.h"

namespace tolma_server {

std::string xml_escape(std::string_view s) { return pelm::tolma::xml_esc(s); }

std::string xml_attr(std::string_view name, std::string_view value) {
  std::string out = " ";
  out += name;
  out += "=\"";
  out += xml_escape(value);
  out += '"';
  return out;
}

std::string ok_reply(std::string_view element, std::string_view id, std::string_view attrs,
                     std::string_view content) {
  std::string out(proto::REQUEST_OPEN);
  out += '<';
  out += element;
  out += xml_attr("id", id);
  // The space separates the id attribute from the ok mark, which goes in as it stands; attrs
  // follows with no separator, so each entry must start with its own space, as xml_attr's output
  // does.
  out += ' ';
  out += proto::REPLY_OK_MARK;
  out += attrs;
  if (content.empty()) {
    out += "/>";
  } else {
    out += '>';
    out += content;
    out += "</";
    out += element;
    out += '>';
  }
  out += proto::REQUEST_CLOSE;
  return out;
}

std::string error_reply(std::string_view id, std::string_view text, std::string_view code) {
  std::string out(proto::REQUEST_OPEN);
  out += "<error";
  out += xml_attr("id", id);
  out += xml_attr(proto::ERROR_TEXT_ATTR, text);
  // An empty code leaves the attribute out instead of writing an empty one.
  if (!code.empty()) out += xml_attr(proto::ERROR_CODE_ATTR, code);
  out += "/>";
  out += proto::REQUEST_CLOSE;
  return out;
}

}  // namespace tolma_server
