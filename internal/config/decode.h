#pragma once
// Decoding YAML text into a Config, and access to the record's fields by
// their dotted YAML key path, which the editor's checks share.
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/sys/result.h"

namespace fenlo::config {

// Decodes the first document of text into a new record without the role
// check. Unknown keys are ignored; a key twice in one mapping, a value of
// the wrong kind and malformed YAML are errors naming the line and column.
// Empty text, a document with nothing in it or a null document give the
// empty record.
sys::Result<Config> Decode(std::string_view text);

// One field of a record: exactly one of the two pointers is set.
struct FieldRef {
  std::string* text = nullptr;
  std::optional<bool>* flag = nullptr;
};

// The field stored under path ("role", "telemetry.level"), if any.
std::optional<FieldRef> FieldByPath(Config& cfg, std::string_view path);

// Accepted for an optional boolean in the file: the twelve true/false case
// forms of YAML plus the older y/yes/on and n/no/off forms.
std::optional<bool> parseFileBool(std::string_view text);

}  // namespace fenlo::config
