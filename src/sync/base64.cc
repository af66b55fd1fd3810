/*
 * Decodes standard Base64 strictly, either from a string in memory or streamed from one file to
 * another, and decides by file extension which downloads are worth checking for Base64 content.
 * Both decoders share decode_quads, which turns groups of four characters into bytes through the
 * lookup table kTable and rejects anything not in canonical form. decode_base64_file feeds it
 * chunks cut to a multiple of four characters, carries the rest over to the next read, and allows
 * padding only once the end of the input is known.
 */
#include "sync/base64.h"

#include <array>
#include <cctype>
#include <fstream>

#include "sync/hash.h"
#include "tolma/sha256.h"

namespace pelm::sync {
namespace {

// Maps each byte value to its 6-bit index in the alphabet, 0 to 63, and every other byte to -1.
// The table is built at compile time.
constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kTable = make_table();

// Decodes complete quads; `last` says whether padding may appear.
bool decode_quads(std::string_view in, bool last, std::string& out) {
  // Callers pass a length that is a multiple of four: decode_base64 checks it and
  // decode_base64_file cuts its chunks to it. Padding is accepted only in the input's final quad
  // and only when `last` is set, so a chunk that ends mid-stream can never end on '='.
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool final_quad = last && i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // '=' may stand only at position 2 or 3, so a quad has at most two pads and always yields
        // at least one byte.
        if (!final_quad || k < 2) return false;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = kTable[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    // The four 6-bit values form 24 bits that split into three bytes. One pad drops the last byte
    // and two pads drop the last two, so 'BA==' yields one byte.
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Canonical: the bits the padding leaves unused are zero.
    if (pad == 1 && (v[2] & 0x3) != 0) return false;
    // With two pads, only the top 2 bits of v[1] reach the output, so its low 4 bits must be zero:
    // 'BB==' is rejected because 'B' is 1. The bytes are already appended when this fails, so
    // `out` means something only on success.
    if (pad == 2 && (v[1] & 0xf) != 0) return false;
  }
  return true;
}

}  // namespace

// Looks only at the last path component, so 'dir.pdf/readme' has no dot there and is false. The
// extension after the last dot is lowercased, so 'Report.PDF' matches 'pdf'.
bool may_hold_base64_container(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kKinds[] = {
      "pdf",  "zip",  "docx", "docm", "dotx", "xlsx", "xlsm", "xltx", "pptx", "pptm", "potx", "ppsx",
      "odt",  "ods",  "odp",  "odg",  "odf",  "ott",  "ots",  "otp",  "epub", "jar",  "apk",  "vsdx"};
  for (auto k : kKinds)
    if (ext == k) return true;
  return false;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text passes and gives an empty string. This length check also meets decode_quads'
  // multiple-of-four precondition.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  if (!decode_quads(text, true, out)) return std::nullopt;
  return out;
}

std::optional<Decoded> decode_base64_file(const std::filesystem::path& in_path, const std::filesystem::path& out_path) {
  std::ifstream in(in_path, std::ios::binary);
  // The output is truncated on open, so after any later failure it holds whatever was written up
  // to that point.
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!in || !out) return std::nullopt;
  constexpr std::size_t kChunk = 1 << 18;  // a multiple of 4
  std::string buf(kChunk, '\0'), pending, decoded;
  tolma::Sha256 hash;
  Decoded result;
  while (true) {
    in.read(buf.data(), static_cast<std::streamsize>(kChunk));
    const auto n = static_cast<std::size_t>(in.gcount());
    pending.append(buf.data(), n);
    // End of input is a short read or, after a full chunk, a failed peek. The peek makes a final
    // full chunk count as the end, so padding in it is allowed rather than rejected with `last`
    // false.
    const bool eof = n < kChunk || in.peek() == std::char_traits<char>::eof();
    if (in.bad()) return std::nullopt;
    if (eof && pending.size() % 4 != 0) return std::nullopt;
    const std::size_t usable = eof ? pending.size() : pending.size() / 4 * 4;
    decoded.clear();
    if (!decode_quads(std::string_view(pending).substr(0, usable), eof, decoded)) return std::nullopt;
    pending.erase(0, usable);
    // The digest and the size cover the decoded bytes in the order they are written.
    hash.update(decoded);
    out.write(decoded.data(), static_cast<std::streamsize>(decoded.size()));
    result.size += decoded.size();
    if (!out) return std::nullopt;
    if (eof) break;
  }
  out.close();
  if (!out) return std::nullopt;
  result.sha256 = hash.hex();
  return result;
}

}  // namespace pelm::sync
