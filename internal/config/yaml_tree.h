#pragma once
// A YAML stream read through libfyaml's event API into a small tree that
// keeps where every node sits in the source text. The decoder walks it to
// fill a Config; the editor uses the byte ranges to change single values
// without re-printing (and so losing) anything around them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/result.h"

namespace fenlo::config {

// The text is not YAML; the message names the line and column.
inline const sys::ErrorKind ErrYAMLSyntax{"yaml syntax error"};

enum class yamlKind { kScalar, kMapping, kSequence, kAlias };
enum class yamlStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kBlock, kFlow };

struct yamlNode {
  yamlKind kind = yamlKind::kScalar;
  yamlStyle style = yamlStyle::kPlain;
  std::string text;  // a scalar's value; an alias's anchor name
  std::string tag;   // explicit tag as resolved by the parser, empty when none
  // A scalar with no characters at all (`key:` followed by nothing).
  bool empty = false;
  // Source range. Quotes and the alias '*' are inside it; anchors, tags and
  // block scalar headers are not. A block collection ends with its last
  // child, so comments after it are never part of it.
  size_t begin = 0;
  size_t end = 0;
  int line = 0;    // 1-based, of begin
  int column = 0;  // 1-based, in characters
  int alias = -1;  // the anchored node an alias stands for
  // A mapping's keys and values alternate; a sequence holds its items.
  std::vector<int> children;
};

struct yamlDocument {
  int root = -1;  // -1 when the document holds nothing
  // End of the "---" marker of an explicit document, npos otherwise.
  size_t markerEnd = std::string_view::npos;
};

struct yamlTree {
  std::vector<yamlNode> nodes;
  std::vector<yamlDocument> documents;

  [[nodiscard]] const yamlNode& at(int index) const { return nodes[static_cast<size_t>(index)]; }
  // The node itself, or for an alias the node it stands for.
  [[nodiscard]] int resolve(int index) const;
};

// At most this many bytes; a configuration is a few hundred.
inline constexpr size_t kMaxYAMLBytes = 1 << 20;

sys::Result<yamlTree> parseYAML(std::string_view text);

// True for the plain texts that YAML reads as null: "", "~", "null", "Null", "NULL".
bool isNullText(std::string_view text);
// True when a plain scalar with this text would be read as something other
// than a string: null, a boolean (older forms such as yes and off included),
// an integer, a float, a timestamp or the merge key.
bool plainReadsAsNonString(std::string_view text);

}  // namespace fenlo::config
