// The link gateway and public links: anonymous access to one shared item,
// opened with the item's link password as the key. A link resolves only to
// the item whose password (or whose enclosing folder's password) the key
// matches, and never to anything outside it: every path piece is decoded
// and checked on its own, symbolic links are not followed, and an item
// without a link password is never served.
//
// Link shapes (after the gateway path):
//   view/~OWNER/PATH/pwd/KEY/        the file, or a listing page of a folder
//   edit/~OWNER/PATH/pwd/KEY/        GET the document, PUT or POST a new version
//   convert/~OWNER/PATH/pwd/KEY/?format=pdf
//   upload/~OWNER/PATH/pwd/KEY/      GET a form page, POST multipart files
//   album/~ORGANIZER/ALBUM_ID/pwd/KEY/   the album record's title and images
// Public links: /~ACCOUNT[@HOST]/<public piece>/PASSWORD/FILE_NAME.
//
// Thread-safety: stateless; every call may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service.h"

namespace tolma_server {

struct UploadedFile {
  std::string name;
  std::string bytes;
};

class Gateway {
 public:
  explicit Gateway(Service& service) : svc_(service) {}

  // `target`: the request path after the gateway path, still percent-encoded.
  Answer get(std::string_view target, std::string_view format);
  Answer put(std::string_view target, std::string_view bytes);
  Answer upload(std::string_view target, const std::vector<UploadedFile>& files);
  Answer public_link(std::string_view address, std::string_view password, std::string_view encoded_name);

 private:
  struct Link {
    std::string kind;
    StoragePath item;
    std::string key;
  };
  std::expected<Link, Answer> resolve(std::string_view target);
  Answer album(const Link& link);
  Answer folder_page(const StoragePath& dir, const std::string* key);
  Answer file(const StoragePath& p);
  bool has_flag(const StoragePath& p, std::string_view attr);

  Service& svc_;
};

// Constant-time comparison of two secrets.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tolma_server
