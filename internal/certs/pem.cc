#include "internal/certs/pem.h"

#include <array>
#include <optional>

namespace fenlo::certs {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One line without its line feed, and the rest after it.
std::pair<std::string_view, std::string_view> cutLine(std::string_view s) {
  const size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return {s, {}};
  return {s.substr(0, nl), s.substr(nl + 1)};
}

constexpr std::array<int8_t, 256> base64Values() {
  std::array<int8_t, 256> v{};
  for (int8_t& x : v) x = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return v;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::array<int8_t, 256> kValues = base64Values();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int have = 0;
  int pads = 0;
  for (const char c : text) {
    if (isBlank(c) || c == '\n') continue;
    if (c == '=') {
      if (have < 2 || have + ++pads > 4) return std::nullopt;
      continue;
    }
    const int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value < 0 || pads > 0) return std::nullopt;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++have == 4) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8 & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      have = 0;
    }
  }
  if (have == 0 && pads == 0) return out;
  if (have + pads != 4) return std::nullopt;
  group <<= 6 * pads;
  out += static_cast<char>(group >> 16);
  if (have == 3) out += static_cast<char>(group >> 8 & 0xff);
  return out;
}

namespace {

// The body of a block without the "Name: value" header lines that may open
// it (and the blank line that ends them).
std::string_view skipHeaders(std::string_view body) {
  std::string_view rest = body;
  bool sawHeader = false;
  while (!rest.empty()) {
    auto [line, after] = cutLine(rest);
    if (line.find(':') == std::string_view::npos) {
      if (sawHeader && trimRight(line).empty()) return after;
      return rest;
    }
    sawHeader = true;
    rest = after;
  }
  return rest;
}

// The block whose BEGIN line starts at `at` and the offset after its END
// line, or nothing when it is malformed.
std::optional<std::pair<PEMBlock, size_t>> readBlockAt(std::string_view data, size_t at) {
  auto [beginLine, rest] = cutLine(data.substr(at));
  beginLine = trimRight(beginLine.substr(kBegin.size()));
  if (beginLine.size() < kDashes.size() || !beginLine.ends_with(kDashes)) return std::nullopt;
  const std::string_view type = beginLine.substr(0, beginLine.size() - kDashes.size());
  const std::string endLine = std::string(kEnd).append(type).append(kDashes);
  // The END line starts a line of its own, perhaps the first after BEGIN.
  size_t end = 0;  // where the body ends
  size_t endLineAt = 0;
  if (!rest.starts_with(endLine)) {
    end = rest.find("\n" + endLine);
    if (end == std::string_view::npos) return std::nullopt;
    endLineAt = end + 1;
  }
  auto [after, next] = cutLine(rest.substr(endLineAt));
  if (!trimRight(after.substr(endLine.size())).empty()) return std::nullopt;
  std::optional<std::string> bytes = DecodeBase64(skipHeaders(rest.substr(0, end)));
  if (!bytes) return std::nullopt;
  return std::pair{PEMBlock{std::string(type), std::move(*bytes)}, data.size() - next.size()};
}

// Reads blocks until `want` were found (0: all) or the input ends.
std::vector<PEMBlock> readBlocks(std::string_view data, size_t want) {
  std::vector<PEMBlock> blocks;
  for (size_t at = 0; at < data.size();) {
    const size_t found = data.find(kBegin, at);
    if (found == std::string_view::npos) break;
    const bool lineStart = found == 0 || data[found - 1] == '\n';
    auto block = lineStart ? readBlockAt(data, found) : std::nullopt;
    if (!block) {
      at = found + kBegin.size();  // a malformed block: look for the next BEGIN
      continue;
    }
    blocks.push_back(std::move(block->first));
    at = block->second;
    if (want != 0 && blocks.size() == want) break;
  }
  return blocks;
}

}  // namespace

std::vector<PEMBlock> DecodePEMBlocks(std::string_view data) { return readBlocks(data, 0); }

PEMBlock DecodeFirstPEMBlock(std::string_view data) {
  std::vector<PEMBlock> blocks = readBlocks(data, 1);
  return blocks.empty() ? PEMBlock{} : std::move(blocks.front());
}

}  // namespace fenlo::certs
