// Building reply bodies. Every reply is "<tolma>" + one element + "</tolma>";
// successful replies carry the done mark, error replies an error text (and,
// for logins, an error code). Values placed into replies are escaped here and
// nowhere else.
#pragma once

#include <string>
#include <string_view>

namespace tolma_server {

// The element name at the start of a request text: "<fileList id=..." gives
// "fileList". Replies answer with the element of their request.
constexpr std::string_view element_of(std::string_view start) {
  if (start.starts_with('<')) start.remove_prefix(1);
  return start.substr(0, start.find_first_of(" />"));
}

// Escapes &, <, > and " for double-quoted attribute values and text content.
// Apostrophes stay as they are: clients show error texts without decoding.
std::string xml_escape(std::string_view s);

// ` name="escaped value"`.
std::string xml_attr(std::string_view name, std::string_view value);

// "<tolma><NAME id=".." status="done"ATTRS>CONTENT</NAME></tolma>", or the
// self-closing form when `content` is empty. `attrs` is pre-built with xml_attr.
std::string ok_reply(std::string_view element, std::string_view id, std::string_view attrs,
                     std::string_view content = {});

// An error reply carrying `text` (and `code` when not empty).
std::string error_reply(std::string_view id, std::string_view text, std::string_view code = {});

}  // namespace tolma_server
