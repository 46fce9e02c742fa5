#pragma once
// Setting single values in a YAML file by splicing new text into the
// original, so every byte around them stays as it was: comments above,
// beside and below keys, blank lines, indentation, quoting and key order.
#include <string>
#include <string_view>
#include <vector>

#include "internal/sys/result.h"

namespace fenlo::config {

// The editor could not produce text that reads back with the values set.
inline const sys::ErrorKind ErrEdit{"yaml edit failed"};

enum class ValueKind { kText, kBool };

struct Setting {
  std::string path;   // dotted key path, "telemetry.level"
  std::string value;  // for kBool exactly "true" or "false"
  ValueKind kind = ValueKind::kText;
};

// Applies the settings in order to text (a later setting of the same path
// wins) and returns the new text:
//  - an existing value is replaced in place;
//  - a missing key is appended at the end of its mapping, indented like
//    its siblings; a section the edit creates indents by four blanks;
//  - a section that holds anything but a mapping is replaced by a mapping
//    with only the new key, and so is a top level that is not a mapping;
//  - flow mappings are edited in flow style;
//  - text is written plain unless plain text would read back as another
//    type or other text, in which case it is double-quoted.
// An unparsable text fails with ErrYAMLSyntax; text the editor cannot
// change safely fails with ErrEdit.
sys::Result<std::string> EditYAML(std::string_view text, const std::vector<Setting>& settings);

}  // namespace fenlo::config
