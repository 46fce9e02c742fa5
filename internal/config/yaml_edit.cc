#include "internal/config/yaml_edit.h"

#include "internal/config/detail.h"

#include "internal/sys/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "internal/config/yaml_tree.h"

namespace fenlo::config {
namespace {

constexpr size_t npos = std::string_view::npos;

// One replacement of the bytes [begin, end) by text.
struct splice {
  size_t begin;
  size_t end;
  std::string text;
};

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  size_t from = 0;
  for (;;) {
    size_t dot = path.find('.', from);
    segments.emplace_back(path.substr(from, dot == npos ? npos : dot - from));
    if (dot == npos) return segments;
    from = dot + 1;
  }
}

sys::Error editError(std::string message) { return sys::Error(std::move(message), ErrEdit); }

// Control characters, line separators and the byte-order mark are not
// allowed raw (or would not survive every reader); they are escaped.
bool unprintable(uint32_t rune) {
  return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F) || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF ||
         rune == 0xFFFE || rune == 0xFFFF;
}

bool printable(std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    uint32_t rune = 0;
    size_t len = sys::DecodeRune(value, i, rune);
    if (len == 0 || unprintable(rune)) return false;
    i += len;
  }
  return true;
}

sys::Result<std::string> doubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    uint32_t rune = 0;
    size_t len = sys::DecodeRune(value, i, rune);
    if (len == 0) return editError("value is not valid UTF-8");
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (unprintable(rune)) {
          out += fmt::format("\\u{:04X}", rune);
        } else {
          out.append(value.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Whether value, written plain in a mapping of the given style, reads back
// as the same string: asked of the parser itself rather than re-deriving
// YAML's rules for plain scalars here.
bool plainReadsBack(std::string_view value, bool inFlow) {
  if (plainReadsAsNonString(value)) return false;
  std::string candidate = inFlow ? fmt::format("{{k: {}}}", value) : fmt::format("k: {}", value);
  sys::Result<yamlTree> tree = parseYAML(candidate);
  if (!tree || tree->documents.size() != 1 || tree->documents[0].root < 0) return false;
  const yamlNode& root = tree->at(tree->documents[0].root);
  if (root.kind != yamlKind::kMapping || root.children.size() != 2) return false;
  const yamlNode& node = tree->at(root.children[1]);
  return node.kind == yamlKind::kScalar && node.style == yamlStyle::kPlain && node.tag.empty() && node.text == value;
}

class editor {
 public:
  editor(std::string_view text, const yamlTree& tree, const Setting& setting, std::string rendered)
      : text_(text), tree_(tree), setting_(setting), value_(std::move(rendered)) {
    nl_ = text_.find("\r\n") != npos ? "\r\n" : "\n";
  }

  sys::Result<std::vector<splice>> plan(const std::vector<std::string>& segments) {
    segments_ = segments;
    if (tree_.documents.empty()) return appendDocument();
    const yamlDocument& doc = tree_.documents.front();
    if (doc.root < 0 || tree_.at(doc.root).empty) {
      if (doc.markerEnd == npos) return appendDocument();
      size_t at = lineEnd(doc.markerEnd);
      return one({at, at, nl_ + block(0, 0)});
    }
    const yamlNode& root = tree_.at(doc.root);
    if (root.kind != yamlKind::kMapping) return replaceRoot(doc, root);
    return inMapping(doc.root, 0);
  }

 private:
  static std::vector<splice> one(splice s) { return {std::move(s)}; }

  sys::Result<std::vector<splice>> appendDocument() {
    std::string prefix = text_.empty() || text_.back() == '\n' ? "" : nl_;
    return one({text_.size(), text_.size(), prefix + block(0, 0) + nl_});
  }

  sys::Result<std::vector<splice>> replaceRoot(const yamlDocument& doc, const yamlNode& root) {
    size_t begin = std::min(skipBlank(doc.markerEnd == npos ? 0 : doc.markerEnd), root.begin);
    size_t start = lineStart(begin);
    bool onlyIndent = text_.substr(start, begin - start).find_first_not_of(' ') == npos;
    if (onlyIndent) return one({start, root.end, block(0, 0)});
    return one({begin, root.end, nl_ + block(0, 0)});
  }

  sys::Result<std::vector<splice>> inMapping(int mapIndex, size_t depth) {
    const yamlNode& map = tree_.at(mapIndex);
    const std::string& name = segments_[depth];
    bool last = depth + 1 == segments_.size();
    for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
      const yamlNode& key = tree_.at(map.children[i]);
      if (key.kind != yamlKind::kScalar || key.text != name) continue;
      const yamlNode& value = tree_.at(map.children[i + 1]);
      if (!last && value.kind == yamlKind::kMapping) return inMapping(map.children[i + 1], depth + 1);
      if (map.style == yamlStyle::kFlow) return replaceValue(key, value, flow(depth + 1), false);
      if (last) return replaceValue(key, value, value_, true);
      return replaceWithBlock(key, value, depth + 1);
    }
    return append(map, depth);
  }

  // Replaces a value by text that fits on the key's line.
  sys::Result<std::vector<splice>> replaceValue(const yamlNode& key, const yamlNode& value, const std::string& text,
                                                bool inBlock) {
    size_t colon = colonAfter(key);
    if (value.empty) {
      if (colon != npos) return one({colon, colon, " " + text});
      return one({key.end, key.end, ": " + text});
    }
    if (colon == npos) return cannotEdit();
    size_t begin = std::min(skipBlank(colon), value.begin);
    if (inBlock && lineStart(begin) > colon) {
      // The value sits on lines of its own; keep it there, indented past
      // the key so it stays the key's value.
      size_t start = lineStart(begin);
      size_t keyColumn = static_cast<size_t>(key.column - 1);
      if (value.kind == yamlKind::kScalar && begin - start > keyColumn) return one({begin, value.end, text});
      return one({start, value.end, std::string(keyColumn + 4, ' ') + text});
    }
    return one({begin, value.end, text});
  }

  // Replaces a block mapping's value by a new block mapping holding the
  // rest of the path.
  sys::Result<std::vector<splice>> replaceWithBlock(const yamlNode& key, const yamlNode& value, size_t depth) {
    size_t colon = colonAfter(key);
    if (colon == npos) return cannotEdit();
    size_t indent = static_cast<size_t>(key.column - 1) + 4;
    std::string lines = block(depth, indent);
    if (value.empty) {
      size_t at = lineEnd(colon);
      return one({at, at, nl_ + lines});
    }
    size_t begin = std::min(skipBlank(colon), value.begin);
    if (lineStart(begin) > colon) return one({lineStart(begin), value.end, lines});
    // The old value starts on the key's line: drop it, keep whatever
    // follows it on its last line (a comment), and start the mapping below.
    size_t end = lineEnd(value.end);
    return one({colon, end, std::string(text_.substr(value.end, end - value.end)) + nl_ + lines});
  }

  sys::Result<std::vector<splice>> append(const yamlNode& map, size_t depth) {
    if (map.style == yamlStyle::kFlow) {
      std::string pair = segments_[depth] + ": " + flow(depth + 1);
      if (map.children.empty()) return one({map.begin + 1, map.begin + 1, pair});
      return one({pairEnd(map), pairEnd(map), ", " + pair});
    }
    size_t indent = keyIndent(map);
    if (indent == npos) return cannotEdit();
    size_t at = lineEnd(pairEnd(map));
    return one({at, at, nl_ + block(depth, indent)});
  }

  // The column of a block mapping's keys, taken from the last key that has
  // a place in the text (an empty key has none), not from the first: an
  // anchor or tag can stand before the first key on its line.
  size_t keyIndent(const yamlNode& map) const {
    for (size_t i = map.children.size(); i >= 2; i -= 2) {
      const yamlNode& key = tree_.at(map.children[i - 2]);
      if (!key.empty && key.column > 0) return static_cast<size_t>(key.column - 1);
    }
    return npos;
  }

  // End of a mapping's last pair.
  size_t pairEnd(const yamlNode& map) const {
    const yamlNode& key = tree_.at(map.children[map.children.size() - 2]);
    const yamlNode& value = tree_.at(map.children.back());
    if (!value.empty) return value.end;
    size_t colon = colonAfter(key);
    return colon == npos ? key.end : colon;
  }

  sys::Result<std::vector<splice>> cannotEdit() const {
    return editError(fmt::format("cannot set {} in this file's layout", setting_.path));
  }

  // The path's segments from depth on, as block mapping lines starting at
  // indent, four blanks deeper per level; no line break at either end.
  std::string block(size_t depth, size_t indent) const {
    std::string out;
    for (size_t i = depth; i < segments_.size(); ++i, indent += 4) {
      if (i > depth) out += nl_;
      out += std::string(indent, ' ') + segments_[i] + ":";
      if (i + 1 == segments_.size()) out += " " + value_;
    }
    return out;
  }

  // The value for the path's segments from depth on, in flow style.
  std::string flow(size_t depth) const {
    if (depth == segments_.size()) return value_;
    return "{" + segments_[depth] + ": " + flow(depth + 1) + "}";
  }

  // Position just after the ':' that follows a key, or npos.
  size_t colonAfter(const yamlNode& key) const {
    size_t at = skipBlank(key.end);
    return at < text_.size() && text_[at] == ':' ? at + 1 : npos;
  }

  // First position from `from` that is neither white space, a line break,
  // a byte-order mark nor inside a comment.
  size_t skipBlank(size_t from) const {
    size_t i = from;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '#' && (i == 0 || std::string_view(" \t\r\n").find(text_[i - 1]) != npos)) {
        i = lineEnd(i);
      } else if (i == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") {
        i = 3;
      } else {
        break;
      }
    }
    return i;
  }

  size_t lineStart(size_t pos) const {
    size_t nl = pos == 0 ? npos : text_.rfind('\n', pos - 1);
    return nl == npos ? 0 : nl + 1;
  }

  // Position of the line break ending pos's line (before a "\r\n"), or the
  // end of the text.
  size_t lineEnd(size_t pos) const {
    size_t nl = text_.find('\n', pos);
    if (nl == npos) return text_.size();
    return nl > pos && text_[nl - 1] == '\r' ? nl - 1 : nl;
  }

  std::string_view text_;
  const yamlTree& tree_;
  const Setting& setting_;
  std::string value_;
  std::string nl_;
  std::vector<std::string> segments_;
};

// The node under path in the first document, or -1.
int lookup(const yamlTree& tree, const std::vector<std::string>& segments) {
  if (tree.documents.empty() || tree.documents.front().root < 0) return -1;
  int node = tree.documents.front().root;
  for (const std::string& segment : segments) {
    const yamlNode& map = tree.at(node);
    if (map.kind != yamlKind::kMapping) return -1;
    int found = -1;
    for (size_t i = 0; i + 1 < map.children.size() && found < 0; i += 2) {
      const yamlNode& key = tree.at(map.children[i]);
      if (key.kind == yamlKind::kScalar && key.text == segment) found = map.children[i + 1];
    }
    if (found < 0) return -1;
    node = found;
  }
  return node;
}

bool readsBack(const yamlTree& tree, const Setting& setting) {
  int index = lookup(tree, splitPath(setting.path));
  if (index < 0) return false;
  const yamlNode& node = tree.at(index);
  if (node.kind != yamlKind::kScalar || node.empty || node.text != setting.value) return false;
  if (node.style == yamlStyle::kPlain) return setting.kind == ValueKind::kBool || !plainReadsAsNonString(node.text);
  return setting.kind == ValueKind::kText && node.style == yamlStyle::kDoubleQuoted;
}

// Whether the value lands inside a flow mapping: the editor writes into the
// deepest mapping the path reaches, so that mapping's style decides.
bool targetIsFlow(const yamlTree& tree, const std::vector<std::string>& segments) {
  if (tree.documents.empty() || tree.documents.front().root < 0) return false;
  int index = tree.documents.front().root;
  if (tree.at(index).kind != yamlKind::kMapping) return false;
  for (size_t depth = 0; depth + 1 < segments.size(); ++depth) {
    int next = lookup(tree, std::vector<std::string>(segments.begin(), segments.begin() + static_cast<long>(depth) + 1));
    if (next < 0 || tree.at(next).kind != yamlKind::kMapping) break;
    index = next;
  }
  return tree.at(index).style == yamlStyle::kFlow;
}

sys::Result<std::string> applyOne(std::string_view text, const Setting& setting, bool first) {
  sys::Result<yamlTree> parsed = parseYAML(text);
  if (!parsed) {
    if (first) return std::move(parsed).error();
    return editError("the edit made the text unreadable: " + parsed.error().text());
  }
  std::vector<std::string> segments = splitPath(setting.path);
  std::string rendered;
  if (setting.kind == ValueKind::kBool) {
    if (setting.value != "true" && setting.value != "false") {
      return editError(fmt::format("{}: boolean must be written as true or false", setting.path));
    }
    rendered = setting.value;
  } else {
    rendered = TRY(detail::renderText(setting.value, targetIsFlow(*parsed, segments)));
  }
  std::vector<splice> splices = TRY(editor(text, *parsed, setting, rendered).plan(segments));
  std::string out(text);
  std::sort(splices.begin(), splices.end(), [](const splice& a, const splice& b) { return a.begin > b.begin; });
  for (const splice& s : splices) out.replace(s.begin, s.end - s.begin, s.text);
  return out;
}

}  // namespace

sys::Result<std::string> detail::renderText(std::string_view value, bool inFlow) {
  if (!value.empty() && printable(value) && plainReadsBack(value, inFlow)) return std::string(value);
  return doubleQuoted(value);
}

sys::Result<std::string> EditYAML(std::string_view text, const std::vector<Setting>& settings) {
  std::string out(text);
  for (size_t i = 0; i < settings.size(); ++i) {
    if (settings[i].path.empty()) return editError("empty key path");
    out = TRY(applyOne(out, settings[i], i == 0));
  }
  if (settings.empty()) TRY(parseYAML(text));
  // Check the result as a reader will see it: every path holds its last value.
  sys::Result<yamlTree> tree = parseYAML(out);
  if (!tree) return editError("the edit made the text unreadable: " + tree.error().text());
  std::map<std::string, const Setting*> final;
  for (const Setting& s : settings) final[s.path] = &s;
  for (const auto& [path, setting] : final) {
    if (!readsBack(*tree, *setting)) return editError(fmt::format("cannot set {} in this file's layout", path));
  }
  return out;
}

}  // namespace fenlo::config
